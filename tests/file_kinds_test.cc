// What the write-back keeps of the file it rewrites: links, hard links,
// permission bits, owner and group, and a directory with nothing left over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

namespace fs = std::filesystem;

const std::string two_lines = "one two\r\nthree four\r\n";
const std::string joined = "one two three four\r\n";

struct stat stat_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in a directory, for spotting a file left behind.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FileKinds : public ::testing::Test {
 protected:
  RunResult run_korandel(const std::string& name, RunOptions options = {}) {
    if (options.cwd.empty()) options.cwd = dir_.path();
    RunResult r = run_program(tool_path("korandel"), {name}, options);
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    return r;
  }

  void expect_success(const std::string& name, RunOptions options = {}) {
    RunResult r = run_korandel(name, options);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
  }

  // Lets user nobody reach the scratch directory; skips when that user
  // cannot be taken on.
  bool prepare_for_nobody(uid_t* uid, gid_t* gid) {
    if (!running_as_root() || !nobody_ids(uid, gid)) return false;
    EXPECT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    return true;
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  ScratchDir dir_;
};

struct LinkCase {
  const char* label;
  const char* link;    // where the link is, in the scratch directory
  std::string target;  // the link's text; "@" stands for the scratch path
  const char* file;    // the file it leads to
};

TEST_F(FileKinds, SymbolicLinkStaysLinkAndItsTargetIsRewritten) {
  const LinkCase cases[] = {
      {"relative", "link.txt", "target.txt", "target.txt"},
      {"absolute", "link.txt", "@/target.txt", "target.txt"},
      {"from another directory", "links/link.txt", "../texts/target.txt",
       "texts/target.txt"},
      {"up to the parent directory", "links/link.txt", "../target.txt", "target.txt"},
      {"into a subdirectory", "link.txt", "texts/target.txt", "texts/target.txt"},
      {"through a linked directory", "link.txt", "alias/target.txt", "texts/target.txt"},
  };
  fs::create_directory(path("links"));
  fs::create_directory(path("texts"));
  ASSERT_EQ(symlink("texts", path("alias").c_str()), 0);
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string target = c.target;
    if (target[0] == '@') target = dir_.path() + target.substr(1);
    write_file(path(c.file), two_lines);
    fs::remove(path(c.link));
    ASSERT_EQ(symlink(target.c_str(), path(c.link).c_str()), 0);
    auto names_before = names_in(dir_.path());
    auto texts_before = names_in(path("texts"));

    expect_success(c.link);

    EXPECT_TRUE(S_ISLNK(stat_of(path(c.link)).st_mode));
    EXPECT_EQ(fs::read_symlink(path(c.link)).string(), target);
    EXPECT_TRUE(S_ISREG(stat_of(path(c.file)).st_mode));
    EXPECT_EQ(read_file(path(c.file)), joined);
    EXPECT_EQ(names_in(dir_.path()), names_before);
    EXPECT_EQ(names_in(path("texts")), texts_before);
    fs::remove(path(c.file));
  }
}

TEST_F(FileKinds, ChainOfLinksLeadsToTheFile) {
  write_file(path("target.txt"), two_lines);
  ASSERT_EQ(symlink("target.txt", path("first").c_str()), 0);
  ASSERT_EQ(symlink("first", path("second").c_str()), 0);
  expect_success("SECOND");  // found ignoring case, too
  EXPECT_EQ(fs::read_symlink(path("second")), "first");
  EXPECT_EQ(fs::read_symlink(path("first")), "target.txt");
  EXPECT_EQ(read_file(path("target.txt")), joined);
}

TEST_F(FileKinds, HardLinksAllSeeTheNewText) {
  write_file(path("t.txt"), two_lines);
  fs::create_directory(path("other"));
  ASSERT_EQ(link(path("t.txt").c_str(), path("other/same.txt").c_str()), 0);
  ino_t inode = stat_of(path("t.txt")).st_ino;

  expect_success("t.txt");

  EXPECT_EQ(read_file(path("t.txt")), joined);
  EXPECT_EQ(read_file(path("other/same.txt")), joined);
  struct stat st = stat_of(path("t.txt"));
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"other", "t.txt"}));
  EXPECT_EQ(names_in(path("other")), (std::vector<std::string>{"same.txt"}));
}

TEST_F(FileKinds, PermissionBitsAreKept) {
  for (mode_t mode : {0640, 0604, 0600, 0664, 0755, 0200, 02644}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    write_file(path("t.txt"), two_lines);
    ASSERT_EQ(chmod(path("t.txt").c_str(), mode), 0);
    if (!running_as_root() && (mode & 0400) == 0) continue;  // we could not read it
    expect_success("t.txt");
    EXPECT_EQ(read_file(path("t.txt")), joined);
    EXPECT_EQ(stat_of(path("t.txt")).st_mode & 07777, mode);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t.txt"});
    fs::remove(path("t.txt"));
  }
}

TEST_F(FileKinds, OwnerAndGroupAreKept) {
  uid_t uid;
  gid_t gid;
  if (!running_as_root() || !nobody_ids(&uid, &gid)) {
    GTEST_SKIP() << "needs root and user nobody to give the file away";
  }
  write_file(path("t.txt"), two_lines);
  ASSERT_EQ(chown(path("t.txt").c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(path("t.txt").c_str(), 0640), 0);

  expect_success("t.txt");

  struct stat st = stat_of(path("t.txt"));
  EXPECT_EQ(read_file(path("t.txt")), joined);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t.txt"});
}

TEST_F(FileKinds, GroupTheNewFileCannotTakeIsKeptByRewritingInPlace) {
  uid_t uid;
  gid_t gid;
  if (!prepare_for_nobody(&uid, &gid)) GTEST_SKIP() << "needs root and user nobody";
  // nobody may write the file and its directory, but cannot give a new file
  // root's group.
  fs::create_directory(path("home"));
  ASSERT_EQ(chown(path("home").c_str(), uid, gid), 0);
  write_file(path("home/t.txt"), two_lines);
  ASSERT_EQ(chown(path("home/t.txt").c_str(), uid, 0), 0);
  ASSERT_EQ(chmod(path("home/t.txt").c_str(), 0664), 0);
  ino_t inode = stat_of(path("home/t.txt")).st_ino;

  RunOptions options;
  options.as_nobody = true;
  expect_success("home/t.txt", options);

  struct stat st = stat_of(path("home/t.txt"));
  EXPECT_EQ(read_file(path("home/t.txt")), joined);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(names_in(path("home")), std::vector<std::string>{"t.txt"});
}

TEST_F(FileKinds, FileInReadOnlyDirectoryIsRewrittenInPlace) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  RunOptions options;
  // Root writes any directory, so the tool has to run as someone else.
  if (running_as_root()) {
    if (!prepare_for_nobody(&uid, &gid)) GTEST_SKIP() << "no user nobody";
    options.as_nobody = true;
  }
  fs::create_directory(path("locked"));
  write_file(path("locked/t.txt"), two_lines);
  ASSERT_EQ(chown(path("locked/t.txt").c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(path("locked/t.txt").c_str(), 0644), 0);
  ASSERT_EQ(chown(path("locked").c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(path("locked").c_str(), 0555), 0);
  ino_t inode = stat_of(path("locked/t.txt")).st_ino;

  expect_success("locked/t.txt", options);

  EXPECT_EQ(read_file(path("locked/t.txt")), joined);
  EXPECT_EQ(stat_of(path("locked/t.txt")).st_ino, inode);
  EXPECT_EQ(stat_of(path("locked/t.txt")).st_mode & 07777, 0644u);
  EXPECT_EQ(names_in(path("locked")), std::vector<std::string>{"t.txt"});
}

// A write that the system cuts short part way, by the file size limit,
// must leave the old bytes and no fresh file beside them.
TEST_F(FileKinds, WriteCutShortLeavesOldBytesAndNothingElse) {
  // A short line joined to a long one, which the wrap makes longer: the new
  // text differs from the old at once and outgrows it, and the limit lies
  // below both.
  std::string text = "one\r\n";
  for (int i = 0; i < 80; ++i) text += "word ";
  text += "end\r\n";
  RunOptions limited;
  limited.file_size_limit = 64;

  write_file(path("t.txt"), text);
  RunResult r = run_korandel("t.txt", limited);
  EXPECT_EQ(r.exit_status, 61);
  EXPECT_TRUE(is_report(r.out, "Disk full", "korandel"));
  EXPECT_EQ(read_file(path("t.txt")), text);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t.txt"});

  // Rewriting in place, as for a hard link, reserves the room first, so the
  // limit stops it before any byte changes.
  ASSERT_EQ(link(path("t.txt").c_str(), path("same.txt").c_str()), 0);
  r = run_korandel("t.txt", limited);
  EXPECT_EQ(r.exit_status, 61);
  EXPECT_TRUE(is_report(r.out, "Disk full", "korandel"));
  EXPECT_EQ(read_file(path("t.txt")), text);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"same.txt", "t.txt"}));
}

TEST_F(FileKinds, NothingIsLeftBesideTheFile) {
  write_file(path("ok.txt"), two_lines);
  expect_success("ok.txt");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"ok.txt"});

  // Failures at the write-back: a read-only file, and no room for the cut.
  write_file(path("ro.txt"), two_lines);
  ASSERT_EQ(chmod(path("ro.txt").c_str(), 0444), 0);
  EXPECT_EQ(run_korandel("ro.txt").exit_status, 75);
  write_file(path("big.txt"), std::string(32766, 'a') + "\r\n");
  EXPECT_EQ(run_korandel("big.txt").exit_status, 14);
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"big.txt", "ok.txt", "ro.txt"}));
}

}  // namespace
}  // namespace reflow::testing
