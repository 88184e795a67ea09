// A full disk for real: the built korandel on a tiny tmpfs that the test
// mounts and fills. Needs root; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"
#include "write_back_trial.h"

namespace reflow::testing {
namespace {

// A tmpfs of its own at a directory, unmounted however the test ends.
class TinyTmpfs {
 public:
  TinyTmpfs(const std::string& dir, const char* options) : dir_(dir) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TinyTmpfs() {
    // Lazily, so that a file still open somewhere cannot keep it mounted.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TinyTmpfs(const TinyTmpfs&) = delete;
  TinyTmpfs& operator=(const TinyTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Writes to path until the file system has no byte left; gives the bytes
// written.
long long fill_up(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create the filler";
    return 0;
  }
  static const char block[4096] = {};
  long long total = 0;
  // Whole blocks first, then single bytes into the last partial page.
  for (std::size_t chunk : {sizeof block, std::size_t{1}}) {
    for (;;) {
      ssize_t n = ::write(fd, block, chunk);
      if (n <= 0) break;
      total += n;
    }
  }
  if (errno != ENOSPC) ADD_FAILURE() << "filler stopped with " << std::strerror(errno);
  ::close(fd);
  return total;
}

// One line of 819 four-letter words: exactly 4,096 bytes with its CR LF,
// one page of the file system. Broken into lines it grows, so even a rewrite
// in place needs a page more.
std::string one_page_text() {
  return one_line_page();
}

// korandel's result, by the tests' model of the reflow.
std::string one_page_reflowed() {
  return reflowed(korandel, one_line_page());
}

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mount_dir_ = scratch_.file("mnt");
    ASSERT_EQ(::mkdir(mount_dir_.c_str(), 0755), 0);
    fs_ = std::make_unique<TinyTmpfs>(mount_dir_, "size=64k,mode=0755");
    if (!fs_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs_->error();
    file_ = mount_dir_ + "/notes.txt";
    filler_ = mount_dir_ + "/filler";
    write_file(file_, one_page_text());
    ASSERT_EQ(one_page_text().size(), 4096u);
    ASSERT_GT(one_page_reflowed().size(), 4096u);
  }

  RunResult run_korandel() {
    return run_program(tool_path("korandel"), {file_}, RunOptions{});
  }

  // On the full disk the run fails with 61 and changes nothing; once the
  // filler is gone it succeeds, leaving `files` entries in the mount.
  void expect_full_then_roomy(std::size_t files) {
    ASSERT_GT(fill_up(filler_), 0);
    std::map<std::string, std::string> before = snapshot(mount_dir_);

    RunResult full = run_korandel();
    EXPECT_EQ(full.exit_status, 61);
    EXPECT_TRUE(is_report(full.out, "Disk full", "korandel"));
    EXPECT_EQ(error_line_wrong(full.exit_status, full.err), "");
    EXPECT_EQ(read_file(file_), one_page_text());
    EXPECT_EQ(snapshot(mount_dir_), before) << "something changed or was left behind";

    ASSERT_EQ(::unlink(filler_.c_str()), 0);
    RunResult roomy = run_korandel();
    EXPECT_EQ(roomy.exit_status, 0);
    EXPECT_EQ(roomy.out, "");
    EXPECT_EQ(error_line_wrong(roomy.exit_status, roomy.err), "");
    EXPECT_EQ(read_file(file_), one_page_reflowed());
    EXPECT_EQ(snapshot(mount_dir_).size(), files) << "a stray file was left";
  }

  // Declared first, so the file system is unmounted before it is removed.
  ScratchDir scratch_;
  std::unique_ptr<TinyTmpfs> fs_;
  std::string mount_dir_, file_, filler_;
};

TEST_F(DiskFull, FailsWithDiskFullAndKeepsTheFileThenSucceedsWithRoom) {
  expect_full_then_roomy(1);
}

// A file with two links is rewritten in place; its room is reserved before
// any byte changes, so a full disk leaves both links as they were.
TEST_F(DiskFull, InPlaceFailsBeforeAnythingChanges) {
  std::string link = mount_dir_ + "/notes.lnk";
  ASSERT_EQ(::link(file_.c_str(), link.c_str()), 0);
  expect_full_then_roomy(2);
  EXPECT_EQ(read_file(link), one_page_reflowed()) << "the other link was cut off";
}

}  // namespace
}  // namespace reflow::testing
