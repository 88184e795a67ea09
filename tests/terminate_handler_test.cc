// The programs' handler for an exception that nothing catches: it names the
// exception and its message on standard error, and ends by SIGABRT.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void terminate_with(void (*make)()) {
  // This test's own program is linked with the handler as the tools are;
  // naming it here makes sure the handler met is that one.
  std::set_terminate(__gnu_cxx::__verbose_terminate_handler);
  if (make == nullptr) std::terminate();
  try {
    make();
  } catch (...) {
    std::terminate();
  }
  std::terminate();
}

struct Case {
  const char* label;
  void (*make)();
  const char* says;  // the whole of standard error, as a regular expression
};

const Case cases[] = {
    {"std_exception", [] { throw std::length_error("name too long"); },
     "^terminate called after throwing an instance of 'St12length_error'\n"
     "  what\\(\\):  name too long\n$"},
    {"other_type", [] { throw 42; },
     "^terminate called after throwing an instance of 'i'\n$"},
    {"none_active", nullptr, "^terminate called without an active exception\n$"},
};

class TerminateHandler : public ::testing::TestWithParam<Case> {};

TEST_P(TerminateHandler, NamesTheExceptionAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(terminate_with(GetParam().make), ::testing::KilledBySignal(SIGABRT),
              GetParam().says);
}

INSTANTIATE_TEST_SUITE_P(Ends, TerminateHandler, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
