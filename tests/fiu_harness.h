// Runs the built tools under libfiu's POSIX wrappers and the fiu_nth add-on
// (tests/fiu_nth.c), which fails or kills the Nth call of a point and
// records every call the tool's main makes. Shared by the robustness tests.
#ifndef REFLOW_TESTS_FIU_HARNESS_H_
#define REFLOW_TESTS_FIU_HARNESS_H_

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {

// A tool on a file that it rewrites by rename, or on a hard-linked one that
// it rewrites in place.
struct Scenario {
  const char* tool;
  bool in_place;
  std::string label;
};

// Every tool of the list, by each route.
inline const std::vector<Scenario> scenarios = [] {
  std::vector<Scenario> all;
  for (const Tool* tool : all_tools) {
    for (bool in_place : {false, true}) {
      all.push_back({tool->name, in_place,
                     std::string(tool->name) + (in_place ? "_in_place" : "_by_rename")});
    }
  }
  return all;
}();

inline void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.label;
}

// A scenario's working directory: the tool's file notes.txt there, with a
// second hard link link.txt in place scenarios, and a record file beside it.
class ScenarioTest : public ::testing::TestWithParam<Scenario> {
 protected:
  // Makes the directory and puts length characters of prose in the file.
  void prepare(std::size_t length);
  // Puts the old text back, and the second link when it is missing.
  void put_old();
  // Prepares length characters as prepare does, takes the new text from a
  // plain run of the tool into new_, which must differ from the old, and
  // puts the old text back. On failure, fails the test.
  void prepare_with_new_text(std::size_t length);

  ScratchDir scratch_;
  std::string tool_, dir_, file_, link_, record_;
  std::string old_, new_;
};

// Why the libfiu runs cannot be made here, or empty when they can.
std::string fiu_unavailable();

// The Nth call (1-based; 0 for every call) of the points that pattern
// matches fails with errno action, or with action "kill" the tool is killed
// just before that call, or with "stop" it stops there (SIGSTOP) until it
// is continued, and then makes the call.
struct FiuRule {
  std::string pattern;
  long n = 1;
  std::string action;
};

struct FiuSetup {
  std::vector<FiuRule> rules;
  std::string watch;             // globs of points to record; empty: posix/io/*
  long long kill_after_ns = -1;  // SIGKILL this long after main starts
  // Every openat with O_TMPFILE fails with EOPNOTSUPP, as where the file
  // system cannot make a file without a name; those calls are not recorded.
  bool no_unnamed_files = false;
};

// One line of the add-on's record.
struct FiuEvent {
  std::string kind;  // main, call, fail, kill, stop, timer or end
  std::string point;
  long long a = -1;  // call, fail, kill, stop: the point's call number; end: status
  // fail: the errno; end: main's duration in ns; call: an openat's flags
  long long b = -1;
};

// A call the tool's main made: which point, and which of its calls.
struct FiuCall {
  std::string point;
  long k = 0;
  int flags = -1;  // an openat's flags
  bool operator==(const FiuCall&) const = default;
};

struct FiuRun {
  RunResult result;
  std::vector<FiuEvent> events;

  std::vector<FiuCall> calls() const;
  // The failures and kills that were injected.
  std::vector<FiuEvent> injected() const;
  bool reached_main() const;
  // main's duration in ns, or -1 when it did not return.
  long long main_ns() const;
};

// Runs tool with args under the preloads in cwd; the record goes to
// record_path, which is emptied first. base supplies the other options.
FiuRun run_under_fiu(const std::string& tool, const std::vector<std::string>& args,
                     const std::string& cwd, const FiuSetup& setup,
                     const std::string& record_path, RunOptions base = {});

// The options that run a child under the preloads alone, for a caller that
// runs the child itself.
RunOptions fiu_options(const FiuSetup& setup, const std::string& record_path,
                       RunOptions base = {});

std::vector<FiuEvent> read_record(const std::string& path);

// In the sanitizer build, gives the child's sanitizer these settings (a
// colon-separated list, may be empty) and turns its search for leaks off;
// elsewhere does nothing.
void sanitizer_options(RunOptions* options, const std::string& settings = "");

// A text of about length characters in paragraphs of lines of 30 to 70
// characters, each ended by line_end, with a quoted line now and then: one
// that both tools reflow into other bytes.
std::string prose(std::size_t length, const std::string& line_end);

// The errno's name, such as "ENOSPC".
std::string errno_name(int err);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_FIU_HARNESS_H_
