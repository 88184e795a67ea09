// A backup that a rewrite in place left beside the file, cut short by a
// kill or a crash, means that the file may hold part of the new text over
// the old. The next run refuses the file with 70 and leaves both as they
// are, until the user puts the old text back or removes the backup. What
// only looks like such a backup changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

namespace fs = std::filesystem;

const char* const both_tools[] = {"strip", "korandel"};

std::string line_end_of(const std::string& tool) {
  return tool == "strip" ? "\r\r\n" : "\r\n";
}

// What stands beside the file under a backup's name, or a name like it.
enum class Leftover {
  our_backup,      // a regular file of root's, named for this file
  owners_backup,   // the same, owned by the file's owner
  users_backup,    // the same, owned by the user the run acts as
  strangers_file,  // named for this file, owned by another user
  other_files,     // a backup of another file
  directory,       // a directory under the backup's name
  link,            // a symbolic link under the backup's name
  near_miss,       // a name that only starts like a backup's
};

struct Case {
  const char* label;
  Leftover leftover;
  bool refused;
  bool as_nobody = false;  // the run acts as nobody, on a file of root's
};

const Case cases[] = {
    {"our backup", Leftover::our_backup, true},
    {"a backup of the file's owner", Leftover::owners_backup, true},
    {"a backup of the user the run acts as", Leftover::users_backup, true, true},
    {"another user's file under that name", Leftover::strangers_file, false},
    {"a backup of another file", Leftover::other_files, false},
    {"a directory under that name", Leftover::directory, false},
    {"a link under that name", Leftover::link, false},
    {"a name one letter short", Leftover::near_miss, false},
};

TEST(LeftoverBackup, RefusesTheFileOnlyForABackupThatARunCouldHaveLeft) {
  if (!running_as_root()) GTEST_SKIP() << "giving files to other users needs root";
  uid_t nobody = 0;
  gid_t nogroup = 0;
  if (!nobody_ids(&nobody, &nogroup)) GTEST_SKIP() << "no user nobody";
  for (const char* tool : both_tools) {
    for (const Case& c : cases) {
      for (const char* typed : {"notes.txt", "NOTES.TXT"}) {
        SCOPED_TRACE(std::string(tool) + ", " + c.label + ", named " + typed);
        ScratchDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
        std::string file = scratch.file("notes.txt");
        std::string text =
            "a paragraph" + line_end_of(tool) + "of two lines" + line_end_of(tool);
        write_file(file, text);
        std::string name = c.leftover == Leftover::other_files ? ".other.txt.bak.abc1234"
                           : c.leftover == Leftover::near_miss ? ".notes.txt.bak.abc123"
                                                               : ".notes.txt.bak.abc1234";
        std::string leftover = scratch.file(name);
        switch (c.leftover) {
          case Leftover::directory:
            fs::create_directory(leftover);
            break;
          case Leftover::link:
            ASSERT_EQ(::symlink("notes.txt", leftover.c_str()), 0);
            break;
          default:
            write_file(leftover, "the old text" + line_end_of(tool));
            break;
        }
        if (c.leftover == Leftover::owners_backup) {
          ASSERT_EQ(::chown(file.c_str(), nobody, nogroup), 0);
        }
        // Root's file, which the user the run acts as may write.
        if (c.as_nobody) {
          ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        }
        bool nobodys_leftover = c.leftover == Leftover::owners_backup ||
                                c.leftover == Leftover::users_backup ||
                                c.leftover == Leftover::strangers_file;
        if (nobodys_leftover) {
          ASSERT_EQ(::lchown(leftover.c_str(), nobody, nogroup), 0);
        }
        auto before = snapshot(scratch.path());

        RunOptions options;
        options.cwd = scratch.path();
        options.as_nobody = c.as_nobody;
        RunResult r = run_program(tool_path(tool), {typed}, options);
        EXPECT_EQ(r.err, "");
        if (c.refused) {
          EXPECT_EQ(r.exit_status, 70);
          EXPECT_TRUE(is_report(r.out, "Permission denied", tool));
          EXPECT_EQ(snapshot(scratch.path()), before) << "the file or the backup changed";
        } else {
          EXPECT_EQ(r.exit_status, 0) << printable(r.out);
          EXPECT_EQ(r.out, "");
          EXPECT_NE(read_file(file), text) << "the file was not reflowed";
          auto after = snapshot(scratch.path());
          EXPECT_EQ(after[name], before[name]) << "the leftover changed";
          EXPECT_EQ(after.size(), before.size()) << "something was left beside the file";
        }
      }
    }
  }
}

}  // namespace
}  // namespace reflow::testing
