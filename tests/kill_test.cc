// A run killed with SIGKILL at any moment: before each of its C library
// calls, at a sweep of moments while main runs, and from outside after a
// sweep of delays. A file rewritten by rename holds its old bytes or exactly
// its new ones every time; a stray fresh file (".NAME.new." and seven
// letters) may stay beside it, as the README says, and is counted. A
// hard-linked file is rewritten in place, after its old bytes went to a
// backup beside it (".NAME.bak." and seven letters) and the file was marked:
// a kill may leave part of the new text over the old, but then the mark
// names a backup that holds all of the old bytes, and a name of the
// backup's form never holds less.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

// Near the longest text that can still be edited (about 20,500 characters).
constexpr std::size_t text_length = 20000;

long long now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Whether bytes are the old text with the first k bytes of the new one
// written over its start, for some k: what a write in place that stopped
// part way leaves. A k past the old text's end makes the file longer.
bool is_new_over_old(const std::string& bytes, const std::string& old_bytes,
                     const std::string& new_bytes) {
  std::size_t prefix = 0;  // k can be at most the prefix shared with new
  while (prefix < bytes.size() && prefix < new_bytes.size() &&
         bytes[prefix] == new_bytes[prefix]) {
    ++prefix;
  }
  if (bytes.size() > old_bytes.size()) return prefix == bytes.size();
  if (bytes.size() != old_bytes.size()) return false;
  std::size_t from = bytes.size();  // from here on, bytes are the old ones
  while (from > 0 && bytes[from - 1] == old_bytes[from - 1]) --from;
  return from <= prefix;
}

struct Tally {
  int runs = 0;
  int old_text = 0;
  int new_text = 0;
  int mixed = 0;     // in place only: part of the new text over the old
  int finished = 0;  // the run ended before the kill came
  int strays = 0;    // fresh files left beside the file
  int backups = 0;   // backups left beside the file
};

class KillAtAnyMoment : public ScenarioTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare(text_length));

    // The new text, and how long a whole run takes, from a plain run.
    // The shortest of a few runs: the first may pay for a cold start.
    RunOptions plain;
    plain.cwd = dir_;
    sanitizer_options(&plain);
    for (int i = 0; i < 3; ++i) {
      long long start = now_us();
      RunResult r = run_program(tool_path(tool_), {"NOTES.TXT"}, plain);
      long long took = now_us() - start;
      if (i == 0 || took < run_us_) run_us_ = took;
      ASSERT_EQ(r.exit_status, 0) << r.out;
      if (i == 0) new_ = read_file(file_);
      ASSERT_EQ(read_file(file_), new_);
      put_old();
    }
    ASSERT_NE(new_, old_);
  }

  void TearDown() override {
    if (tally_.runs == 0) return;
    std::printf(
        "[  kills   ] %s, %s: %d kills: %d old, %d new, %d part new over old, "
        "%d ended first; %d fresh files left, %d backups left\n",
        GetParam().label.c_str(), kind_.c_str(), tally_.runs, tally_.old_text,
        tally_.new_text, tally_.mixed, tally_.finished, tally_.strays, tally_.backups);
  }

  // The calls of a clean run under libfiu, and how long its main takes
  // when no call is recorded.
  void count_calls() {
    FiuRun clean = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, FiuSetup{}, record_);
    ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
    ASSERT_EQ(read_file(file_), new_);
    calls_ = clean.calls();
    ASSERT_GE(calls_.size(), 5u) << "the calls do not reach libfiu";
    put_old();
    FiuSetup quiet;
    quiet.watch = "none";
    for (int i = 0; i < 3; ++i) {
      FiuRun timed = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, quiet, record_);
      ASSERT_EQ(timed.result.exit_status, 0) << timed.result.out;
      if (i == 0 || timed.main_ns() < main_ns_) main_ns_ = timed.main_ns();
      put_old();
    }
    ASSERT_GT(main_ns_, 0);
  }

  // Checks the directory after a run that was killed, or that ended first.
  void check(const RunResult& r, const std::string& what) {
    SCOPED_TRACE(std::string(GetParam().label) + ": " + what);
    ++tally_.runs;
    ASSERT_FALSE(r.timed_out);
    bool killed = r.term_signal == SIGKILL;
    if (!killed) {
      // The kill came too late: the run must have succeeded.
      ++tally_.finished;
      EXPECT_EQ(r.exit_status, 0) << r.out;
    }
    std::string bytes = read_file(file_);
    // The mark on the file, which only a rewrite in place sets; it must name
    // a whole backup beside the file.
    std::optional<RewriteMark> mark = rewrite_mark_of(file_);
    bool marked_backup_whole = false;
    static const std::regex fresh(R"(\.notes\.txt\.new\.[a-z0-9]{7})");
    static const std::regex backup(R"(\.notes\.txt\.bak\.[a-z0-9]{7})");
    std::vector<std::string> left;
    for (const auto& [name, content] : snapshot(dir_)) {
      if (name == "notes.txt") continue;
      if (name == "link.txt" && GetParam().in_place) {
        EXPECT_EQ(content, "file: " + bytes) << "the links no longer share the file";
        continue;
      }
      if (!GetParam().in_place && std::regex_match(name, fresh)) {
        ++tally_.strays;
      } else if (GetParam().in_place && std::regex_match(name, backup)) {
        ++tally_.backups;
        // Whole before it has its name, whenever the kill came.
        EXPECT_EQ(content, "file: " + old_)
            << "a backup that holds less than the old text";
        if (mark && mark->backup == name)
          marked_backup_whole = content == "file: " + old_;
      } else {
        ADD_FAILURE() << "left beside the file: " << name;
        std::filesystem::remove_all(dir_ + "/" + name);
        continue;
      }
      left.push_back(name);
    }
    if (mark) {
      EXPECT_TRUE(killed) << "a run that ended left its mark";
      EXPECT_EQ(*mark, rewrite_mark_for(dir_, mark->backup, old_))
          << "the mark does not name this directory";
      EXPECT_TRUE(marked_backup_whole)
          << "the mark names no whole backup: " << mark->backup;
    }
    if (bytes == old_) {
      ++tally_.old_text;
    } else if (bytes == new_) {
      ++tally_.new_text;
    } else if (GetParam().in_place && is_new_over_old(bytes, old_, new_)) {
      ++tally_.mixed;
      EXPECT_TRUE(mark) << "part of the new text, and no mark on the file";
    } else {
      ADD_FAILURE() << "the file holds neither text: " << printable(bytes, 200);
    }
    if (!killed) {
      EXPECT_EQ(bytes, new_);
    }
    // README's way back for each file left beside it, as a user types it:
    // the file then holds the old text, or all of the new where that is
    // what it held, with nothing beside it and no mark.
    for (const std::string& name : left) {
      SCOPED_TRACE("the way back for " + name);
      RunOptions here;
      here.cwd = dir_;
      sanitizer_options(&here);
      RunResult back = run_typed(readme_way_back(name, "notes.txt"), here);
      EXPECT_EQ(back.exit_status, 0) << back.err;
      std::string now = read_file(file_);
      EXPECT_TRUE(now == old_ || (now == new_ && bytes == new_)) << printable(now, 200);
      if (GetParam().in_place) {
        EXPECT_EQ(read_file(dir_ + "/link.txt"), now)
            << "the way back lost the hard link";
      }
    }
    EXPECT_FALSE(rewrite_mark_of(file_)) << "the mark stays after the way back";
    auto after = snapshot(dir_);
    EXPECT_EQ(after.size(), GetParam().in_place ? 2u : 1u) << "something stays beside";
    for (const auto& [name, content] : after) {
      if (name != "notes.txt" && name != "link.txt")
        std::filesystem::remove_all(dir_ + "/" + name);
    }
    put_old();
  }

  long long run_us_ = 0;
  std::vector<FiuCall> calls_;
  long long main_ns_ = 0;
  Tally tally_;
  std::string kind_;
};

// Killed just before each C library call the run makes.
TEST_P(KillAtAnyMoment, BeforeEachCall) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  kind_ = "before each call";
  count_calls();
  if (HasFatalFailure()) return;
  for (std::size_t k = 1; k <= calls_.size(); ++k) {
    const FiuCall& c = calls_[k - 1];
    FiuSetup setup;
    setup.rules = {{"posix/io/*", static_cast<long>(k), "kill"}};
    FiuRun got = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, setup, record_);
    std::vector<FiuEvent> injected = got.injected();
    EXPECT_EQ(got.result.term_signal, SIGKILL) << "not killed before " << c.point;
    EXPECT_TRUE(injected.size() == 1 && injected[0].kind == "kill" &&
                injected[0].point == c.point && injected[0].a == c.k)
        << "the kill did not come before " << c.point << " #" << c.k;
    check(got.result, "killed before " + c.point + " #" + std::to_string(c.k));
    if (HasFatalFailure()) return;
  }
}

// Killed just before each call of a run by rename, the looks at names and
// open files among them: a kill leaves a fresh file beside the file only
// from the naming of the fresh file to the removal of the loaded file's
// last name, which come one after the other with nothing in between but
// the swap and the one look that tells what the swap took out. So at most
// three of the kills leave anything.
TEST_P(KillAtAnyMoment, ByRenameAtMostThreeCallsLeaveAFreshFile) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (GetParam().in_place) GTEST_SKIP() << "a rewrite in place leaves its backup";
  constexpr int most_that_leave = 3;
  FiuSetup watch;
  watch.watch = "*io/*";
  FiuRun clean = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, watch, record_);
  ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
  ASSERT_EQ(read_file(file_), new_);
  put_old();
  std::vector<FiuCall> calls = clean.calls();
  ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const FiuCall& c) {
    return c.point == "linux/io/meta/statx";
  })) << "the looks do not reach libfiu";
  std::vector<std::string> leaving;
  static const std::regex fresh(R"(\.notes\.txt\.new\.[a-z0-9]{7})");
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    const FiuCall& c = calls[k - 1];
    SCOPED_TRACE("killed before " + c.point + " #" + std::to_string(c.k));
    FiuSetup setup;
    setup.watch = "*io/*";
    setup.rules = {{"*io/*", static_cast<long>(k), "kill"}};
    FiuRun got = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, setup, record_);
    EXPECT_EQ(got.result.term_signal, SIGKILL);
    std::string bytes = read_file(file_);
    EXPECT_TRUE(bytes == old_ || bytes == new_) << printable(bytes, 200);
    bool left = false;
    for (const auto& [name, content] : snapshot(dir_)) {
      if (name == "notes.txt") continue;
      EXPECT_TRUE(std::regex_match(name, fresh)) << "left beside the file: " << name;
      std::filesystem::remove(dir_ + "/" + name);
      left = true;
    }
    if (left) leaving.push_back(c.point + " #" + std::to_string(c.k));
    put_old();
    if (HasFatalFailure()) return;
  }
  std::string which;
  for (const std::string& call : leaving) which += " " + call;
  EXPECT_LE(static_cast<int>(leaving.size()), most_that_leave)
      << "kills before these calls leave a fresh file:" << which;
  std::printf(
      "[  kills   ] %s: %zu calls, a kill before %zu of them leaves a fresh file:%s\n",
      GetParam().label.c_str(), calls.size(), leaving.size(), which.c_str());
}

// Killed at moments spread over main's run, so that points between calls
// are hit too.
TEST_P(KillAtAnyMoment, AtMomentsWhileMainRuns) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  kind_ = "at moments while main runs";
  count_calls();
  if (HasFatalFailure()) return;
  const int steps = 50;
  for (int i = 0; i <= steps; ++i) {
    FiuSetup setup;
    setup.watch = "none";
    setup.kill_after_ns = main_ns_ * i / steps;
    FiuRun got = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, setup, record_);
    EXPECT_TRUE(std::any_of(got.events.begin(), got.events.end(), [](const FiuEvent& e) {
      return e.kind == "timer";
    })) << "no kill was set for main";
    check(got.result, "killed " + std::to_string(setup.kill_after_ns) + " ns into main");
    if (HasFatalFailure()) return;
  }
}

// Killed from outside, without any preload, after delays spread over the
// whole run of the process.
TEST_P(KillAtAnyMoment, FromOutsideAfterADelay) {
  kind_ = "from outside after a delay";
  const int steps = 40;
  for (int i = 0; i <= steps; ++i) {
    RunOptions options;
    options.cwd = dir_;
    sanitizer_options(&options);
    options.kill_after_us = run_us_ * i / steps;
    RunResult r = run_program(tool_path(tool_), {"NOTES.TXT"}, options);
    check(r, "killed " + std::to_string(options.kill_after_us) + " us after the fork");
    if (HasFatalFailure()) return;
  }
}

// SIGTERM and SIGHUP, which a run can see to, sent after delays spread over
// the whole run: the file holds its old bytes or exactly its new ones,
// nothing at all is left beside it, and the run ends by that same signal,
// unless it had ended first.
TEST_P(KillAtAnyMoment, EndingSignalsLeaveTheFileWholeAndNothingBeside) {
  const int steps = 40;
  int old_text = 0, new_text = 0, finished = 0;
  for (int sig : {SIGTERM, SIGHUP}) {
    for (int i = 0; i <= steps; ++i) {
      RunOptions options;
      options.cwd = dir_;
      sanitizer_options(&options);
      options.kill_signal = sig;
      options.kill_after_us = run_us_ * i / steps;
      RunResult r = run_program(tool_path(tool_), {"NOTES.TXT"}, options);
      SCOPED_TRACE(std::string(strsignal(sig)) + " " +
                   std::to_string(options.kill_after_us) + " us after the fork");
      ASSERT_FALSE(r.timed_out);
      if (r.term_signal == 0) {
        ++finished;
        EXPECT_EQ(r.exit_status, 0) << r.out;
      } else {
        EXPECT_EQ(r.term_signal, sig) << "not ended by the signal it was sent";
      }
      std::string bytes = read_file(file_);
      if (bytes == old_) {
        ++old_text;
      } else if (bytes == new_) {
        ++new_text;
      } else {
        ADD_FAILURE() << "the file holds neither text: " << printable(bytes, 200);
      }
      std::map<std::string, std::string> expected{{"notes.txt", "file: " + bytes}};
      if (GetParam().in_place) expected["link.txt"] = "file: " + bytes;
      EXPECT_EQ(snapshot(dir_), expected) << "something was left beside the file";
      for (const auto& [name, content] : snapshot(dir_)) {
        if (!expected.count(name)) std::filesystem::remove(dir_ + "/" + name);
      }
      put_old();
      if (HasFatalFailure()) return;
    }
  }
  std::printf(
      "[ signals  ] %s: %d SIGTERM and SIGHUP: %d old, %d new, %d ended first; "
      "nothing left beside\n",
      GetParam().label.c_str(), 2 * (steps + 1), old_text, new_text, finished);
}

INSTANTIATE_TEST_SUITE_P(Runs, KillAtAnyMoment, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return info.param.label; });

// Makes dir with notes.txt holding text and a second link to it, link.txt,
// so that a run rewrites it in place.
void put_linked(const std::string& dir, const std::string& text) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  write_file(dir + "/notes.txt", text);
  ASSERT_EQ(::link((dir + "/notes.txt").c_str(), (dir + "/link.txt").c_str()), 0);
}

// The README's warning, shown: a kill in the middle of an in-place rewrite
// can leave part of the new text, and the backup beside the file then holds
// the old bytes. Killed after the first write put out only part of the new
// text, the file starts with that part and goes on with the old text.
// Killed after the whole new text is written but before the file is cut to
// its length, a text that the reflow shortened is followed by the end of
// the old one.
TEST(KillInPlace, PartWayLeavesTheStartOfTheNewTextOverTheOldOne) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    ScratchDir scratch;
    std::string dir = scratch.file("work");
    std::string file = dir + "/notes.txt";
    std::string old = prose(text_length, tool->line_end);
    ASSERT_NO_FATAL_FAILURE(put_linked(dir, old));
    RunOptions plain;
    plain.cwd = dir;
    ASSERT_EQ(run_program(tool_path(tool->name), {"NOTES.TXT"}, plain).exit_status, 0);
    std::string new_text = read_file(file);

    auto killed_with = [&](const std::vector<FiuRule>& rules) {
      write_file(file, old);
      FiuSetup setup;
      setup.rules = rules;
      FiuRun got =
          run_under_fiu(tool->name, {"NOTES.TXT"}, dir, setup, scratch.file("record"));
      EXPECT_EQ(got.result.term_signal, SIGKILL);
      std::string bytes = read_file(file);
      EXPECT_EQ(read_file(dir + "/link.txt"), bytes);
      // The old bytes wait in the backup, the one file beside the two links,
      // which the mark on the file names.
      std::optional<RewriteMark> mark = rewrite_mark_of(file);
      EXPECT_TRUE(mark) << "the file carries no mark";
      std::map<std::string, std::string> entries = snapshot(dir);
      entries.erase("notes.txt");
      entries.erase("link.txt");
      EXPECT_EQ(entries.size(), 1u);
      for (const auto& [name, content] : entries) {
        EXPECT_TRUE(
            std::regex_match(name, std::regex(R"(\.notes\.txt\.bak\.[a-z0-9]{7})")))
            << name;
        EXPECT_EQ(content, "file: " + old) << "the backup does not hold the old bytes";
        if (mark) {
          EXPECT_EQ(*mark, rewrite_mark_for(dir, name, old));
        }
        std::filesystem::remove(dir + "/" + name);
      }
      clear_rewrite_mark(file);
      return bytes;
    };

    // The first write is the backup's; the second is the new text's.
    std::string part = killed_with(
        {{"posix/io/rw/pwrite", 3, "kill"}, {"posix/io/rw/pwrite/reduce", 2, "1"}});
    EXPECT_NE(part, old);
    EXPECT_NE(part, new_text);
    EXPECT_TRUE(is_new_over_old(part, old, new_text)) << "got " << printable(part, 200);

    // Killed just after the new text's write, the last write of a clean
    // run: before the cut of a text that shrank, or the flush of one that
    // did not.
    write_file(file, old);
    FiuRun clean =
        run_under_fiu(tool->name, {"NOTES.TXT"}, dir, FiuSetup{}, scratch.file("record"));
    ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
    std::vector<FiuCall> calls = clean.calls();
    auto last_write = std::find_if(calls.rbegin(), calls.rend(), [](const FiuCall& c) {
      return c.point == "posix/io/rw/pwrite";
    });
    ASSERT_TRUE(last_write != calls.rend() && last_write != calls.rbegin());
    const FiuCall& after = *std::prev(last_write);
    EXPECT_EQ(after.point, new_text.size() < old.size() ? "posix/io/rw/ftruncate"
                                                        : "posix/io/sync/fsync");
    std::string uncut = killed_with({{after.point, after.k, "kill"}});
    if (new_text.size() < old.size()) {
      EXPECT_EQ(uncut, new_text + old.substr(new_text.size())) << printable(uncut, 200);
    } else {
      EXPECT_EQ(uncut, new_text) << "a text that grew needs no cut";
    }
    std::printf(
        "[  kills   ] %s in place: %zu old bytes, %zu new; killed part way "
        "through the write: %s; before the cut: %s\n",
        tool->name, old.size(), new_text.size(),
        is_new_over_old(part, old, new_text) ? "new start over old" : "?",
        uncut == new_text ? "the new text" : "new text then the old tail");
  }
}

// After a run killed part way through a rewrite in place, the next run
// refuses the file with 70, leaving it and its backup as they are, and the
// README's command puts the old text back; with the backup gone, the file
// is reflowed again.
TEST(KillInPlace, TheNextRunRefusesUntilTheBackupIsPutBack) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    ScratchDir scratch;
    std::string dir = scratch.file("work");
    std::string file = dir + "/notes.txt";
    std::string old = prose(text_length, tool->line_end);
    ASSERT_NO_FATAL_FAILURE(put_linked(dir, old));

    FiuSetup setup;
    setup.rules = {{"posix/io/rw/pwrite", 3, "kill"},
                   {"posix/io/rw/pwrite/reduce", 2, "1"}};
    FiuRun killed =
        run_under_fiu(tool->name, {"notes.txt"}, dir, setup, scratch.file("record"));
    ASSERT_EQ(killed.result.term_signal, SIGKILL);
    std::string mixed = read_file(file);
    ASSERT_NE(mixed, old);
    auto left = snapshot(dir);

    RunOptions plain;
    plain.cwd = dir;
    sanitizer_options(&plain);
    RunResult refused = run_program(tool_path(tool->name), {"notes.txt"}, plain);
    EXPECT_EQ(refused.exit_status, 70);
    EXPECT_TRUE(is_report(refused.out, "Permission denied", tool->name));
    EXPECT_EQ(snapshot(dir), left) << "the file or its backup changed";

    // The README's way back, through a shell as a user types it.
    std::string backup;
    for (const auto& [name, what] : left) {
      if (name != "notes.txt" && name != "link.txt") backup = name;
    }
    ASSERT_FALSE(backup.empty());
    RunResult restored = run_typed(readme_way_back(backup, "notes.txt"), plain);
    EXPECT_EQ(restored.exit_status, 0) << restored.err;
    EXPECT_EQ(read_file(file), old);
    EXPECT_EQ(read_file(dir + "/link.txt"), old) << "the put-back lost the hard link";
    EXPECT_EQ(snapshot(dir).size(), 2u);

    RunResult again = run_program(tool_path(tool->name), {"notes.txt"}, plain);
    EXPECT_EQ(again.exit_status, 0) << again.out;
    EXPECT_NE(read_file(file), old);
  }
}

// Killed before each call of a rewrite in place of a file with three
// names, two in its directory and one in a sibling: the file holds its old
// text, its new one, or the new text's start over the old with the mark on
// the file and a whole backup beside it. Wherever it is marked, a run
// through either other name is refused with 70 and changes nothing; the
// README's way back, as a user types it, gives the old text back wherever
// a backup is left; and the run after that rewrites the file. Every write
// is cut short, so that kills fall between the pieces of the new text.
TEST(KillInPlace, AtEveryCallTheOtherNamesAreRefusedAndTheWayBackGivesTheOldText) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const FiuRule pieces{"posix/io/rw/pwrite/reduce", 0, "1"};
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    ScratchDir scratch;
    std::string dir = scratch.file("work"), sibling = scratch.file("sibling");
    std::string file = dir + "/notes.txt";
    ASSERT_EQ(::mkdir(sibling.c_str(), 0755), 0);
    std::string old = prose(3000, tool->line_end);
    // A fresh file under all three names, without any mark of a run.
    auto put = [&](const std::string& text) {
      std::remove(file.c_str());
      std::remove((dir + "/link.txt").c_str());
      std::remove((sibling + "/other.txt").c_str());
      ::rmdir(dir.c_str());
      put_linked(dir, text);
      ASSERT_EQ(::link(file.c_str(), (sibling + "/other.txt").c_str()), 0);
    };
    RunOptions plain;
    plain.cwd = dir;
    sanitizer_options(&plain);
    // The new text, and what a plain run makes of the new text (strip's
    // output is no input of strip's).
    ASSERT_NO_FATAL_FAILURE(put(old));
    ASSERT_EQ(run_program(tool_path(tool->name), {"notes.txt"}, plain).exit_status, 0);
    std::string new_text = read_file(file);
    RunResult on_new = run_program(tool_path(tool->name), {"notes.txt"}, plain);
    std::string newer = read_file(file);

    ASSERT_NO_FATAL_FAILURE(put(old));
    FiuSetup clean;
    clean.rules = {pieces};
    FiuRun run =
        run_under_fiu(tool->name, {"notes.txt"}, dir, clean, scratch.file("record"));
    ASSERT_EQ(run.result.exit_status, 0) << run.result.out;
    ASSERT_EQ(read_file(file), new_text);
    std::vector<FiuCall> calls;
    for (const FiuCall& c : run.calls()) {
      if (c.point.find("/reduce") == std::string::npos) calls.push_back(c);
    }

    Tally tally;
    int refusals = 0, put_back = 0;
    for (std::size_t k = 1; k <= calls.size(); ++k) {
      const FiuCall& c = calls[k - 1];
      SCOPED_TRACE("killed before " + c.point + " #" + std::to_string(c.k));
      ASSERT_NO_FATAL_FAILURE(put(old));
      FiuSetup setup;
      setup.rules = {{"posix/io/*", static_cast<long>(k), "kill"}, pieces};
      FiuRun got =
          run_under_fiu(tool->name, {"notes.txt"}, dir, setup, scratch.file("record"));
      ++tally.runs;
      EXPECT_EQ(got.result.term_signal, SIGKILL);
      std::string bytes = read_file(file);
      std::optional<RewriteMark> mark = rewrite_mark_of(file);
      std::string backup;
      for (const auto& [name, content] : snapshot(dir)) {
        if (name == "notes.txt" || name == "link.txt") continue;
        EXPECT_TRUE(
            std::regex_match(name, std::regex(R"(\.notes\.txt\.bak\.[a-z0-9]{7})")))
            << "left beside the file: " << name;
        EXPECT_EQ(content, "file: " + old)
            << "a backup that holds less than the old text";
        EXPECT_TRUE(backup.empty()) << "two backups";
        backup = name;
      }
      if (mark) {
        EXPECT_EQ(*mark, rewrite_mark_for(dir, backup, old))
            << "the mark names no backup";
      }
      if (bytes == old) {
        ++tally.old_text;
      } else if (bytes == new_text) {
        ++tally.new_text;
      } else {
        ++tally.mixed;
        EXPECT_TRUE(is_new_over_old(bytes, old, new_text))
            << "neither text: " << printable(bytes, 200);
        EXPECT_TRUE(mark) << "part of the new text, and no mark on the file";
      }
      if (!backup.empty()) ++tally.backups;

      if (mark) {
        // The file may be mixed: refused through any other name, as it is.
        auto before = snapshot(scratch.path());
        for (const char* name : {"link.txt", "../sibling/other.txt"}) {
          SCOPED_TRACE(std::string("a run through ") + name);
          RunResult refused = run_program(tool_path(tool->name), {name}, plain);
          ++refusals;
          EXPECT_EQ(refused.exit_status, 70);
          EXPECT_TRUE(is_report(refused.out, "Permission denied", tool->name));
          EXPECT_EQ(error_line_wrong(refused.exit_status, refused.err), "");
          EXPECT_EQ(snapshot(scratch.path()), before)
              << "a refused run changed something";
          EXPECT_EQ(rewrite_mark_of(file), mark) << "a refused run changed the mark";
        }
      }
      bool next_on_new = bytes == new_text;
      if (!backup.empty()) {
        // The README's way back, through a shell as a user types it.
        RunResult restored = run_typed(readme_way_back(backup, "notes.txt"), plain);
        ++put_back;
        EXPECT_EQ(restored.exit_status, 0) << restored.err;
        EXPECT_EQ(read_file(file), old);
        EXPECT_EQ(read_file(dir + "/link.txt"), old) << "the way back lost the hard link";
        EXPECT_EQ(read_file(sibling + "/other.txt"), old);
        EXPECT_EQ(snapshot(dir).size(), 2u);
        next_on_new = false;
      } else if (bytes != old && bytes != new_text) {
        continue;  // failed above: no backup of a mixed file
      }
      // The run after goes as a run on a file that no run ever cut short.
      RunResult next = run_program(tool_path(tool->name), {"notes.txt"}, plain);
      EXPECT_EQ(next.exit_status, next_on_new ? on_new.exit_status : 0);
      EXPECT_EQ(next.out, next_on_new ? on_new.out : "");
      EXPECT_EQ(error_line_wrong(next.exit_status, next.err), "");
      EXPECT_EQ(read_file(file), next_on_new ? newer : new_text);
      EXPECT_EQ(snapshot(dir).size(), 2u) << "the run after left something beside";
      EXPECT_FALSE(rewrite_mark_of(file)) << "the run after left the mark";
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(tally.mixed, 0) << "no kill fell within the new text's write";
    std::printf(
        "[  kills   ] %s in place, three names, before each of %d calls: %d old, %d new, "
        "%d part new over old; %d backups put back, %d runs through other names "
        "refused\n",
        tool->name, tally.runs, tally.old_text, tally.new_text, tally.mixed, put_back,
        refusals);
  }
}

}  // namespace
}  // namespace reflow::testing
