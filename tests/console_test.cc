// The tools at a console: a pseudo-terminal stands in for the person at the
// keyboard, so the key prompt, its wait, the discarded type-ahead, the
// missing echo, the interrupt key and the terminal's settings can be seen.
// Nothing here is timed: the test waits until the tool is seen blocked in
// its read of the key. Which keys the pause lets through is shown on the
// fake console, whose clock the test controls (key_prompt_test.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "program_runner.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

const std::string prompt = "\r\nHit any key to return to system";
const int wait_ms = 5000;  // the longest any step may take

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool same_settings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Where the child's standard input and output go.
enum class Handle { terminal, null_device, file };

// Whether the tool runs in the terminal's foreground process group, as a
// command typed at the shell, or in a group of its own behind it, as a
// command started with &.
enum class Group { foreground, background };

// The status with which the session leader ends when the tool it runs in
// the background was stopped, plus the stopping signal.
constexpr int stopped_status = 200;

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0) << "no pseudo-terminal: " << std::strerror(errno);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_name_ = ptsname(master_);
    // Held open by the test, so that the terminal outlives the child and its
    // settings can be read after it has gone.
    slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    struct termios settings;
    ASSERT_EQ(tcgetattr(slave_, &settings), 0);
    // Bytes reach the test as the tool wrote them: no LF to CR LF.
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &settings), 0);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // Starts korandel with the terminal as its controlling terminal. In the
  // background, the child is the session leader that holds the terminal's
  // foreground, and runs the tool in a process group of its own, as a shell
  // runs a job; it ends with the tool's status, or with stopped_status and
  // the signal when the terminal stopped the tool, which it then kills.
  void start(const std::string& name, Handle in = Handle::terminal,
             Handle out = Handle::terminal, Group group = Group::foreground) {
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    std::string program = tool_path("korandel");
    std::string out_file = dir_.file("stdout.txt");
    // Standard error goes to a file of its own, so that the terminal shows
    // just what standard output and the prompt put there.
    std::string err_file = dir_.file("stderr.txt");
    std::string cwd = dir_.path();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (setsid() < 0) _exit(126);
      int tty = open(slave_name_.c_str(), O_RDWR);
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
      int in_fd = in == Handle::terminal ? tty : open("/dev/null", O_RDONLY);
      int out_fd = out == Handle::terminal
                       ? tty
                       : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 ||
          dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || chdir(cwd.c_str()) != 0) {
        _exit(126);
      }
      signal(SIGINT, SIG_DFL);
      if (group == Group::background) {
        pid_t job = fork();
        if (job < 0) _exit(126);
        if (job > 0) {
          int status;
          if (waitpid(job, &status, WUNTRACED) != job) _exit(126);
          if (WIFSTOPPED(status)) {
            kill(job, SIGKILL);
            waitpid(job, nullptr, 0);
            _exit(stopped_status + WSTOPSIG(status));
          }
          _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
        }
        if (setpgid(0, 0) != 0) _exit(126);
      }
      execl(program.c_str(), program.c_str(), name.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }

  // Reads what the child shows until it ends with tail, or the time is up.
  void read_until(const std::string& tail) {
    long long deadline = now_ms() + wait_ms;
    while (!shown_.ends_with(tail)) {
      long long left = deadline - now_ms();
      ASSERT_GT(left, 0) << "waited in vain for " << ::testing::PrintToString(tail)
                         << "; shown so far " << ::testing::PrintToString(shown_);
      read_some(static_cast<int>(left));
    }
  }

  // Reads whatever else has been shown, waiting at most ms for it.
  void read_rest(int ms = 100) {
    while (read_some(ms)) {
    }
  }

  // Keys typed are not echoed by the terminal, so that all the output is the
  // tool's.
  void stop_echo() {
    struct termios quiet;
    ASSERT_EQ(tcgetattr(slave_, &quiet), 0);
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &quiet), 0);
  }

  // Waits until the tool has left line mode to read its key; the flush of
  // the keys typed before comes first. Echo is left for the output to show.
  void wait_for_raw_mode() {
    long long deadline = now_ms() + wait_ms;
    for (;;) {
      struct termios now;
      ASSERT_EQ(tcgetattr(slave_, &now), 0);
      if ((now.c_lflag & ICANON) == 0) return;
      ASSERT_LT(now_ms(), deadline) << "the terminal never went into raw mode";
      sleep_ms(5);
    }
  }

  // Whether the child sleeps in a read of its standard input, with no
  // signal pending for it: it waits for a key, and nothing sent to it is
  // still on its way.
  bool reading_its_key() {
    std::ifstream syscall_file("/proc/" + std::to_string(pid_) + "/syscall");
    long number = -1;
    std::string fd;
    if (!(syscall_file >> number >> fd) || number != SYS_read || fd != "0x0") {
      return false;
    }
    std::ifstream status_file("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status_file, line);) {
      if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
          line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) !=
              std::string::npos) {
        return false;
      }
    }
    return true;
  }

  // Waits until the child waits for its key, failing the test when it ends
  // first or never does.
  void wait_until_reading_key(const char* why) {
    long long deadline = now_ms() + wait_ms;
    while (!reading_its_key()) {
      int status;
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        FAIL() << why << " (status " << status << ")";
      }
      ASSERT_LT(now_ms(), deadline) << "the tool never waited for its key";
      read_some(5);
    }
  }

  // The child's exit status, failing the test when it does not end in time.
  int wait_for_exit() {
    if (pid_ <= 0) return -1;  // already gone, and reported
    long long deadline = now_ms() + wait_ms;
    for (;;) {
      int status;
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
        return -1;
      }
      if (now_ms() >= deadline) {
        ADD_FAILURE() << "the child did not end";
        return -1;
      }
      read_some(5);
    }
  }

  // The missing file's run waits for its key, and the key then typed ends
  // it as a prompted failure should end.
  void expect_wait_ended_by(const std::string& key, const char* why) {
    ASSERT_NO_FATAL_FAILURE(wait_until_reading_key(why));
    type(key);
    EXPECT_EQ(wait_for_exit(), 53);
    read_rest();
    expect_prompted_report("File not found");
    expect_settings_restored();
  }

  // The terminal's settings are as they were before the child started.
  void expect_settings_restored() {
    struct termios after;
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_TRUE(same_settings(before_, after)) << "terminal settings not put back";
  }

  // Checks everything shown: the report, the prompt, and one line end for
  // the key, which itself must not appear.
  void expect_prompted_report(const std::string& words) {
    const std::string tail = prompt + "\r\n";
    ASSERT_TRUE(shown_.ends_with(tail)) << ::testing::PrintToString(shown_);
    EXPECT_TRUE(
        is_report(shown_.substr(0, shown_.size() - tail.size()), words, "korandel"));
  }

  ScratchDir dir_;
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
  pid_t pid_ = -1;
  struct termios before_ = {};
  std::string shown_;

 private:
  bool read_some(int ms) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[1024];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    shown_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
};

TEST_F(Console, FailedRunPromptsAndWaitsForOneKeyWithoutEcho) {
  start("missing.txt");
  ASSERT_NO_FATAL_FAILURE(read_until(prompt));
  EXPECT_TRUE(is_report(shown_.substr(0, shown_.size() - prompt.size()), "File not found",
                        "korandel"));
  // The line on standard error is written before the prompt waits.
  EXPECT_EQ(read_file(dir_.file("stderr.txt")),
            "korandel: missing.txt: the file does not exist; it is unchanged\n");
  ASSERT_NO_FATAL_FAILURE(wait_for_raw_mode());
  expect_wait_ended_by("x", "the run ended without a key");
}

TEST_F(Console, KeysTypedBeforeThePromptAreDiscarded) {
  ASSERT_NO_FATAL_FAILURE(stop_echo());
  // Typed before the tool even starts, so that however slow the machine,
  // the keys are waiting before the prompt appears.
  type("early\r");
  start("missing.txt");
  ASSERT_NO_FATAL_FAILURE(read_until(prompt));
  ASSERT_NO_FATAL_FAILURE(wait_for_raw_mode());
  expect_wait_ended_by("z", "a key typed before the prompt ended the wait");
}

TEST_F(Console, InterruptKeyAtThePromptCountsAsAKey) {
  start("missing.txt");
  ASSERT_NO_FATAL_FAILURE(read_until(prompt));
  ASSERT_NO_FATAL_FAILURE(wait_for_raw_mode());
  type("\x03");
  EXPECT_EQ(wait_for_exit(), 53);
  read_rest();
  expect_prompted_report("File not found");
  expect_settings_restored();
}

// The key that stops a terminal's output (Ctrl-S) is a key like any other
// at the prompt: a terminal that took it for itself would leave the run
// waiting, its output held.
TEST_F(Console, StopOutputKeyAtThePromptCountsAsAKey) {
  start("missing.txt");
  ASSERT_NO_FATAL_FAILURE(read_until(prompt));
  ASSERT_NO_FATAL_FAILURE(wait_for_raw_mode());
  expect_wait_ended_by("\x13", "the run ended without a key");
}

TEST_F(Console, InterruptSignalIsIgnored) {
  start("missing.txt");
  ASSERT_NO_FATAL_FAILURE(read_until(prompt));
  ASSERT_NO_FATAL_FAILURE(wait_for_raw_mode());
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  expect_wait_ended_by(" ", "SIGINT ended the run");
}

TEST_F(Console, NoPromptWhenOutputGoesToAFile) {
  start("missing.txt", Handle::terminal, Handle::file);
  EXPECT_EQ(wait_for_exit(), 53);
  read_rest();
  EXPECT_EQ(shown_, "");
  EXPECT_TRUE(
      is_report(read_file(dir_.file("stdout.txt")), "File not found", "korandel"));
  expect_settings_restored();
}

TEST_F(Console, NoPromptWhenInputIsNotTheTerminal) {
  start("missing.txt", Handle::null_device, Handle::terminal);
  EXPECT_EQ(wait_for_exit(), 53);
  read_rest();
  EXPECT_TRUE(is_report(shown_, "File not found", "korandel"));
  expect_settings_restored();
}

// A run in the background (`korandel missing.txt &`) has the terminal on
// both handles but nobody waiting for it: it shows its report and ends at
// once, without the prompt, and without touching the terminal's settings
// or reading from it, which would have the terminal stop it.
TEST_F(Console, NoPromptInTheBackground) {
  start("missing.txt", Handle::terminal, Handle::terminal, Group::background);
  int status = wait_for_exit();
  EXPECT_EQ(status, 53) << (status > stopped_status
                                ? std::string("stopped by the terminal: ") +
                                      strsignal(status - stopped_status)
                                : std::string());
  read_rest();
  EXPECT_TRUE(is_report(shown_, "File not found", "korandel"))
      << ::testing::PrintToString(shown_);
  expect_settings_restored();
}

TEST_F(Console, SuccessAndEarlyEndShowNothing) {
  write_file(dir_.file("t.txt"), "one two\r\nthree four\r\n");
  start("t.txt");
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_EQ(read_file(dir_.file("t.txt")), "one two three four\r\n");

  write_file(dir_.file("short.txt"), "abc\r\n");
  start("short.txt");
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_EQ(read_file(dir_.file("short.txt")), "abc\r\n");

  read_rest();
  EXPECT_EQ(shown_, "");
  expect_settings_restored();
}

}  // namespace
}  // namespace reflow::testing
