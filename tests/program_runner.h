// Runs the built tools as child processes, the way a user or a script would.
#ifndef REFLOW_TESTS_PROGRAM_RUNNER_H_
#define REFLOW_TESTS_PROGRAM_RUNNER_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace reflow::testing {

// The path of a built tool, "strip" or "korandel".
std::string tool_path(const std::string& tool);

struct RunOptions {
  std::string cwd;                       // empty: the test's own directory
  std::string stdin_path = "/dev/null";  // opened read-only as standard input
  // Standard output is a pipe whose reading end is closed before the run,
  // as after `| head -0`: every write to it fails, and raises SIGPIPE
  // unless the tool ignores it. RunResult::out then stays empty.
  bool stdout_closed = false;
  bool as_nobody = false;          // drop to user nobody first; needs root
  long long file_size_limit = -1;  // RLIMIT_FSIZE for the child, when not -1
  // RLIMIT_AS in bytes, when not -1; a loader that cannot map the program
  // under it then exits with 127, which does not fail the test.
  long long address_space_limit = -1;
  // RLIMIT_NOFILE, the handles the child may hold, when not -1; a loader
  // that cannot open the libraries under it exits with 127 too.
  long long open_files_limit = -1;
  int timeout_ms = 10000;  // the child is killed after this, and the test fails
  // A program that cannot be started (missing, not executable, a handle or
  // a limit the child could not set up) fails the test, unless this says
  // the caller sees to it through RunResult::start_error.
  bool start_may_fail = false;
  // NAME=VALUE entries for the child's environment; each replaces the entry
  // of the same name that the test's own environment may hold.
  std::vector<std::string> env;
  // When not -1, the child is sent kill_signal this many microseconds after
  // its exec (told by its status pipe), as a user's kill would come; that
  // end does not fail the test.
  long long kill_after_us = -1;
  int kill_signal = 9;  // SIGKILL
  // When set, called each time the child stops itself (SIGSTOP), which is
  // then continued with SIGCONT unless on_stop gives false, when it is
  // killed instead.
  std::function<bool()> on_stop;
  // When not 0, sent to the child each time it stops, before it is
  // continued: it comes to the child at the very point where it stopped.
  int stop_signal = 0;
};

struct RunResult {
  // Why the program never started, as the child saw it before or at its
  // exec ("exec: No such file or directory"); empty once it runs. Told by
  // the child itself, never guessed from the exit code.
  std::string start_error;
  int exit_status = -1;  // the exit code, or -1 when the child did not exit
  int term_signal = 0;   // the signal that ended the child, if one did
  bool timed_out = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs command through /bin/sh, as a user types it, with the built
// programs first on the PATH, as installed ones would be.
RunResult run_typed(const std::string& command, RunOptions options);

// Runs program with args (not counting the program name), capturing its
// standard output and error apart. The child dies with the test's process,
// however that ends. A child that outlives the timeout is killed and the
// current test fails.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// The ids of user nobody and its group; false when there is no such user,
// or this process's user namespace gives it no id.
bool nobody_ids(uid_t* uid, gid_t* gid);

// Whether the tests run as root, which passes over permission bits and may
// act as any user: not root of a user namespace that maps this user alone.
bool running_as_root();

// Whether this process sits in a user namespace of its own rather than the
// system's first one.
bool in_user_namespace();

// Sets the calling process's user to nobody (groups first); used in a child
// after fork. Returns false when that fails.
bool become_nobody(uid_t uid, gid_t gid);

// What the user uid in group gid alone may do with the file at path, as the
// system decides it for an open that follows no link: access_read,
// access_write, both or neither. Needs root.
inline constexpr int access_read = 1, access_write = 2;
int access_as(const std::string& path, uid_t uid, gid_t gid);

// The eight characters a tool prints as its module name.
std::string module_name(const std::string& tool);

// Whether out is exactly one failure report of tool with the given words:
// CR LF, words, " in module ", the module name, " at address ", SSSS:OOOO
// in upper-case hex, CR LF. The address itself is the build's to choose.
::testing::AssertionResult is_report(const std::string& out, const std::string& words,
                                     const std::string& tool);

// Every entry under dir, by its path relative to dir: a file's bytes, a
// link's text or a mark for any other kind. Two equal snapshots mean
// nothing was changed, added or left behind.
std::map<std::string, std::string> snapshot(const std::string& dir);

// The names in dir, sorted, but a file system's own lost+found, without
// opening any of its files: a file that a run holds under a write lease
// cannot be opened before the run gives it up.
std::vector<std::string> entry_names(const std::string& dir);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_PROGRAM_RUNNER_H_
