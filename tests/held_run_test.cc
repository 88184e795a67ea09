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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fiu_harness.h"
#include "metadata.h"
#include "program_runner.h"
#include "scratch_dir.h"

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
    for (const auto& [name, what] : snapshot(dir_)) {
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
      for (const auto& [name, what] : snapshot(dir_)) {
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
  // rename leaves under the other link only; once its last look has found
  // the entry unchanged, the version comes after it. By rename, the run
  // looks at the entry once more after the swap: a version saved before
  // that look replaced the new text, and the run says so with 70.
  std::size_t last_refused = GetParam().in_place ? look_ - 1 : last_look_;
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
    if (!beside().empty()) bad.push_back(where(i) + "left " + beside().front());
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
// for.
TEST_P(HeldRun, AnEditInPlaceBeforeTheNewTextIsInPlaceStands) {
  std::string other = GetParam().in_place ? link_ : file_;
  std::size_t end = GetParam().in_place ? look_ + 1 : commit_ + 1;
  std::string edited = old_;
  edited.replace(0, 6, "EDITED");
  std::vector<std::string> bad;
  for (std::size_t i = loaded_; i < end; ++i) {
    FiuRun run = run_held(i, [&] {
      int fd = ::open(other.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, "EDITED", 6, 0), 6);
      ::close(fd);
      return true;
    });
    if (!stopped(run)) bad.push_back(where(i) + "the run never stopped there");
    if (run.result.exit_status != 70) {
      bad.push_back(where(i) + "status " + std::to_string(run.result.exit_status));
    }
    if (read_file(file_) != edited) {
      bad.push_back(where(i) + "the edit was lost: " + printable(read_file(file_), 40));
    }
    if (!beside().empty()) bad.push_back(where(i) + "left " + beside().front());
  }
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << all;
  std::printf("[  held    ] %s: an edit in place at %zu calls, every one kept\n",
              GetParam().label.c_str(), end - loaded_);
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
