// The POSIX side of the seam where it decides something itself: the names
// of fresh files drawn from all their sources and cut to what a directory
// holds, the lease that tells of another process's open for writing, a wait
// that signals do not cut short, and the name a signal removes.
#include "reflow/system/posix_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "reflow/system/errno_map.h"
#include "reflow/system/open_file.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

NameSeed base_seed() {
  NameSeed seed;
  seed.random = 0;  // as where getrandom has nothing to give yet
  for (unsigned i = 0; i < sizeof seed.at_start; ++i) {
    seed.at_start[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  seed.pid = 1234;
  seed.time_ns = 1700000000123456789u;
  seed.uptime_ns = 5000000000u;
  return seed;
}

// Each source alone, changed by the least step, changes the names drawn:
// while any one of them cannot be foreseen, neither can a name.
TEST(FreshLetters, EverySourceChangesTheNames) {
  const struct {
    const char* label;
    std::function<void(NameSeed&)> change;
  } cases[] = {
      {"getrandom's bytes", [](NameSeed& s) { s.random ^= 1; }},
      {"the first byte the kernel gave at the start",
       [](NameSeed& s) { s.at_start[0] ^= 1; }},
      {"the last byte the kernel gave at the start",
       [](NameSeed& s) { s.at_start[15] ^= 0x80; }},
      {"the process id", [](NameSeed& s) { s.pid += 1; }},
      {"the time", [](NameSeed& s) { s.time_ns += 1; }},
      {"the time since the system started", [](NameSeed& s) { s.uptime_ns += 1; }},
  };
  const NameSeed base = base_seed();
  std::set<std::string> names{fresh_letters(base, 0)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NameSeed changed = base;
    c.change(changed);
    std::string name = fresh_letters(changed, 0);
    EXPECT_EQ(name.size(), FileWriter::temp_suffix_length);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos)
        << name;
    EXPECT_TRUE(names.insert(name).second) << name << " was drawn from another seed";
    // The same seed draws the same names, so the change alone made the
    // difference.
    EXPECT_EQ(fresh_letters(changed, 0), name);
  }
}

// The seed of this process's fresh names holds each of its sources as the
// process has them: its id, the random bytes the kernel gave it at its
// start and those getrandom gives, and two clocks that have run.
TEST(NameSeed, HoldsEverySourceOfThisProcess) {
  const NameSeed& seed = name_seed();
  EXPECT_EQ(seed.pid, static_cast<std::uint64_t>(::getpid()));
  auto at = ::getauxval(AT_RANDOM);
  ASSERT_NE(at, 0u);
  EXPECT_EQ(
      std::memcmp(seed.at_start, reinterpret_cast<const void*>(at), sizeof seed.at_start),
      0);
  EXPECT_NE(seed.random, 0u) << "getrandom gave nothing";
  auto ns = [](clockid_t clock) {
    struct timespec now = {};
    ::clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
  };
  // Some time after 2020, and not after now.
  EXPECT_GT(seed.time_ns, 1577836800ull * 1000000000u);
  EXPECT_LE(seed.time_ns, ns(CLOCK_REALTIME));
  EXPECT_GT(seed.uptime_ns, 0u);
  EXPECT_LE(seed.uptime_ns, ns(CLOCK_BOOTTIME));
}

// One seed draws a different name at each try, so that a name taken makes
// the next try another name.
TEST(FreshLetters, EachTryDrawsAnotherName) {
  std::set<std::string> names;
  for (std::uint64_t n = 0; n < 1000; ++n) names.insert(fresh_letters(base_seed(), n));
  EXPECT_EQ(names.size(), 1000u);
}

// The lease's signal would end the test itself, which holds the lease.
class IgnoringLeaseSignal {
 public:
  IgnoringLeaseSignal() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &old_);
  }
  ~IgnoringLeaseSignal() { ::sigaction(SIGIO, &old_, nullptr); }
  IgnoringLeaseSignal(const IgnoringLeaseSignal&) = delete;
  IgnoringLeaseSignal& operator=(const IgnoringLeaseSignal&) = delete;

 private:
  struct sigaction old_ = {};
};

// Opens path for writing in another process, without waiting for a lease;
// gives the errno of that open, or 0.
int open_elsewhere(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Lease, TellsOfEveryOpenForWritingByAnotherProcess) {
  IgnoringLeaseSignal quiet;
  ScratchDir dir;
  std::string path = dir.file("notes.txt");
  write_file(path, "some text\r\n");
  PosixPlatform platform;
  auto read_open = [&](OpenFile* file) {
    ASSERT_EQ(platform.open_read(FileReader::working_dir, path, false, file), 0);
  };
  {
    OpenFile probe(platform);
    read_open(&probe);
    int err = platform.take_lease(probe.fd());
    if (cannot_lease(err)) {
      GTEST_SKIP() << "no leases here: " << std::strerror(err);
    }
    ASSERT_EQ(err, 0);
  }

  // Held open for writing already: refused.
  {
    int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    OpenFile file(platform);
    read_open(&file);
    EXPECT_EQ(platform.take_lease(file.fd()), EAGAIN);
    ::close(writer);
  }
  // Opened for writing while the lease stands: broken.
  {
    OpenFile file(platform);
    read_open(&file);
    ASSERT_EQ(platform.take_lease(file.fd()), 0);
    EXPECT_EQ(open_elsewhere(path), EWOULDBLOCK) << "the open did not meet the lease";
    bool broken = false;
    EXPECT_EQ(platform.end_lease(file.fd(), &broken), 0);
    EXPECT_TRUE(broken);
  }
  // Nobody opens it: it stands, and once it is given up an open for
  // writing waits for nothing.
  {
    OpenFile file(platform);
    read_open(&file);
    ASSERT_EQ(platform.take_lease(file.fd()), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0) << "an open for reading met the lease";
    if (reader >= 0) ::close(reader);
    bool broken = true;
    EXPECT_EQ(platform.end_lease(file.fd(), &broken), 0);
    EXPECT_FALSE(broken);
    EXPECT_EQ(open_elsewhere(path), 0) << "the lease was not given up";
  }
  EXPECT_EQ(read_file(path), "some text\r\n");
}

// A lease that cannot be asked about is a failure of its own, never taken
// for one that another process broke: the run would then blame an open that
// nobody made. A handle that only names the file (O_PATH) tells how it is
// open but refuses every question about leases.
TEST(Lease, ThatCannotBeAskedAboutIsAFailureNotABreak) {
  ScratchDir dir;
  std::string path = dir.file("notes.txt");
  write_file(path, "some text\r\n");
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::fcntl(fd, F_GETFL), 0) << "the handle cannot tell how it is open";
  ASSERT_LT(::fcntl(fd, F_GETLEASE), 0) << "the handle answers about leases";
  int asked = errno;
  PosixPlatform platform;
  bool broken = false;
  EXPECT_EQ(platform.end_lease(fd, &broken), asked);
  ::close(fd);
}

// A second handle may be any free one, the lowest included: with the
// standard input closed, the copy takes handle 0 and names the same file.
TEST(Duplicate, MayTakeHandleZero) {
  ScratchDir dir;
  std::string path = dir.file("notes.txt");
  write_file(path, "some text\r\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(0);
    PosixPlatform platform;
    OpenFile copy(platform);
    struct stat a, b;
    bool same = fd >= 0 && platform.duplicate(fd, &copy) == 0 && copy.fd() == 0 &&
                ::fstat(fd, &a) == 0 && ::fstat(copy.fd(), &b) == 0 &&
                a.st_ino == b.st_ino;
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "no copy of the handle, or not at handle 0";
}

// A listing holds the directory's names alone, whatever the list held
// before.
TEST(ListDir, GivesTheDirectorysNamesAlone) {
  ScratchDir dir;
  write_file(dir.file("notes.txt"), "some text\r\n");
  PosixPlatform platform;
  OpenFile handle(platform);
  ASSERT_EQ(platform.open_dir(FileReader::working_dir, dir.path(), &handle), 0);
  std::vector<std::string> names = {"stale.txt", "notes.txt"};
  ASSERT_EQ(platform.list_dir(handle.fd(), "", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
}

// A fresh name is one that the directory can hold: as much of the prefix
// as leaves room for the letters that make it fresh, the whole prefix where
// it fits; the file made is there under that name. Named at its create or
// afterwards, alike.
TEST(FreshName, KeepsAsMuchOfThePrefixAsAnEntryCanHold) {
  ScratchDir dir;
  PosixPlatform platform;
  OpenFile handle(platform);
  ASSERT_EQ(platform.open_dir(FileReader::working_dir, dir.path(), &handle), 0);
  const std::size_t room = NAME_MAX - FileWriter::temp_suffix_length;
  int made = 0;
  for (std::size_t length : {std::size_t{1}, room - 1, room, room + 1,
                             std::size_t{NAME_MAX}, std::size_t{NAME_MAX + 40}}) {
    for (bool at_create : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + " characters, named " +
                   (at_create ? "at the create" : "afterwards"));
      // Every prefix starts differently, and the cut end tells itself apart.
      std::string prefix = std::to_string(length) + (at_create ? "c" : "a");
      prefix += std::string(length - std::min(length, prefix.size() + 1), 'p') + "z";
      prefix.resize(length);
      OpenFile file(platform);
      std::string name;
      if (at_create) {
        ASSERT_EQ(platform.create_temp(handle.fd(), prefix, 0600, &file, &name), 0);
      } else {
        int err = platform.create_unnamed(handle.fd(), 0600, &file);
        if (cannot_make_unnamed(err)) continue;
        ASSERT_EQ(err, 0) << std::strerror(err);
        ASSERT_EQ(platform.name_unnamed(file.fd(), handle.fd(), prefix, &name), 0);
      }
      ++made;
      std::size_t kept = std::min(length, room);
      EXPECT_EQ(name.size(), kept + FileWriter::temp_suffix_length) << name;
      EXPECT_EQ(name.substr(0, kept), prefix.substr(0, kept));
      struct stat entry, opened;
      ASSERT_EQ(::fstatat(handle.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW), 0)
          << name << ": " << std::strerror(errno);
      ASSERT_EQ(::fstat(file.fd(), &opened), 0);
      EXPECT_EQ(entry.st_ino, opened.st_ino) << "the name holds another file";
    }
  }
  EXPECT_GE(made, 6);
}

// Sends the test count SIGALRMs, one every interval_us, and counts those
// caught, without restarting the calls they interrupt; then ignores them,
// so that a wait that starts over at each one still ends.
class Alarms {
 public:
  Alarms(int count, long interval_us) {
    caught_ = 0;
    count_ = count;
    struct sigaction catching = {};
    catching.sa_handler = [](int) {
      caught_ = caught_ + 1;
      if (caught_ < count_) return;
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGALRM, &ignore, nullptr);
    };
    ::sigaction(SIGALRM, &catching, &old_action_);
    struct itimerval every = {{0, interval_us}, {0, interval_us}};
    ::setitimer(ITIMER_REAL, &every, &old_timer_);
  }
  ~Alarms() {
    ::setitimer(ITIMER_REAL, &old_timer_, nullptr);
    ::sigaction(SIGALRM, &old_action_, nullptr);
  }
  Alarms(const Alarms&) = delete;
  Alarms& operator=(const Alarms&) = delete;
  static int caught() { return caught_; }

 private:
  static volatile sig_atomic_t caught_;
  static volatile sig_atomic_t count_;
  struct sigaction old_action_ = {};
  struct itimerval old_timer_ = {};
};

volatile sig_atomic_t Alarms::caught_ = 0;
volatile sig_atomic_t Alarms::count_ = 0;

// A wait that a caught signal interrupts goes on for the rest of its time:
// the pause lasts at least as long as it was asked to, however many signals
// come meanwhile. Only a lower bound, which a loaded machine cannot break.
TEST(Pause, GoesOnForTheRestOfItsTimeWhenASignalInterruptsIt) {
  const auto asked = std::chrono::milliseconds(150);
  PosixPlatform platform;
  std::chrono::steady_clock::duration took;
  int caught;
  {
    Alarms alarms(10, 5000);
    auto start = std::chrono::steady_clock::now();
    platform.pause(static_cast<int>(asked.count()));
    took = std::chrono::steady_clock::now() - start;
    caught = Alarms::caught();
  }
  EXPECT_GT(caught, 0) << "no signal came during the wait";
  EXPECT_GE(took, asked)
      << "the wait ended after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms, with " << caught << " signals";
}

// How a child that set the run's signals up, named doomed and then name to
// be removed by a signal, and sent itself SIGTERM, ended: "SIGTERM" where
// the signal ended it, else what did.
std::string ended_by_sigterm_after(int dir, const std::string& doomed,
                                   const std::string& name) {
  pid_t pid = ::fork();
  if (pid == 0) {
    PosixPlatform platform;
    platform.set_up_signals();
    platform.remove_on_signal(dir, doomed);
    platform.remove_on_signal(dir, name);
    ::raise(SIGTERM);
    _exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "lost";
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGTERM ? "SIGTERM" : strsignal(WTERMSIG(status));
  }
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// A signal that ends the run removes the one entry last named for it, the
// longest that an entry can have included; a name longer than that names
// none and is never copied where it does not fit. Either way the entry
// named before it is no longer doomed.
TEST(RemoveOnSignal, NamesOnlyWhatAnEntryCanHold) {
  ScratchDir scratch;
  PosixPlatform platform;
  OpenFile dir(platform);
  ASSERT_EQ(platform.open_dir(FileReader::working_dir, scratch.path(), &dir), 0);
  const std::string before = ".notes.txt.bak.abcdefg";
  const struct {
    const char* label;
    std::string name;
  } cases[] = {
      {"a side file's name", ".notes.txt.new.abcdefg"},
      {"the longest name an entry can have", std::string(NAME_MAX, 'n')},
      {"one character more", std::string(NAME_MAX + 1, 'n')},
      {"a megabyte of name", std::string(1 << 20, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool fits = c.name.size() <= NAME_MAX;
    write_file(scratch.file(before), "old text\r\n");
    if (fits) write_file(scratch.file(c.name), "new text\r\n");
    EXPECT_EQ(ended_by_sigterm_after(dir.fd(), before, c.name), "SIGTERM");
    EXPECT_EQ(::access(scratch.file(before).c_str(), F_OK), 0)
        << "the entry named before was removed";
    if (fits) {
      EXPECT_NE(::access(scratch.file(c.name).c_str(), F_OK), 0) << "it was not removed";
    }
  }
}

}  // namespace
}  // namespace reflow::testing
