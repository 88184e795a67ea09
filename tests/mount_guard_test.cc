// The harness that every mounting test stands on: a child that cannot start
// is told from one that ends with 126 or 127 of its own; a missing helper
// names its package and mounts nothing; only a mount of the guard's own is
// filled; and a test process killed with its mounts up leaves no mount,
// loop device or driver behind.
#include "mount_guard.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "program_runner.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

dev_t device_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

TEST(ProgramStart, ToldByTheChildNotGuessedFromTheStatus) {
  ScratchDir scratch;
  RunOptions options;
  options.start_may_fail = true;
  RunResult missing = run_program(scratch.file("no-such-program"), {}, options);
  EXPECT_NE(missing.start_error.find(std::strerror(ENOENT)), std::string::npos)
      << missing.start_error;

  std::string script = scratch.file("not-executable");
  write_file(script, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
  RunResult refused = run_program(script, {}, options);
  EXPECT_FALSE(refused.start_error.empty()) << "a file without x rights started";

  // A program that starts and ends with the codes a shell gives a command
  // it cannot run has started all the same.
  for (int code : {126, 127}) {
    RunResult r = run_program("/bin/sh", {"-c", "exit " + std::to_string(code)});
    EXPECT_EQ(r.start_error, "") << code;
    EXPECT_EQ(r.exit_status, code);
  }
}

TEST(ProgramStart, ATestProgramThatCannotStartFailsTheTest) {
  ScratchDir scratch;
  EXPECT_NONFATAL_FAILURE(run_program(scratch.file("no-such-program"), {}),
                          "could not start");
}

TEST(Helpers, AMissingOneNamesItsPackageAndMountsNothing) {
  Refusal refusal;
  EXPECT_EQ(find_helper("bindfs", &refusal, "/nonexistent"), "");
  EXPECT_NE(refusal.why.find("(Debian: bindfs)"), std::string::npos) << refusal.why;
  EXPECT_EQ(refusal.must_run, every_test_must_run());
  EXPECT_NE(find_helper("sh", &refusal, "/nonexistent:/bin"), "");
  EXPECT_FALSE(refusal) << refusal.why;

  // The same through a guard, with PATH and the system's own directories
  // holding none: nothing is mounted and nothing written.
  ScratchDir scratch;
  std::string dir = scratch.file("mnt");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(::setenv("PATH", scratch.path().c_str(), 1), 0);
  MountGuard guard;
  bool mounted = guard.mount_driver("no-such-driver", {scratch.path(), dir}, dir);
  ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
  EXPECT_FALSE(mounted);
  EXPECT_NE(guard.refusal().why.find("no-such-driver is not installed"),
            std::string::npos)
      << guard.refusal().why;
  EXPECT_EQ(device_of(dir), device_of(scratch.path()));
  EXPECT_EQ(snapshot(scratch.path()),
            (std::map<std::string, std::string>{{"mnt", "directory"}}));
}

TEST(Helpers, OneThatFailsSaysWhat) {
  Refusal r = run_helper("sh", {"-c", "echo out of luck >&2; exit 3"});
  EXPECT_FALSE(r.must_run);
  EXPECT_NE(r.why.find("status 3"), std::string::npos) << r.why;
  EXPECT_NE(r.why.find("out of luck"), std::string::npos) << r.why;
  EXPECT_FALSE(run_helper("sh", {"-c", "exit 0"}));
}

TEST(Room, ASkipSaysHowMuchIsNeeded) {
  ScratchDir scratch;
  EXPECT_EQ(room_for(scratch.path(), 1), "");
  std::string why = room_for(scratch.path(), 1LL << 62);
  EXPECT_NE(why.find("needs 4398046511104 MB free in " + scratch.path()),
            std::string::npos)
      << why;
}

TEST(Guard, FillsOnlyAMountOfItsOwn) {
  ScratchDir scratch;
  MountGuard none;
  long long written = 0;
  EXPECT_NONFATAL_FAILURE(written = fill_up(none, scratch.file("filler")),
                          "not on a file system that this test mounted");
  EXPECT_EQ(written, -1);
  EXPECT_TRUE(snapshot(scratch.path()).empty()) << "something was written";

  REFLOW_SKIP_ON(private_mounts());
  std::string dir = scratch.file("mnt");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  {
    MountGuard guard;
    ASSERT_TRUE(guard.mount("tmpfs", dir, "tmpfs", "size=64k")) << guard.refusal().why;
    EXPECT_TRUE(guard.holds(dir));
    EXPECT_FALSE(guard.holds(scratch.path()));
    // A bind of the scratch directory shows the device beneath: not a file
    // system of the guard's own to fill.
    std::string view = scratch.file("view");
    ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
    std::string plain = scratch.file("plain");
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
    ASSERT_TRUE(guard.bind(plain, view)) << guard.refusal().why;
    EXPECT_FALSE(guard.holds(view)) << "a bind of the directory beneath";
    ASSERT_TRUE(guard.unmount(view));
    int last_errno = 0;
    EXPECT_GT(fill_up(guard, dir + "/filler", &last_errno), 32 << 10);
    EXPECT_EQ(last_errno, ENOSPC);
    ASSERT_TRUE(guard.unmount(dir));
    EXPECT_FALSE(guard.holds(dir));
  }
  EXPECT_EQ(device_of(dir), device_of(scratch.path())) << "left mounted";
}

// Whether any process's command line holds text.
bool process_with(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The mount namespace of process pid, as its link names it.
std::string namespace_of(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error);
}

// Whether any process is in the mount namespace space.
bool process_in(const std::string& space) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "ns/mnt", error) == space)
      return true;
  }
  return false;
}

// The image that loop device N shows, or "".
std::string backing_file(const std::string& device) {
  std::string name = std::filesystem::path(device).filename();
  std::ifstream in("/sys/block/" + name + "/loop/backing_file");
  std::string file;
  std::getline(in, file);
  return file;
}

// Waits for done() to hold, for at most a minute however loaded the
// machine; gives whether it did.
template <typename Done>
bool comes_to_pass(Done done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    struct timespec pause = {0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return done();
}

// A process mounts a tmpfs, a loop image and a FUSE driver where it can,
// says so, and is killed: its mounts, its loop device and its driver go.
TEST(Guard, AKilledProcessLeavesNothing) {
  REFLOW_SKIP_ON(private_mounts());
  ScratchDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const std::string tmp = scratch.file("tmp"), loop = scratch.file("loop"),
                    fuse = scratch.file("fuse"), image = scratch.file("image");
  for (const std::string& d : {tmp, loop, fuse}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  write_file(image, "");
  ASSERT_EQ(::truncate(image.c_str(), 2 << 20), 0);
  Refusal mkfs = run_helper("mkfs.ext4", {"-q", "-F", image});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (private_mounts()) _exit(1);
    MountGuard guard;
    std::string said = guard.mount("tmpfs", tmp, "tmpfs", "size=64k") ? "tmpfs" : "";
    std::string device = mkfs ? "" : guard.attach_loop(image);
    if (!device.empty() && guard.mount(device, loop, "ext4")) said += " " + device;
    if (guard.mount_driver("bindfs", {tmp, fuse}, fuse)) said += " bindfs";
    said += "\n";
    ssize_t ignored = ::write(ready[1], said.data(), said.size());
    (void)ignored;
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string said;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') said += c;
  ::close(ready[0]);
  std::printf("[  mounted ] %s\n", said.c_str());
  ASSERT_EQ(said.rfind("tmpfs", 0), 0u) << "the child could not even mount a tmpfs";
  const std::string space = namespace_of(child);
  ASSERT_NE(space, namespace_of(::getpid())) << "the child shares its mounts";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  // Its mounts live as long as any process is in its namespace.
  EXPECT_TRUE(comes_to_pass([&] { return !process_in(space); }))
      << "a process still holds the mounts of the killed one";
  std::size_t at = said.find("/dev/loop");
  if (at != std::string::npos) {
    std::string device = said.substr(at, said.find(' ', at) - at);
    EXPECT_TRUE(comes_to_pass([&] { return backing_file(device) != image; }))
        << device << " still holds " << image;
  }
  if (said.find("bindfs") != std::string::npos) {
    EXPECT_TRUE(comes_to_pass([&] { return !process_with(fuse); })) << "bindfs lives on";
  }
  // Nothing it made is left that cannot be removed.
  std::error_code error;
  std::filesystem::remove_all(tmp, error);
  EXPECT_FALSE(error) << error.message();
}

}  // namespace
}  // namespace reflow::testing
