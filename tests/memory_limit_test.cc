// The built tools under an address-space limit, as `ulimit -v` sets it,
// from the least that lets the loader start them to the least that lets a
// run succeed: whatever allocation the limit makes fail, the run ends as
// "Out of memory" (7) with the file as it was, or succeeds; it is never
// ended by a signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {
namespace {

constexpr long long page = 4096;

class MemoryLimit : public ::testing::TestWithParam<ToolCase> {
 protected:
  void SetUp() override {
#ifdef REFLOW_SANITIZE
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit here";
#endif
    for (int i = 0; i < 40; ++i)
      old_ += "a line of words to join " + std::to_string(i) + GetParam().tool->line_end;
  }

  // One run under limit bytes, on a fresh copy of the old text.
  RunResult run(long long limit) {
    write_file(file(), old_);
    if (GetParam().hard_linked) {
      ::unlink(dir_.file("link.txt").c_str());
      EXPECT_EQ(::link(file().c_str(), dir_.file("link.txt").c_str()), 0);
    }
    RunOptions options;
    options.cwd = dir_.path();
    options.address_space_limit = limit;
    return run_program(tool_path(GetParam().tool->name), {"notes.txt"}, options);
  }

  // Whether the program never reached its own code: the loader could not
  // map it or set it up, and said so. No RunError has the number 127.
  static bool never_started(const RunResult& r) {
    return r.exit_status == 127 && r.out.empty() && !r.err.empty();
  }

  std::string file() const {
    return dir_.file("notes.txt");
  }

  ScratchDir dir_;
  std::string old_;
};

TEST_P(MemoryLimit, EveryFailedAllocationIsOutOfMemoryWithTheFileAsItWas) {
  // The new text, without a limit.
  RunResult clean = run(-1);
  ASSERT_EQ(clean.exit_status, 0) << clean.out;
  std::string new_text = read_file(file());
  ASSERT_NE(new_text, old_);

  // The span to sweep: from the largest limit that the loader fails at to
  // the smallest that a run succeeds at, each found by halving.
  long long lo = 1024 * 1024, hi = 256 * 1024 * 1024;
  ASSERT_TRUE(never_started(run(lo)));
  ASSERT_EQ(run(hi).exit_status, 0);
  long long started = hi, succeeded = hi;
  for (long long a = lo, b = hi; b - a > page;) {
    long long mid = (a + b) / 2 / page * page;
    (never_started(run(mid)) ? a : b) = mid;
    started = b;
  }
  for (long long a = started - page, b = hi; b - a > page;) {
    long long mid = (a + b) / 2 / page * page;
    (run(mid).exit_status == 0 ? b : a) = mid;
    succeeded = b;
  }
  ASSERT_LT(started, succeeded) << "no limit lets the program start and then fail";

  std::map<int, int> outcomes;
  std::vector<std::string> bad;
  for (long long limit = started - 4 * page; limit <= succeeded + 4 * page;
       limit += page) {
    RunResult r = run(limit);
    std::string at = std::to_string(limit / 1024) + " KiB: ";
    std::string bytes = read_file(file());
    ++outcomes[r.term_signal ? -r.term_signal : r.exit_status];
    if (r.term_signal != 0) {
      bad.push_back(at + "ended by signal " + std::to_string(r.term_signal) + ", " +
                    printable(r.err, 120));
    } else if (never_started(r)) {
      if (bytes != old_) bad.push_back(at + "the loader failed, yet the file changed");
    } else if (r.exit_status == 0) {
      if (bytes != new_text) bad.push_back(at + "succeeded without the new text");
      if (r.out != "" || r.err != "") bad.push_back(at + "output on success");
    } else if (r.exit_status == 7) {
      if (bytes != old_) bad.push_back(at + "out of memory, and the file changed");
      if (!is_report(r.out, "Out of memory", GetParam().tool->name)) {
        bad.push_back(at + "no report: " + printable(r.out, 120));
      }
      if (std::string w = error_line_wrong(r.exit_status, r.err); !w.empty()) {
        bad.push_back(at + w);
      }
    } else {
      bad.push_back(at + "status " + std::to_string(r.exit_status) + " " +
                    printable(r.out, 120));
    }
    std::map<std::string, std::string> entries = snapshot(dir_.path());
    entries.erase("notes.txt");
    entries.erase("link.txt");
    if (!entries.empty()) bad.push_back(at + "left " + entries.begin()->first);
  }
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << bad.size() << " runs went wrong:" << all;
  EXPECT_GT(outcomes[7], 0) << "no run met a failed allocation of its own";
  std::printf("[  memory  ] %s%s: %lld to %lld KiB, %d out of memory, %d succeeded\n",
              GetParam().tool->name, GetParam().hard_linked ? " in place" : "",
              started / 1024, succeeded / 1024, outcomes[7], outcomes[0]);
}

INSTANTIATE_TEST_SUITE_P(Tools, MemoryLimit, ::testing::ValuesIn(tool_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace reflow::testing
