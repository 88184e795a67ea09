// Every signal whose default action ends a process, sent to the built tools
// held at their calls, on both ways of writing back, with and without files
// that have no name: one signal at each call, and every one of them at each
// call where a file of the run has a name beside the one it rewrites. The
// run ends by that signal, or finishes first where it holds the signal
// until its rewrite is over, and either way the file holds its old text or
// the new one whole, and nothing at all is left beside it. Which signals
// end a process is the system's to say: a child with the default actions
// is sent each one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fiu_harness.h"
#include "program_runner.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

// The signals that the tools ignore for the whole run, as README says: the
// interrupt key, a closed output pipe, a write past the file size limit
// and the break of a lease.
const int ignored_by_the_tools[] = {SIGINT, SIGPIPE, SIGXFSZ, SIGIO};

// Whether a process with the default action for sig is ended by it.
bool ends_a_process(int sig) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    ::raise(sig);
    _exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, WUNTRACED) != pid) return false;
  if (WIFSTOPPED(status)) {
    // Stopped, not ended.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

// Every signal that ends a process by default, SIGKILL aside, which no
// process can hold; the C library's own real-time signals cannot be sent.
std::vector<int> ending_signals() {
  std::vector<int> all;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (sig == SIGKILL || (sig > SIGSYS && sig < SIGRTMIN)) continue;
    if (ends_a_process(sig)) all.push_back(sig);
  }
  return all;
}

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

class EndingSignal : public ScenarioTest {
 protected:
  void SetUp() override {
    if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // A signal that dumps core would leave the core beside the file.
    struct rlimit none = {0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &none), 0);
    ASSERT_NO_FATAL_FAILURE(prepare_with_new_text(600));
  }

  // What is wrong with the directory after a run: the file holds one of
  // the texts whole, its second link the same, and nothing is beside them.
  // Clears what was left, and puts the old text back.
  std::string wrong_with_directory(std::string* bytes) {
    std::string wrong;
    *bytes = read_file(file_);
    if (*bytes != old_ && *bytes != new_) wrong += " the file holds neither text;";
    if (GetParam().in_place && read_file(link_) != *bytes) wrong += " the links differ;";
    for (const auto& [name, what] : snapshot(dir_)) {
      if (name == "notes.txt" || (GetParam().in_place && name == "link.txt")) continue;
      wrong += " left " + name + ";";
      std::filesystem::remove_all(dir_ + "/" + name);
    }
    put_old();
    return wrong;
  }

  // The run held at each call with the signals sent there, files without a
  // name made or not; fails with every run that went wrong.
  void every_call(bool no_unnamed);
};

void EndingSignal::every_call(bool no_unnamed) {
  const std::vector<int> signals = ending_signals();
  ASSERT_GE(signals.size(), 20u) << "the system names too few signals that end a process";
  for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGXCPU, SIGRTMIN}) {
    ASSERT_NE(std::find(signals.begin(), signals.end(), sig), signals.end())
        << signal_name(sig) << " does not end a process here";
  }
  std::vector<std::string> bad;
  std::map<std::string, int> tally;
  {
    FiuSetup watch;
    watch.no_unnamed_files = no_unnamed;
    FiuRun clean = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, watch, record_);
    ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
    ASSERT_EQ(read_file(file_), new_);
    put_old();
    std::vector<FiuCall> calls = clean.calls();
    // One run held at call i with sig sent there; gives whether a file had
    // a name beside the loaded one when it was held.
    auto run_at = [&](std::size_t i, int sig) {
      FiuSetup setup = watch;
      setup.rules = {{calls[i].point, calls[i].k, "stop"}};
      RunOptions base;
      // The sanitizer's own handlers would report a signal sent by kill as
      // a crash of their own.
      sanitizer_options(&base, "handle_segv=0:handle_sigbus=0:handle_sigfpe=0");
      base.stop_signal = sig;
      bool stopped = false, side_file = false;
      base.on_stop = [&] {
        stopped = true;
        // Names alone: an open would wait for the lease the run may hold.
        side_file = entry_names(dir_).size() > (GetParam().in_place ? 2u : 1u);
        return true;
      };
      FiuRun got = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, setup, record_, base);
      const RunResult& r = got.result;
      std::string bytes;
      std::string wrong = wrong_with_directory(&bytes);
      if (!stopped) {
        // How it went instead, so that a run whose calls differ from the
        // clean run's can be told from one that ended early.
        std::vector<FiuCall> made = got.calls();
        long seen = std::count_if(made.begin(), made.end(), [&](const FiuCall& c) {
          return c.point == calls[i].point;
        });
        wrong += " never held there (it made " + std::to_string(seen) +
                 " such calls and ended with status " + std::to_string(r.exit_status) +
                 ", signal " + std::to_string(r.term_signal) + ");";
      }
      bool ignored = std::count(std::begin(ignored_by_the_tools),
                                std::end(ignored_by_the_tools), sig) > 0;
      bool finished = r.term_signal == 0 && r.exit_status == 0 && bytes == new_;
      if (ignored ? !finished : !(finished || r.term_signal == sig)) {
        wrong += " status " + std::to_string(r.exit_status) + ", signal " +
                 std::to_string(r.term_signal) + ";";
      }
      if (r.out != "") wrong += " printed " + printable(r.out, 80) + ";";
      if (r.err != "") wrong += " " + printable(r.err, 80) + " on stderr;";
      ++tally[finished ? "finished" : "ended"];
      if (side_file) ++tally["with a side file"];
      if (!wrong.empty()) {
        bad.push_back(signal_name(sig) + " at " + calls[i].point + " #" +
                      std::to_string(calls[i].k) +
                      (no_unnamed ? " (no unnamed files)" : "") + ":" + wrong);
      }
      return side_file;
    };
    // One signal at each call, each signal in turn; then every other one
    // at each call where a file of the run's had a name beside the loaded
    // one, which a signal could leave there.
    std::vector<int> sent = signals;
    sent.insert(sent.end(), std::begin(ignored_by_the_tools),
                std::end(ignored_by_the_tools));
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::size_t first = i % sent.size();
      if (!run_at(i, sent[first])) continue;
      for (std::size_t j = 0; j < sent.size(); ++j) {
        if (j != first) run_at(i, sent[j]);
      }
    }
  }
  std::string all;
  for (std::size_t i = 0; i < bad.size() && i < 40; ++i) all += "\n  " + bad[i];
  EXPECT_TRUE(bad.empty()) << bad.size() << " runs went wrong:" << all;
  std::printf(
      "[ signals  ] %s%s: %zu signals that end a process, at every call (every one where "
      "a side file had a name): %d runs ended by them, %d finished first, %d with a "
      "side file; nothing left beside\n",
      GetParam().label.c_str(), no_unnamed ? ", no unnamed files" : "", signals.size(),
      tally["ended"], tally["finished"], tally["with a side file"]);
}

TEST_P(EndingSignal, AtEveryCallLeavesTheFileWholeAndNothingBeside) {
  every_call(false);
}

// The same where the file system cannot make a file without a name, so that
// the fresh file has a name from its create on.
TEST_P(EndingSignal, WithoutFilesThatHaveNoNameLeavesTheFileWholeAndNothingBeside) {
  every_call(true);
}

INSTANTIATE_TEST_SUITE_P(Runs, EndingSignal, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace reflow::testing
