// A rewrite in place that a kill or a crash cut short leaves its mark on the
// file itself, naming the backup that holds the old text: the next run, by
// any name, refuses the file with 70 and leaves both as they are, until the
// user puts the old text back or removes the backup. Without the mark, a
// name of the backup's form is nobody's concern, however it came there. On
// a file system that keeps no attributes of users, the backup is looked for
// by its name instead, whatever the case of its letters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metadata.h"
#include "mount_guard.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {
namespace {

namespace fs = std::filesystem;

std::string two_lines(const Tool& tool) {
  return "a paragraph" + tool.line_end + "of two lines" + tool.line_end;
}

// What stands beside the file under a backup's name, or a name like it.
enum class Leftover {
  none,
  our_backup,      // a regular file of root's, named for this file
  owners_backup,   // the same, owned by the file's owner
  users_backup,    // the same, owned by the user the run acts as
  strangers_file,  // named for this file, owned by another user
  other_files,     // a backup of another file
  directory,       // a directory under the backup's name
  link,            // a symbolic link under the backup's name
  near_miss,       // a name that only starts like a backup's
  fresh_of_bak,    // the fresh file of a run on notes.txt.bak
};

// What the file itself carries.
enum class Mark {
  none,
  names_it,         // names the leftover in the file's directory
  other_directory,  // names a backup of that name in another directory
};

struct Case {
  const char* label;
  Leftover leftover;
  Mark mark;
  bool refused;
  bool as_nobody = false;  // the run acts as nobody, on a file of root's
};

const Case cases[] = {
    // Without the mark no name refuses the file, whoever made it.
    {"our backup, no mark", Leftover::our_backup, Mark::none, false},
    {"a backup of the file's owner, no mark", Leftover::owners_backup, Mark::none, false},
    {"a backup of the user the run acts as, no mark", Leftover::users_backup, Mark::none,
     false, true},
    {"another user's file under that name", Leftover::strangers_file, Mark::none, false},
    {"a backup of another file", Leftover::other_files, Mark::none, false},
    {"a directory under that name", Leftover::directory, Mark::none, false},
    {"a link under that name", Leftover::link, Mark::none, false},
    {"a name one letter short", Leftover::near_miss, Mark::none, false},
    {"the fresh file of notes.txt.bak", Leftover::fresh_of_bak, Mark::none, false},
    // With it, the backup it names stands for a rewrite cut short.
    {"a mark and its backup", Leftover::our_backup, Mark::names_it, true},
    {"a mark and its backup, the run as nobody", Leftover::users_backup, Mark::names_it,
     true, true},
    // The user settled it: the mark goes and the run goes on.
    {"a mark whose backup is gone", Leftover::none, Mark::names_it, false},
    // Its backup cannot be looked for from here.
    {"a mark naming another directory", Leftover::our_backup, Mark::other_directory,
     true},
};

std::string leftover_name(Leftover leftover) {
  switch (leftover) {
    case Leftover::other_files:
      return ".other.txt.bak.abc1234";
    case Leftover::near_miss:
      return ".notes.txt.bak.abc123";
    case Leftover::fresh_of_bak:
      return ".notes.txt.bak.new.abc1234";
    default:
      return ".notes.txt.bak.abc1234";
  }
}

// Puts the leftover at path, owned by owner where it is a file of nobody's.
void plant(Leftover leftover, const std::string& path, const Tool& tool, uid_t nobody,
           gid_t nogroup) {
  switch (leftover) {
    case Leftover::none:
      return;
    case Leftover::directory:
      fs::create_directory(path);
      return;
    case Leftover::link:
      ASSERT_EQ(::symlink("notes.txt", path.c_str()), 0);
      return;
    default:
      write_file(path, "the old text" + tool.line_end);
  }
  if (leftover == Leftover::owners_backup || leftover == Leftover::users_backup ||
      leftover == Leftover::strangers_file) {
    ASSERT_EQ(::lchown(path.c_str(), nobody, nogroup), 0);
  }
}

TEST(LeftoverBackup, RefusesTheFileOnlyWhereItsMarkNamesABackup) {
  if (!running_as_root()) GTEST_SKIP() << "giving files to other users needs root";
  uid_t nobody = 0;
  gid_t nogroup = 0;
  if (!nobody_ids(&nobody, &nogroup)) GTEST_SKIP() << "no user nobody";
  for (const Tool* tool : all_tools) {
    for (const Case& c : cases) {
      for (const char* typed : {"notes.txt", "NOTES.TXT"}) {
        SCOPED_TRACE(std::string(tool->name) + ", " + c.label + ", named " + typed);
        ScratchDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
        std::string dir = scratch.file("work");
        ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
        std::string file = dir + "/notes.txt";
        std::string text = two_lines(*tool);
        write_file(file, text);
        std::string name = leftover_name(c.leftover);
        ASSERT_NO_FATAL_FAILURE(
            plant(c.leftover, dir + "/" + name, *tool, nobody, nogroup));
        if (c.leftover == Leftover::owners_backup) {
          ASSERT_EQ(::chown(file.c_str(), nobody, nogroup), 0);
        }
        // Root's file, which the user the run acts as may write.
        if (c.as_nobody) {
          ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        }
        if (c.mark != Mark::none) {
          std::string there = dir;
          if (c.mark == Mark::other_directory) {
            there = scratch.file("elsewhere");
            ASSERT_EQ(::mkdir(there.c_str(), 0755), 0);
            write_file(there + "/" + name, "the old text" + tool->line_end);
          }
          ASSERT_TRUE(set_attribute(
              file, rewrite_mark,
              rewrite_mark_for(there, name, "the old text" + tool->line_end).value()))
              << "this file system keeps no attributes of users";
        }
        auto before = snapshot(dir);
        std::optional<RewriteMark> mark_before = rewrite_mark_of(file);

        RunOptions options;
        options.cwd = dir;
        options.as_nobody = c.as_nobody;
        RunResult r = run_program(tool_path(tool->name), {typed}, options);
        EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
        if (c.refused) {
          EXPECT_EQ(r.exit_status, 70);
          EXPECT_TRUE(is_report(r.out, "Permission denied", tool->name));
          EXPECT_EQ(snapshot(dir), before) << "the file or the backup changed";
          EXPECT_EQ(rewrite_mark_of(file), mark_before) << "the mark changed";
        } else {
          EXPECT_EQ(r.exit_status, 0) << printable(r.out);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(read_file(file), "a paragraph of two lines\r\n")
              << "the file was not reflowed";
          auto after = snapshot(dir);
          if (c.leftover != Leftover::none) {
            EXPECT_EQ(after[name], before[name]) << "the leftover changed";
          }
          EXPECT_EQ(after.size(), before.size()) << "something was left beside the file";
          EXPECT_FALSE(rewrite_mark_of(file)) << "the mark stayed";
        }
      }
    }
  }
}

// A group member plants a backup for root's run: another file of the
// victim's, which the group may write, hard-linked under the backup's name
// in a sticky directory of the group; or the fresh file of a run on the
// file's name with ".bak" added. The run is not refused, by rename or in
// place, and nothing of the planted file changes.
TEST(LeftoverBackup, APlantedBackupChangesNothing) {
  if (!running_as_root()) GTEST_SKIP() << "giving files to other users needs root";
  uid_t victim = 0;
  gid_t group = 0;
  if (!nobody_ids(&victim, &group)) GTEST_SKIP() << "no user nobody";
  const struct {
    const char* label;
    const char* planted;  // the name the other file is linked under
  } plants[] = {
      {"another file of the victim's linked as its backup", ".private.txt.bak.aaaaaaa"},
      {"the fresh file of private.txt.bak", ".private.txt.bak.new.aaaaaaa"},
  };
  for (const Tool* tool : all_tools) {
    for (const auto& p : plants) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(tool->name) + ", " + p.label +
                     (in_place ? ", in place" : ""));
        ScratchDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
        std::string dir = scratch.file("shared");
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chown(dir.c_str(), 0, group), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 01775), 0);
        std::string file = dir + "/private.txt";
        std::string other = dir + "/shared.txt";
        write_file(file, two_lines(*tool));
        ASSERT_EQ(::chown(file.c_str(), victim, group), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        if (in_place) {
          ASSERT_EQ(::link(file.c_str(), (dir + "/private-link.txt").c_str()), 0);
        }
        write_file(other, "the group's own text" + tool->line_end);
        ASSERT_EQ(::chown(other.c_str(), victim, group), 0);
        ASSERT_EQ(::chmod(other.c_str(), 0660), 0);
        std::string planted = dir + "/" + p.planted;
        ASSERT_EQ(::link(other.c_str(), planted.c_str()), 0);
        struct stat planted_before {};
        ASSERT_EQ(::lstat(planted.c_str(), &planted_before), 0);
        auto before = snapshot(dir);

        RunOptions options;
        options.cwd = dir;
        RunResult r = run_program(tool_path(tool->name), {"private.txt"}, options);
        EXPECT_EQ(r.exit_status, 0) << printable(r.out);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
        EXPECT_EQ(read_file(file), "a paragraph of two lines\r\n");
        auto after = snapshot(dir);
        EXPECT_EQ(after[p.planted], before[p.planted]);
        EXPECT_EQ(after["shared.txt"], before["shared.txt"]);
        EXPECT_EQ(after.size(), before.size()) << "something was left beside the file";
        struct stat planted_after {};
        ASSERT_EQ(::lstat(planted.c_str(), &planted_after), 0);
        EXPECT_EQ(planted_after.st_ino, planted_before.st_ino);
        EXPECT_EQ(planted_after.st_nlink, planted_before.st_nlink);
        EXPECT_EQ(planted_after.st_uid, planted_before.st_uid);
        EXPECT_EQ(planted_after.st_gid, planted_before.st_gid);
        EXPECT_EQ(planted_after.st_mode, planted_before.st_mode);
        EXPECT_TRUE(extended_attributes(planted).empty())
            << "the planted file was marked";
      }
    }
  }
}

// What a dead run may have left beside a file, and what someone may have
// put there under such a name: after a run that rewrites the file in place
// (it has a second name), a fresh file or a backup of the file's own goes
// where nobody holds a lock on it and its bytes hold nothing that the file
// does not hold now or held before the run: the start of the old text or of
// the new, or the old text of a run that went through. Anything else under
// such a name stays as it was. korandel, whose output is its input again.
TEST(LeftoverSweep, ADeadRunsFilesGoAndAnythingElseStays) {
  const Tool& tool = korandel;
  const std::string old = two_lines(tool);                 // before a run
  const std::string now = "a paragraph of two lines\r\n";  // what a run made
  enum class Put { file, link_out, second_name_out, directory, locked, strangers };
  const struct {
    const char* label;
    std::string holds;  // the file's text before the run
    std::string left;   // the leftover's bytes
    std::vector<std::string> names;
    Put put;
    bool goes;
  } cases[] = {
      {"a backup beside the text its rewrite made",
       now,
       old,
       {".notes.txt.bak.abc1234"},
       Put::file,
       true},
      {"a backup beside the text it holds",
       old,
       old,
       {".notes.txt.bak.abc1234"},
       Put::file,
       true},
      {"a backup begun",
       old,
       old.substr(0, 9),
       {".notes.txt.new.abc1234"},
       Put::file,
       true},
      {"a fresh file begun",
       old,
       now.substr(0, 15),
       {".notes.txt.new.abc1234"},
       Put::file,
       true},
      {"an empty fresh file", old, "", {".notes.txt.new.abc1234"}, Put::file, true},
      {"a fresh file under two names",
       old,
       now,
       {".notes.txt.new.abc1234", ".notes.txt.new.xyz9876"},
       Put::file,
       true},
      {"someone's text",
       old,
       "someone's own text\r\n",
       {".notes.txt.new.abc1234"},
       Put::file,
       false},
      {"the text of a run still going",
       old,
       now,
       {".notes.txt.new.abc1234"},
       Put::locked,
       false},
      {"another user's file",
       old,
       old,
       {".notes.txt.bak.abc1234"},
       Put::strangers,
       false},
      {"a link to a file of the old text",
       old,
       old,
       {".notes.txt.bak.abc1234"},
       Put::link_out,
       false},
      {"a second name of a file elsewhere",
       old,
       old,
       {".notes.txt.bak.abc1234"},
       Put::second_name_out,
       false},
      {"a directory", old, "", {".notes.txt.new.abc1234"}, Put::directory, false},
      {"a name one letter short", old, old, {".notes.txt.bak.abc123"}, Put::file, false},
  };
  uid_t nobody = 0;
  gid_t nogroup = 0;
  bool others = running_as_root() && nobody_ids(&nobody, &nogroup);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.put == Put::strangers && !others) continue;  // needs another user
    ScratchDir scratch;
    std::string dir = scratch.file("work"), elsewhere = scratch.file("elsewhere");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    std::string file = dir + "/notes.txt";
    write_file(file, c.holds);
    ASSERT_EQ(::link(file.c_str(), (dir + "/link.txt").c_str()), 0);
    std::string first = dir + "/" + c.names[0];
    int held = -1;
    write_file(elsewhere + "/target", c.left);
    switch (c.put) {
      case Put::directory:
        ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
        break;
      case Put::link_out:
        ASSERT_EQ(::symlink((elsewhere + "/target").c_str(), first.c_str()), 0);
        break;
      case Put::second_name_out:
        ASSERT_EQ(::link((elsewhere + "/target").c_str(), first.c_str()), 0);
        break;
      default:
        write_file(first, c.left);
        for (std::size_t i = 1; i < c.names.size(); ++i) {
          ASSERT_EQ(::link(first.c_str(), (dir + "/" + c.names[i]).c_str()), 0);
        }
    }
    if (c.put == Put::strangers) {
      ASSERT_EQ(::chown(first.c_str(), nobody, nogroup), 0);
    }
    if (c.put == Put::locked) {
      // As its run holds it, for as long as it lives.
      held = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    auto before = snapshot(dir);
    std::string outside = read_file(elsewhere + "/target");

    RunOptions options;
    options.cwd = dir;
    RunResult r = run_program(tool_path(tool.name), {"notes.txt"}, options);
    if (held >= 0) ::close(held);
    EXPECT_EQ(r.exit_status, 0) << printable(r.out);
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    EXPECT_EQ(read_file(file), now);
    EXPECT_EQ(read_file(dir + "/link.txt"), now) << "the names parted";
    auto after = snapshot(dir);
    for (const std::string& name : c.names) {
      if (c.goes) {
        EXPECT_EQ(after.count(name), 0u) << name << " stayed";
      } else {
        EXPECT_EQ(after[name], before[name]) << name << " changed";
      }
    }
    EXPECT_EQ(after.size(), 2 + (c.goes ? 0 : c.names.size()))
        << "something else was left or removed";
    EXPECT_EQ(read_file(elsewhere + "/target"), outside) << "the file elsewhere changed";
  }
}

// A small file system of its own at dir: a loop image of FAT or exFAT,
// which match names without regard to case (exFAT folds every letter, by
// the table on the volume), or a ramfs; none keeps attributes of users. On success, an
// empty refusal; on failure, why.
Refusal mount_markless(MountGuard& guard, const std::string& kind, const std::string& dir,
                       const std::string& image) {
  ::mkdir(dir.c_str(), 0755);
  if (kind == "vfat" || kind == "exfat") {
    const bool exfat = kind == "exfat";
    const std::string mkfs = "mkfs." + kind;
    // exFAT through its FUSE driver, which takes a block device only.
    Refusal missing;
    find_helper(mkfs, &missing);
    if (!missing && exfat) find_helper("mount.exfat-fuse", &missing);
    if (missing) return missing;
    if (Refusal r = private_mounts()) return r;
    const long long size = exfat ? 16 << 20 : 2 << 20;
    if (std::string why = room_for(std::filesystem::path(image).parent_path(), size);
        !why.empty()) {
      return {why};
    }
    write_file(image, "");
    if (::truncate(image.c_str(), size) != 0) {
      return {"cannot make the image: " + std::string(std::strerror(errno))};
    }
    std::vector<std::string> args = {"-n", "TEST", image};
    if (exfat) args = {image};
    if (Refusal r = run_helper(mkfs, args)) return r;
    if (!exfat) {
      if (!guard.mount_image(image, dir, kind)) return guard.refusal();
      return {};
    }
    // Only its owner may write a directory, as a by-name look asks.
    std::string device = guard.attach_loop(image);
    if (device.empty() ||
        !guard.mount_driver("mount.exfat-fuse", {"-o", "umask=022", device, dir}, dir)) {
      return guard.refusal();
    }
    return {};
  }
  if (!guard.mount("none", dir, kind)) return guard.refusal();
  return {};
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", mode & 07777u);
  return text;
}

// Where the file system keeps no mark, the run looks for the backup by its
// name, whatever the case of its letters and of the name typed: a regular
// file of that form, of one link, refuses the file, in a directory that
// only its owner may write. Which names are a backup's, here; a second
// name of another file, or any name in a directory that others may write,
// where anyone of them could have planted it, is none.
TEST(LeftoverBackupByName, RefusesTheFileForABackupOfItsNameInAnyCase) {
  const struct {
    const char* kind;
    const char* file;      // the file's name on the disk
    const char* leftover;  // the name beside it
    const char* typed;
    bool refused;
    bool linked = false;    // the leftover is a second name of another file
    unsigned dir_mode = 0;  // the directory's mode, where not as mounted
  } cases[] = {
      {"vfat", "Notes.txt", ".NOTES.TXT.bak.abc1234", "notes.txt", true},
      {"vfat", "notes.txt", ".notes.txt.bak.ABC1234", "NOTES.TXT", true},
      {"vfat", "notes.txt", ".notes.txt.bak.new.abc1234", "notes.txt", false},
      {"vfat", "notes.txt", ".notes.txt.new.abc1234", "notes.txt", false},
      {"ramfs", "notes.txt", ".NOTES.TXT.bak.abc1234", "notes.txt", true},
      {"ramfs", "notes.txt", ".notes.txt.bak.abc1234", "NOTES.TXT", true},
      {"ramfs", "notes.txt", ".notes.txt.bak.new.abc1234", "notes.txt", false},
      {"ramfs", "notes.txt", ".notes.txt.bak.abc123", "notes.txt", false},
      {"ramfs", "notes.txt", ".NOTES.TXT.bak.abc1234", "notes.txt", false, true},
      {"ramfs", "notes.txt", ".notes.txt.bak.abc1234", "notes.txt", false, false, 03775},
      {"ramfs", "notes.txt", ".notes.txt.bak.abc1234", "notes.txt", false, false, 02770},
      // Letters beyond ASCII: a backup's name as the file system folds it.
      {"exfat", "Caf\xc3\xa9.txt", ".CAF\xc3\x89.TXT.bak.abc1234", "Caf\xc3\xa9.txt",
       true},
      {"exfat", "Caf\xc3\xa9.txt", ".caf\xc3\xa9.txt.bak.abc1234", "CAF\xc3\x89.TXT",
       true},
      {"exfat", "Caf\xc3\xa9.txt", ".CAF\xc3\x8a.TXT.bak.abc1234", "Caf\xc3\xa9.txt",
       false},
      {"ramfs", "Caf\xc3\xa9.txt", ".CAF\xc3\x89.TXT.bak.abc1234", "Caf\xc3\xa9.txt",
       false},
  };
  int tried = 0;
  std::string skipped;
  for (const auto& c : cases) {
    for (const Tool* tool : all_tools) {
      SCOPED_TRACE(std::string(tool->name) + " on " + c.kind + ": " + c.leftover +
                   (c.linked ? " (another file's second name)" : "") + " beside " +
                   c.file + ", named " + c.typed +
                   (c.dir_mode ? ", in a directory of mode 0" + octal(c.dir_mode) : ""));
      ScratchDir scratch;
      std::string dir = scratch.file("mnt");
      MountGuard guard;
      Refusal refused = mount_markless(guard, c.kind, dir, scratch.file("image"));
      if (refused.must_run) FAIL() << refused.why;
      if (refused) {
        if (skipped.find(c.kind) == std::string::npos) {
          skipped += std::string(c.kind) + " (" + refused.why + ") ";
        }
        continue;
      }
      // The file system must be one without marks, or the look by name
      // is never made.
      std::string file = dir + "/" + c.file;
      std::string text = two_lines(*tool);
      write_file(file, text);
      ASSERT_FALSE(set_attribute(file, "user.probe", "1"))
          << c.kind << " keeps attributes of users";
      if (c.linked) {
        // Another file of the same owner's, linked under the backup's name.
        write_file(dir + "/other.txt", "another text" + tool->line_end);
        ASSERT_EQ(::link((dir + "/other.txt").c_str(), (dir + "/" + c.leftover).c_str()),
                  0);
      } else {
        write_file(dir + "/" + c.leftover, "the old text" + tool->line_end);
      }
      if (c.dir_mode != 0) {
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
      }
      auto before = snapshot(dir);
      ++tried;

      RunOptions options;
      options.cwd = dir;
      RunResult r = run_program(tool_path(tool->name), {c.typed}, options);
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
      if (c.refused) {
        EXPECT_EQ(r.exit_status, 70);
        EXPECT_TRUE(is_report(r.out, "Permission denied", tool->name));
        EXPECT_EQ(snapshot(dir), before) << "the file or the backup changed";
      } else {
        EXPECT_EQ(r.exit_status, 0) << printable(r.out);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(file), "a paragraph of two lines\r\n");
        auto after = snapshot(dir);
        EXPECT_EQ(after[c.leftover], before[c.leftover]);
        EXPECT_EQ(after.size(), before.size()) << "something was left beside the file";
      }
    }
  }
  if (!skipped.empty()) std::printf("[ skipped  ] cannot mount: %s\n", skipped.c_str());
  if (tried == 0)
    GTEST_SKIP() << "no file system without marks could be mounted: " << skipped;
}

}  // namespace
}  // namespace reflow::testing
