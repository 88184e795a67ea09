/*
 * Makes mounts for tests in a private mount namespace and undoes them again. mount, attach_loop
 * and mount_driver each call private_mounts first; bind and mount_image build on them. A mount
 * that works ends in record, which adds to mounts_; one that fails ends in refuse, which leaves
 * the reason in refusal_. A loop device waits in pending_loop_ between being attached and being
 * handed to a mount. A driver runs three processes deep (keeper, first process of the namespace,
 * driver) and reports back through a pipe. take_down undoes one record, and fill_up writes only
 * where holds confirms a mount of the guard's.
 */
#include "mount_guard.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "program_runner.h"

#ifndef REFLOW_REQUIRE_TEST_DEPS
#error "REFLOW_REQUIRE_TEST_DEPS must say whether every test must run"
#endif

extern char** environ;

namespace reflow::testing {

namespace {

// The helper programs that the tests run, and the Debian packages that
// ship them (all of them in .ci/run's list).
const struct {
  const char* program;
  const char* package;
} packages[] = {
    {"mkfs.ext4", "e2fsprogs"},    {"mkfs.xfs", "xfsprogs"},
    {"mkfs.btrfs", "btrfs-progs"}, {"mkfs.fat", "dosfstools"},
    {"mkfs.vfat", "dosfstools"},   {"fusefat", "fusefat"},
    {"mkfs.exfat", "exfatprogs"},  {"mount.exfat-fuse", "exfat-fuse"},
    {"mkfs.ntfs", "ntfs-3g"},      {"ntfs-3g", "ntfs-3g"},
    {"bindfs", "bindfs"},          {"getfacl", "acl"},
    {"getfattr", "attr"},          {"sshfs", "sshfs"},
    {"smbnetfs", "smbnetfs"},      {"mount.davfs", "davfs2"},
    {"rclone", "rclone"},          {"lowntfs-3g", "ntfs-3g"},
};

// The monotonic clock keeps deadlines right when the wall clock is set. For example, 2 s and
// 500000000 ns give 2500.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string error_text(int err) {
  return std::strerror(err);
}

// A missing or unstartable helper: the package to install.
Refusal missing(const std::string& name, const std::string& what) {
  // A program outside the packages table still gets a refusal, with "?" in place of the package.
  // must_run is copied from the build setting, so the same text either skips the test or fails it.
  std::string package = package_of(name);
  std::string why = what + " (Debian: " + (package.empty() ? "?" : package) + ")";
  if (every_test_must_run()) why += ", and every test must run";
  return {why, every_test_must_run()};
}

bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The whole text must go in with one write, because the kernel takes a uid_map or gid_map only
  // as a single write. A short write counts as failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// What the keeper of a driver tells the guard: the driver could not be
// started (errno), or its first process ended (its wait status).
struct DriverNews {
  enum Kind : int { not_started = 1, ended = 2 } kind;
  int value;
};

void tell(int fd, DriverNews news) {
  // The message is far smaller than PIPE_BUF, so it enters the pipe whole and the guard never
  // reads half of one.
  ssize_t ignored = ::write(fd, &news, sizeof news);
  (void)ignored;
}

// Runs in the keeper's child, the first process of a process namespace of
// its own: starts the driver, tells how its first process ends, and then
// reaps whatever the driver left running, until the keeper ends and the
// kernel ends everything in the namespace with it.
[[noreturn]] void run_init(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int news_fd, int err_fd) {
  std::vector<const char*> argv{path.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // entries owns the strings that envp points into, so it is filled completely before any pointer
  // is taken: a later push_back or erase could move them.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const std::string& entry : env) {
    // The name keeps its '=', so an entry "PATH=/x" replaces "PATH=..." but leaves
    // "PATH_EXTRA=..." alone. When env names a variable twice, the later entry wins.
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(entries, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    entries.push_back(entry);
  }
  std::vector<const char*> envp;
  for (const std::string& e : entries) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  // This pipe tells a failed exec from a started driver. Its close-on-exec write end vanishes when
  // execve succeeds, so the read below gets end of file; on failure it gets the errno instead.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    tell(news_fd, {DriverNews::not_started, errno});
    _exit(1);
  }
  pid_t driver = ::fork();
  if (driver == 0) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 leaves close-on-exec off on descriptors 0, 1 and 2, so these three survive the exec
    // while the pipes and err_fd itself close.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      int err = errno;
      ssize_t ignored = ::write(exec_pipe[1], &err, sizeof err);
      (void)ignored;
      _exit(127);
    }
    ::execve(path.c_str(), const_cast<char* const*>(argv.data()),
             const_cast<char* const*>(envp.data()));
    int err = errno;
    ssize_t ignored = ::write(exec_pipe[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  ::close(exec_pipe[1]);
  // Stays 0 when the exec succeeds. It decides below whether the exit status is news: a driver
  // that never started has already been reported, and its status 127 would only mislead.
  int err = 0;
  if (driver < 0) {
    tell(news_fd, {DriverNews::not_started, errno});
    _exit(1);
  }
  if (::read(exec_pipe[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err)) {
    tell(news_fd, {DriverNews::not_started, err});
  }
  int status = 0;
  while (::waitpid(driver, &status, 0) < 0 && errno == EINTR) {
  }
  if (err == 0) tell(news_fd, {DriverNews::ended, status});
  // Orphans in the namespace become children of this process, so wait reaps them too. Once there
  // are none, no new process can appear here, and pause keeps the namespace alive until the keeper
  // goes.
  for (;;) {
    if (::wait(nullptr) < 0 && errno == ECHILD) ::pause();
  }
}

// The ids of the children of process pid, as the kernel lists them. On
// failure (no such list), false.
bool children_of(pid_t pid, std::vector<pid_t>* ids) {
  std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  ids->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::istringstream in(text);
  long id;
  while (in >> id) ids->push_back(static_cast<pid_t>(id));
  return true;
}

// Whether the driver under keeper has ended, and every process it left:
// the first process of its namespace has no child left. Where the kernel
// lists no children, it cannot be told: false.
bool driver_ended(pid_t keeper) {
  // init receives the keeper's one child, the namespace's first process. Orphans are handed to
  // that process and reaped by it, so an empty list of its children means that the driver and any
  // daemon it forked are gone.
  std::vector<pid_t> init, left;
  return children_of(keeper, &init) && !init.empty() &&
         children_of(init.front(), &left) && left.empty();
}

}  // namespace

bool every_test_must_run() {
  return REFLOW_REQUIRE_TEST_DEPS;
}

std::string package_of(const std::string& program) {
  // The names must match exactly; the first match wins.
  for (const auto& p : packages) {
    if (program == p.program) return p.package;
  }
  return "";
}

std::string helper_search_path() {
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/bin:/bin";
  // Colons at both ends let a whole entry be matched: "/sbin" is not found inside "/usr/sbin".
  // With PATH=/usr/bin:/sbin the result is /usr/bin:/sbin:/usr/local/sbin:/usr/sbin.
  std::string padded = ":" + path + ":";
  for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
    if (padded.find(std::string(":") + dir + ":") == std::string::npos) {
      path += std::string(":") + dir;
    }
  }
  return path;
}

std::string find_helper(const std::string& name, Refusal* refusal,
                        const std::string& search) {
  *refusal = {};
  std::istringstream dirs(search);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry, which a shell would read as the current directory, is passed over.
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    struct stat st;
    // stat follows links, so a link to a program counts, while a directory of that name does not,
    // although it may pass the X_OK test.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  *refusal = missing(name, name + " is not installed, or not on " + search);
  return "";
}

Refusal run_helper(const std::string& name, const std::vector<std::string>& args,
                   int timeout_ms) {
  Refusal refusal;
  std::string path = find_helper(name, &refusal);
  if (refusal) return refusal;
  RunOptions options;
  options.timeout_ms = timeout_ms;
  options.start_may_fail = true;
  RunResult r = run_program(path, args, options);
  // A failed start is checked before the exit status, so that it is reported with its package and
  // may be must_run. A program that ran and failed gives a plain refusal, which only skips.
  if (!r.start_error.empty())
    return missing(name, "cannot start " + path + ": " + r.start_error);
  if (r.exit_status == 0) return {};
  std::string said = name + " ended with " +
                     (r.term_signal ? "signal " + std::to_string(r.term_signal)
                                    : "status " + std::to_string(r.exit_status));
  return {said + ": " + r.err + r.out};
}

Refusal private_mounts() {
  // Keyed by process: a child forked after the move gets one of its own.
  static pid_t moved = 0;
  static Refusal result;
  // One attempt is made per process. Success or failure is remembered in result, and a second call
  // does not unshare again.
  if (moved == ::getpid()) return result;
  moved = ::getpid();
  result = {};
  auto make_private = [&]() {
    // A new mount namespace can still share propagation with the one it was copied from. Making
    // the whole tree private, recursively, stops mounts made here from showing up outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = {"cannot keep this process's mounts to itself: " + error_text(errno)};
    }
    return result;
  };
  if (running_as_root()) {
    if (::unshare(CLONE_NEWNS) == 0) return make_private();
    // A container may keep root from it: try as a plain user would.
  }
  // The ids are read before unshare: inside the new user namespace they show as the overflow ids
  // until the maps are written.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    result = {"mounting needs root, or a user namespace, which this kernel refuses: " +
              error_text(errno)};
    return result;
  }
  // An unprivileged process may write gid_map only after setgroups is denied, hence the order.
  // User 1000 writes "0 1000 1": id 0 inside is id 1000 outside, for a range of one.
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    result = {"cannot map this user into its user namespace: " + error_text(errno)};
    return result;
  }
  return make_private();
}

std::string room_for(const std::string& dir, long long bytes) {
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0)
    return "cannot look at " + dir + ": " + error_text(errno);
  // f_bavail counts the blocks open to ordinary users, without those reserved for root.
  long long free =
      static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
  if (free >= bytes) return "";
  // The need is rounded up and the room down, so the message never shows the two as equal. Needing
  // 1048577 bytes with 1048576 free reads as 2 MB against 1 MB.
  return "needs " + std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB free in " + dir +
         ", which has " + std::to_string(free >> 20) + " MB";
}

MountGuard::~MountGuard() {
  // Latest first, since a later mount may sit inside an earlier one or use files on it and would
  // keep it busy.
  for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m) take_down(*m, 0);
  if (pending_loop_ >= 0) ::close(pending_loop_);
}

bool MountGuard::refuse(const std::string& why, bool must_run) {
  refusal_ = {why, must_run};
  return false;
}

bool MountGuard::record(const std::string& dir, dev_t beneath, pid_t keeper,
                        int loop_fd) {
  struct stat st;
  // If the mounted directory cannot be looked at, device equals beneath, and holds then never
  // counts this mount as the guard's.
  if (::stat(dir.c_str(), &st) != 0) st.st_dev = beneath;
  mounts_.push_back({dir, st.st_dev, beneath, keeper, loop_fd});
  refusal_ = {};
  return true;
}

void MountGuard::take_down(Mounted& m, int end_ms) {
  // A FUSE driver may still be busy with the last close: wait until it is
  // not, then detach what is left.
  long long deadline = now_ms() + 10000;
  bool gone = false;
  while (!gone) {
    // Only EBUSY is worth waiting for; any other error goes straight to the lazy unmount.
    if (::umount2(m.dir.c_str(), 0) == 0) {
      gone = true;
    } else if (errno != EBUSY || now_ms() > deadline) {
      break;
    } else {
      struct timespec pause = {0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (!gone) ::umount2(m.dir.c_str(), MNT_DETACH);
  // The driver must outlive the unmount, because it still has to answer the kernel during it. Only
  // then does the wait for its own end begin, and the kill comes last.
  if (m.keeper > 0 && end_ms > 0) {
    long long end = now_ms() + end_ms;
    while (!driver_ended(m.keeper) && now_ms() < end) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (m.keeper > 0) {
    ::kill(m.keeper, SIGKILL);
    // Reaps the keeper, so that no zombie is left to the test process.
    while (::waitpid(m.keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    m.keeper = -1;
  }
  // Closed after the unmount: autoclear detaches the device when its last user lets go.
  if (m.loop_fd >= 0) ::close(m.loop_fd);
  m.loop_fd = -1;
  m.dir.clear();
}

bool MountGuard::mount(const std::string& source, const std::string& dir,
                       const std::string& type, const std::string& data,
                       unsigned long flags) {
  if (Refusal r = private_mounts()) return refuse(r.why);
  struct stat st;
  // Looked at before mounting, because afterwards stat would show the new file system and the
  // device beneath would be lost.
  if (::stat(dir.c_str(), &st) != 0) return refuse(dir + ": " + error_text(errno));
  if (::mount(source.c_str(), dir.c_str(), type.c_str(), flags,
              data.empty() ? nullptr : data.c_str()) != 0) {
    return refuse("mounting " + type + " at " + dir + ": " + error_text(errno));
  }
  return record(dir, st.st_dev, -1, -1);
}

bool MountGuard::bind(const std::string& source, const std::string& dir, bool read_only) {
  if (!mount(source, dir, "none", "", MS_BIND)) return false;
  // A first bind ignores MS_RDONLY; the flag takes effect only through a remount of the bind.
  if (read_only && ::mount(nullptr, dir.c_str(), nullptr,
                           MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // Saved because the calls in take_down overwrite errno.
    int err = errno;
    take_down(mounts_.back());
    mounts_.pop_back();
    return refuse("binding " + dir + " read-only: " + error_text(err));
  }
  return true;
}

std::string MountGuard::attach_loop(const std::string& image) {
  if (Refusal r = private_mounts()) {
    refuse(r.why);
    return "";
  }
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    refuse("loop devices need root: /dev/loop-control: " + error_text(errno));
    return "";
  }
  int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) {
    ::close(control);
    refuse(image + ": " + error_text(errno));
    return "";
  }
  // device stays empty until a device is configured; that ends the loop and also tells success
  // from failure afterwards.
  std::string device, why = "no free loop device";
  // Another process may take the free device between the look and the
  // attach: look again.
  for (int attempt = 0; attempt < 20 && device.empty(); ++attempt) {
    int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      why = "no free loop device: " + error_text(errno);
      break;
    }
    std::string path = "/dev/loop" + std::to_string(n);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why = path + ": " + error_text(errno);
      break;
    }
    struct loop_config config;
    std::memset(&config, 0, sizeof config);
    config.fd = static_cast<unsigned>(file);
    // Autoclear makes the kernel detach the device at its last close, so nothing has to be cleaned
    // up if the test dies.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(),
                 LO_NAME_SIZE - 1);
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      device = path;
      // Only one device can be pending. Attaching a second image before the first is mounted lets
      // go of the first.
      if (pending_loop_ >= 0) ::close(pending_loop_);
      // fd stays open on purpose: closing it before a mount uses the device would detach the
      // image.
      pending_loop_ = fd;
    } else {
      why = "attaching " + path + ": " + error_text(errno);
      ::close(fd);
      if (errno != EBUSY) break;
    }
  }
  ::close(file);
  ::close(control);
  if (device.empty()) refuse(why);
  return device;
}

bool MountGuard::mount_image(const std::string& image, const std::string& dir,
                             const std::string& type, const std::string& data) {
  std::string device = attach_loop(image);
  if (device.empty()) return false;
  // Ownership leaves pending_loop_ before the mount is tried, so the descriptor is closed once:
  // here on failure, or by take_down through the record that mount has just added.
  int loop = pending_loop_;
  pending_loop_ = -1;
  if (!mount(device, dir, type, data)) {
    ::close(loop);  // the last close detaches it
    return false;
  }
  mounts_.back().loop_fd = loop;
  return true;
}

bool MountGuard::mount_driver(const std::string& name,
                              const std::vector<std::string>& args,
                              const std::string& dir, int timeout_ms,
                              const std::vector<std::string>& env,
                              const std::string& log) {
  if (Refusal r = private_mounts()) return refuse(r.why);
  Refusal r;
  std::string path = find_helper(name, &r);
  if (r) return refuse(r.why, r.must_run);
  // Opened only to learn whether FUSE can work here, before any process is started.
  int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0)
    return refuse("FUSE needs /dev/fuse, which cannot be opened here: " +
                  error_text(errno));
  ::close(fuse);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return refuse(dir + ": " + error_text(errno));
  // Taken before the driver starts. The wait loop compares against it, and a fast driver could
  // otherwise mount before there was anything to compare with.
  const dev_t beneath = st.st_dev;
  int news[2];
  if (::pipe2(news, O_CLOEXEC) != 0) return refuse("pipe: " + error_text(errno));
  // What the driver says as it fails; read back only then.
  int err_fd = log.empty()
                   ? ::memfd_create("driver-stderr", MFD_CLOEXEC)
                   : ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (err_fd < 0) {
    ::close(news[0]);
    ::close(news[1]);
    return refuse((log.empty() ? "memfd_create: " : log + ": ") + error_text(errno));
  }
  // The keeper compares its parent with this id after asking for the death signal: if the test
  // died before that request, no signal would come.
  const pid_t test = ::getpid();
  pid_t keeper = ::fork();
  if (keeper == 0) {
    // Dies with the test; its child, the first process of the driver's
    // namespace, dies with it, and the kernel ends the rest.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) _exit(1);
    // unshare moves only later children into the new process namespace, not the caller. The second
    // fork therefore creates its first process, whose death ends all the others.
    if (::unshare(CLONE_NEWPID) != 0) {
      tell(news[1], {DriverNews::not_started, errno});
      _exit(1);
    }
    pid_t init = ::fork();
    if (init == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(1);
      run_init(path, args, env, news[1], err_fd);
    }
    if (init < 0) {
      tell(news[1], {DriverNews::not_started, errno});
      _exit(1);
    }
    for (;;) ::pause();
  }
  ::close(news[1]);
  if (keeper < 0) {
    ::close(news[0]);
    ::close(err_fd);
    return refuse("fork: " + error_text(errno));
  }
  // The driver's last words: its cause comes last, after any account of
  // the image it read.
  auto said = [&]() {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // pread leaves the file offset alone. The driver shares that offset through its copied
    // descriptor, and moving it would change where its next message lands.
    while ((n = ::pread(err_fd, buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Steps back over at most two line breaks to keep the last two lines: "a\nb\nc" gives "b\nc",
    // and a text of one line comes back whole.
    std::size_t lines = 0, from = text.size();
    while (from > 0 && lines < 2) {
      from = text.rfind('\n', from - 1);
      if (from == std::string::npos) {
        from = 0;
        break;
      }
      ++lines;
    }
    return text.substr(from == 0 ? 0 : from + 1);
  };
  // Reasons that quote said() are built before this call, while err_fd is still open. A loop
  // device still pending stays with the guard.
  auto give_up = [&](const std::string& why, bool must_run = false) {
    ::kill(keeper, SIGKILL);
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Whatever it may have mounted goes with a lazy unmount: a mount that
    // shows, or one whose driver is gone and that answers nothing.
    struct stat now;
    if (::stat(dir.c_str(), &now) != 0 || now.st_dev != beneath) {
      ::umount2(dir.c_str(), MNT_DETACH);
    }
    ::close(news[0]);
    ::close(err_fd);
    return refuse(why, must_run);
  };
  // Wait for the mount to show, or for news that it will not.
  long long deadline = now_ms() + timeout_ms;
  bool ended = false;
  for (;;) {
    struct stat now;
    if (::stat(dir.c_str(), &now) == 0 && now.st_dev != beneath) break;
    if (errno == ENOTCONN) return give_up(name + " mounted and went: " + said());
    if (ended) return give_up(name + " ended without a mount at " + dir + ": " + said());
    if (now_ms() > deadline) {
      return give_up("no mount at " + dir + " within " + std::to_string(timeout_ms) +
                     " ms of starting " + name + ": " + said());
    }
    struct pollfd p = {news[0], POLLIN, 0};
    // The poll doubles as the pause between looks at dir: 10 ms without news leads to another
    // stat.
    if (::poll(&p, 1, 10) <= 0) continue;
    DriverNews n{};
    ssize_t got = ::read(news[0], &n, sizeof n);
    // End of file means that every write end is closed, so the keeper and the namespace's first
    // process have gone without a report.
    if (got != static_cast<ssize_t>(sizeof n)) {
      return give_up("the process that ran " + name + " ended first");
    }
    if (n.kind == DriverNews::not_started) {
      Refusal m = missing(name, "cannot start " + path + ": " + error_text(n.value));
      return give_up(m.why, m.must_run);
    }
    // Exit status 0 is normal for a driver that turns itself into a daemon. The loop looks at dir
    // once more and gives up only if no mount shows by then.
    ended = true;
    if (!WIFEXITED(n.value) || WEXITSTATUS(n.value) != 0) {
      return give_up(name + " ended with " +
                     (WIFEXITED(n.value)
                          ? "status " + std::to_string(WEXITSTATUS(n.value))
                          : "signal " + std::to_string(WTERMSIG(n.value))) +
                     ": " + said());
    }
  }
  ::close(news[0]);
  ::close(err_fd);
  // A device attached earlier by attach_loop is taken to be the one this driver serves; the record
  // now owns it and closes it after the unmount.
  int loop = pending_loop_;
  pending_loop_ = -1;
  return record(dir, beneath, keeper, loop);
}

bool MountGuard::unmount(const std::string& dir, int end_ms) {
  // Searched from the latest, so that of two mounts stacked on one directory the upper one goes
  // first. dir must be spelled as it was when mounted.
  for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m) {
    if (m->dir != dir) continue;
    take_down(*m, end_ms);
    // A reverse iterator's base() points one past its element. With A, B, C and m at B, m.base()
    // is C and std::next(m).base() is B, the one to erase.
    mounts_.erase(std::next(m).base());
    return true;
  }
  return false;
}

bool MountGuard::holds(int fd) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  for (const Mounted& m : mounts_) {
    // A bind within one file system has equal devices and never counts; otherwise any file on the
    // surrounding file system would pass as the guard's.
    if (m.device == st.st_dev && m.device != m.beneath) return true;
  }
  return false;
}

bool MountGuard::holds(const std::string& path) const {
  // O_PATH needs no read permission on the file and does not run a device's open; with O_NOFOLLOW,
  // a link is looked at itself.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = holds(fd);
  ::close(fd);
  return held;
}

long long fill_up(const MountGuard& guard, const std::string& path, int* last_errno) {
  std::string dir = std::filesystem::path(path).parent_path();
  // The directory is checked before anything is created, so that a wrong path leaves no file on
  // the machine's own disk. The open file is checked again below, since that is what gets filled.
  if (!guard.holds(dir)) {
    ADD_FAILURE() << dir << " is not on a file system that this test mounted: not filled";
    return -1;
  }
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path << ": " << error_text(errno);
    return -1;
  }
  if (!guard.holds(fd)) {
    ::close(fd);
    ::unlink(path.c_str());
    ADD_FAILURE() << path
                  << " is not on a file system that this test mounted: not filled";
    return -1;
  }
  // Must be at least as long as the largest piece, since each write reads piece bytes from its
  // start.
  static const std::string block(1 << 20, 'x');
  long long total = 0;
  int err = 0;
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{4096},
                            std::size_t{512}, std::size_t{1}}) {
    for (;;) {
      struct statvfs room;
      // Only the 1 MiB and 64 KiB pieces stop on this; the smaller ones go on until a write is
      // refused.
      if (piece >= 65536 && ::fstatvfs(fd, &room) == 0 && room.f_bavail == 0) break;
      ssize_t n = ::write(fd, block.data(), piece);
      if (n <= 0) {
        // Each size overwrites the last one's error, so the caller gets the reason that a single
        // byte was refused, or 0 if that write returned 0.
        err = n < 0 ? errno : 0;
        break;
      }
      // A short write adds just what was taken, and the same size is tried again.
      total += n;
    }
  }
  ::fsync(fd);
  ::close(fd);
  if (last_errno != nullptr) *last_errno = err;
  return total;
}

}  // namespace reflow::testing
