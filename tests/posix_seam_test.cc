// The POSIX seam's own failures, end to end: the built tools under libfiu,
// with a flush or a read that fails, and with SIGTERM at each call while a
// file of theirs has a name beside the one they rewrite. The fake platform
// cannot show these: the seam is what turns a failed fsync or pread into an
// errno, and what holds the ending signals and removes a side file when one
// comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fiu_harness.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

class PosixSeam : public ScenarioTest {
 protected:
  void SetUp() override {
    if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(prepare_with_new_text(600));
  }

  // The calls of a run that nothing fails.
  std::vector<FiuCall> clean_calls(FiuSetup setup) {
    FiuRun clean = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, setup, record_);
    EXPECT_EQ(clean.result.exit_status, 0) << clean.result.out;
    EXPECT_EQ(read_file(file_), new_) << "libfiu changed the run";
    EXPECT_TRUE(clean.reached_main()) << "the add-on did not run";
    put_old();
    return clean.calls();
  }

  // Anything in the directory besides the file and its second link, a
  // side file of any name.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const std::string& name : entry_names(dir_)) {
      if (name != "notes.txt" && !(GetParam().in_place && name == "link.txt")) {
        names.push_back(name);
      }
    }
    return names;
  }

  // What is wrong with the directory after a run: the file must hold one
  // of the texts whole, its link the same, and nothing may be beside them
  // but, where backup_may_stay, one file that holds all of the old text.
  // Clears what was left, and puts the old text back.
  std::string wrong_with_directory(std::string* bytes, bool backup_may_stay = false) {
    std::string wrong;
    *bytes = read_file(file_);
    if (*bytes != old_ && *bytes != new_) wrong += " the file holds neither text;";
    if (GetParam().in_place && read_file(link_) != *bytes) {
      wrong += " the links no longer share the file;";
    }
    std::vector<std::string> names = beside();
    bool a_backup = backup_may_stay && names.size() == 1 &&
                    read_file(dir_ + "/" + names.front()) == old_;
    for (const std::string& name : names) {
      if (!a_backup) wrong += " left " + name + ";";
      std::filesystem::remove_all(dir_ + "/" + name);
    }
    put_old();
    return wrong;
  }

  static std::string at(const FiuCall& c) { return c.point + " #" + std::to_string(c.k); }

  static ::testing::AssertionResult none(const std::vector<std::string>& bad) {
    if (bad.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    for (const std::string& b : bad) failure << "\n  " << b;
    return failure;
  }
};

// Where a failure falls: before the new text is in place, at the call that
// puts it there, or after.
enum class Moment { before, at, after };

const char* moment_name(Moment m) {
  switch (m) {
    case Moment::before:
      return "before the new text is in place";
    case Moment::at:
      return "at the flush of the rewritten file";
    case Moment::after:
      return "after the new text is in place";
  }
  return "";
}

// What a failure with EIO must end in. Status 57 "Device I/O error" with
// the report, unless the row says that the run may ride it out, when it may
// also end with 0 and no output; the file holds the text the row names, and
// nothing is left beside it but, where the row allows, a backup that holds
// all of the old text.
struct FailureRule {
  const char* point;
  bool in_place;
  Moment moment;
  bool may_ride_out;
  bool new_text;  // the file holds the new text; else the old one
  bool backup_may_stay;
};

// clang-format off
const FailureRule failure_rules[] = {
    // By rename, the fresh file's flush comes before the swap; the
    // directory's after it, and the new text may not have reached the disk.
    {"posix/io/sync/fsync", false, Moment::before, false, false, false},
    {"posix/io/sync/fsync", false, Moment::after,  false, true,  false},
    // In place, every flush before the first write (the backup's, its
    // directory's, the file's mark) ends the run before the file is touched.
    {"posix/io/sync/fsync", true,  Moment::before, false, false, false},
    // The rewritten file's own flush: the undo puts all of the old text back.
    {"posix/io/sync/fsync", true,  Moment::at,     false, false, false},
    // Once the new text is flushed: the flushes of the mark's removal and of
    // the backup's. The new text is on the disk whatever they give; a backup
    // whose mark may come back after a crash stays.
    {"posix/io/sync/fsync", true,  Moment::after,  true,  true,  true},
    // A read that fails is a device error, never the end of the file
    // ("Input past end of file"), wherever it comes.
    {"posix/io/rw/pread",   false, Moment::before, false, false, false},
    {"posix/io/rw/pread",   true,  Moment::before, false, false, false},
};
// clang-format on

// Every flush and every read of a run fails in turn with EIO.
TEST_P(PosixSeam, EachFlushAndReadThatFailsIsADeviceError) {
  FiuSetup watch;
  std::vector<FiuCall> calls = clean_calls(watch);
  if (HasFatalFailure()) return;
  auto index_of = [&](auto it) { return static_cast<std::size_t>(it - calls.begin()); };
  // The call that puts the new text in place: the swap of entries, or in
  // place the first flush after the run's last write.
  std::size_t commit = calls.size();
  if (GetParam().in_place) {
    auto last_write = std::find_if(calls.rbegin(), calls.rend(), [](const FiuCall& c) {
      return c.point == "posix/io/rw/pwrite";
    });
    ASSERT_NE(last_write, calls.rend()) << "the file is never written";
    commit = index_of(std::find_if(last_write.base(), calls.end(), [](const FiuCall& c) {
      return c.point == "posix/io/sync/fsync";
    }));
  } else {
    commit = index_of(std::find_if(calls.begin(), calls.end(), [](const FiuCall& c) {
      return c.point == "posix/io/dir/renameat2";
    }));
  }
  ASSERT_LT(commit, calls.size()) << "no call puts the new text in place";

  std::vector<std::string> bad;
  std::map<std::string, int> tried;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const FiuCall& c = calls[i];
    if (c.point != "posix/io/sync/fsync" && c.point != "posix/io/rw/pread") continue;
    Moment moment = i < commit    ? Moment::before
                    : i == commit ? Moment::at
                                  : Moment::after;
    const FailureRule* rule = nullptr;
    for (const FailureRule& r : failure_rules) {
      if (c.point == r.point && r.in_place == GetParam().in_place && r.moment == moment) {
        rule = &r;
      }
    }
    std::string what = at(c) + " " + moment_name(moment) + ":";
    if (rule == nullptr) {
      bad.push_back(what + " no rule says what it must end in");
      continue;
    }
    ++tried[c.point];
    FiuSetup setup;
    setup.rules = {{c.point, c.k, std::to_string(EIO)}};
    FiuRun got = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, setup, record_);
    const RunResult& r = got.result;
    std::string bytes;
    std::string wrong = wrong_with_directory(&bytes, rule->backup_may_stay);
    std::vector<FiuEvent> injected = got.injected();
    if (injected.size() != 1 || injected[0].point != c.point || injected[0].a != c.k) {
      wrong += " the failure was not injected there;";
    }
    if (bytes != (rule->new_text ? new_ : old_)) {
      wrong += rule->new_text ? " the file is not new;" : " the file is not old;";
    }
    if (r.exit_status == 0 && rule->may_ride_out) {
      if (r.out != "") wrong += " output on success;";
    } else if (r.exit_status != 57) {
      wrong += " status " + std::to_string(r.exit_status) + " (" + printable(r.out, 80) +
               "), signal " + std::to_string(r.term_signal) + ";";
    } else if (!is_report(r.out, "Device I/O error", tool_)) {
      wrong += " no report of the device error;";
    }
    if (std::string w = error_line_wrong(r.exit_status, r.err); !w.empty()) {
      wrong += " " + w + ";";
    }
    if (!wrong.empty()) bad.push_back(what + wrong);
  }
  EXPECT_TRUE(none(bad));
  EXPECT_GT(tried["posix/io/sync/fsync"], 1) << "too few flushes failed";
  EXPECT_GT(tried["posix/io/rw/pread"], 0) << "no read failed";
  std::printf("[  seam    ] %s: %d flushes and %d reads failed in turn with EIO\n",
              GetParam().label.c_str(), tried["posix/io/sync/fsync"],
              tried["posix/io/rw/pread"]);
}

// Whether the call may give a file beside the loaded one a name: a second
// link, a create of a named file, a rename.
bool names_a_file(const FiuCall& c) {
  return c.point == "posix/io/dir/linkat" || c.point == "posix/io/dir/renameat" ||
         c.point == "posix/io/dir/renameat2" ||
         (c.point == "posix/io/oc/openat" && c.flags >= 0 && (c.flags & O_CREAT) != 0);
}

// Whether the call may take such a name away.
bool removes_a_name(const FiuCall& c) {
  return c.point == "posix/io/dir/unlinkat" || c.point == "posix/io/dir/renameat" ||
         c.point == "posix/io/dir/renameat2";
}

// SIGTERM at each call from the first that may name a file beside the
// loaded one to the last that may take such a name away, with and without
// files that have no name: the run is held there, sent SIGTERM and let go.
// The rule: the run ends by SIGTERM, or, where the signal was held until
// the run was over, it finishes with 0 and the new text; either way it
// prints nothing, the file holds its old text or the new one whole, and
// nothing is left beside it.
TEST_P(PosixSeam, SigtermWhileASideFileHasANameLeavesNothing) {
  for (bool no_unnamed : {false, true}) {
    SCOPED_TRACE(no_unnamed ? "a file system without files that have no name"
                            : "files without a name");
    FiuSetup watch;
    watch.no_unnamed_files = no_unnamed;
    std::vector<FiuCall> calls = clean_calls(watch);
    if (HasFatalFailure()) return;
    auto first = std::find_if(calls.begin(), calls.end(), names_a_file);
    auto last = std::find_if(calls.rbegin(), calls.rend(), removes_a_name);
    ASSERT_NE(first, calls.end()) << "no file is named beside the loaded one";
    ASSERT_NE(last, calls.rend()) << "no name is taken away";
    ASSERT_LE(first, last.base() - 1);

    std::vector<std::string> bad;
    int held = 0, with_side_file = 0, ended = 0, finished = 0, old_text = 0;
    for (auto it = first; it != last.base(); ++it) {
      const FiuCall& c = *it;
      FiuSetup setup = watch;
      setup.rules = {{c.point, c.k, "stop"}};
      RunOptions base;
      base.stop_signal = SIGTERM;
      bool stopped = false;
      base.on_stop = [&] {
        stopped = true;
        if (!beside().empty()) ++with_side_file;
        return true;
      };
      FiuRun got = run_under_fiu(tool_, {"NOTES.TXT"}, dir_, setup, record_, base);
      ++held;
      const RunResult& r = got.result;
      std::string bytes;
      std::string wrong = wrong_with_directory(&bytes);
      if (!stopped) wrong += " never held there;";
      if (r.term_signal == SIGTERM) {
        ++ended;
      } else if (r.term_signal == 0 && r.exit_status == 0 && bytes == new_) {
        ++finished;
      } else {
        wrong += " status " + std::to_string(r.exit_status) + ", signal " +
                 std::to_string(r.term_signal) + ";";
      }
      if (bytes == old_) ++old_text;
      if (r.out != "") wrong += " printed " + printable(r.out, 80) + ";";
      if (std::string w = error_line_wrong(r.exit_status, r.err); !w.empty()) {
        wrong += " " + w + ";";
      }
      if (!wrong.empty()) bad.push_back("SIGTERM at " + at(c) + ":" + wrong);
    }
    EXPECT_TRUE(none(bad));
    // Else the calls above never met a side file, and proved nothing.
    EXPECT_GT(with_side_file, 0) << "no side file had a name at any of the calls";
    std::printf(
        "[  seam    ] %s%s: SIGTERM at %d calls (%d with a side file there): %d "
        "ended by it, %d finished; %d old, %d new, nothing left beside\n",
        GetParam().label.c_str(), no_unnamed ? ", no unnamed files" : "", held,
        with_side_file, ended, finished, old_text, held - old_text);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, PosixSeam, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace reflow::testing
