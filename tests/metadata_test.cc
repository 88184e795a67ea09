// The built tools keep what a file carries besides its bytes, on every way
// of writing it back: its mode, owner and group, its access control list
// with a named entry that denies, and its extended attributes, all exactly
// as getfacl and getfattr show them, and its inode flags; and they add
// nothing the file lacked, such as a directory's default list or flags.
#include "metadata.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mount_guard.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

const std::string two_lines = "one two\r\nthree four\r\n";
const std::string joined = "one two three four\r\n";

// What a user's tool shows of the file: the list, then the attributes, in
// hex so that no byte hides; the lines that name the file left out.
std::string shown(const std::string& path) {
  std::string out;
  for (const char* tool : {"/usr/bin/getfacl", "/usr/bin/getfattr"}) {
    std::vector<std::string> args =
        std::string(tool) == "/usr/bin/getfacl"
            ? std::vector<std::string>{"--omit-header", "--numeric", "--absolute-names",
                                       path}
            : std::vector<std::string>{"--dump", "--match=-", "--encoding=hex",
                                       "--absolute-names", path};
    RunResult r = run_program(tool, args);
    EXPECT_EQ(r.exit_status, 0) << tool << ": " << r.err;
    for (std::size_t at = 0; at < r.out.size();) {
      std::size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(at, end - at);
      if (line.rfind("# file:", 0) != 0) out += line + "\n";
      at = end + 1;
    }
  }
  return out;
}

struct Kept {
  unsigned mode;
  uid_t uid;
  gid_t gid;
  ino_t inode;
  std::string shown;
};

Kept kept(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_mode & 07777u, st.st_uid, st.st_gid, st.st_ino, shown(path)};
}

class Metadata : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/getfacl", "/usr/bin/getfattr"}) {
      if (::access(tool, X_OK) == 0) continue;
      if (REFLOW_REQUIRE_TEST_DEPS) {
        FAIL() << tool << " is missing (Debian: acl, attr), and every test must run";
      }
      GTEST_SKIP() << tool << " is missing (Debian: acl, attr; .ci/run installs them)";
    }
  }

  // A file with an odd mode, another owner where root can give it one, an
  // ACL that denies one user and allows another, and two attributes.
  void dress(const std::string& path) {
    write_file(path, two_lines);
    if (running_as_root()) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(set_acl(path, "u::rw-,g::r--,o::---,u:65534:---,u:1:rw-,m::rw-"));
    ASSERT_EQ(::chmod(path.c_str(), 02664), 0) << "set-group-id, and the mask rw-";
    ASSERT_TRUE(set_attribute(path, "user.note", "kept"));
    ASSERT_TRUE(set_attribute(path, "user.empty", ""));
  }

  // Runs korandel on path, which must get the new text and keep all it had;
  // in_place tells whether the file must be the same one afterwards.
  void expect_kept(const std::string& path, bool in_place) {
    Kept before = kept(path);
    RunResult r = run_program(tool_path("korandel"), {path});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    EXPECT_EQ(read_file(path), joined);
    Kept after = kept(path);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.shown, before.shown);
    EXPECT_EQ(after.inode == before.inode, in_place);
  }

  ScratchDir dir_;
};

TEST_F(Metadata, KeptByRename) {
  ASSERT_NO_FATAL_FAILURE(dress(dir_.file("t.txt")));
  expect_kept(dir_.file("t.txt"), false);
  EXPECT_EQ(snapshot(dir_.path()).size(), 1u);
}

TEST_F(Metadata, KeptInPlace) {
  ASSERT_NO_FATAL_FAILURE(dress(dir_.file("t.txt")));
  ASSERT_EQ(::link(dir_.file("t.txt").c_str(), dir_.file("u.txt").c_str()), 0);
  expect_kept(dir_.file("t.txt"), true);
  EXPECT_EQ(snapshot(dir_.path()).size(), 2u);
}

// A file that is a mount point cannot be renamed over; it is rewritten in
// place, and keeps what it had.
TEST_F(Metadata, KeptOnAFileThatIsAMountPoint) {
  ASSERT_NO_FATAL_FAILURE(dress(dir_.file("source.txt")));
  write_file(dir_.file("t.txt"), "");
  MountGuard guard;
  if (!guard.bind(dir_.file("source.txt"), dir_.file("t.txt"))) {
    GTEST_SKIP() << "cannot bind-mount a file here: " << guard.refusal().why;
  }
  expect_kept(dir_.file("t.txt"), true);
  EXPECT_TRUE(guard.unmount(dir_.file("t.txt")));
  EXPECT_EQ(read_file(dir_.file("source.txt")), joined);
  EXPECT_EQ(snapshot(dir_.path()).size(), 2u);
}

// In a directory whose default list a new file inherits, a file that has no
// list of its own comes out without one.
TEST_F(Metadata, NoListTheFileLacked) {
  std::string file = dir_.file("t.txt");
  write_file(file, two_lines);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(set_acl(dir_.path(), "u::rwx,g::r-x,o::r-x,u:1:rwx,m::rwx", true));
  Kept before = kept(file);
  ASSERT_EQ(extended_attributes(file).count("system.posix_acl_access"), 0u);
  RunResult r = run_program(tool_path("korandel"), {file});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(read_file(file), joined);
  EXPECT_EQ(extended_attributes(file).count("system.posix_acl_access"), 0u)
      << "the file took on the directory's list";
  Kept after = kept(file);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.shown, before.shown);
}

// The inode flags an owner may set, by chattr's letters: each that the file
// system takes comes out on the file the new text is in.
TEST_F(Metadata, InodeFlagsKeptByRename) {
  const struct {
    char letter;
    unsigned flag;
  } flags[] = {{'d', FS_NODUMP_FL}, {'A', FS_NOATIME_FL}, {'S', FS_SYNC_FL},
               {'s', FS_SECRM_FL},  {'u', FS_UNRM_FL},    {'c', FS_COMPR_FL}};
  std::string file = dir_.file("t.txt");
  write_file(file, two_lines);
  unsigned with = 0;
  if (!inode_flags(file, &with)) {
    GTEST_SKIP() << "the file system has no inode flags: " << std::strerror(errno);
  }
  std::string taken, refused;
  for (const auto& f : flags) {
    if (set_inode_flags(file, with | f.flag)) {
      with |= f.flag;
      taken += f.letter;
    } else {
      refused += std::string(" ") + f.letter + " (" + std::strerror(errno) + ")";
    }
  }
  if (taken.empty()) GTEST_SKIP() << "the file system takes none of them:" << refused;
  if (!refused.empty()) {
    std::printf("[  flags   ] not taken by this file system, so not tried:%s\n",
                refused.c_str());
  }
  expect_kept(file, false);
  unsigned after = 0;
  EXPECT_TRUE(inode_flags(file, &after));
  EXPECT_EQ(after, with) << "carried of " << taken << ": 0x" << std::hex << after
                         << " for 0x" << with;
  std::printf("[  flags   ] %s carried\n", taken.c_str());
}

// In a directory whose no-access-time flag every new file inherits, a file
// without it comes out without it.
TEST_F(Metadata, NoInodeFlagTheFileLacked) {
  unsigned dir_flags = 0;
  if (!inode_flags(dir_.path(), &dir_flags) ||
      !set_inode_flags(dir_.path(), dir_flags | FS_NOATIME_FL)) {
    GTEST_SKIP() << "the directory takes no flag here: " << std::strerror(errno);
  }
  std::string file = dir_.file("t.txt");
  write_file(file, two_lines);
  unsigned inherited = 0;
  ASSERT_TRUE(inode_flags(file, &inherited));
  if ((inherited & FS_NOATIME_FL) == 0) {
    GTEST_SKIP() << "new files here take no flag of their directory";
  }
  ASSERT_TRUE(set_inode_flags(file, inherited & ~FS_NOATIME_FL));
  expect_kept(file, false);
  unsigned after = 0;
  EXPECT_TRUE(inode_flags(file, &after));
  EXPECT_EQ(after, inherited & ~FS_NOATIME_FL) << "the file took on the directory's flag";
}

// Sets the directory's append-only flag for as long as it lives, so that
// the scratch directory can still be removed after the test.
class AppendOnly {
 public:
  explicit AppendOnly(const std::string& dir) : dir_(dir) {
    unsigned flags = 0;
    set_ = inode_flags(dir_, &flags) && set_inode_flags(dir_, flags | FS_APPEND_FL);
    flags_ = flags;
  }
  ~AppendOnly() {
    if (set_) set_inode_flags(dir_, flags_);
  }
  AppendOnly(const AppendOnly&) = delete;
  AppendOnly& operator=(const AppendOnly&) = delete;
  bool set() const { return set_; }

 private:
  std::string dir_;
  unsigned flags_ = 0;
  bool set_ = false;
};

// A directory whose entries can be added but never removed or renamed
// would keep every side file a run made: the file is rewritten in place,
// without a backup, and nothing is left beside it, with one name or two.
TEST_F(Metadata, AnAppendOnlyDirectoryGetsNoSideFile) {
  if (!running_as_root()) GTEST_SKIP() << "an append-only directory needs root";
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "two names" : "one name");
    ScratchDir scratch;
    // On a tmpfs of the test's own, which goes with its process: a kill
    // between the flag and its clearing leaves nothing that cannot be
    // removed.
    MountGuard guard;
    std::string dir = scratch.file("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    if (!guard.mount("tmpfs", dir, "tmpfs", "size=1m,mode=0755")) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << guard.refusal().why;
    }
    std::string file = dir + "/t.txt";
    write_file(file, two_lines);
    if (linked) {
      ASSERT_EQ(::link(file.c_str(), (dir + "/u.txt").c_str()), 0);
    }
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    AppendOnly append(dir);
    if (!append.set()) GTEST_SKIP() << "this file system takes no append-only flag";
    RunResult r = run_program(tool_path("korandel"), {file});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    EXPECT_EQ(read_file(file), joined);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten in place";
    EXPECT_EQ(snapshot(dir).size(), linked ? 2u : 1u) << "a side file was left";
  }
}

// A directory bound read-only with the file bound writable over its entry:
// no fresh file can be made there, and the file is rewritten in place.
TEST_F(Metadata, AReadOnlyBoundDirectoryWithTheFileBoundWritable) {
  ScratchDir scratch;
  std::string dir = scratch.file("d"), view = scratch.file("view");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
  write_file(dir + "/t.txt", two_lines);
  RunResult r;
  {
    MountGuard guard;
    if (!guard.bind(dir, view, true) || !guard.bind(dir + "/t.txt", view + "/t.txt")) {
      GTEST_SKIP() << "cannot bind the file writable over a read-only view: "
                   << guard.refusal().why;
    }
    r = run_program(tool_path("korandel"), {view + "/t.txt"});
  }
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir + "/t.txt"), joined);
  EXPECT_EQ(snapshot(dir).size(), 1u) << "a side file was left";
}

}  // namespace
}  // namespace reflow::testing
