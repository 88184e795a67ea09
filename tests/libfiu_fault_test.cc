// Every C library call that a real run of the built tools makes fails in
// turn, with each error it can meet, through libfiu's POSIX wrappers. Each
// case checks the report and the exit status, the file's bytes (its old ones
// or exactly the new ones), that nothing is left beside it, and that the
// failure really reached the tool: a C library linked in statically, or a
// call that bypasses it, would take no injection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fiu_harness.h"
#include "metadata.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "reflow/base/run_error.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

// The errors every call meets in turn, and the RunError each must give
// wherever it strikes in these runs. The sanitizer build, whose runs take
// several times as long, keeps one error of each kind: the others take the
// same paths through the code.
#ifdef REFLOW_SANITIZE
const int errors[] = {ENOSPC, EIO, EACCES, EROFS, EXDEV};
#else
const int errors[] = {ENOSPC, EDQUOT, EIO, EACCES, EPERM, EROFS, EXDEV};
#endif

int run_error_of(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return 61;  // Disk full
    case EIO:
      return 57;  // Device I/O error
    case EACCES:
    case EPERM:
    case EXDEV:
      return 75;  // Path/File access error
    case EROFS:
      return 70;  // Permission denied
    case ENOMEM:
      return 7;  // Out of memory
  }
  return -1;
}

bool is(const FiuCall& call, const char* point) {
  return call.point == point;
}

// Whether out is one report line whose words are those of status.
::testing::AssertionResult report_matches(const std::string& out, int status,
                                          const std::string& tool) {
  if (status <= 0 || status > 255) {
    return ::testing::AssertionFailure() << "status " << status;
  }
  return is_report(out, run_error_text(static_cast<std::uint8_t>(status)), tool);
}

// What a case must end in.
enum class Expect {
  fails,      // the error's RunError; the file as it was
  succeeds,   // status 0; the new text
  committed,  // the new text is in place; status 0, or 57 for a failed flush
  either,     // fails, or succeeds: the call is one a library may ride out
  // in place: the mark cannot be set on a file with another name, through
  // which a rewrite cut short would pass for whole: status 0, the new text
  // by rename, the other name keeping the old text
  by_rename,
};

// Where in a run a call is made, as told by the calls of a clean run.
enum class Step {
  any,
  fresh_create,      // the create of the fresh file for the new text
  fresh_carry,       // the fresh file takes on the old one's rights
  backup,            // in place: the backup's create, write, flush and naming
  backup_dir_flush,  // in place: the flush of its directory after the naming
  dir_flags,         // once the file is open, the read of its directory's flags
};

// The (call, errno) pairs that a run rides out before the new text is in
// place, ending with it and status 0: what README promises, stated here and
// not taken from the code. Any other failure there ends in its RunError
// with the file as it was. An empty list of errnos stands for every one.
struct RideOut {
  Step step;
  const char* point;
  std::vector<int> errs;
};

// A directory that cannot be written. (A full disk refuses the rewrite.)
const std::vector<int> refusals = {EACCES, EPERM, EROFS};

const RideOut ride_outs[] = {
    // A directory that refuses a file without a name gets a named one.
    // So does one bound read-only, and then the file is rewritten in place.
    {Step::fresh_create, "posix/io/oc/openat", {EACCES, EPERM, EROFS}},
    // A fresh file that cannot take on the old one's list or attributes:
    // the file is rewritten in place instead.
    {Step::fresh_carry, "posix/io/meta/fremovexattr", {EACCES, EPERM}},
    {Step::fresh_carry, "posix/io/meta/fsetxattr", {EACCES, EPERM}},
    // A link of a descriptor that only root may make goes through /proc.
    {Step::any, "posix/io/dir/linkat", {EPERM}},
    // A backup that the directory cannot take: the rewrite goes on without.
    {Step::backup, "posix/io/oc/openat", refusals},
    {Step::backup, "posix/io/rw/pwrite", refusals},
    {Step::backup, "posix/io/sync/fsync", refusals},
    {Step::backup, "posix/io/dir/linkat", refusals},
    {Step::backup, "posix/io/dir/renameat2", refusals},
    // The backup's owner, for the owner's way back, and the list it
    // inherited are given and taken where they can be.
    {Step::backup, "posix/io/meta/fchown", {}},
    {Step::backup, "posix/io/meta/fremovexattr", {}},
    // A directory that may be written but not read cannot be opened to be
    // flushed; a read-only one has no flush to make.
    {Step::backup_dir_flush, "posix/io/oc/openat", {EACCES, EPERM}},
    {Step::backup_dir_flush, "posix/io/sync/fsync", {EROFS}},
    // A directory that may be searched but not read hides its flags: its
    // entries are taken to be removable, as a rename will tell.
    {Step::dir_flags, "posix/io/oc/openat", {EACCES, EPERM}},
    // Handles of directories and listings hold nothing to lose.
    {Step::any, "posix/io/oc/close", {}},
    {Step::any, "posix/io/dir/closedir", {}},
};

class LibfiuFault : public ScenarioTest {
 protected:
  void SetUp() override {
    if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const Scenario& s = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(600));

    // The new text, from a run without libfiu.
    RunOptions plain;
    plain.cwd = dir_;
    RunResult r = run_program(tool_path(tool_), {"NOTES.TXT"}, plain);
    ASSERT_EQ(r.exit_status, 0) << r.out;
    new_ = read_file(file_);
    ASSERT_NE(new_, old_) << "the sample must change";
    put_old();

    // The same run under libfiu, failing nothing, gives the calls to fail.
    FiuSetup watch_all;
    watch_all.watch = "posix/io/*;libc/mm/*";
    FiuRun clean = run(watch_all);
    ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
    ASSERT_EQ(read_file(file_), new_) << "libfiu changed the run";
    ASSERT_TRUE(clean.reached_main())
        << "the add-on did not run: is LD_PRELOAD honoured?";
    calls_ = clean.calls();
    // Each of these must reach libfiu, or its failures are never tried.
    for (const char* point :
         {"posix/io/oc/openat", "posix/io/rw/pread", "posix/io/rw/pwrite",
          "posix/io/sync/fsync", "posix/io/oc/close"}) {
      ASSERT_TRUE(std::any_of(calls_.begin(), calls_.end(),
                              [&](const FiuCall& c) { return is(c, point); }))
          << point << " never reached libfiu: is the C library linked statically?";
    }
    bool renamed = std::any_of(calls_.begin(), calls_.end(), [](const FiuCall& c) {
      return is(c, "posix/io/dir/renameat2");
    });
    ASSERT_EQ(renamed, !s.in_place) << "the run did not take the expected way";
    // The call that puts the new text in place: the swap, or in place the
    // flush of the file after the new text's write, the run's last write.
    auto find = [&](std::size_t from, const char* point) {
      std::size_t i = from;
      while (i < calls_.size() && !is(calls_[i], point)) ++i;
      return i;
    };
    auto find_last = [&](const char* point) {
      std::size_t i = calls_.size();
      while (i > 0 && !is(calls_[i - 1], point)) --i;
      return i - 1;  // -1 when there is none
    };
    if (s.in_place) {
      std::size_t rewrite = find_last("posix/io/rw/pwrite");
      commit_ = find(rewrite, "posix/io/sync/fsync");
      // The backup: from its create (the run's first) up to its naming;
      // then the flush of its directory, up to the mark; then the
      // reservation of room.
      backup_begin_ = 0;
      while (backup_begin_ < calls_.size() &&
             !(is(calls_[backup_begin_], "posix/io/oc/openat") &&
               ((calls_[backup_begin_].flags & O_TMPFILE) == O_TMPFILE ||
                (calls_[backup_begin_].flags & O_CREAT) != 0))) {
        ++backup_begin_;
      }
      named_ = std::min(find(backup_begin_, "posix/io/dir/linkat"),
                        find(backup_begin_, "posix/io/dir/renameat2"));
      mark_ = find(named_, "posix/io/meta/fsetxattr");
      std::size_t reserve = find(mark_, "posix/io/rw/fallocate");
      ASSERT_TRUE(backup_begin_ < named_ && named_ < mark_ && mark_ < reserve &&
                  reserve < rewrite)
          << "no backup is made, the file is never marked, or no room is reserved";
      // The load's handle gives way to the one open for writing, which
      // takes the lock over.
      handover_close_ = find(reserve, "posix/io/oc/close");
    } else {
      commit_ = find(0, "posix/io/dir/renameat2");
      // The fresh file is made once the file is read and checked, before
      // the pass, and takes on the old file's rights then; its text is written after
      // the pass, and then it is flushed.
      std::size_t first_write = find(0, "posix/io/rw/pwrite");
      ASSERT_LT(first_write, commit_);
      fresh_create_ = 0;
      while (fresh_create_ < first_write &&
             !(is(calls_[fresh_create_], "posix/io/oc/openat") &&
               ((calls_[fresh_create_].flags & O_TMPFILE) == O_TMPFILE ||
                (calls_[fresh_create_].flags & O_CREAT) != 0))) {
        ++fresh_create_;
      }
      ASSERT_LT(fresh_create_, first_write) << "no fresh file is made";
      carry_begin_ = fresh_create_;
      carry_end_ = find(first_write, "posix/io/sync/fsync");
      // A fresh file made with a name is closed before the check, and its
      // close may be the first to hear of a lost write; one without a name
      // is named by a link after its flush, and closed after the swap.
      if (find(carry_end_, "posix/io/dir/linkat") > commit_) {
        std::size_t close = commit_;
        while (close > carry_end_ && !is(calls_[close], "posix/io/oc/close")) --close;
        ASSERT_GT(close, carry_end_) << "the named fresh file is never closed";
        fresh_close_ = close;
      }
    }
    ASSERT_LT(commit_, calls_.size()) << "the new text is never put in place";
    // The directory read for its flags: the first open of a directory for
    // reading after the file's own open.
    auto opens = [&](std::size_t i, bool directory) {
      return is(calls_[i], "posix/io/oc/openat") &&
             ((calls_[i].flags & O_DIRECTORY) != 0) == directory &&
             (calls_[i].flags & O_PATH) == 0 &&
             (calls_[i].flags & O_TMPFILE) != O_TMPFILE;
    };
    std::size_t file_open = 0;
    while (file_open < calls_.size() && !opens(file_open, false)) ++file_open;
    for (std::size_t i = file_open + 1; i < calls_.size(); ++i) {
      if (opens(i, true)) {
        dir_flags_ = i;
        break;
      }
    }
    ASSERT_NE(dir_flags_, none) << "the directory's flags are never read";
  }

  void TearDown() override {
    if (runs_ > 0) {
      std::printf(
          "[  libfiu  ] %s: %d runs with injected faults (%zu calls in a clean "
          "run): %d ended in their RunError, %d succeeded all the same, %d came "
          "after the commit\n",
          ::testing::UnitTest::GetInstance()->current_test_info()->name(), runs_,
          calls_.size(), failed_, survived_, committed_);
    }
  }

  FiuRun run(const FiuSetup& setup) {
    return run_under_fiu(tool_, {"NOTES.TXT"}, dir_, setup, record_);
  }

  // The directory holding just the file (and its second link) with bytes.
  std::map<std::string, std::string> only_the_file(const std::string& bytes) const {
    std::map<std::string, std::string> expected{{"notes.txt", "file: " + bytes}};
    if (GetParam().in_place) expected["link.txt"] = "file: " + bytes;
    return expected;
  }

  // Runs with rules, the first of which must be injected at its call, and
  // checks the end against expect. Gives the exit status.
  int check(const std::vector<FiuRule>& rules, Expect expect, int number,
            const std::string& what) {
    SCOPED_TRACE(std::string(GetParam().label) + ": " + what);
    put_old();
    FiuSetup setup;
    setup.rules = rules;
    setup.watch = "posix/io/*;libc/mm/*";
    FiuRun got = run(setup);
    ++runs_;
    const RunResult& r = got.result;
    EXPECT_EQ(r.term_signal, 0) << "killed by signal " << r.term_signal;
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");

    std::vector<FiuEvent> injected = got.injected();
    bool hit = std::any_of(injected.begin(), injected.end(), [&](const FiuEvent& e) {
      return e.point == rules[0].pattern && (rules[0].n == 0 || e.a == rules[0].n);
    });
    EXPECT_TRUE(hit) << "no failure was injected";

    std::string bytes = read_file(file_);
    bool is_old = bytes == old_;
    bool is_new = bytes == new_;
    EXPECT_TRUE(is_old || is_new)
        << "the file holds neither text: " << printable(bytes, 200);
    std::map<std::string, std::string> entries = snapshot(dir_);
    std::optional<RewriteMark> mark = rewrite_mark_of(file_);
    // With the new text in place, the old file's last name, or a backup,
    // that cannot be removed stays: it holds the old bytes with the old
    // file's rights, and nothing else is the worse for it. A backup stays
    // too, with a 57, where the mark that names it could not go.
    static const std::regex side(R"(\.notes\.txt\.(new|bak)\.[a-z0-9]{7})");
    bool old_beside = false;
    if (expect == Expect::committed) {
      for (auto it = entries.begin(); it != entries.end();) {
        if (!std::regex_match(it->first, side)) {
          ++it;
          continue;
        }
        EXPECT_EQ(it->second, "file: " + old_) << it->first;
        if (mark) {
          EXPECT_EQ(*mark, rewrite_mark_for(dir_, it->first, old_));
        }
        old_beside = true;
        std::filesystem::remove(dir_ + "/" + it->first);
        it = entries.erase(it);
      }
    }
    if (mark) {
      EXPECT_TRUE(old_beside) << "the mark names no backup";
      EXPECT_EQ(r.exit_status, 57) << "a run that left its mark reports no failure";
    }
    std::map<std::string, std::string> expected = only_the_file(is_new ? new_ : old_);
    if (expect == Expect::by_rename) expected["link.txt"] = "file: " + old_;
    EXPECT_EQ(entries, expected)
        << "something was left beside the file, or the links differ";
    if (r.exit_status != 0) {
      EXPECT_TRUE(report_matches(r.out, r.exit_status, tool_));
    } else {
      EXPECT_EQ(r.out, "");
    }

    switch (expect) {
      case Expect::fails:
        ++failed_;
        EXPECT_EQ(r.exit_status, number);
        EXPECT_TRUE(is_old) << "a failed run changed the file";
        break;
      case Expect::by_rename:
      case Expect::succeeds:
        ++survived_;
        EXPECT_EQ(r.exit_status, 0) << r.out;
        EXPECT_TRUE(is_new);
        break;
      case Expect::either:
        if (r.exit_status == 0) {
          ++survived_;
          EXPECT_TRUE(is_new);
        } else {
          ++failed_;
          EXPECT_EQ(r.exit_status, number);
          EXPECT_TRUE(is_old) << "a failed run changed the file";
        }
        break;
      case Expect::committed:
        ++committed_;
        EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 57)
            << "status " << r.exit_status;
        EXPECT_TRUE(is_new) << "the new text was in place, yet the file is old";
        break;
    }
    return r.exit_status;
  }

  // The step of the run in which call i is made.
  Step step_of(std::size_t i) const {
    if (i == dir_flags_) return Step::dir_flags;
    if (i == fresh_create_) return Step::fresh_create;
    if (carry_begin_ < i && i < carry_end_) return Step::fresh_carry;
    if (backup_begin_ <= i && i <= named_) return Step::backup;
    if (named_ < i && i < mark_) return Step::backup_dir_flush;
    return Step::any;
  }

  // What call i failing with err must end in.
  Expect expect_for(std::size_t i, int err) const {
    const FiuCall& c = calls_[i];
    if (i > commit_) return Expect::committed;
    if (i == mark_ && GetParam().in_place) return Expect::by_rename;
    // The fresh file's rights: the libraries for them may fall back on the
    // mode alone when the file has nothing more.
    bool file_call = c.point.rfind("posix/io/", 0) == 0;
    if (!file_call && step_of(i) == Step::fresh_carry) return Expect::either;
    // A named fresh file's close may be the first to hear of a lost write.
    if (i == fresh_close_) return Expect::fails;
    for (const RideOut& r : ride_outs) {
      if (!is(c, r.point) || (r.step != Step::any && r.step != step_of(i))) continue;
      if (r.errs.empty() || std::count(r.errs.begin(), r.errs.end(), err) > 0)
        return Expect::succeeds;
    }
    return Expect::fails;
  }

  static std::string describe(const FiuCall& c, int err) {
    return c.point + " #" + std::to_string(c.k) + " fails with " + errno_name(err);
  }

  // Indexes into calls_; none is -1.
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<FiuCall> calls_;
  std::size_t commit_ = 0;
  std::size_t fresh_create_ = none, fresh_close_ = none;
  std::size_t dir_flags_ = none;
  std::size_t carry_begin_ = none, carry_end_ = none;
  std::size_t backup_begin_ = none, named_ = none, mark_ = none;
  std::size_t handover_close_ = none;
  int runs_ = 0, failed_ = 0, survived_ = 0, committed_ = 0;
};

// Each file call of the run up to the one that puts the new text in place
// fails in turn with each error.
TEST_P(LibfiuFault, EveryFileCallFailsInTurn) {
  for (std::size_t i = 0; i <= commit_; ++i) {
    const FiuCall& c = calls_[i];
    if (c.point.rfind("posix/io/", 0) != 0) continue;
    for (int err : errors) {
      // libfiu fails a close without closing, which Linux never does: the
      // load's handle then keeps its lock, and the run's own lock on the
      // handle open for writing is refused, with the file as it was.
      if (i == handover_close_) {
        check({{c.point, c.k, std::to_string(err)}}, Expect::fails, 70, describe(c, err));
        continue;
      }
      check({{c.point, c.k, std::to_string(err)}}, expect_for(i, err), run_error_of(err),
            describe(c, err));
      if (HasFatalFailure()) return;
    }
  }
}

// An interrupted open, read, write or reservation of room is made again,
// and the run succeeds.
TEST_P(LibfiuFault, InterruptedCallsAreRetried) {
  for (const FiuCall& c : calls_) {
    if (!is(c, "posix/io/oc/openat") && !is(c, "posix/io/rw/pread") &&
        !is(c, "posix/io/rw/pwrite") && !is(c, "posix/io/rw/fallocate")) {
      continue;
    }
    check({{c.point, c.k, std::to_string(EINTR)}}, Expect::succeeds, 0,
          describe(c, EINTR));
    if (HasFatalFailure()) return;
  }
}

// Each allocation the run makes fails in turn: "Out of memory", the file as
// it was, nothing left behind.
TEST_P(LibfiuFault, EveryAllocationFailsInTurn) {
  std::size_t tried = 0;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    const FiuCall& c = calls_[i];
    if (c.point.rfind("libc/mm/", 0) != 0) continue;
    ++tried;
    check({{c.point, c.k, std::to_string(ENOMEM)}}, expect_for(i, ENOMEM), 7,
          describe(c, ENOMEM));
    if (HasFatalFailure()) return;
  }
  if (tried == 0) {
#ifdef REFLOW_SANITIZE
    GTEST_SKIP() << "the sanitizer's allocator serves the tool, so libfiu's allocation "
                    "points are never reached";
#else
    FAIL() << "no allocation reached libfiu";
#endif
  }
}

// Reads and writes that do less than asked are carried on to the end.
TEST_P(LibfiuFault, ShortReadsAndWritesStillGiveTheWholeText) {
  check({{"posix/io/rw/pwrite/reduce", 0, "1"}, {"posix/io/rw/pread/reduce", 0, "1"}},
        Expect::succeeds, 0, "every read and write does only part of its work");
}

// A write that fails after part of the text went out leaves the old text:
// in place, the undo puts back bytes that the first write changed.
TEST_P(LibfiuFault, FailureAfterAPartialWriteLeavesTheOldText) {
  // In place, the first write is the backup's.
  long first = GetParam().in_place ? 2 : 1;
  for (int err : {ENOSPC, EIO}) {
    check({{"posix/io/rw/pwrite", first + 1, std::to_string(err)},
           {"posix/io/rw/pwrite/reduce", first, "1"}},
          Expect::fails, run_error_of(err),
          "the first write is cut short, the second fails with " + errno_name(err));
    if (HasFatalFailure()) return;
  }
}

// A write that puts nothing and reports no error is a full disk wherever
// it comes, never progress to wait on nor an error of another kind: the
// backup's is a refusal that the rewrite rides out, any other ends the run
// with "Disk full" and the old text.
TEST_P(LibfiuFault, AWriteThatPutsNothingIsAFullDisk) {
  int writes = 0;
  for (std::size_t i = 0; i <= commit_; ++i) {
    const FiuCall& c = calls_[i];
    if (!is(c, "posix/io/rw/pwrite")) continue;
    ++writes;
    check({{"posix/io/rw/pwrite/nothing", c.k, std::to_string(ENOSPC)}},
          expect_for(i, ENOSPC), run_error_of(ENOSPC),
          "posix/io/rw/pwrite #" + std::to_string(c.k) + " puts nothing");
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(writes, 0) << "nothing is written before the new text is in place";
}

// A system without the rename of two names that can swap them or refuse an
// existing name (an old kernel, or a filter that refuses the call, as some
// containers have: ENOSYS) still ends every run as it would have: the run
// takes the ways that need no such rename, where a file system can make
// files without a name and where it cannot.
TEST_P(LibfiuFault, WithoutTheNewerRenameTheRunEndsAsItWould) {
  int refused = 0;
  for (bool no_unnamed : {false, true}) {
    SCOPED_TRACE(no_unnamed ? "no files without a name" : "files without a name");
    put_old();
    FiuSetup setup;
    setup.no_unnamed_files = no_unnamed;
    setup.watch = "posix/io/dir/*";
    setup.rules = {{"posix/io/dir/renameat2", 0, std::to_string(ENOSYS)}};
    FiuRun got = run(setup);
    refused += static_cast<int>(got.injected().size());
    EXPECT_EQ(got.result.exit_status, 0) << got.result.out;
    EXPECT_EQ(got.result.out, "");
    EXPECT_EQ(error_line_wrong(got.result.exit_status, got.result.err), "");
    EXPECT_EQ(snapshot(dir_), only_the_file(new_));
  }
  EXPECT_GT(refused, 0) << "the run never asked for the newer rename";
}

// Each file call after the new text is in place fails in turn with each
// error: the file keeps the new text. The README then allows one failure to
// be reported, a failed final flush, "Device I/O error" (57): any other
// report tells the user the file is as it was when it holds the new text.
TEST_P(LibfiuFault, AfterTheCommitOnlyAFailedFlushIsReported) {
  std::vector<std::string> wrong;
  for (std::size_t i = commit_ + 1; i < calls_.size(); ++i) {
    const FiuCall& c = calls_[i];
    if (c.point.rfind("posix/io/", 0) != 0) continue;
    for (int err : errors) {
      int status = check({{c.point, c.k, std::to_string(err)}}, Expect::committed,
                         run_error_of(err), describe(c, err));
      if (status != 0 && status != 57) {
        wrong.push_back(describe(c, err) + ": status " + std::to_string(status));
      }
    }
  }
  std::string list;
  for (const std::string& w : wrong) list += "\n  " + w;
  EXPECT_TRUE(wrong.empty()) << wrong.size()
                             << " runs reported a failure with the new text in place:"
                             << list;
}

INSTANTIATE_TEST_SUITE_P(Runs, LibfiuFault, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return info.param.label; });

// A failure whose clean-up fails too. Before the fresh file is named, it
// has no name to remove: a failure there leaves nothing at all. Once it is
// named, a removal that fails leaves it, but the report is still the first
// failure's and the file holds its old bytes.
TEST(LibfiuCleanupFault, AFreshFileThatCannotBeRemovedIsTheOnlyThingLeft) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir scratch;
  std::string dir = scratch.file("work");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string old = prose(600, "\r\n");
  int cases = 0;
  const struct {
    const char* point;
    bool named;  // whether the fresh file has a name by then
  } points[] = {{"posix/io/rw/pwrite", false},
                {"posix/io/sync/fsync", false},
                {"posix/io/dir/renameat2", true}};
  for (const auto& p : points) {
    for (int err : {ENOSPC, EIO}) {
      SCOPED_TRACE(std::string(p.point) + " fails with " + errno_name(err) +
                   ", then the removal of the fresh file fails");
      write_file(dir + "/notes.txt", old);
      FiuSetup setup;
      setup.rules = {{p.point, 1, std::to_string(err)},
                     {"posix/io/dir/unlinkat", 1, std::to_string(EIO)}};
      FiuRun got =
          run_under_fiu("korandel", {"NOTES.TXT"}, dir, setup, scratch.file("record"));
      ++cases;
      EXPECT_EQ(got.result.exit_status, run_error_of(err));
      EXPECT_TRUE(report_matches(got.result.out, got.result.exit_status, "korandel"));
      EXPECT_EQ(got.injected().size(), p.named ? 2u : 1u)
          << (p.named ? "both failures must be injected" : "something was removed");
      EXPECT_EQ(read_file(dir + "/notes.txt"), old);
      std::map<std::string, std::string> entries = snapshot(dir);
      entries.erase("notes.txt");
      ASSERT_EQ(entries.size(), p.named ? 1u : 0u);
      if (!p.named) continue;
      static const std::regex fresh(R"(\.notes\.txt\.new\.[a-z0-9]{7})");
      EXPECT_TRUE(std::regex_match(entries.begin()->first, fresh))
          << "left: " << entries.begin()->first;
      std::filesystem::remove(dir + "/" + entries.begin()->first);
    }
  }
  std::printf("[  libfiu  ] clean-up faults: %d cases of two injected faults\n", cases);
}

// A failed run whose report cannot be written still tells the truth in its
// exit status, and ends; a report that goes out a little at a time goes out
// whole, once. Either way the file keeps its old bytes.
TEST(LibfiuCleanupFault, AReportThatCannotBeWrittenLeavesTheExitStatus) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir scratch;
  std::string dir = scratch.file("work");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string old = prose(600, "\r\n");
  const struct {
    const char* label;
    FiuRule rule;
    bool written;  // whether the report reaches standard output
  } cases[] = {
      {"every write fails", {"posix/io/rw/write", 0, std::to_string(EIO)}, false},
      {"every write puts nothing", {"posix/io/rw/write/nothing", 0, "1"}, false},
      {"every write puts only part", {"posix/io/rw/write/reduce", 0, "1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir + "/notes.txt", old);
    FiuSetup setup;
    setup.rules = {{"posix/io/rw/pwrite", 1, std::to_string(ENOSPC)}, c.rule};
    FiuRun got =
        run_under_fiu("korandel", {"NOTES.TXT"}, dir, setup, scratch.file("record"));
    EXPECT_EQ(got.result.exit_status, 61);
    if (c.written) {
      EXPECT_TRUE(report_matches(got.result.out, 61, "korandel"));
      EXPECT_EQ(error_line_wrong(61, got.result.err, "NOTES.TXT"), "");
    } else {
      EXPECT_EQ(got.result.out, "");
      // Its line on standard error fails as every other write does.
      EXPECT_EQ(got.result.err, "");
    }
    std::vector<FiuEvent> injected = got.injected();
    EXPECT_TRUE(std::any_of(injected.begin(), injected.end(), [&](const FiuEvent& e) {
      return e.point == c.rule.pattern;
    })) << "the report's write was never failed";
    EXPECT_EQ(snapshot(dir),
              (std::map<std::string, std::string>{{"notes.txt", "file: " + old}}));
  }
}

// Makes file anew holding old, with a user attribute and an access control
// list for a fresh file to carry.
void put_with_attributes(const std::string& file, const std::string& old) {
  ::unlink(file.c_str());
  write_file(file, old);
  ASSERT_TRUE(set_attribute(file, "user.note", "kept"))
      << "the scratch file system takes no attribute";
  ASSERT_TRUE(set_acl(file, "u::rw-,g::r--,o::---,u:1:r--,m::r--"));
}

// An attribute, or the list of them, that grows between its measure and
// its read is measured and read again: each such read that finds it grown
// leaves the run as it would have been, the fresh file put in place with
// every attribute the old one had.
TEST(LibfiuAttributes, ThatGrowWhileTheyAreReadAreReadAgain) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir scratch;
  std::string dir = scratch.file("work");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string file = dir + "/notes.txt";
  int tried = 0;
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = prose(600, tool->line_end);
    auto put_old = [&] { put_with_attributes(file, old); };
    put_old();
    std::map<std::string, std::string> attributes = extended_attributes(file);
    FiuSetup watch;
    watch.watch = "linux/io/xattr/*";
    FiuRun clean =
        run_under_fiu(tool->name, {"NOTES.TXT"}, dir, watch, scratch.file("record"));
    ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
    std::string fresh = read_file(file);
    std::vector<FiuCall> reads = clean.calls();
    ASSERT_FALSE(reads.empty()) << "no attribute was read into a buffer";
    for (const FiuCall& c : reads) {
      SCOPED_TRACE(c.point + " #" + std::to_string(c.k) + " finds it grown");
      put_old();
      struct stat before;
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      FiuSetup setup = watch;
      setup.rules = {{c.point, c.k, std::to_string(ERANGE)}};
      FiuRun got =
          run_under_fiu(tool->name, {"NOTES.TXT"}, dir, setup, scratch.file("record"));
      ++tried;
      EXPECT_EQ(got.injected().size(), 1u) << "the read was not failed";
      EXPECT_EQ(got.result.exit_status, 0) << got.result.out;
      EXPECT_EQ(got.result.out, "");
      EXPECT_EQ(read_file(file), fresh);
      struct stat after;
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place, not replaced";
      EXPECT_EQ(extended_attributes(file), attributes);
      EXPECT_EQ(snapshot(dir).size(), 1u) << "something was left beside the file";
    }
  }
  std::printf("[  libfiu  ] %d reads of attributes found them grown\n", tried);
}

// A measure of an attribute, or of the list of them, may give more room
// than the value takes (a file system may give only a bound, and a value
// may shrink before it is read): what is carried, or looked at, is what the
// read gave, never the value padded out to the measure. With every measure
// overstated, a run ends as it would have: the new text, every attribute
// as the old file had it, nothing beside.
TEST(LibfiuAttributes, MeasuredLargerThanTheyAreAreTakenAsRead) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir scratch;
  std::string dir = scratch.file("work");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string file = dir + "/notes.txt";
  // By rename: in place the file keeps its own attributes and reads none.
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = prose(600, tool->line_end);
    auto put_old = [&] { put_with_attributes(file, old); };
    put_old();
    std::map<std::string, std::string> attributes = extended_attributes(file);
    FiuRun clean =
        run_under_fiu(tool->name, {"NOTES.TXT"}, dir, {}, scratch.file("record"));
    ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
    std::string fresh = read_file(file);
    ASSERT_NE(fresh, old);

    put_old();
    FiuSetup setup;
    setup.watch = "none";
    setup.rules = {{"linux/io/xattr/*/overstate", 0, "0"}};
    FiuRun got =
        run_under_fiu(tool->name, {"NOTES.TXT"}, dir, setup, scratch.file("record"));
    EXPECT_FALSE(got.injected().empty()) << "no measure was overstated";
    EXPECT_EQ(got.result.exit_status, 0) << got.result.out;
    EXPECT_EQ(got.result.out, "");
    EXPECT_EQ(error_line_wrong(got.result.exit_status, got.result.err), "");
    EXPECT_EQ(read_file(file), fresh);
    EXPECT_EQ(extended_attributes(file), attributes);
    EXPECT_EQ(snapshot(dir).size(), 1u) << "something was left beside the file";
  }
}

// The system's settings for attributes, read where the file has one of a
// user's to carry, that fail part way are a device error with the file as
// it was, never a silent fall back on no settings.
TEST(LibfiuAttributes, SettingsThatCannotBeReadEndTheRunWithTheirFailure) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir scratch;
  std::string dir = scratch.file("work");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string file = dir + "/notes.txt";
  std::string old = prose(600, "\r\n");
  auto put_old = [&] {
    write_file(file, old);
    ASSERT_TRUE(set_attribute(file, "user.note", "kept"))
        << "the scratch file system takes no attribute";
  };
  put_old();
  FiuSetup watch;
  watch.watch = "posix/io/rw/read";
  FiuRun clean =
      run_under_fiu("korandel", {"NOTES.TXT"}, dir, watch, scratch.file("record"));
  ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
  std::vector<FiuCall> reads = clean.calls();
  if (reads.empty()) {
    std::printf("[  libfiu  ] no settings for attributes to read on this system\n");
    return;
  }
  for (const FiuCall& c : reads) {
    SCOPED_TRACE("read #" + std::to_string(c.k) + " fails with EIO");
    put_old();
    FiuSetup setup = watch;
    setup.rules = {{c.point, c.k, std::to_string(EIO)}};
    FiuRun got =
        run_under_fiu("korandel", {"NOTES.TXT"}, dir, setup, scratch.file("record"));
    EXPECT_EQ(got.injected().size(), 1u);
    EXPECT_EQ(got.result.exit_status, 57);
    EXPECT_TRUE(report_matches(got.result.out, 57, "korandel"));
    EXPECT_EQ(read_file(file), old);
    EXPECT_EQ(snapshot(dir).size(), 1u) << "something was left beside the file";
  }
}

// The same failure after the rename, made by real rights instead of
// libfiu: a directory that its user may write and search but not read. The
// fresh file is made and renamed over the old one, and only the flush of the
// directory cannot open it. A directory that cannot be opened to be flushed
// is no failure of the run: the rename stands, and the run succeeds.
TEST(CommitReport, ADirectoryThatCannotBeReadStillGetsTheTruth) {
  ScratchDir scratch;
  std::string dir = scratch.file("work");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string file = dir + "/notes.txt";
  std::string old = prose(600, "\r\n");
  write_file(file, old);
  ASSERT_EQ(run_program(tool_path("korandel"), {file}).exit_status, 0);
  std::string new_text = read_file(file);
  write_file(file, old);

  RunOptions options;
  if (running_as_root()) {
    // Root reads any directory: the run must be nobody's, on nobody's files.
    uid_t uid;
    gid_t gid;
    if (!nobody_ids(&uid, &gid)) GTEST_SKIP() << "no user nobody to run as";
    ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
    ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
    options.as_nobody = true;
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0333), 0);
  RunResult r = run_program(tool_path("korandel"), {file}, options);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

  EXPECT_EQ(r.exit_status, 0) << "the run reports \"" << printable(r.out, 200) << "\"";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
  EXPECT_EQ(printable(read_file(file), 200), printable(new_text, 200));
  EXPECT_EQ(snapshot(dir).size(), 1u) << "something was left beside the file";
}

}  // namespace
}  // namespace reflow::testing
