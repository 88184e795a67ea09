// A full disk for real: the built korandel on a tiny tmpfs that the test
// mounts and fills. Needs root or a user namespace; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "mount_guard.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"
#include "write_back_trial.h"

namespace reflow::testing {
namespace {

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
    REFLOW_SKIP_ON(private_mounts());
    mount_dir_ = scratch_.file("mnt");
    ASSERT_EQ(::mkdir(mount_dir_.c_str(), 0755), 0);
    if (!guard_.mount("tmpfs", mount_dir_, "tmpfs", "size=64k,mode=0755")) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << guard_.refusal().why;
    }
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
    int last_errno = 0;
    ASSERT_GT(fill_up(guard_, filler_, &last_errno), 0);
    ASSERT_EQ(last_errno, ENOSPC) << "the filler stopped short of a full disk";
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
  MountGuard guard_;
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
