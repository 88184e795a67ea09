// File systems that a test mounts for itself, and the one guard that takes
// them down. Every process that mounts moves first into a mount namespace
// of its own (for a plain user, inside a user namespace, where the kernel
// allows one), so that its mounts go with it however it ends; loop devices
// let themselves go at their last close; a FUSE driver runs under a
// process of the guard's that takes it, and every process it leaves
// behind, with it. A helper program that is missing, or cannot start, is
// told apart from one that refuses, and names its Debian package.
#ifndef REFLOW_TESTS_MOUNT_GUARD_H_
#define REFLOW_TESTS_MOUNT_GUARD_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace reflow::testing {

// Why a test cannot go on here, or nothing (an empty why). must_run marks
// a missing package where the build says that every test must run: the
// test then fails, naming the package, where it would otherwise skip.
struct Refusal {
  std::string why;
  bool must_run = false;
  explicit operator bool() const { return !why.empty(); }
};

// Ends the current test or SetUp on a refusal: a skip with its reason, or a
// failure where must_run says so. Does nothing on an empty one.
#define REFLOW_SKIP_ON(refusal)                                   \
  do {                                                            \
    const ::reflow::testing::Refusal reflow_refusal_ = (refusal); \
    if (reflow_refusal_.must_run) FAIL() << reflow_refusal_.why;  \
    if (reflow_refusal_) GTEST_SKIP() << reflow_refusal_.why;     \
  } while (0)

// On success, whether the build says that every test must run
// (REFLOW_REQUIRE_TEST_DEPS): a missing package is then a failure.
bool every_test_must_run();

// On success, the Debian package that ships the helper program of that
// name ("mkfs.xfs": "xfsprogs"). On failure (not in the tests' list), "".
std::string package_of(const std::string& program);

// The directories where helper programs are looked for: PATH, then the
// system's own directories of administration (where mkfs and its kind
// live, which a plain user's PATH may not reach) when PATH lacks them.
std::string helper_search_path();

// On success, the path of the first executable file of that name in the
// colon-separated directories of search, and an empty refusal. On failure,
// "" and why: the program and its package, and must_run as the build says.
std::string find_helper(const std::string& name, Refusal* refusal,
                        const std::string& search = helper_search_path());

// Runs a helper program, found by name on helper_search_path(), with args.
// On success, an empty refusal. On failure, why: missing or unable to
// start (with the package, and must_run as the build says), or what the
// program said as it failed (never must_run: the machine refused).
Refusal run_helper(const std::string& name, const std::vector<std::string>& args,
                   int timeout_ms = 120000);

// Moves this process, on its first call in it, into a mount namespace of
// its own whose mounts propagate nowhere and go when the process ends: as
// root directly, else as root of a user namespace that maps this user
// alone. A child forked later moves again on its own first call. On success (now or
// before), an empty refusal. On failure (the kernel allows neither), why, every time.
Refusal private_mounts();

// On success, "" when dir's file system has room for bytes more. On
// failure, what is needed and what there is, for a skip.
std::string room_for(const std::string& dir, long long bytes);

// The mounts of one test, taken down latest first when it goes. Each call
// gives false with refusal() saying why when the mount cannot be made;
// nothing is then mounted at its directory.
class MountGuard {
 public:
  MountGuard() = default;
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

  // Mounts a kernel file system of type from source at dir, with data as
  // its options. On success, true.
  bool mount(const std::string& source, const std::string& dir, const std::string& type,
             const std::string& data = "", unsigned long flags = 0);
  // Binds source (a file or a directory) at dir, read-only when read_only.
  // On success, true.
  bool bind(const std::string& source, const std::string& dir, bool read_only = false);
  // Attaches image to a free loop device that detaches itself once its
  // last user closes it; the guard holds it until it is taken down. On
  // success, the device's path. On failure, "".
  std::string attach_loop(const std::string& image);
  // Mounts image, attached to such a loop device, at dir as type. On
  // success, true.
  bool mount_image(const std::string& image, const std::string& dir,
                   const std::string& type, const std::string& data = "");
  // Starts a FUSE driver, a program that mounts at dir through /dev/fuse
  // and then stays (in the foreground or as a daemon of its own), found by
  // name on
  // helper_search_path() with args; it runs as the only child of a process
  // of the guard's, in a process namespace of its own, that ends with the
  // test. env holds NAME=VALUE entries that replace those of the test's
  // own environment for it; what it writes to standard error goes to log
  // when one is named (appended), else nowhere but into a failure's reason.
  // On success, true once dir shows a mount: its device differs from
  // that of the directory it is in. On failure (missing, the program ended
  // first, or no mount within timeout_ms), false.
  bool mount_driver(const std::string& name, const std::vector<std::string>& args,
                    const std::string& dir, int timeout_ms = 60000,
                    const std::vector<std::string>& env = {},
                    const std::string& log = "");
  // Takes down what is mounted at dir, one of the guard's, and the driver
  // or loop device behind it. A driver that still has work to do once it
  // is unmounted (a network client that sends what it holds) is given up
  // to end_ms to end by itself before it is killed. On success, true. On
  // failure, false.
  bool unmount(const std::string& dir, int end_ms = 0);

  // Whether the open file fd sits on a file system that this guard mounted
  // and holds now: its device is the mount's, and differs from that of
  // the directory beneath. On failure, false.
  bool holds(int fd) const;
  // The same for the file or directory at path, looked at without
  // following a last link.
  bool holds(const std::string& path) const;

  // Why the last mount could not be made.
  const Refusal& refusal() const { return refusal_; }

 private:
  struct Mounted {
    std::string dir;
    dev_t device = 0;   // what the mount shows
    dev_t beneath = 0;  // what the directory showed before
    pid_t keeper = -1;  // the driver's process namespace, or -1
    int loop_fd = -1;   // a loop device held open, or -1
  };
  bool refuse(const std::string& why, bool must_run = false);
  bool record(const std::string& dir, dev_t beneath, pid_t keeper, int loop_fd);
  static void take_down(Mounted& m, int end_ms = 0);

  std::vector<Mounted> mounts_;
  int pending_loop_ = -1;  // attached, not yet under a mount
  Refusal refusal_;
};

// Writes to path, a new file on a file system that guard holds, until the
// file system takes no byte more, in ever smaller pieces down to single
// bytes. The large pieces stop once statvfs shows no room left for anyone
// (a FUSE driver may go on taking them without an error, and keep none);
// the small ones go on until refused, as root may write into the room
// that ext4 keeps for it. On success, the bytes written, with the last
// write's errno in *last_errno. On failure (the file is not on a mount of
// the guard's, or cannot be made), fails the test and writes nothing.
long long fill_up(const MountGuard& guard, const std::string& path,
                  int* last_errno = nullptr);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_MOUNT_GUARD_H_
