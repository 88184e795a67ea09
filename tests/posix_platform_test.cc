// The POSIX side of the seam where it decides something itself: the names
// of fresh files drawn from all their sources, and the lease that tells of
// another process's open for writing.
#include "reflow/system/posix_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace
}  // namespace reflow::testing
