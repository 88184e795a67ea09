// The built tools held at each of their C library calls in turn (stopped
// there by the fiu_nth add-on) while another user acts, as root runs them on
// a file in a directory that others may write. The file's list denies that
// user by name, though the user is in the file's group and may write the
// directory. Held at any call, the user opens nothing the run has made; a
// version that someone saves meanwhile stands, and the run fails with 70
// rather than overwrite it; and a run killed there leaves nothing that user
// may read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fiu_harness.h"
#include "metadata.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"

extern char** environ;

namespace reflow::testing {
namespace {

// The calls a test holds the run at: every file call of the add-on's
// points, and every call that gives a file its owner, mode or attributes.
const char watched[] = "posix/io/*";

class HeldRun : public ScenarioTest {
 protected:
  void SetUp() override {
    if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!running_as_root()) GTEST_SKIP() << "needs root, and a second user to act";
    if (!nobody_ids(&uid_, &gid_)) GTEST_SKIP() << "no user nobody to act as";
    ASSERT_NO_FATAL_FAILURE(prepare(600));
    // The user may reach and write the directory, as a member of its group.
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 0, gid_), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 02770), 0);
    ASSERT_NO_FATAL_FAILURE(put_old_with_rights());

    RunOptions plain;
    plain.cwd = dir_;
    sanitizer_options(&plain);
    ASSERT_EQ(run_program(tool_path(tool_), {"NOTES.TXT"}, plain).exit_status, 0);
    new_ = read_file(file_);
    ASSERT_NO_FATAL_FAILURE(put_old_with_rights());
    FiuSetup watch;
    watch.watch = watched;
    FiuRun clean = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, watch, record_);
    ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
    ASSERT_EQ(read_file(file_), new_);
    calls_ = clean.calls();
    ASSERT_FALSE(calls_.empty());
    // The load's last read, and the first write after it.
    auto first_write = std::find_if(calls_.begin(), calls_.end(), [](const FiuCall& c) {
      return c.point == "posix/io/rw/pwrite";
    });
    ASSERT_NE(first_write, calls_.end());
    auto read =
        std::find_if(std::make_reverse_iterator(first_write), calls_.rend(),
                     [](const FiuCall& c) { return c.point == "posix/io/rw/pread"; });
    ASSERT_NE(read, calls_.rend());
    loaded_ = static_cast<std::size_t>(calls_.rend() - read);
    // Where the new text takes the file's place: the swap of the fresh file
    // and the entry, or in place the rewrite's write of the new text, the
    // last write of the run.
    const char* point =
        GetParam().in_place ? "posix/io/rw/pwrite" : "posix/io/dir/renameat2";
    auto is_commit = [&](const FiuCall& c) { return c.point == point; };
    auto commit = std::find_if(calls_.begin(), calls_.end(), is_commit);
    ASSERT_NE(commit, calls_.end()) << point << " is never called";
    if (GetParam().in_place) {
      commit = std::find_if(calls_.rbegin(), calls_.rend(), is_commit).base() - 1;
    }
    commit_ = static_cast<std::size_t>(commit - calls_.begin());
    // In place, the last look before that write: the entry is looked up,
    // then the file's bytes are read back, the first read after the
    // reservation of room.
    look_ = commit_;
    if (GetParam().in_place) {
      auto reserve = std::find_if(calls_.begin(), calls_.end(), [](const FiuCall& c) {
        return c.point == "posix/io/rw/fallocate";
      });
      auto read_back = std::find_if(reserve, commit, [](const FiuCall& c) {
        return c.point == "posix/io/rw/pread";
      });
      ASSERT_NE(read_back, commit) << "the file is not read back before its rewrite";
      look_ = static_cast<std::size_t>(read_back - calls_.begin());
    }
    // By rename, the last look at the entry comes once the directory is
    // flushed after the swap, and after the close of its handle.
    last_look_ = commit_;
    if (!GetParam().in_place) {
      std::size_t flush = commit_;
      while (flush < calls_.size() && calls_[flush].point != "posix/io/sync/fsync")
        ++flush;
      ASSERT_LT(flush + 1, calls_.size())
          << "the directory is not flushed after the swap";
      last_look_ = flush + 1;
    }
  }

  // Puts the old text back with its rights: the group's, but for the user
  // the list denies by name.
  void put_old_with_rights() {
    // A fresh file, and its second link anew: a run may leave either name
    // on another file.
    ::unlink(file_.c_str());
    ::unlink(link_.c_str());
    put_old();
    ASSERT_EQ(::chown(file_.c_str(), 0, gid_), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    ASSERT_TRUE(
        set_acl(file_, "u::rw-,g::r--,o::---,u:" + std::to_string(uid_) + ":---,m::r--"));
  }

  // Runs the tool held at call i; at the stop, act runs, and the run goes
  // on when it gives true, or is killed.
  FiuRun run_held(std::size_t i, const std::function<bool()>& act) {
    put_old_with_rights();
    FiuSetup setup;
    setup.watch = watched;
    setup.rules = {{calls_[i].point, calls_[i].k, "stop"}};
    RunOptions base;
    sanitizer_options(&base);
    base.on_stop = act;
    return run_under_fiu(tool_, {"NOTES.TXT"}, dir_, setup, record_, base);
  }

  static bool stopped(const FiuRun& run) {
    return std::any_of(run.events.begin(), run.events.end(),
                       [](const FiuEvent& e) { return e.kind == "stop"; });
  }

  // The names in the directory besides the file and its second link.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const std::string& name : entry_names(dir_)) {
      if (name != "notes.txt" && name != "link.txt") names.push_back(name);
    }
    return names;
  }

  std::string where(std::size_t i) const {
    return "held at " + calls_[i].point + " #" + std::to_string(calls_[i].k) + ": ";
  }

  std::vector<FiuCall> calls_;
  std::size_t loaded_ = 0;  // the first call after the load's reads
  std::size_t commit_ = 0;  // the call that puts the new text in place
  std::size_t look_ = 0;    // in place, the read back of the last look
  // by rename, the call before which the run last looks at the entry
  std::size_t last_look_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_P(HeldRun, TheDeniedUserOpensNothingTheRunHasMadeAtAnyCall) {
  std::vector<std::string> bad;
  int opens = 0, tries = 0;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    FiuRun run = run_held(i, [&] {
      for (const std::string& name : entry_names(dir_)) {
        ++tries;
        if (int can = access_as(dir_ + "/" + name, uid_, gid_)) {
          ++opens;
          bad.push_back(
              where(i) + name +
              (can & access_write ? " opened for writing" : " opened for reading"));
        }
      }
      return true;
    });
    if (!stopped(run)) bad.push_back(where(i) + "the run never stopped there");
    if (run.result.exit_status != 0) bad.push_back(where(i) + printable(run.result.out));
    if (read_file(file_) != new_) bad.push_back(where(i) + "no new text");
  }
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << all;
  EXPECT_GT(tries, 0);
  std::printf("[  held    ] %s: %zu calls held, %d opens tried, %d granted\n",
              GetParam().label.c_str(), calls_.size(), tries, opens);
}

// The owner saves a version under the file's name, as an editor does, while
// the run is held at any call of its write-back. Held before the new text
// takes the file's place, or at a swap that a look at what it swapped out
// can still undo, the run fails with 70; later, the version simply comes
// after it. Either way the version stands, and nothing is left beside it.
TEST_P(HeldRun, AVersionSavedAtAnyCallStands) {
  const std::string version = "a version saved meanwhile" + tool_named(tool_).line_end;
  // In place, the run writes the file it loaded, which the version's
  // rename leaves under the other link only; the run looks at the entry
  // once the new text is written and flushed, puts the old text back where
  // the name no longer holds the file, and says so with 70; after that
  // look, the version comes after it. By rename, the run looks at the entry
  // once more after the swap: a version saved before that look replaced
  // the new text, and the run says so with 70.
  std::size_t last_refused = last_look_;
  if (GetParam().in_place) {
    last_refused = commit_;
    while (last_refused < calls_.size() &&
           calls_[last_refused].point != "posix/io/sync/fsync") {
      ++last_refused;
    }
  }
  std::vector<std::string> bad;
  std::map<int, int> statuses;
  for (std::size_t i = loaded_; i < calls_.size(); ++i) {
    FiuRun run = run_held(i, [&] {
      std::string staged = scratch_.file("staged");
      write_file(staged, version);
      EXPECT_EQ(::rename(staged.c_str(), file_.c_str()), 0);
      return true;
    });
    int status = run.result.exit_status;
    ++statuses[status];
    if (!stopped(run)) bad.push_back(where(i) + "the run never stopped there");
    if (read_file(file_) != version) bad.push_back(where(i) + "the version was lost");
    if (i <= last_refused ? status != 70 : status != 0) {
      bad.push_back(where(i) + "status " + std::to_string(status));
    }
    if (status == 70 && !is_report(run.result.out, "Permission denied", tool_)) {
      bad.push_back(where(i) + "no report");
    }
    // By rename, a version saved once the swap is made, but before the
    // run's last look, takes the new text's place: the run cannot tell it
    // from someone else's file put there, so the old text goes back beside
    // it, whole, under a fresh name, and nothing else is left.
    std::vector<std::string> left = beside();
    bool old_kept = !GetParam().in_place && i > commit_ && i <= last_look_ &&
                    left.size() == 1 && read_file(dir_ + "/" + left[0]) == old_;
    if (!left.empty() && !old_kept) bad.push_back(where(i) + "left " + left.front());
    for (const std::string& name : left) std::filesystem::remove(dir_ + "/" + name);
  }
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << all;
  std::printf(
      "[  held    ] %s: a version saved at %zu calls: %d refused with 70, %d after\n",
      GetParam().label.c_str(), calls_.size() - loaded_, statuses[70], statuses[0]);
}

// Another program edits the file in place through its other name, keeping
// its size, while the run is held at any call from the load until the new
// text takes the file's place: the run fails with 70 and the edit stands.
// In place, that is every call up to the read back of its last look, which
// sees the bytes that the reservation's change of times would hide; by
// rename, up to the swap of entries, whose undo a changed file also calls
// for. In place, from the last look on, the run may hold a write lease:
// the edit's open then waits until the new text is written, and the edit
// comes after it, on the new text, with status 0.
TEST_P(HeldRun, AnEditInPlaceBeforeTheNewTextIsInPlaceStands) {
  std::string other = GetParam().in_place ? link_ : file_;
  std::size_t end = GetParam().in_place ? look_ + 1 : commit_ + 1;
  auto edited = [](std::string text) { return text.replace(0, 6, "EDITED"); };
  std::vector<std::string> bad;
  int waited = 0;
  for (std::size_t i = loaded_; i < end; ++i) {
    pid_t editor = -1;
    FiuRun run = run_held(i, [&] {
      int fd = ::open(other.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == EWOULDBLOCK) {
        // Leased: the edit waits for the run, in a process of its own.
        editor = ::fork();
        if (editor == 0) {
          int w = ::open(other.c_str(), O_WRONLY | O_CLOEXEC);
          _exit(w >= 0 && ::pwrite(w, "EDITED", 6, 0) == 6 ? 0 : 1);
        }
        return true;
      }
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, "EDITED", 6, 0), 6);
      ::close(fd);
      return true;
    });
    int status = run.result.exit_status;
    std::string expected = edited(old_);
    if (editor > 0) {
      ++waited;
      int how = 0;
      EXPECT_EQ(::waitpid(editor, &how, 0), editor);
      EXPECT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0) << "the edit failed";
      if (status == 0) expected = edited(new_);
    }
    if (!stopped(run)) bad.push_back(where(i) + "the run never stopped there");
    if (status != 70 && !(editor > 0 && status == 0)) {
      bad.push_back(where(i) + "status " + std::to_string(status));
    }
    if (read_file(file_) != expected) {
      bad.push_back(where(i) + "the edit was lost: " + printable(read_file(file_), 40));
    }
    if (!beside().empty()) bad.push_back(where(i) + "left " + beside().front());
  }
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << all;
  std::printf(
      "[  held    ] %s: an edit in place at %zu calls, every one kept (%d waited for "
      "the run's lease)\n",
      GetParam().label.c_str(), end - loaded_, waited);
}

// Killed at any call, a run leaves the file old or new (in place, perhaps
// part-new with a backup of all of the old), and whatever it leaves beside
// the file gives the denied user nothing.
TEST_P(HeldRun, AKillAtAnyCallLeavesNothingTheDeniedUserCanOpen) {
  std::vector<std::string> bad;
  int left = 0;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    FiuRun run = run_held(i, [] { return false; });
    if (!stopped(run)) bad.push_back(where(i) + "the run never stopped there");
    if (run.result.term_signal != SIGKILL) bad.push_back(where(i) + "not killed");
    std::string bytes = read_file(file_);
    std::vector<std::string> names = beside();
    bool whole = bytes == old_ || bytes == new_ ||
                 (GetParam().in_place && names.size() == 1 &&
                  read_file(dir_ + "/" + names.front()) == old_);
    if (!whole) bad.push_back(where(i) + "the file is torn");
    for (const std::string& name : names) {
      ++left;
      if (access_as(dir_ + "/" + name, uid_, gid_) != 0) {
        bad.push_back(where(i) + "the denied user may open " + name);
      }
      std::remove((dir_ + "/" + name).c_str());
    }
  }
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << all;
  std::printf(
      "[  held    ] %s: killed at %zu calls, %d files left beside, none open to "
      "the denied user\n",
      GetParam().label.c_str(), calls_.size(), left);
}

// A second run of the tool on the file, as root, while the run is held at
// any call from the one that puts the new text in place to its end. By
// rename the run holds the file it put there, and its lock, until its last
// look: up to then the second run is refused with 70 and leaves nothing;
// later it may run after the first, on the first one's text (strip refuses
// that text's CR LF line ends with 54). Either way the first run ends with
// 0, the file holds a whole text and nothing is left beside it.
TEST_P(HeldRun, ASecondRunIsRefusedUntilTheLastLookOrComesAfter) {
  const int after_status = tool_named(tool_).line_end == "\r\n" ? 0 : 54;
  RunOptions plain;
  plain.cwd = dir_;
  sanitizer_options(&plain);
  std::vector<std::string> bad;
  std::map<int, int> statuses;
  for (std::size_t i = commit_; i < calls_.size(); ++i) {
    RunResult second;
    FiuRun run = run_held(i, [&] {
      second = run_program(tool_path(tool_), {"NOTES.TXT"}, plain);
      return true;
    });
    ++statuses[second.exit_status];
    if (!stopped(run)) bad.push_back(where(i) + "the run never stopped there");
    if (run.result.exit_status != 0) {
      bad.push_back(where(i) + "the first run: " + printable(run.result.out));
    }
    bool refused = second.exit_status == 70;
    if (refused && !is_report(second.out, "Permission denied", tool_)) {
      bad.push_back(where(i) + "the second run: no report");
    }
    if (!refused && second.exit_status != after_status) {
      bad.push_back(where(i) + "the second run: status " +
                    std::to_string(second.exit_status));
    }
    // By rename the last look comes after the flush of the directory; in
    // place the file is the loaded one, which the run holds until its end,
    // and the file and the directory checks above tell the rest.
    if (!refused && !GetParam().in_place && i <= last_look_) {
      bad.push_back(where(i) + "the second run was let in before the first's last look");
    }
    std::string bytes = read_file(file_);
    if (bytes != new_ && !(second.exit_status == 0 && !refused)) {
      bad.push_back(where(i) + "the file holds " + printable(bytes, 40));
    }
    if (!beside().empty()) bad.push_back(where(i) + "left " + beside().front());
    for (const std::string& name : beside()) std::remove((dir_ + "/" + name).c_str());
  }
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << all;
  std::string tally;
  for (auto [status, count] : statuses) {
    tally += " " + std::to_string(count) + " x " + std::to_string(status);
  }
  std::printf("[  held    ] %s: a second run at %zu calls from the swap on:%s\n",
              GetParam().label.c_str(), calls_.size() - commit_, tally.c_str());
}

// What a name holds at the end of a run: the new text, the old text, or
// anything else (a link, someone else's file, nothing).
enum class Holds { new_text, old_text, other };

// A move of another member of the directory's group, made as that user:
// the entry swapped in one step for a link to another of root's files (the
// entry's file then waits under the member's own name), a file of the
// member's renamed over the name the run has made beside the file, that
// name and the entry swapped once more, or that name removed.
struct MemberMove {
  const char* label;
  bool on_side_name;  // needs the name the run has made beside the file
  // Gives the errno of the move, or 0.
  int (*move)(const std::string& dir, const std::string& side, const std::string& other);
  // The move takes the entry's text away and makes another file in its
  // place, which ext4 gives the number just freed: made only from the call
  // that puts the new text in place on.
  bool remakes_entry = false;
};

int errno_of(int result) {
  return result == 0 ? 0 : errno;
}

int exchange_names(const std::string& a, const std::string& b) {
  return errno_of(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

const MemberMove member_moves[] = {
    {"a link planted", false,
     [](const std::string& dir, const std::string&, const std::string& other) {
       std::string planted = dir + "/.planted";
       if (::symlink(other.c_str(), planted.c_str()) != 0) return errno;
       return exchange_names(planted, dir + "/notes.txt");
     }},
    {"a file renamed over the side name", true,
     [](const std::string& dir, const std::string& side, const std::string&) {
       std::string theirs = dir + "/.theirs";
       int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
       if (fd < 0) return errno;
       const char text[] = "someone else's text\r\n";
       bool written = ::write(fd, text, sizeof text - 1) == sizeof text - 1;
       ::close(fd);
       if (!written) return EIO;
       return errno_of(::rename(theirs.c_str(), (dir + "/" + side).c_str()));
     }},
    {"a second exchange", true,
     [](const std::string& dir, const std::string& side, const std::string&) {
       return exchange_names(dir + "/" + side, dir + "/notes.txt");
     }},
    {"the side file removed", true,
     [](const std::string& dir, const std::string& side, const std::string&) {
       return errno_of(::unlink((dir + "/" + side).c_str()));
     }},
    {"the entry removed and made anew", false,
     [](const std::string& dir, const std::string&, const std::string&) {
       // ext4 gives a number just freed to a file made soon after, but not
       // always to the first: files are made until one has it, as one of
       // many made in the directory in a natural race would.
       std::string entry = dir + "/notes.txt";
       struct stat gone;
       if (::lstat(entry.c_str(), &gone) != 0) return errno;
       if (::unlink(entry.c_str()) != 0) return errno;
       std::vector<std::string> made;
       std::string mine;
       for (int n = 0; n < 200 && mine.empty(); ++n) {
         std::string name = dir + "/.mine" + std::to_string(n);
         int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         if (fd < 0) break;
         struct stat st;
         bool same = ::fstat(fd, &st) == 0 && st.st_ino == gone.st_ino;
         ::close(fd);
         (same ? mine : made.emplace_back()) = name;
       }
       for (const std::string& name : made) ::unlink(name.c_str());
       if (mine.empty()) mine = entry;
       int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       if (fd < 0) return errno;
       const char text[] = "someone else's text\r\n";
       bool written = ::write(fd, text, sizeof text - 1) == sizeof text - 1;
       ::close(fd);
       if (!written) return EIO;
       return mine == entry ? 0 : errno_of(::rename(mine.c_str(), entry.c_str()));
     },
     true},
};

// Where the run still falls short of the rules below: a failure of such a
// move held at such a call is told apart, and skips the test while it lasts.
struct Shortfall {
  bool in_place;
  const char* move;
  const char* point;
  const char* missing;
};

// The cases where the run is known to fall short, each skipped naming what
// is missing: none now.
const std::vector<Shortfall> shortfalls = {};

const Shortfall* shortfall(bool in_place, const MemberMove& m, const FiuCall& call) {
  for (const Shortfall& s : shortfalls) {
    if (s.in_place == in_place && s.move == std::string(m.label) && s.point == call.point)
      return &s;
  }
  return nullptr;
}

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode);
  return text;
}

// Another member of the directory's group renames what the group lets it
// while the run is stopped, in a project directory of mode 2770, or 3770
// where the sticky bit leaves the member its own names alone. The rules,
// whatever the move:
// - The status tells what the name holds at the end: 0 only where it holds
//   exactly the new text, 70 (and its report) where it holds the old text
//   or anything the member put there.
// - Held before the run opens the file it found in the directory, a planted
//   link is what it meets: a member's link, refused with 75 as README says.
//   Held at that open, the file it found has become a link: 70.
// - Held after the run's last look at the entry, the move comes after the
//   run, as one just after its end would: the run ends with 0, the new text
//   is under some name, and by rename the name held it until the move.
// - The run removes no text of root's: unless the name ends holding the
//   new text, the old text is still under some name in the directory,
//   wherever the move left it one (a rename over its last name is the
//   member's own doing); the file a planted link leads to is never written.
class MemberMoves : public HeldRun {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HeldRun::SetUp());
    if (IsSkipped()) return;
    std::string hidden = scratch_.file("private");
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    other_ = hidden + "/minutes.txt";
    other_text_ = "root's own" + tool_named(tool_).line_end + "minutes" +
                  tool_named(tool_).line_end;
    // The file's own open: the first that is not of a directory.
    auto open = std::find_if(calls_.begin(), calls_.end(), [](const FiuCall& c) {
      return c.point == "posix/io/oc/openat" && (c.flags & O_DIRECTORY) == 0;
    });
    ASSERT_NE(open, calls_.end());
    opened_ = static_cast<std::size_t>(open - calls_.begin());
    // By rename the entry is last looked at once the directory is flushed;
    // in place, once the new text is written and flushed.
    last_look_before_ = last_look_;
    if (GetParam().in_place) {
      last_look_before_ = commit_;
      while (last_look_before_ < calls_.size() &&
             calls_[last_look_before_].point != "posix/io/sync/fsync") {
        ++last_look_before_;
      }
    }
  }

  // What the directory looks like when the member moves, and what came of it.
  struct Move {
    bool acted = false;       // there was something to move
    bool moved = false;       // and the system let the member move it
    bool old_left = true;     // some name held the old text after the move
    bool new_before = false;  // the entry held the new text before it
    bool recycled = false;    // the entry's new file took the old one's number
  };

  // Empties the directory, puts root's files back, and gives the directory
  // mode.
  void reset(unsigned mode) {
    for (const std::string& name : names()) ::unlink((dir_ + "/" + name).c_str());
    write_file(other_, other_text_);
    ASSERT_EQ(::chmod(other_.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
  }

  // Makes move m as the member, the run being stopped.
  Move make(const MemberMove& m) {
    Move made;
    std::string side;
    for (const std::string& name : names()) {
      if (name != "notes.txt" && name != "link.txt") side = name;
    }
    if (m.on_side_name && side.empty()) return made;
    made.acted = true;
    made.new_before = holds("notes.txt") == Holds::new_text;
    struct stat before;
    bool had = ::lstat((dir_ + "/notes.txt").c_str(), &before) == 0;
    // The member: user nobody, whose group is the directory's.
    pid_t pid = ::fork();
    if (pid == 0) _exit(become_nobody(uid_, gid_) ? m.move(dir_, side, other_) : 255);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 255)
        << "cannot become nobody";
    made.moved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    made.old_left = anywhere(Holds::old_text);
    struct stat after;
    made.recycled = m.remakes_entry && made.moved && had &&
                    ::lstat((dir_ + "/notes.txt").c_str(), &after) == 0 &&
                    after.st_ino == before.st_ino;
    return made;
  }

  // What breaks the rules where move m was made as if held at call i.
  std::vector<std::string> judge(std::size_t i, const MemberMove& m, const Move& made,
                                 const RunResult& result) {
    std::vector<std::string> wrong;
    Holds ends = holds("notes.txt");
    int status = result.exit_status;
    if (std::string w = error_line_wrong(status, result.err); !w.empty()) {
      wrong.push_back(w);
    }
    int expected = 0;
    if (made.moved && !m.on_side_name && i < opened_) {
      expected = 75;
    } else if (i > last_look_before_) {
      // A move that takes the text away after the run is the member's own.
      if (!anywhere(Holds::new_text) && !(m.remakes_entry && made.moved))
        wrong.push_back("the new text is nowhere");
      if (!GetParam().in_place && !made.new_before)
        wrong.push_back("the name held no new text after the last look");
    } else {
      expected = ends == Holds::new_text ? 0 : 70;
      if (ends != Holds::new_text && made.old_left && !anywhere(Holds::old_text))
        wrong.push_back("the old text was removed");
    }
    if (status != expected) {
      wrong.push_back("status " + std::to_string(status) + " where the name holds " +
                      (ends == Holds::new_text   ? "the new text"
                       : ends == Holds::old_text ? "the old text"
                                                 : "something else"));
    }
    if (status == 0 && !result.out.empty())
      wrong.push_back("output " + printable(result.out));
    if (status == 70 && !is_report(result.out, "Permission denied", tool_))
      wrong.push_back("no report: " + printable(result.out));
    if (status == 75 && !is_report(result.out, "Path/File access error", tool_))
      wrong.push_back("no report: " + printable(result.out));
    struct stat st;
    if (::lstat(other_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        read_file(other_) != other_text_) {
      wrong.push_back("the file the link leads to was touched");
    }
    return wrong;
  }

  // Files the failures of one run under bad, or under missing where the
  // run is known to fall short there.
  void file(const std::vector<std::string>& wrong, const std::string& at,
            const Shortfall* known) {
    for (const std::string& w : wrong) {
      if (known) {
        missing_.push_back(at + w + " (missing: " + known->missing + ")");
      } else {
        bad_.push_back(at + w);
      }
    }
  }

  // Fails with every failure filed; skips naming what is missing when
  // nothing else failed.
  void conclude() {
    std::string all;
    for (const std::string& b : bad_) all += "\n  " + b;
    EXPECT_TRUE(bad_.empty()) << all;
    if (bad_.empty() && !missing_.empty()) {
      std::string why;
      for (const std::string& m : missing_) why += "\n  " + m;
      GTEST_SKIP() << "the run still lacks:" << why;
    }
  }

  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const std::string& name : entry_names(dir_)) all.push_back(name);
    return all;
  }

  // A file that the stopped run holds under its write lease cannot be read
  // before the run goes on: it counts as holding neither text.
  Holds holds(const std::string& name) const {
    struct stat st;
    std::string path = dir_ + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Holds::other;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Holds::other;
    ::close(fd);
    std::string bytes = read_file(path);
    return bytes == new_   ? Holds::new_text
           : bytes == old_ ? Holds::old_text
                           : Holds::other;
  }

  bool anywhere(Holds text) const {
    for (const std::string& name : names()) {
      if (holds(name) == text) return true;
    }
    return false;
  }

  std::string other_, other_text_;
  std::size_t opened_ = 0;            // the call that opens the file
  std::size_t last_look_before_ = 0;  // the last call before the last look
  std::vector<std::string> bad_, missing_;
};

// The member moves while the run is held at each of its calls in turn.
TEST_P(MemberMoves, AtAnyCallTheStatusTellsWhatTheNameHoldsAndNoTextIsLost) {
  std::string tally;
  for (unsigned mode : {02770u, 03770u}) {
    for (const MemberMove& m : member_moves) {
      std::map<int, int> statuses;
      int runs = 0, refused = 0, recycled = 0;
      for (std::size_t i = m.remakes_entry ? commit_ : 0; i < calls_.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(reset(mode));
        Move made;
        FiuRun run = run_held(i, [&] {
          made = make(m);
          return true;
        });
        if (!made.acted) continue;
        ++runs;
        refused += !made.moved;
        recycled += made.recycled;
        ++statuses[run.result.exit_status];
        std::string at = where(i) + octal(mode) + ", " + m.label +
                         (made.moved ? "" : " (refused)") + ": ";
        std::vector<std::string> wrong = judge(i, m, made, run.result);
        if (!stopped(run)) wrong.push_back("the run never stopped there");
        file(wrong, at, shortfall(GetParam().in_place, m, calls_[i]));
      }
      tally += "\n  " + octal(mode) + ", " + m.label + ": held at " +
               std::to_string(runs) + " calls, " + std::to_string(refused) +
               " moves refused, " + std::to_string(recycled) + " numbers reused;";
      for (auto [status, count] : statuses) {
        tally += " " + std::to_string(count) + " x " + std::to_string(status);
      }
    }
  }
  std::printf("[  held    ] %s, a member's moves:%s\n", GetParam().label.c_str(),
              tally.c_str());
  conclude();
}

// Starts the tool on NOTES.TXT in dir with options' environment, its
// output and errors going to files; gives its pid.
pid_t start_tool(const std::string& tool, const std::string& dir,
                 const RunOptions& options, const std::string& out,
                 const std::string& err) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](auto& set) {
      return text.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
    });
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = tool_path(tool), name = "NOTES.TXT";
  std::vector<char*> argv{program.data(), name.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 ||
        ::dup2(e, 2) < 0 || ::chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// The member moves once while the run is stopped at a random moment, not
// only at a call: between two calls too, such as the looks at the names
// that follow the swap. The calls the run has begun by then place the
// moment between two held calls, and the rules of both must allow what
// came of it.
TEST_P(MemberMoves, AtRandomMomentsTheStatusTellsWhatTheNameHoldsAndNoTextIsLost) {
  const int rounds = 40;
  std::string out = scratch_.file("out"), err = scratch_.file("err");
  // The run stops itself at its first call, and the moment is drawn from
  // the span of its main from there: the start of a program is no moment
  // of interest.
  FiuSetup setup;
  setup.watch = watched;
  setup.rules = {{calls_[0].point, calls_[0].k, "stop"}};
  RunOptions options = fiu_options(setup, record_);
  // Starts the run, and gives its pid once it has stopped at its first call.
  auto start = [&] {
    ::unlink(record_.c_str());
    pid_t pid = start_tool(tool_, dir_, options, out, err);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the run did not stop at its first call";
    return pid;
  };
  ASSERT_NO_FATAL_FAILURE(reset(02770));
  put_old_with_rights();
  pid_t clean = start();
  ::kill(clean, SIGCONT);
  int clean_status = 0;
  ASSERT_EQ(::waitpid(clean, &clean_status, 0), clean);
  ASSERT_TRUE(WIFEXITED(clean_status) && WEXITSTATUS(clean_status) == 0);
  FiuRun clean_run;
  clean_run.events = read_record(record_);
  long span_us = static_cast<long>(clean_run.main_ns() / 1000);
  ASSERT_GT(span_us, 0);
  std::mt19937 draw(1);
  std::string tally;
  for (unsigned mode : {02770u, 03770u}) {
    for (const MemberMove& m : member_moves) {
      // Held at every call from the swap on above; a moment before it
      // would have the run take the member's file for its own.
      if (m.remakes_entry) continue;
      std::map<int, int> statuses;
      int moves = 0, refused = 0, late = 0;
      for (int round = 0; round < rounds; ++round) {
        ASSERT_NO_FATAL_FAILURE(reset(mode));
        put_old_with_rights();
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGCONT);
        struct timespec pause = {0, static_cast<long>(draw() % (span_us + 1)) * 1000};
        ::nanosleep(&pause, nullptr);
        ::kill(pid, SIGSTOP);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        Move made;
        std::size_t begun = 0;
        if (WIFSTOPPED(status)) {
          for (const FiuEvent& e : read_record(record_)) begun += e.kind == "call";
          made = make(m);
          ::kill(pid, SIGCONT);
          ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        RunResult result;
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_file(out);
        result.err = read_file(err);
        if (!made.acted) {
          // Too late, or nothing to move yet: an ordinary run.
          ++late;
          if (result.exit_status != 0 || holds("notes.txt") != Holds::new_text)
            bad_.push_back(octal(mode) + ", " + m.label +
                           ": a run without a move failed");
          continue;
        }
        ++moves;
        refused += !made.moved;
        ++statuses[result.exit_status];
        if (begun == 0 || begun > calls_.size()) {
          bad_.push_back(octal(mode) + ", " + m.label + ": stopped after call " +
                         std::to_string(begun) + " of " + std::to_string(calls_.size()));
          continue;
        }
        // Between the begun call and the next one: either's rules may hold.
        std::size_t before = begun - 1, after = std::min(begun, calls_.size() - 1);
        std::vector<std::string> wrong = judge(before, m, made, result);
        if (!wrong.empty()) {
          std::vector<std::string> later = judge(after, m, made, result);
          if (later.empty()) wrong.clear();
        }
        const Shortfall* known = shortfall(GetParam().in_place, m, calls_[before]);
        if (!known) known = shortfall(GetParam().in_place, m, calls_[after]);
        file(wrong,
             "stopped after " + calls_[before].point + " #" +
                 std::to_string(calls_[before].k) + ": " + octal(mode) + ", " + m.label +
                 (made.moved ? "" : " (refused)") + ": ",
             known);
      }
      tally += "\n  " + octal(mode) + ", " + m.label + ": " + std::to_string(moves) +
               " moves, " + std::to_string(refused) + " refused, " +
               std::to_string(late) + " runs without one;";
      for (auto [status, count] : statuses) {
        tally += " " + std::to_string(count) + " x " + std::to_string(status);
      }
    }
  }
  std::printf("[  races   ] %s, a member's moves at random moments:%s\n",
              GetParam().label.c_str(), tally.c_str());
  conclude();
}

INSTANTIATE_TEST_SUITE_P(Runs, MemberMoves, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Runs, HeldRun, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return info.param.label; });

// On a file system that can neither make a file without a name nor swap or
// refuse to replace entries in a rename, a file that goes while the run is
// held gets the new text by a second link of a named fresh file, which
// refuses a name that appears meanwhile: that name's file stands, and the
// run fails with 70.
TEST(HeldRunWithoutNoReplace, AFileGoneIsMadeAnewAndANameThatAppearsStands) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const Tool* tool : all_tools) {
    for (bool planted : {false, true}) {
      SCOPED_TRACE(std::string(tool->name) +
                   (planted ? ", a name planted before the link" : ""));
      ScratchDir scratch;
      std::string dir = scratch.file("work");
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      std::string file = dir + "/notes.txt";
      std::string old = prose(600, tool->line_end);
      write_file(file, old);
      RunOptions plain;
      plain.cwd = dir;
      sanitizer_options(&plain);
      ASSERT_EQ(run_program(tool_path(tool->name), {"notes.txt"}, plain).exit_status, 0);
      std::string new_text = read_file(file);
      write_file(file, old);

      // The create of the fresh file without a name, once the file is open.
      FiuSetup watch;
      FiuRun clean =
          run_under_fiu(tool->name, {"notes.txt"}, dir, watch, scratch.file("record"));
      std::vector<FiuCall> calls = clean.calls();
      auto create = std::find_if(calls.begin(), calls.end(), [](const FiuCall& c) {
        return c.point == "posix/io/oc/openat" && (c.flags & O_TMPFILE) == O_TMPFILE;
      });
      ASSERT_NE(create, calls.end());
      write_file(file, old);

      FiuSetup setup;
      setup.rules = {{"posix/io/oc/openat", create->k, std::to_string(EOPNOTSUPP)},
                     {"posix/io/dir/renameat2", 0, std::to_string(EINVAL)},
                     {"posix/io/rw/pwrite", 1, "stop"},
                     {"posix/io/dir/linkat", 1, "stop"}};
      const std::string version = "planted meanwhile" + tool->line_end;
      int stops = 0;
      RunOptions base;
      sanitizer_options(&base);
      base.on_stop = [&] {
        // First the file goes; then, just before the link, a name appears.
        if (stops++ == 0) {
          EXPECT_EQ(::unlink(file.c_str()), 0);
        } else if (planted) {
          write_file(file, version);
        }
        return true;
      };
      FiuRun run = run_under_fiu(tool->name, {"notes.txt"}, dir, setup,
                                 scratch.file("record"), base);
      EXPECT_EQ(stops, 2) << "the run did not take the way without a swap or a refusal";
      bool linked =
          std::any_of(run.events.begin(), run.events.end(), [](const FiuEvent& e) {
            return e.kind == "call" && e.point == "posix/io/dir/linkat";
          });
      EXPECT_TRUE(linked);
      if (planted) {
        EXPECT_EQ(run.result.exit_status, 70);
        EXPECT_TRUE(is_report(run.result.out, "Permission denied", tool->name));
        EXPECT_EQ(read_file(file), version);
      } else {
        EXPECT_EQ(run.result.exit_status, 0) << run.result.out;
        EXPECT_EQ(read_file(file), new_text);
      }
      EXPECT_EQ(snapshot(dir).size(), 1u) << "something was left beside the file";
    }
  }
}

// A writer that opens the file while the run is held in its load, which
// could write into it after the new text is in place, breaks the run's
// lease: the run goes on, fails with 70, and leaves the file as it was.
TEST(HeldRunLease, AWriterThatOpensDuringTheLoadFailsTheRun) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    ScratchDir scratch;
    std::string file = scratch.file("notes.txt");
    std::string old = prose(600, tool->line_end);
    write_file(file, old);
    FiuSetup setup;
    // The load's read: the file is open, locked and leased.
    setup.rules = {{"posix/io/rw/pread", 1, "stop"}};
    int stops = 0, open_err = 0;
    RunOptions base;
    sanitizer_options(&base);
    base.on_stop = [&] {
      ++stops;
      // Without waiting for the lease, which the open breaks all the same.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      open_err = fd < 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      return true;
    };
    FiuRun run = run_under_fiu(tool->name, {"notes.txt"}, scratch.path(), setup,
                               scratch.file("record"), base);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(open_err, EWOULDBLOCK) << "the writer's open met no lease";
    EXPECT_EQ(run.result.exit_status, 70) << run.result.out;
    EXPECT_EQ(run.result.term_signal, 0) << "ended by the break's signal";
    EXPECT_TRUE(is_report(run.result.out, "Permission denied", tool->name));
    EXPECT_EQ(read_file(file), old);
    EXPECT_EQ(snapshot(scratch.path()).size(), 2u) << "beside the file and the record";
  }
}

}  // namespace
}  // namespace reflow::testing
