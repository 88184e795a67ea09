// The restore of a text that a run kept beside a file, as README gives it:
// the kept text goes back into the file, through every name it has, with
// all it carries; a restore that cannot read the kept file leaves the file
// as it was; what it cannot do it refuses, naming the file on standard
// error; and a write that fails part way puts the file back.
#include "reflow/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "metadata.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

constexpr char old_text[] = "the old text, which the backup keeps\r\n";
constexpr char cut_short[] = "the new text ov which the backup keeps\r\n";
constexpr char backup[] = ".notes.txt.bak.abc1234";

// A directory as a rewrite in place cut short leaves it: notes.txt, with a
// second name, part of the new text over the old and the mark, and the
// backup of the old text beside it, the run's user's alone.
struct CutShort {
  ScratchDir scratch;
  std::string dir = scratch.file("work");
  std::string file = dir + "/notes.txt";
  std::string kept = dir + "/" + backup;

  CutShort() {
    ::mkdir(dir.c_str(), 0755);
    write_file(file, cut_short);
    ::chmod(file.c_str(), 0640);
    EXPECT_EQ(::link(file.c_str(), (dir + "/link.txt").c_str()), 0);
    EXPECT_TRUE(set_attribute(file, "user.note", "kept"));
    EXPECT_TRUE(set_attribute(file, rewrite_mark,
                              rewrite_mark_for(dir, backup, old_text).value()));
    write_file(kept, old_text);
    ::chmod(kept.c_str(), 0600);
  }
  RunOptions here() const {
    RunOptions options;
    options.cwd = dir;
    return options;
  }
};

TEST(Restore, PutsTheKeptTextBackThroughEveryNameWithAllTheFileCarries) {
  CutShort c;
  RunResult r = run_typed(readme_way_back(backup, "notes.txt"), c.here());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(c.file), old_text);
  EXPECT_EQ(read_file(c.dir + "/link.txt"), old_text) << "the hard link was lost";
  struct stat st;
  ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(extended_attributes(c.file).count("user.note"), 1u);
  EXPECT_FALSE(rewrite_mark_of(c.file)) << "the mark stays";
  EXPECT_EQ(snapshot(c.dir).size(), 2u)
      << "the backup, or a file of the restore's, stays";

  // The tool then goes on as on any file.
  RunResult next = run_program(tool_path("korandel"), {"notes.txt"}, c.here());
  EXPECT_EQ(next.exit_status, 0) << next.out << next.err;
}

// A person who may write the file but not read the backup (the backup is
// the file owner's alone, made by root's or a group member's run): the
// restore fails before the file is opened for writing, and the file keeps
// what it held.
TEST(Restore, WithoutTheRightToReadTheBackupLeavesTheFileAsItWas) {
  if (!running_as_root()) GTEST_SKIP() << "needs root, to run the restore as nobody";
  CutShort c;
  ASSERT_EQ(::chmod(c.dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(c.file.c_str(), 0666), 0);
  RunOptions nobody = c.here();
  nobody.as_nobody = true;
  RunResult r = run_typed(readme_way_back(backup, "notes.txt"), nobody);
  EXPECT_EQ(r.exit_status, 75) << r.err;
  EXPECT_EQ(r.err, std::string("reflow-restore: ") + backup +
                       ": there is no right to read it; it is unchanged\n");
  EXPECT_EQ(read_file(c.file), cut_short);
  EXPECT_EQ(read_file(c.kept), old_text);
  EXPECT_TRUE(rewrite_mark_of(c.file)) << "the mark went, with the text not back";
  EXPECT_EQ(snapshot(c.dir).size(), 3u);
}

TEST(Restore, RefusesWhatItCannotDoAndSaysWhy) {
  CutShort c;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {{backup}, restore_usage_status, "usage: reflow-restore KEPT-FILE FILE\n"},
      {{backup, "notes.txt", "more"},
       restore_usage_status,
       "usage: reflow-restore KEPT-FILE FILE\n"},
      {{".notes.txt.bak.zzzzzzz", "notes.txt"},
       53,
       "reflow-restore: .notes.txt.bak.zzzzzzz: the file does not exist; it is "
       "unchanged\n"},
      {{backup, "missing.txt"},
       53,
       "reflow-restore: missing.txt: the file does not exist; it is unchanged\n"},
      {{backup, "link.txt"}, 0, ""},
  };
  // The link is the file itself under another name: it comes last, and
  // succeeds; before it, nothing may have changed.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args.size() > 1 ? k.args[1] : k.args[0]);
    if (k.status == 0) {
      EXPECT_EQ(read_file(c.file), cut_short);
      EXPECT_EQ(read_file(c.kept), old_text);
    }
    RunResult r = run_program(tool_path("reflow-restore"), k.args, c.here());
    EXPECT_EQ(r.exit_status, k.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k.said);
  }
  EXPECT_EQ(read_file(c.file), old_text);

  // A kept file that is the file itself.
  write_file(c.kept, old_text);
  RunResult same =
      run_program(tool_path("reflow-restore"), {"link.txt", "notes.txt"}, c.here());
  EXPECT_EQ(same.exit_status, 52);
  EXPECT_EQ(same.err,
            "reflow-restore: notes.txt: the two names name the same file; no file was "
            "touched\n");
}

// Each write of the file that fails, part way or at once, and its undo
// puts the file back: the file holds what it held, the kept file and the
// mark stay, and nothing else is left.
TEST(Restore, AWriteThatFailsPutsTheFileBack) {
  for (bool part_way : {false, true}) {
    SCOPED_TRACE(part_way ? "the write puts its bytes, then fails" : "the write fails");
    CutShort c;
    FakePlatform fake;
    // The first write fills the restore's own backup of the file's bytes;
    // the second is the kept text's.
    if (part_way) {
      fake.fail_after_write(2, ENOSPC);
    } else {
      fake.fail(Call::write, ENOSPC, 2);
    }
    std::string program = "reflow-restore", kept = c.kept, file = c.file;
    char* argv[] = {program.data(), kept.data(), file.data(), nullptr};
    int status = run_restore(3, argv, fake);
    EXPECT_EQ(status, 61);
    EXPECT_EQ(error_line_wrong(status, fake.error_output(), file), "")
        << fake.error_output();
    EXPECT_EQ(read_file(c.file), cut_short);
    EXPECT_EQ(read_file(c.kept), old_text);
    EXPECT_TRUE(rewrite_mark_of(c.file));
    EXPECT_EQ(snapshot(c.dir).size(), 3u);
  }
}

// The kept file that cannot be removed once its text is back: the restore
// fails with a device error that says the file holds its new text, the kept
// one, and leaves the kept file where it was.
TEST(Restore, AKeptFileThatCannotBeRemovedLeavesTheTextBack) {
  CutShort c;
  std::string program = "reflow-restore", kept = c.kept, file = c.file;
  char* argv[] = {program.data(), kept.data(), file.data(), nullptr};
  std::size_t removal = 0;
  {
    CutShort clean;
    std::string clean_kept = clean.kept, clean_file = clean.file;
    char* clean_argv[] = {program.data(), clean_kept.data(), clean_file.data(), nullptr};
    FakePlatform fake;
    ASSERT_EQ(run_restore(3, clean_argv, fake), 0) << fake.error_output();
    const std::vector<Call>& calls = fake.calls();
    auto last = std::find(calls.rbegin(), calls.rend(), Call::remove);
    ASSERT_NE(last, calls.rend()) << "nothing was removed";
    removal = static_cast<std::size_t>(calls.rend() - last) - 1;
  }
  FakePlatform fake;
  fake.fail_at(removal, EIO);
  int status = run_restore(3, argv, fake);
  EXPECT_EQ(status, 57);
  EXPECT_EQ(error_line_wrong(status, fake.error_output(), file), "")
      << fake.error_output();
  EXPECT_NE(fake.error_output().find(
                ": the kept file could not be removed; it holds the new text\n"),
            std::string::npos)
      << fake.error_output();
  EXPECT_EQ(read_file(c.file), old_text);
  EXPECT_EQ(read_file(c.kept), old_text);
  EXPECT_FALSE(rewrite_mark_of(c.file));
}

// A restore that may write no more than a few bytes (`ulimit -f`) fails as
// the tools do, with the file put back, and is never ended by the signal
// that the limit raises: it would end a rewrite in place part way.
TEST(Restore, PastTheFileSizeLimitFailsAndPutsTheFileBack) {
  CutShort c;
  RunOptions limited = c.here();
  limited.file_size_limit = 16;
  RunResult r = run_typed(readme_way_back(backup, "notes.txt"), limited);
  EXPECT_EQ(r.term_signal, 0) << "ended by signal " << r.term_signal;
  EXPECT_EQ(r.exit_status, 61) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(error_line_wrong(r.exit_status, r.err, "notes.txt"), "") << r.err;
  EXPECT_EQ(read_file(c.file), cut_short);
  EXPECT_EQ(read_file(c.kept), old_text);
  EXPECT_TRUE(rewrite_mark_of(c.file));
  EXPECT_EQ(snapshot(c.dir).size(), 3u);
}

}  // namespace
}  // namespace reflow::testing
