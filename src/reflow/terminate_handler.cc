// What a program says when an exception escapes it or a noexcept function.
//
// The C++ runtime's own handler writes the exception's type in plain words,
// and for that it brings its demangler and the C library's stdio along:
// seven more functions that every start binds at load, some 5,500
// instructions a run for a handler that a sound run never calls. This one
// is linked into each program in its place. It says the same with raw
// writes, the type as the compiler names it (the name that c++filt -t
// turns into plain words), and ends the program by SIGABRT, as the
// runtime's does.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace {

void say(const char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t put = ::write(STDERR_FILENO, text, n);
    if (put <= 0) return;
    text += put;
    n -= static_cast<std::size_t>(put);
  }
}

}  // namespace

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  // A throw from what() below lands here again: end at once.
  static bool entered = false;
  if (entered) std::abort();
  entered = true;
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    say("terminate called without an active exception\n");
    std::abort();
  }
  const char* name = type->name();
  // A leading '*' marks a type local to its object file; it is not the name.
  if (name[0] == '*') ++name;
  say("terminate called after throwing an instance of '");
  say(name);
  say("'\n");
  try {
    throw;
  } catch (const std::exception& e) {
    say("  what():  ");
    say(e.what());
    say("\n");
  } catch (...) {
  }
  std::abort();
}

}  // namespace __gnu_cxx
