// The built tools under a limit on open handles, as `ulimit -n` sets it,
// from the first limit at which the program starts to the first at which a
// run succeeds. Each failed run ends with the status that README's table
// gives for its cause, with that row's words: "File not found" when no
// handle was left to open the file, "Too many files" once the file was
// opened. Whether it was opened the kernel tells (inotify), not the tool.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {
namespace {

class HandleLimit : public ::testing::TestWithParam<ToolCase> {
 protected:
  void SetUp() override {
#ifdef REFLOW_SANITIZE
    // Their runtime needs handles of its own as the run goes, and under a
    // low limit reports failures of its own in place of the run's.
    GTEST_SKIP() << "the sanitizers need handles of their own under the limit";
#endif
    for (int i = 0; i < 40; ++i)
      old_ += "a line of words to join " + std::to_string(i) + GetParam().tool->line_end;
  }

  // One run under limit handles, on a fresh copy of the old text; sets
  // opened to whether the run opened the file.
  RunResult run(long long limit, bool* opened) {
    write_file(file(), old_);
    if (GetParam().hard_linked) {
      ::unlink(dir_.file("link.txt").c_str());
      EXPECT_EQ(::link(file().c_str(), dir_.file("link.txt").c_str()), 0);
    }
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, file().c_str(), IN_OPEN), 0);
    RunOptions options;
    options.cwd = dir_.path();
    options.open_files_limit = limit;
    RunResult r = run_program(tool_path(GetParam().tool->name), {"notes.txt"}, options);
    alignas(struct inotify_event) char events[4096];
    *opened = read(watch, events, sizeof events) > 0;
    close(watch);
    return r;
  }

  // Whether the program never reached its own code: the loader could not
  // open its libraries, and said so. No status of the table is 127.
  static bool never_started(const RunResult& r) {
    return r.exit_status == 127 && r.out.empty() && !r.err.empty();
  }

  std::string file() const {
    return dir_.file("notes.txt");
  }

  ScratchDir dir_;
  std::string old_;
};

TEST_P(HandleLimit, EachFailureHasTheStatusOfItsCause) {
  const std::map<int, StatusRow> rows = readme_statuses();
  const int not_opened = status_for(rows, "no file handle is left to open it");
  const int after_open = status_for(rows, "no file handle is left once the file is open");
  ASSERT_FALSE(HasFailure());

  bool opened = false;
  RunResult clean = run(-1, &opened);
  ASSERT_EQ(clean.exit_status, 0) << clean.out;
  std::string new_text = read_file(file());
  ASSERT_NE(new_text, old_);

  const long long most = 64;
  long long limit = 0, started = -1;
  std::map<int, int> outcomes;
  std::vector<std::string> bad;
  for (; limit <= most; ++limit) {
    RunResult r = run(limit, &opened);
    std::string at = std::to_string(limit) + " handles: ";
    std::string bytes = read_file(file());
    if (never_started(r)) {
      if (started >= 0)
        bad.push_back(at + "the loader failed after a lower limit started");
      if (bytes != old_) bad.push_back(at + "the loader failed, yet the file changed");
      continue;
    }
    if (started < 0) started = limit;
    ++outcomes[r.exit_status];
    if (r.term_signal != 0) {
      bad.push_back(at + "ended by signal " + std::to_string(r.term_signal));
      continue;
    }
    if (std::string w = error_line_wrong(r.exit_status, r.err); !w.empty()) {
      bad.push_back(at + w);
    }
    if (r.exit_status == 0) {
      if (bytes != new_text) bad.push_back(at + "succeeded without the new text");
      if (r.out != "") bad.push_back(at + "output on success");
      break;
    }
    int want = opened ? after_open : not_opened;
    if (r.exit_status != want) {
      bad.push_back(at + (opened ? "the file was opened" : "the file was never opened") +
                    ", status " + std::to_string(r.exit_status) + " where README gives " +
                    std::to_string(want) + ": " + printable(r.out, 120));
    }
    // The line on standard error gives that cause, of the row's several.
    const char* cause = opened ? "no file handle is left once the file is open"
                               : "no file handle is left to open it";
    if (r.err.find(std::string(": ") + cause + ";") == std::string::npos) {
      bad.push_back(at + "the cause is not \"" + cause + "\": " + printable(r.err, 120));
    }
    auto row = rows.find(r.exit_status);
    if (row == rows.end()) {
      bad.push_back(at + "status " + std::to_string(r.exit_status) + " is not in README");
    } else if (!is_report(r.out, row->second.words, GetParam().tool->name)) {
      bad.push_back(at + "not the report of README's words \"" + row->second.words +
                    "\": " + printable(r.out, 120));
    }
    if (bytes != old_) bad.push_back(at + "failed, and the file changed");
    std::map<std::string, std::string> entries = snapshot(dir_.path());
    entries.erase("notes.txt");
    entries.erase("link.txt");
    if (!entries.empty()) bad.push_back(at + "left " + entries.begin()->first);
  }
  ASSERT_GE(started, 0) << "no limit up to " << most << " lets the program start";
  ASSERT_LE(limit, most) << "no limit up to " << most << " lets a run succeed";
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << bad.size() << " runs went wrong:" << all;
  // The sweep met both causes.
  EXPECT_GT(outcomes[not_opened], 0) << "no run lacked a handle to open the file";
  EXPECT_GT(outcomes[after_open], 0) << "no run lacked a handle after opening the file";
  std::printf(
      "[ handles  ] %s%s: started at %lld, succeeded at %lld; %d times %d, %d times %d\n",
      GetParam().tool->name, GetParam().hard_linked ? " in place" : "", started, limit,
      outcomes[not_opened], not_opened, outcomes[after_open], after_open);
}

INSTANTIATE_TEST_SUITE_P(Tools, HandleLimit, ::testing::ValuesIn(tool_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace reflow::testing
