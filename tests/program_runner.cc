#include "program_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "scratch_dir.h"
#include "tools.h"

#ifndef REFLOW_BIN_DIR
#error "REFLOW_BIN_DIR must name the directory of the built tools"
#endif

namespace reflow::testing {

namespace {

// Monotonic, so that setting the system clock during a run neither shortens nor stretches a
// deadline.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The exit code of a child that never reached the program; the parent
// learns that from the status pipe, not from this code.
constexpr int not_started = 127;

// What the child tells through its status pipe when it cannot go on: the
// step and its errno. The pipe closes at a successful exec with nothing
// said.
struct StartFailure {
  int step;
  int err;
};
const char* const start_steps[] = {
    "standard handles", "working directory", "open", "user nobody", "limits", "exec",
    "parent gone"};
enum StartStep { handles, directory, open_program, become_user, limits, exec, orphan };

[[noreturn]] void fail_start(int status_fd, StartStep step) {
  StartFailure failure{step, errno};
  ssize_t ignored = write(status_fd, &failure, sizeof failure);
  (void)ignored;
  _exit(not_started);
}

// Whether uid has a name in this process's user namespace: in the first
// one, every uid has.
bool uid_mapped(uid_t uid) {
  std::FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return true;
  unsigned long inside = 0, outside = 0, count = 0;
  bool mapped = false;
  while (std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3) {
    if (uid >= inside && uid - inside < count) mapped = true;
  }
  std::fclose(map);
  return mapped;
}

}  // namespace

bool in_user_namespace() {
  std::FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return false;
  unsigned long inside = 0, outside = 0, count = 0;
  bool first = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3 &&
               inside == 0 && outside == 0 && count == 4294967295UL;
  std::fclose(map);
  return !first;
}

std::string tool_path(const std::string& tool) {
  return std::string(REFLOW_BIN_DIR) + "/" + tool;
}

RunResult run_typed(const std::string& command, RunOptions options) {
  // A build under a directory that only its owner may pass (a clone in a
  // fresh mktemp -d) keeps the programs from user nobody's shell: it gets
  // copies of them, in a directory that it may pass, for this command.
  std::string bin = REFLOW_BIN_DIR;
  std::unique_ptr<ScratchDir> copies;
  if (options.as_nobody) {
    namespace fs = std::filesystem;
    copies = std::make_unique<ScratchDir>();
    bin = copies->file("bin");
    std::error_code err;
    fs::create_directory(bin, err);
    for (const Tool* tool : all_tools) {
      if (!err) fs::copy_file(tool_path(tool->name), bin + "/" + tool->name, err);
    }
    if (!err) fs::copy_file(tool_path("reflow-restore"), bin + "/reflow-restore", err);
    if (!err) {
      fs::permissions(
          copies->path(),
          fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, err);
    }
    if (err)
      ADD_FAILURE() << "the programs cannot be copied for user nobody: " << err.message();
  }
  const char* path = std::getenv("PATH");
  options.env.push_back(std::string("PATH=") + bin + ":" +
                        (path != nullptr ? path : "/usr/bin:/bin"));
  return run_program("/bin/sh", {"-c", command}, options);
}

bool nobody_ids(uid_t* uid, gid_t* gid) {
  struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr || !uid_mapped(pw->pw_uid)) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

// Root cannot be regained after setuid, so a child gives it up and tries the opens. Its exit
// status carries the answer: a file that may be read but not written gives 1, both give 3, and 100
// lies outside the bits to mean that the ids could not be changed.
int access_as(const std::string& path, uid_t uid, gid_t gid) {
  pid_t pid = fork();
  if (pid == 0) {
    // The user goes last: once root is given up, the groups can no longer be changed.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
    int can = 0;
    for (auto [flags, bit] :
         {std::pair{O_RDONLY, access_read}, std::pair{O_WRONLY, access_write}}) {
      // O_NONBLOCK keeps the open of a FIFO without a peer from hanging, and O_NOCTTY keeps a
      // terminal from becoming the controlling one.
      int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        can |= bit;
        close(fd);
      }
    }
    _exit(can);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as 100 too, and the caller then gets 100 back beside the test
  // failure.
  int can = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  if (can == 100) ADD_FAILURE() << "cannot become user " << uid;
  return can;
}

bool running_as_root() {
  return geteuid() == 0 && !in_user_namespace();
}

bool become_nobody(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  RunResult result;
  uid_t uid = 0;
  gid_t gid = 0;
  if (options.as_nobody && !nobody_ids(&uid, &gid)) {
    ADD_FAILURE() << "no user nobody";
    return result;
  }

  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const std::string& set : options.env) {
      std::size_t eq = set.find('=');
      if (eq != std::string::npos && text.compare(0, eq + 1, set, 0, eq + 1) == 0) {
        replaced = true;
      }
    }
    if (!replaced) env_entries.emplace_back(text);
  }
  env_entries.insert(env_entries.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  // A pipe that nobody reads any more, for a closed standard output.
  int dead_pipe[2] = {-1, -1};
  if (options.stdout_closed) {
    if (pipe2(dead_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return result;
    }
    close(dead_pipe[0]);
  }

  // Closed by a successful exec: a child that cannot start says why here.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  if (pid == 0) {
    const int status_fd = status_pipe[1];
    int in = open(options.stdin_path.c_str(), O_RDONLY);
    int out = options.stdout_closed ? dead_pipe[1] : out_pipe[1];
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err_pipe[1], 2) < 0) {
      fail_start(status_fd, handles);
    }
    // The tool gets the three standard handles and nothing else.
    if (in > 2) close(in);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      fail_start(status_fd, directory);
    }
    // Opened while still root: nobody may not be able to reach the build
    // directory, only to run the program once it is open.
    int program_fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (program_fd < 0) fail_start(status_fd, open_program);
    if (options.as_nobody && !become_nobody(uid, gid)) fail_start(status_fd, become_user);
    // Set after the change of user, which would clear it: a test that is
    // killed or times out takes its child with it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_start(status_fd, limits);
    if (getppid() != parent) fail_start(status_fd, orphan);
    if (options.file_size_limit >= 0) {
      // As `ulimit -f` sets it: a write past the limit raises SIGXFSZ,
      // unless the tool itself sees to it.
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail_start(status_fd, limits);
    }
    if (options.address_space_limit >= 0) {
      // As `ulimit -v` sets it; it takes effect at the exec.
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.address_space_limit);
      if (setrlimit(RLIMIT_AS, &limit) != 0) fail_start(status_fd, limits);
    }
    if (options.open_files_limit >= 0) {
      // As `ulimit -n` sets it; the program's own handle closes at the exec.
      // The status pipe's handle counts against it until then.
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.open_files_limit);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail_start(status_fd, limits);
    }
    // The test runner may ignore or block signals; the tool must see the
    // defaults.
    for (int sig : {SIGINT, SIGPIPE, SIGXFSZ, SIGTERM, SIGHUP, SIGQUIT})
      signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    fexecve(program_fd, argv.data(), envp.data());
    fail_start(status_fd, exec);
  }
  close(status_pipe[1]);
  {
    StartFailure failure{};
    ssize_t n;
    while ((n = read(status_pipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(status_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
      result.start_error =
          std::string(start_steps[failure.step]) + ": " + std::strerror(failure.err);
    }
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (dead_pipe[1] >= 0) close(dead_pipe[1]);
  if (options.kill_after_us >= 0) {
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    long long ns = due.tv_nsec + options.kill_after_us * 1000;
    due.tv_sec += ns / 1000000000;
    due.tv_nsec = ns % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    kill(pid, options.kill_signal);
  }

  long long deadline = now_ms() + options.timeout_ms;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  int status = 0;
  bool reaped = false;
  while (open_pipes > 0) {
    long long left = deadline - now_ms();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    if (options.on_stop && !reaped) {
      // A child that stops holds its pipes open: look for it often.
      left = std::min(left, 2LL);
      int seen = 0;
      pid_t got = waitpid(pid, &seen, WUNTRACED | WNOHANG);
      if (got == pid && WIFSTOPPED(seen)) {
        bool go_on = options.on_stop();
        if (go_on && options.stop_signal != 0) kill(pid, options.stop_signal);
        kill(pid, go_on ? SIGCONT : SIGKILL);
      } else if (got == pid) {
        reaped = true;
        status = seen;
      }
    }
    int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  // Both pipes closed: the child is ending; still, never wait past the deadline.
  while (!result.timed_out && !reaped) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) break;
    if (now_ms() >= deadline) {
      result.timed_out = true;
      break;
    }
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (result.timed_out) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << program << " did not end within " << options.timeout_ms << " ms";
    return result;
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  if (!result.start_error.empty() && !options.start_may_fail) {
    ADD_FAILURE() << "could not start " << program << ": " << result.start_error;
  }
  return result;
}

std::string module_name(const std::string& tool) {
  return tool_named(tool).module;
}

::testing::AssertionResult is_report(const std::string& out, const std::string& words,
                                     const std::string& tool) {
  const std::string head =
      "\r\n" + words + " in module " + module_name(tool) + " at address ";
  const std::size_t address_size = 9;  // SSSS:OOOO
  auto fail = [&](const char* why) {
    return ::testing::AssertionFailure()
           << why << "; expected " << ::testing::PrintToString(head + "SSSS:OOOO\r\n")
           << ", got " << ::testing::PrintToString(out);
  };
  // Checked first, so that the fixed positions below lie within out. For "Device I/O error" and an
  // eight-character module name the head is 49 characters, and the whole report 49 + 9 + 2 = 60.
  if (out.size() != head.size() + address_size + 2) return fail("wrong length");
  if (out.compare(0, head.size(), head) != 0) return fail("wrong words");
  if (out.compare(out.size() - 2, 2, "\r\n") != 0) return fail("no final CR LF");
  for (std::size_t i = 0; i < address_size; ++i) {
    char c = out[head.size() + i];
    // Index 4 must be the colon and the other eight upper-case hex digits: 01A2:00FF passes,
    // 01a2:00FF does not.
    bool ok = i == 4 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!ok) return fail("address not of the form SSSS:OOOO");
  }
  return ::testing::AssertionSuccess();
}

namespace {

// Names are taken relative to root, not to dir, so the same file name in two subdirectories gives
// two keys. An entry that cannot be listed or queried throws from the filesystem calls.
void snapshot_into(const std::filesystem::path& root, const std::filesystem::path& dir,
                   std::map<std::string, std::string>* entries) {
  namespace fs = std::filesystem;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().lexically_relative(root).string();
    // Never follow a link: a loop or a device must not be opened here.
    fs::file_status st = fs::symlink_status(entry.path());
    // Tested on the link's own status. The "file: " and "link -> " prefixes keep kinds apart, so a
    // file whose text is "directory" does not equal a directory.
    if (fs::is_symlink(st)) {
      (*entries)[name] = "link -> " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(st)) {
      (*entries)[name] = "file: " + read_file(entry.path().string());
    } else if (fs::is_directory(st)) {
      (*entries)[name] = "directory";
      // The directory has its own entry already, so an empty one shows up in the snapshot as well.
      snapshot_into(root, entry.path(), entries);
    } else {
      (*entries)[name] = "other";
    }
  }
}

}  // namespace

std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The file system's own, at the root of a mount (mkfs.ext4, davfs2).
    if (entry.path().filename() != "lost+found") names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  snapshot_into(dir, dir, &entries);
  return entries;
}

}  // namespace reflow::testing
