// Every platform call of a run fails in turn, through the fake platform. Each
// failure must end the run with one truthful report and exit status, leave
// the file holding its old bytes or exactly its new ones, and leave nothing
// else behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "metadata.h"
#include "program_runner.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/run.h"
#include "reflow/system/errno_map.h"
#include "scratch_dir.h"
#include "write_back_trial.h"

namespace reflow::testing {
namespace {

// The errors a call can meet, with the RunErrors the errno mapping allows
// for each wherever it strikes.
struct ErrnoCase {
  int err;
  const char* name;
  std::set<int> numbers;
};

const std::vector<ErrnoCase>& errno_cases() {
  static const std::vector<ErrnoCase> cases = {
      // A full directory cannot take a new entry: 67 at a create.
      {ENOSPC, "ENOSPC", {61, 67}},
      {EDQUOT, "EDQUOT", {61, 67}},
      {EFBIG, "EFBIG", {61}},
      {EIO, "EIO", {57}},
      {EACCES, "EACCES", {75}},
      {EPERM, "EPERM", {75}},
      {EXDEV, "EXDEV", {75}},
      {EROFS, "EROFS", {70}},
      {EAGAIN, "EAGAIN", {70}},
      {EBUSY, "EBUSY", {70}},
      // Missing: the file at the load, a directory on the way, the size that
      // cannot be taken, or an access that fails.
      // An entry that looks gone just before the fresh file takes its place,
      // yet is there when the rename will not replace it: someone else's.
      {ENOENT, "ENOENT", {53, 63, 70, 75, 76}},
      {ENOTDIR, "ENOTDIR", {76}},
      {ENOMEM, "ENOMEM", {7}},
      // A file system that cannot do what is asked.
      {EOPNOTSUPP, "EOPNOTSUPP", {53, 63, 75}},
      // No free handle: not found at the load, too many files elsewhere.
      {EMFILE, "EMFILE", {53, 67}},
      {ENFILE, "ENFILE", {53, 67}},
      // An errno the table does not name: never a cause it does not tell,
      // such as a lack of handles.
      {EINVAL, "EINVAL", {53, 63, 70, 75}},
  };
  return cases;
}

// The calls of a rewrite in place, in a clean run's calls: the backup,
// from its create after the open for writing up to the flush of its
// directory once it is named; then the mark set on the file, and removed
// again once the new text is flushed. All npos when the run rewrites
// nothing in place (it reserves no room).
struct InPlaceCalls {
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t backup_begin = none, backup_end = none;  // [begin, end): end is the flush
  std::size_t mark_set = none, mark_cleared = none;
  bool backup_holds(std::size_t i) const {
    return backup_begin != none && backup_begin <= i && i < backup_end;
  }
};
InPlaceCalls in_place_calls(const std::vector<Call>& calls) {
  InPlaceCalls at;
  if (std::find(calls.begin(), calls.end(), Call::allocate) == calls.end()) return at;
  auto opened = std::find(calls.begin(), calls.end(), Call::open_write);
  auto create = std::find_if(opened, calls.end(), [](Call c) {
    return c == Call::create_unnamed || c == Call::create_temp;
  });
  auto flush = std::find(create, calls.end(), Call::sync_dir);
  // A backup that the directory refuses is only its create.
  if (flush == calls.end()) flush = create + 1;
  auto mark = std::find(flush, calls.end(), Call::set_attribute);
  auto cleared = std::find(mark, calls.end(), Call::remove_attribute);
  at.backup_begin = static_cast<std::size_t>(create - calls.begin());
  at.backup_end = static_cast<std::size_t>(flush - calls.begin());
  if (mark != calls.end()) at.mark_set = static_cast<std::size_t>(mark - calls.begin());
  if (cleared != calls.end())
    at.mark_cleared = static_cast<std::size_t>(cleared - calls.begin());
  return at;
}

// Whether the call at i comes after the new text was put in place: a
// rename, a swap of entries or the link of a file made without a name.
bool after_commit(const std::vector<Call>& calls, std::size_t i) {
  return std::any_of(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(i),
                     [](Call call) {
                       return call == Call::rename || call == Call::exchange ||
                              call == Call::link_unnamed;
                     });
}

bool one_of(int err, std::initializer_list<int> errs) {
  return std::find(errs.begin(), errs.end(), err) != errs.end();
}

// The failures a run may ride out, written down here rather than asked of
// the code: a look-up that misses falls back to the directory listing; a
// file system that cannot make a file without a name gets a named one, and
// one that cannot swap two entries a rename; a fresh file that the
// directory, the owner, the permissions or the attributes refuse, or a
// mount point that no rename can replace, gives way to a rewrite in place;
// a backup for which the directory cannot be written lets the rewrite go
// on without (nothing else does); a mark that the file cannot take, for
// whatever reason, lets it go on without, and a file system that cannot
// lock or has no leases (or the file is another user's, which needs a
// privilege to lease; or another process has it open, for the lease of
// the rewrite in place) lets the run go on without them; a file system without inode
// flags has none to carry, and flags that the fresh file cannot take give way to a
// rewrite in place; a name that only tidies up may stay; and a handle that was only read,
// or whose file is already flushed, is closed quietly. Only a named fresh file's close,
// just before it is checked and put over the loaded file, carries news: its text may not
// have reached the disk.
bool may_ride_out(const std::vector<Call>& calls, std::size_t i, int err) {
  InPlaceCalls in_place = in_place_calls(calls);
  // The directory cannot be written. (A full disk refuses the rewrite.)
  bool backup_refused = one_of(err, {EACCES, EPERM, EROFS});
  if (in_place.backup_holds(i)) {
    switch (calls[i]) {
      case Call::create_unnamed:
        // No file without a name: a named one.
        return backup_refused || one_of(err, {EOPNOTSUPP, EISDIR, EINVAL});
      case Call::change_owner:
      case Call::remove_attribute:
        // The owner's and the inherited list's: the backup is for the owner
        // and mode 0600 either way.
      case Call::lock:
        // Its lock only tells a later run that its maker still lives.
        return true;
      default:
        return backup_refused;
    }
  }
  // A mark that the file cannot take, for whatever reason: the rewrite goes
  // on without, or by rename where the file has other names.
  if (i == in_place.mark_set) return true;
  // Once a rewrite in place has written and flushed the new text, the look
  // for what dead runs left beside the file: it only tidies up.
  auto last_write = std::find(calls.rbegin(), calls.rend(), Call::write);
  auto last_listing = std::find(calls.rbegin(), calls.rend(), Call::list_dir);
  if (in_place.backup_begin != InPlaceCalls::none && last_listing < last_write &&
      calls[i] == Call::list_dir &&
      i == static_cast<std::size_t>(calls.rend() - last_listing) - 1) {
    return true;
  }
  // In place, from the reservation on: the load's handle gives way to the
  // one open for writing, which takes the lock over (70 where another run
  // took it meanwhile) and a write lease, which another open or a file
  // system without leases lets the run go without, and gives it up quietly;
  // the look at the entry once the new text is written tells a name gone
  // as a change.
  auto reserved = std::find(calls.begin(), calls.end(), Call::allocate);
  if (reserved < calls.begin() + static_cast<std::ptrdiff_t>(i)) {
    switch (calls[i]) {
      case Call::lock:
        return err != EWOULDBLOCK;
      case Call::take_lease:
        return one_of(err, {EINVAL, EACCES, EOPNOTSUPP, EAGAIN});
      case Call::end_lease:
        return true;
      case Call::lookup:
        if (i + 1 < calls.size() && calls[i + 1] == Call::end_lease) return false;
        break;
      default:
        break;
    }
  }
  bool before_open =
      std::find(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(i),
                Call::open_read) == calls.begin() + static_cast<std::ptrdiff_t>(i);
  // After the swap: the look at the fresh name, at the entry, then just
  // before the loaded file's last name goes.
  std::size_t swapped = static_cast<std::size_t>(
      std::find(calls.begin(), calls.end(), Call::exchange) - calls.begin());
  // The fresh name looks empty: someone removed the loaded file's last
  // name already, and nothing is left to remove.
  if (calls[i] == Call::lookup && i == swapped + 1) return err == ENOENT;
  // A look that fails just before a removal leaves the name alone.
  if (calls[i] == Call::lookup && i + 1 < calls.size() && calls[i + 1] == Call::remove)
    return true;
  switch (calls[i]) {
    case Call::describe_mount:
      // A mount that cannot be told is a local one, whose abilities the
      // run finds by trying them.
      return true;
    case Call::open_dir:
    case Call::lookup:
      return err == ENOENT;
    case Call::list_dir:
      // The look for a backup by its name, after the open: a directory that
      // may be searched but not read hides it from every look.
      return !before_open && one_of(err, {EACCES, EPERM});
    case Call::create_unnamed:
      return one_of(err, {EACCES, EPERM, EROFS, EOPNOTSUPP, EISDIR, EINVAL});
    case Call::exchange:
      return one_of(err, {EINVAL, ENOSYS, EBUSY});
    case Call::create_temp:
      // A directory that refuses it, or one bound read-only: in place.
      return one_of(err, {EACCES, EPERM, EROFS});
    case Call::change_owner:
      return one_of(err, {EPERM, EINVAL});
    case Call::get_attribute:
      // At the load, the mark: none, or a file system that keeps none.
      // Then the capability, and the fresh file's attributes.
      return one_of(err, {ENODATA, EOPNOTSUPP, EPERM, EACCES});
    case Call::change_mode:
      // A file system that gives every file the same mode, which the fresh
      // file has, as the loaded one, in these trials.
      return one_of(err, {ENOSYS, EPERM, EOPNOTSUPP});
    case Call::read_attribute_settings:
      // No settings of the system's own: its defaults stand.
      return one_of(err, {ENOENT, EPERM, EACCES, EOPNOTSUPP});
    case Call::list_attributes:
    case Call::set_attribute:
    case Call::remove_attribute:
      return one_of(err, {EPERM, EACCES, EOPNOTSUPP});
    case Call::rename:
      return err == EBUSY;
    case Call::allocate:
      // No way to reserve room: the rewrite goes on, and relies on its undo.
      return one_of(err, {EOPNOTSUPP, ENOSYS});
    case Call::remove:
      // The backup once the new text is flushed, or the loaded file's old
      // name once the new text has taken its place: it stays behind.
      return true;
    case Call::sync_dir:
      // In place, the flush of the backup's removal: the new text is on the
      // disk already.
      return i > 0 && calls[i - 1] == Call::remove && !after_commit(calls, i);
    case Call::lock:
      // The fresh file's lock, after the loaded file's, only keeps a second
      // run away; the loaded file's is ridden out where the file system
      // cannot lock, and where only a reader holds it, whose lock the run
      // then shares.
      return std::count(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(i),
                        Call::lock) > 0 ||
             one_of(err, {ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL, EWOULDBLOCK});
    case Call::take_lease:
      return one_of(err, {EINVAL, EACCES, EOPNOTSUPP});
    case Call::get_flags:
      return one_of(err, {ENOTTY, EOPNOTSUPP, EINVAL, EPERM, EACCES});
    case Call::set_flags:
      return one_of(err, {EPERM, EACCES, EOPNOTSUPP, EINVAL, ENOTTY});
    case Call::close:
      return !(i + 2 < calls.size() && calls[i + 1] == Call::file_info &&
               calls[i + 2] == Call::exchange);
    default:
      return false;
  }
}

// Whether err at call says that the fresh file cannot take on the loaded
// file's owner or attributes.
bool cannot_carry_here(Call call, int err) {
  switch (call) {
    case Call::change_owner:
      return one_of(err, {EPERM, EINVAL});
    case Call::list_attributes:
    case Call::get_attribute:
    case Call::set_attribute:
    case Call::remove_attribute:
    case Call::read_attribute_settings:
      return one_of(err, {EPERM, EACCES, EOPNOTSUPP});
    case Call::get_flags:
      return one_of(err, {EPERM, EACCES, EOPNOTSUPP});
    case Call::set_flags:
      return one_of(err, {EPERM, EACCES, EOPNOTSUPP, EINVAL, ENOTTY});
    default:
      return false;
  }
}

// The calls of a clean run on this route.
std::vector<Call> clean_calls(const Tool& tool, Route route) {
  Trial trial(tool, route);
  EXPECT_EQ(trial.run(), 0);
  EXPECT_EQ(trial.fake().console_output(), "");
  EXPECT_EQ(trial.bytes(), trial.new_bytes());
  EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
  return trial.fake().calls();
}

using RouteParam = std::tuple<const Tool*, Route>;

class EveryCallFails : public ::testing::TestWithParam<RouteParam> {};

TEST_P(EveryCallFails, EndsTruthfullyAndKeepsTheFileWhole) {
  const Tool& tool = *std::get<0>(GetParam());
  Route route = std::get<1>(GetParam());
  if (route == Route::owner_not_kept && !running_as_root()) {
    GTEST_SKIP() << "giving the file another owner needs root";
  }
  std::vector<Call> calls = clean_calls(tool, route);
  ASSERT_FALSE(calls.empty());

  // The route's own faults are already in place; fail every other call.
  std::set<std::size_t> route_faults;
  std::size_t route_fault = calls.size();
  std::vector<Call> own;
  if (route == Route::dir_refuses) own = {Call::create_unnamed, Call::create_temp};
  if (route == Route::owner_not_kept) own = {Call::change_owner};
  // The directory refuses every create; only the fresh file's owner is
  // refused.
  for (std::size_t j = 0; j < calls.size(); ++j) {
    if (std::find(own.begin(), own.end(), calls[j]) == own.end()) continue;
    route_fault = j;
    route_faults.insert(j);
    if (route == Route::owner_not_kept) break;
  }
  ASSERT_EQ(route_faults.empty(), own.empty()) << "the route's call is never made";
  // After a refused change of owner the fresh file is closed and removed
  // again, before the rewrite in place. Those calls only tidy up: their
  // failure costs the user nothing, and a file that cannot be removed stays.
  std::set<std::size_t> tidy_up;
  if (route == Route::owner_not_kept) {
    for (std::size_t j = route_fault + 1;
         j < calls.size() && (calls[j] == Call::close || calls[j] == Call::remove); ++j) {
      tidy_up.insert(j);
    }
  }

  std::vector<std::string> bad;
  int cases = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (route_faults.count(i)) continue;
    for (const ErrnoCase& e : errno_cases()) {
      std::ostringstream where;
      where << "call " << i << " (" << call_name(calls[i]) << ") failing with " << e.name
            << ": ";
      Trial trial(tool, route);
      trial.fake().fail_at(i, e.err);
      int status;
      {
        SCOPED_TRACE(where.str());
        status = trial.run();
      }
      ++cases;

      auto complain = [&](const std::string& what) { bad.push_back(where.str() + what); };

      const FakePlatform& fake = trial.fake();
      if (fake.calls().size() <= i || fake.calls()[i] != calls[i]) {
        complain("the run did not make the same call there");
        continue;
      }
      std::optional<std::string> now = trial.bytes();
      InPlaceCalls in_place = in_place_calls(calls);
      // The mark that cannot be cleared once the new text is flushed: the
      // file is new, and the mark and the backup it names stay, for the
      // user to see, with 57.
      bool mark_stays = in_place.mark_cleared != InPlaceCalls::none &&
                        (i == in_place.mark_cleared || i == in_place.mark_cleared + 1);
      if (mark_stays) {
        if (status != device_io_error) complain("status " + std::to_string(status));
        if (trial.failure().aftermath != Aftermath::mark_kept)
          complain("another aftermath than the mark kept");
        if (now != trial.new_bytes()) complain("the new text is not in place");
        std::vector<std::string> names = trial.entries();
        if (names.size() != 2 || read_file(trial.in_dir(names[0])) != trial.old_bytes())
          complain("the backup is not beside the file with the old text");
        continue;
      }
      if (status == 0) {
        if (!may_ride_out(calls, i, e.err) && !tidy_up.count(i)) {
          complain("the failure was swallowed");
        }
        if (fake.console_output() != "") complain("output on success");
        if (now != trial.new_bytes()) complain("succeeded without the new text");
      } else {
        auto report = is_report_of(fake.console_output(), status, tool);
        if (!report) complain(report.message());
        // Once the new text is renamed into place, a failed flush of the
        // directory, or of the last look at the entry after it, is a device
        // error whatever the errno.
        bool flush_after_commit = after_commit(calls, i) &&
                                  (calls[i] == Call::sync_dir ||
                                   (calls[i] == Call::lookup &&
                                    calls[i - 1] == Call::sync_dir && e.err != ENOENT));
        // A file made anew must carry all the loaded file had, or not be
        // made at all.
        bool not_carried = route == Route::vanished && status == permission_denied &&
                           cannot_carry_here(calls[i], e.err);
        if (flush_after_commit ? status != device_io_error
                               : !e.numbers.count(status) && !not_carried) {
          complain("status " + std::to_string(status));
        }
        if (flush_after_commit && now != trial.new_bytes())
          complain("flushed, but not new");
        if (flush_after_commit && trial.failure().aftermath != Aftermath::placed)
          complain("another aftermath than the new text placed");
        bool whole = now == trial.new_bytes() ||
                     (trial.had_file() ? now == trial.old_bytes() : !now.has_value());
        if (!whole) {
          complain(now ? "the file holds \"" + printable(*now) + "\""
                       : std::string("the file is gone"));
        }
      }
      // Old or new, the file it was keeps all it carried. A listing that
      // says the file system keeps no attributes leaves only the access
      // control lists, which are asked for by name, to carry.
      bool keeps_none = calls[i] == Call::list_attributes && e.err == EOPNOTSUPP;
      if (trial.had_file() && now &&
          !(keeps_none ? trial.same_access_lists() : trial.same_metadata())) {
        complain("the ACL or an attribute was lost");
      }
      std::vector<std::string> expected_entries = trial.clean_entries();
      // A name that only tidies up, whose removal, or the look just before
      // it, fails: it stays, whole. So does the loaded file's old name when
      // a look says it is gone already.
      bool late = tidy_up.count(i) || in_place.backup_end == InPlaceCalls::none ||
                  i > in_place.backup_end;
      bool before_remove = calls[i] == Call::lookup && i + 1 < calls.size() &&
                           calls[i + 1] == Call::remove;
      // Where the last look finds the entry empty, the loaded text goes
      // back beside it under a fresh name.
      bool looks_gone =
          calls[i] == Call::lookup && e.err == ENOENT &&
          ((i > 0 && calls[i - 1] == Call::exchange) ||
           (i > 1 && calls[i - 2] == Call::exchange) ||
           (i > 0 && calls[i - 1] == Call::sync_dir && after_commit(calls, i)));
      bool unremovable =
          late && (calls[i] == Call::remove || before_remove || looks_gone);
      if (unremovable && trial.entries().size() == 2) {
        expected_entries.insert(expected_entries.begin(), trial.entries()[0]);
      }
      if (trial.entries() != expected_entries) {
        std::string names;
        for (const std::string& n : trial.entries()) names += n + " ";
        complain("left in the directory: " + names);
      }
      if (fake.key_waits() != 0) complain("waited for a key away from the console");
    }
  }
  EXPECT_GT(cases, 0);
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  std::string sequence;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    sequence += (i ? ", " : "") + std::to_string(i) + " " + call_name(calls[i]);
  }
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << cases
                           << " faults went wrong:" << all
                           << "\nThe calls of the run without faults: " << sequence;
}

std::string route_param_name(const ::testing::TestParamInfo<RouteParam>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" +
         route_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, EveryCallFails,
    ::testing::Combine(::testing::ValuesIn(all_tools),
                       ::testing::Values(Route::by_rename, Route::hard_linked,
                                         Route::dir_refuses, Route::owner_not_kept,
                                         Route::vanished)),
    route_param_name);

// Each route ends with the new text, keeping what the file was.
TEST(WriteBackRoutes, KeepTheFileItselfWhereTheyMust) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    {
      Trial trial(*tool, Route::by_rename);
      EXPECT_EQ(trial.run(), 0);
      EXPECT_EQ(trial.bytes(), trial.new_bytes());
      EXPECT_EQ(trial.mode(), file_mode);
      EXPECT_FALSE(trial.same_inode()) << "not renamed into place";
      EXPECT_TRUE(trial.same_metadata());
      EXPECT_TRUE(trial.fake().signals_set_up());
    }
    {
      Trial trial(*tool, Route::hard_linked);
      EXPECT_EQ(trial.run(), 0);
      EXPECT_EQ(trial.bytes(), trial.new_bytes());
      EXPECT_TRUE(trial.same_inode());
      EXPECT_EQ(trial.link_bytes(), trial.new_bytes()) << "the other link was cut off";
      EXPECT_EQ(trial.mode(), file_mode);
    }
    {
      Trial trial(*tool, Route::dir_refuses);
      EXPECT_EQ(trial.run(), 0);
      EXPECT_EQ(trial.fake().injected(), 3)
          << "the fresh file, named or not, and the backup";
      EXPECT_EQ(trial.bytes(), trial.new_bytes());
      EXPECT_TRUE(trial.same_inode()) << "not rewritten in place";
      EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
    }
    if (running_as_root()) {
      Trial trial(*tool, Route::owner_not_kept);
      EXPECT_EQ(trial.run(), 0);
      EXPECT_EQ(trial.fake().injected(), 1);
      EXPECT_EQ(trial.bytes(), trial.new_bytes());
      EXPECT_TRUE(trial.same_inode()) << "not rewritten in place";
      EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
    }
    {
      // Made anew with everything the loaded file carried.
      Trial trial(*tool, Route::vanished);
      EXPECT_EQ(trial.run(), 0);
      EXPECT_EQ(trial.bytes(), trial.new_bytes()) << "not created anew";
      EXPECT_EQ(trial.mode(), file_mode);
      EXPECT_TRUE(trial.same_metadata());
      EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
    }
  }
}

// The positions of the calls of a kind in a run.
std::vector<std::size_t> positions(const std::vector<Call>& calls, Call call) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == call) at.push_back(i);
  }
  return at;
}

// The rules that keep the old text or the new one whole at every moment,
// on every route and with every fallback a file system may force: the new
// text is flushed before it takes the entry, the directory is flushed after,
// and no signal cuts the run from the naming of the fresh file to that
// flush. In place, the backup is flushed with its name before the file's
// first write, the entry is looked at just before it, and the backup goes
// only once the new text is flushed. No run leaves a descriptor open (the
// trial checks it) or a file for a signal to remove.
TEST(CommitCalls, FlushBeforeThePlacingAndTheDirectoryAfterWithSignalsHeld) {
  for (const Tool* tool : all_tools) {
    for (const Way& c : ways) {
      SCOPED_TRACE(std::string(tool->name) + " " + c.label);
      Trial trial(*tool, c.route);
      c.take_away(trial.fake());
      EXPECT_EQ(trial.run(), 0);
      EXPECT_EQ(trial.bytes(), trial.new_bytes());
      EXPECT_EQ(trial.fake().doomed(), "") << "a signal would still remove a file";
      const std::vector<Call>& calls = trial.fake().calls();
      const std::vector<bool>& held = trial.fake().held();
      SCOPED_TRACE("calls: " + call_list(calls));
      std::vector<std::size_t> syncs = positions(calls, Call::sync);
      std::vector<std::size_t> dir_syncs = positions(calls, Call::sync_dir);
      ASSERT_FALSE(syncs.empty());

      std::size_t placing = calls.size();
      for (std::size_t i = 0; i < calls.size() && placing == calls.size(); ++i) {
        bool places = calls[i] == Call::link_unnamed ||
                      (calls[i] == Call::exchange && !trial.fake().failed(i)) ||
                      (calls[i] == Call::rename && !trial.fake().failed(i));
        if (places) placing = i;
      }
      std::size_t first_write_in_place = calls.size();
      if (c.route == Route::hard_linked || c.route == Route::dir_refuses) {
        // A rename there is the named backup's own.
        EXPECT_TRUE(positions(calls, Call::exchange).empty() &&
                    positions(calls, Call::link_unnamed).empty())
            << "replaced, not rewritten in place";
        // The file's own writes are those after the last look at the entry,
        // whose read back of the bytes comes just before the first; the
        // reads there are the run's last.
        std::vector<std::size_t> reads = positions(calls, Call::read);
        ASSERT_FALSE(reads.empty());
        std::vector<std::size_t> looks;
        for (std::size_t at : positions(calls, Call::lookup)) {
          if (at < reads.back()) looks.push_back(at);
        }
        ASSERT_FALSE(looks.empty());
        first_write_in_place = looks.back() + 1;
        while (first_write_in_place < calls.size() &&
               calls[first_write_in_place] == Call::read) {
          ++first_write_in_place;
        }
        ASSERT_LT(first_write_in_place, calls.size());
        EXPECT_GT(first_write_in_place, looks.back() + 1)
            << "the bytes are not read back";
        EXPECT_EQ(calls[first_write_in_place], Call::write)
            << "the last look is not just before the first write";
        EXPECT_GT(syncs.back(), first_write_in_place) << "the new text is not flushed";
        for (std::size_t i = first_write_in_place; i <= syncs.back(); ++i) {
          EXPECT_TRUE(held[i]) << "signals not held at call " << i;
        }
        if (c.route == Route::hard_linked) {
          InPlaceCalls in_place = in_place_calls(calls);
          // The backup flushed before its name, and its directory after;
          // then the mark, flushed; all before the first write.
          std::vector<std::size_t> namings = positions(calls, Call::name_unnamed);
          for (std::size_t at : positions(calls, Call::rename)) namings.push_back(at);
          ASSERT_EQ(namings.size(), 1u);
          EXPECT_LT(syncs.front(), namings.front()) << "the backup is named unflushed";
          EXPECT_LT(namings.front(), in_place.backup_end);
          ASSERT_NE(in_place.mark_set, InPlaceCalls::none) << "the file is not marked";
          EXPECT_LT(in_place.backup_end, in_place.mark_set);
          ASSERT_GE(syncs.size(), 4u);
          EXPECT_EQ(syncs[1], in_place.mark_set + 1) << "the mark is not flushed";
          EXPECT_LT(syncs[1], first_write_in_place);
          // The new text flushed, then the mark removed and flushed, and
          // only then the backup.
          ASSERT_NE(in_place.mark_cleared, InPlaceCalls::none) << "the mark stays";
          EXPECT_GT(in_place.mark_cleared, syncs[2]);
          EXPECT_EQ(syncs[3], in_place.mark_cleared + 1);
          std::vector<std::size_t> removes = positions(calls, Call::remove);
          ASSERT_EQ(removes.size(), 1u);
          EXPECT_GT(removes.front(), syncs[3]) << "the backup went too soon";
        }
        continue;
      }
      ASSERT_LT(placing, calls.size()) << "nothing put in place";
      ASSERT_FALSE(dir_syncs.empty());
      // The fresh file's flush, before it takes the entry.
      EXPECT_LT(syncs.back(), placing);
      EXPECT_GT(dir_syncs.back(), placing) << "the directory is not flushed after";
      // From the naming (or the create of a named file) to the flush.
      std::size_t named = placing;
      for (Call call : {Call::name_unnamed, Call::create_temp}) {
        std::vector<std::size_t> at = positions(calls, call);
        if (!at.empty() && !trial.fake().failed(at.front())) {
          named = std::min(named, at.front());
        }
      }
      EXPECT_TRUE(held[named]) << "the fresh file is named with signals free";
      for (std::size_t i = placing; i <= dir_syncs.back(); ++i) {
        EXPECT_TRUE(held[i]) << "signals not held at call " << i;
      }
    }
  }
}

// Sets the umask for as long as it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

// Every file the run makes is its user's alone until it carries the old
// file's rights: the fresh file, which has no name at all where the file
// system can make one so, and the backup of the old bytes. A file made anew
// takes the loaded file's own mode.
TEST(FreshFileMode, IsTheUsersAloneUntilItTakesTheFilesMode) {
  Umask umask(022);
  const struct {
    Route route;
    bool named;                   // the file system cannot make unnamed files
    std::vector<unsigned> asked;  // the modes the files are created with
    int write;                    // the write before which to look
    const char* at_write;         // what is beside the file then
    unsigned after;               // the file's mode after the run
  } cases[] = {
      {Route::by_rename, false, {0600}, 1, "", file_mode},
      // A named fresh file takes the old file's list of access rights before
      // its first byte, and with it the old file's rights.
      {Route::by_rename, true, {0600, 0600}, 1, "fresh 640", file_mode},
      // The backup's write, before it has a name, then the file's.
      {Route::hard_linked, false, {0600}, 1, "", file_mode},
      {Route::hard_linked, false, {0600}, 2, "backup 600", file_mode},
      {Route::hard_linked, true, {0600, 0600}, 1, "fresh 600", file_mode},
      {Route::hard_linked, true, {0600, 0600}, 2, "backup 600", file_mode},
      {Route::dir_refuses, false, {0600, 0600, 0600}, 1, "", file_mode},
      {Route::vanished, false, {0600}, 1, "", file_mode},
      {Route::vanished, true, {0600, 0600}, 1, "fresh 640", file_mode},
  };
  static const std::regex fresh(R"(\.notes\.txt\.new\.[a-z0-9]{7})");
  static const std::regex backup(R"(\.notes\.txt\.bak\.[a-z0-9]{7})");
  for (const Tool* tool : all_tools) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool->name) + " " + route_name(c.route) +
                   (c.named ? " named" : ""));
      Trial trial(*tool, c.route);
      if (c.named) {
        trial.fake().fail(Call::create_unnamed, EOPNOTSUPP, 1);
        trial.fake().fail(Call::create_unnamed, EOPNOTSUPP, 2);
      }
      std::string beside;
      trial.fake().before(Call::write, c.write, [&] {
        for (const std::string& name : trial.entries()) {
          if (name == "notes.txt") continue;
          struct stat st;
          ASSERT_EQ(::stat(trial.in_dir(name).c_str(), &st), 0) << name;
          std::ostringstream seen;
          seen << (std::regex_match(name, backup)  ? "backup"
                   : std::regex_match(name, fresh) ? "fresh"
                                                   : name)
               << " " << std::oct << (st.st_mode & 07777);
          beside += seen.str();
        }
      });
      EXPECT_EQ(trial.run(), 0);
      EXPECT_EQ(trial.fake().temp_modes(), c.asked);
      EXPECT_EQ(beside, c.at_write);
      EXPECT_EQ(trial.bytes(), trial.new_bytes());
      EXPECT_EQ(trial.mode(), c.after);
    }
  }
}

// What a rewrite in place ends with when the file system misleads it: a
// read that gives zeros for the file's bytes, a write that changes more
// than it reports. The old text comes from the load, never from a second
// read, and an undo puts all of it back: the file ends old or new, whole,
// with a status that says which, and nothing is left beside it or on it.
TEST(InPlaceTruth, AMisleadingFileSystemLeavesTheFileWholeAndTheStatusHonest) {
  const struct {
    const char* label;
    std::function<void(FakePlatform&)> arrange;
    int status;
    bool is_new;
  } cases[] = {
      // The load's read, then the read back of the last look.
      {"the read back gives zeros", [](FakePlatform& f) { f.zero_read(2); }, 70, false},
      // The backup's write, then the file's.
      {"the write fills the disk and is refused",
       [](FakePlatform& f) { f.fail_after_write(2, ENOSPC); }, 61, false},
      {"the write is done and fails", [](FakePlatform& f) { f.fail_after_write(2, EIO); },
       57, false},
      {"the write puts nothing", [](FakePlatform& f) { f.short_write(0, 2, 1); }, 61,
       false},
      // Nothing can be put back: the backup and the mark stay, with 57.
      {"no write puts anything", [](FakePlatform& f) { f.short_write(0, 2, -1); }, 57,
       false},
  };
  for (const Tool* tool : all_tools) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool->name) + ": " + c.label);
      Trial trial(*tool, Route::hard_linked);
      c.arrange(trial.fake());
      int status = trial.run();
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(trial.bytes(), c.is_new ? trial.new_bytes() : trial.old_bytes());
      EXPECT_EQ(trial.link_bytes(), *trial.bytes()) << "the hard link differs";
      EXPECT_TRUE(is_report_of(trial.fake().console_output(), status, *tool));
      if (c.status == device_io_error &&
          std::string(c.label) == "no write puts anything") {
        EXPECT_EQ(trial.entries().size(), 2u) << "the backup is gone";
        continue;
      }
      EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
      EXPECT_TRUE(trial.same_metadata()) << "a mark or an attribute differs";
    }
  }
}

// A text that does not shrink is never cut: some file systems refuse a cut
// to a length that does not shorten the file.
TEST(InPlaceTruth, TheFileIsCutOnlyWhereTheTextShrank) {
  const struct {
    const char* label;
    std::string old;
    bool shrinks;
  } cases[] = {
      {"a growing text", one_line_page(), false},
      {"a shrinking text", old_text(korandel), true},
      // One line end joined, one put at the end: as long as before.
      {"a text as long as before", "abcdef\r\nghijkl\r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir scratch;
    std::string file = scratch.file("t.txt");
    write_file(file, c.old);
    ASSERT_EQ(::link(file.c_str(), scratch.file("t.lnk").c_str()), 0);
    FakePlatform fake;
    std::string program = "korandel";
    char* argv[] = {program.data(), file.data(), nullptr};
    EXPECT_EQ(run_tool(korandel_variant, korandel_module_name, 2, argv, fake), 0);
    EXPECT_EQ(positions(fake.calls(), Call::truncate).size(), c.shrinks ? 1u : 0u);
    std::string now = read_file(file);
    EXPECT_NE(now, c.old);
    EXPECT_EQ(now.size() < c.old.size(), c.shrinks);
    if (c.shrinks) {
      EXPECT_EQ(now, new_text(korandel));
    }
  }
}

// A file mounted on its entry cannot be replaced by a rename: told by its
// mount, it is rewritten in place without a fresh file; where the system
// tells no mounts, the old text is kept all the same, and the swap that
// refuses the mount point gives way to the rewrite in place.
TEST(MountPoint, IsRewrittenInPlaceWhetherTheLookOrTheSwapTellsIt) {
  for (bool told : {true, false}) {
    SCOPED_TRACE(told ? "told by the mount" : "told by the swap");
    Trial trial(korandel, Route::by_rename);
    if (told) {
      trial.fake().mount_files_elsewhere(true);
    } else {
      trial.fake().hide_mounts(true);
      trial.fake().fail(Call::exchange, EBUSY);
    }
    EXPECT_EQ(trial.run(), 0);
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
    EXPECT_TRUE(trial.same_inode()) << "not rewritten in place";
    EXPECT_TRUE(trial.same_metadata());
    EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(positions(trial.fake().calls(), Call::create_unnamed).size(),
              told ? 1u : 2u)
        << "the backup's create, and where the look missed the mount, the fresh file's";
  }
}

// Where no fresh file can be made or put in place, the file is rewritten
// in place: a directory bound read-only (EROFS at both creates), one whose
// entries cannot be removed (told before anything is made), one that lets
// nobody rename in it (EPERM at the swap, where the old text was kept).
TEST(CannotReplaceHere, TheFileIsRewrittenInPlace) {
  const struct {
    const char* label;
    std::function<void(FakePlatform&)> arrange;
    std::size_t creates;  // the fresh file's and the backup's
  } cases[] = {
      {"a directory bound read-only",
       [](FakePlatform& f) {
         f.fail(Call::create_unnamed, EROFS, 1);
         f.fail(Call::create_temp, EROFS, 1);
       },
       2},
      {"entries that cannot be removed", [](FakePlatform& f) { f.fix_entries(true); }, 0},
      {"a swap refused",
       [](FakePlatform& f) {
         f.hide_mounts(true);
         f.fail(Call::exchange, EPERM);
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Trial trial(korandel, Route::by_rename);
    c.arrange(trial.fake());
    EXPECT_EQ(trial.run(), 0);
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
    EXPECT_TRUE(trial.same_inode()) << "not rewritten in place";
    EXPECT_TRUE(trial.same_metadata());
    EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(positions(trial.fake().calls(), Call::create_unnamed).size(), c.creates);
  }
}

// The swap back of a swap that took out someone's version of the last
// instant fails: the entry then holds the new text, and that version waits
// under the fresh file's name, with 57.
TEST(SwapBack, ThatFailsKeepsTheOtherVersionUnderTheFreshName) {
  static const std::regex fresh(R"(\.notes\.txt\.new\.[a-z0-9]{7})");
  Trial trial(korandel, Route::by_rename);
  trial.fake().before(Call::exchange, 1, [&] {
    std::string other = trial.outside("saved.txt");
    write_file(other, "a version saved meanwhile\r\n");
    ASSERT_EQ(::rename(other.c_str(), trial.file_path().c_str()), 0);
  });
  trial.fake().fail(Call::exchange, EIO, 2);
  int status = trial.run();
  EXPECT_EQ(status, device_io_error);
  EXPECT_EQ(static_cast<int>(trial.failure().aftermath),
            static_cast<int>(Aftermath::swap_kept));
  EXPECT_TRUE(is_report_of(trial.fake().console_output(), status, korandel));
  EXPECT_NE(
      trial.fake().error_output().find(": a swap that had to be undone could not be; "),
      std::string::npos)
      << trial.fake().error_output();
  EXPECT_EQ(trial.bytes(), trial.new_bytes());
  std::vector<std::string> names = trial.entries();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], fresh)) << names[0];
  EXPECT_EQ(read_file(trial.in_dir(names[0])), "a version saved meanwhile\r\n");
  EXPECT_EQ(trial.fake().doomed(), "") << "a signal would remove that version";
}

// The room reserved for a rewrite in place is that of the longer text, from
// the file's start: a shrinking text needs the old file's room for its
// undo, a growing one all of the new. The fake sees the exact length, so a
// length that misses by less than a block does not hide behind the blocks
// a real disk rounds up to.
TEST(Reservation, CoversTheLongerOfTheTwoTexts) {
  const std::string page = one_line_page();
  for (int full_disk : {0, 1}) {
    SCOPED_TRACE(full_disk ? "on a full disk" : "with room");
    {
      SCOPED_TRACE("a shrinking text");
      Trial trial(korandel, Route::hard_linked);
      if (full_disk) trial.fake().fail(Call::allocate, ENOSPC);
      EXPECT_EQ(trial.run(), full_disk ? disk_full : 0);
      ASSERT_GT(trial.old_bytes().size(), trial.new_bytes().size());
      EXPECT_EQ(
          trial.fake().allocated(),
          std::vector<std::int64_t>{static_cast<std::int64_t>(trial.old_bytes().size())});
      EXPECT_EQ(trial.bytes(), full_disk ? trial.old_bytes() : trial.new_bytes());
    }
    {
      SCOPED_TRACE("a growing text");
      ScratchDir scratch;
      std::string file = scratch.file("page.txt");
      write_file(file, page);
      ASSERT_EQ(::link(file.c_str(), scratch.file("page.lnk").c_str()), 0);
      FakePlatform fake;
      if (full_disk) fake.fail(Call::allocate, ENOSPC);
      std::string program = "korandel";
      char* argv[] = {program.data(), file.data(), nullptr};
      int before = open_descriptors();
      int status = run_tool(korandel_variant, korandel_module_name, 2, argv, fake);
      EXPECT_EQ(open_descriptors(), before) << "the run left descriptors open";
      EXPECT_EQ(status, full_disk ? disk_full : 0);
      const auto grown = static_cast<std::int64_t>(reflowed(korandel, page).size());
      ASSERT_GT(grown, static_cast<std::int64_t>(page.size()));
      EXPECT_EQ(fake.allocated(), std::vector<std::int64_t>{grown});
      EXPECT_EQ(static_cast<std::int64_t>(read_file(file).size()),
                full_disk ? static_cast<std::int64_t>(page.size()) : grown);
    }
  }
}

// A file too short to change is closed at once; a failure of that close
// may mean that the system lost something, and is reported as any close's.
TEST(FaultMapping, AFailedCloseOfAFileTooShortToChangeIsReported) {
  const struct {
    int err;
    int status;
  } cases[] = {
      {EIO, device_io_error}, {ENOSPC, disk_full}, {EINTR, path_file_access_error}};
  for (const char* text : {"", "abc\r\n"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(printable(text) + " " + std::strerror(c.err));
      ScratchDir scratch;
      std::string file = scratch.file("t.txt");
      write_file(file, text);
      FakePlatform fake;
      // The file's close: the first after its look-up, its lock and its size.
      fake.before_each([&, seen = false](std::size_t index, Call call) mutable {
        if (call == Call::file_info) seen = true;
        if (seen && call == Call::close) {
          fake.fail_at(index, c.err);
          seen = false;
        }
      });
      std::string program = "korandel";
      char* argv[] = {program.data(), file.data(), nullptr};
      int before = open_descriptors();
      int status = run_tool(korandel_variant, korandel_module_name, 2, argv, fake);
      EXPECT_EQ(open_descriptors(), before) << "the run left descriptors open";
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(fake.injected(), 1);
      EXPECT_TRUE(is_report_of(fake.console_output(), status, korandel));
      EXPECT_EQ(read_file(file), text);
    }
  }
}

// Where the RunError of a failure is settled, the run gives exactly it.
struct PinnedCase {
  const char* label;
  Route route;
  Call call;
  int err;
  int status;
  bool written = false;  // whether the new text is in the file by then
  int nth = 1;           // which call of its kind fails
  // A call that fails first, with EOPNOTSUPP or EINVAL as a file system
  // that cannot do it answers, so that the run takes another way.
  std::optional<Call> without = std::nullopt;
};

TEST(FaultMapping, GivesTheSettledRunError) {
  const PinnedCase cases[] = {
      {"full disk at the write", Route::by_rename, Call::write, ENOSPC, 61},
      // In place, the first write and flush are the backup's.
      {"full disk at the write, in place", Route::hard_linked, Call::write, ENOSPC, 61,
       false, 2},
      // Without room for the backup, there is none for an undo either.
      {"full disk at the backup: nothing is begun", Route::hard_linked, Call::write,
       ENOSPC, 61},
      {"no room for the undo", Route::hard_linked, Call::free_room, ENOSPC, 61},
      {"full disk at the reservation", Route::hard_linked, Call::allocate, ENOSPC, 61},
      {"full disk at the fresh file", Route::by_rename, Call::create_unnamed, ENOSPC, 61},
      {"full disk at the named fresh file", Route::by_rename, Call::create_temp, ENOSPC,
       61, false, 1, Call::create_unnamed},
      {"full disk at the flush", Route::by_rename, Call::sync, ENOSPC, 61},
      {"quota at the write", Route::by_rename, Call::write, EDQUOT, 61},
      // The fresh file is made before the file goes, as for a rename.
      {"full disk at the fresh file of a file made anew", Route::vanished,
       Call::create_unnamed, ENOSPC, 61},
      {"full directory at the entry of a file made anew", Route::vanished,
       Call::link_unnamed, ENOSPC, 67},
      {"full directory at the named create anew", Route::vanished, Call::rename, ENOSPC,
       67, false, 1, Call::create_unnamed},
      {"I/O error at the read", Route::by_rename, Call::read, EIO, 57},
      {"I/O error at the write", Route::by_rename, Call::write, EIO, 57},
      {"I/O error at the flush", Route::by_rename, Call::sync, EIO, 57},
      // In place, a failed flush puts the old bytes back.
      {"I/O error at the flush, in place", Route::hard_linked, Call::sync, EIO, 57, false,
       2},
      // The access control list is set first, then the user's attribute.
      {"an ACL that the fresh file cannot take", Route::by_rename, Call::set_attribute,
       EPERM, 0, true},
      {"an attribute that the fresh file cannot take", Route::by_rename,
       Call::set_attribute, EOPNOTSUPP, 0, true, 2},
      {"I/O error reading an attribute", Route::by_rename, Call::get_attribute, EIO, 57},
      {"no room for an attribute", Route::by_rename, Call::set_attribute, ENOSPC, 61,
       false, 2},
      // A mount on the entry that the look before the read could not see:
      // the old text was not kept, so nothing is rewritten in place.
      {"a mount point that the look missed", Route::by_rename, Call::exchange, EBUSY, 70},
      {"a mount point that the look missed, without swaps", Route::by_rename,
       Call::rename, EBUSY, 70, false, 1, Call::exchange},
      {"no files without a name: a named one", Route::by_rename, Call::create_unnamed,
       EOPNOTSUPP, 0, true},
      {"no swaps: checked, then renamed", Route::by_rename, Call::exchange, EINVAL, 0,
       true},
      {"an entry that took a name before the link", Route::vanished, Call::link_unnamed,
       EEXIST, 70},
      {"the capability cannot be read", Route::hard_linked, Call::get_attribute, EIO, 57},
      {"a file too large for the process's limit", Route::by_rename, Call::write, EFBIG,
       61},
      {"I/O error flushing the directory", Route::by_rename, Call::sync_dir, EIO, 57,
       true},
      {"access refused at the load's open", Route::by_rename, Call::open_read, EACCES,
       75},
      {"access refused at the write-back's open", Route::by_rename, Call::open_write,
       EACCES, 75},
      {"read-only medium at the write-back's open", Route::by_rename, Call::open_write,
       EROFS, 70},
      {"file gone at the load's open", Route::by_rename, Call::open_read, ENOENT, 53},
      // The load's open is "File not found" for every refusal the table does
      // not name; only the write-back's open has "Too many files".
      {"no free handle at the load's open", Route::by_rename, Call::open_read, EMFILE,
       53},
      {"no free handle at the write-back's open", Route::by_rename, Call::open_write,
       EMFILE, 67},
      {"swap across devices", Route::by_rename, Call::exchange, EXDEV, 75},
      {"an errno the table does not name at the write-back's open", Route::by_rename,
       Call::open_write, EINVAL, 75},
      {"a reader holds the file, shared", Route::by_rename, Call::lock, EWOULDBLOCK, 0,
       true},
      {"a file system that cannot lock", Route::by_rename, Call::lock, ENOLCK, 0, true},
      {"no memory at the open", Route::by_rename, Call::open_read, ENOMEM, 7},
      {"a file system without leases", Route::by_rename, Call::take_lease, EINVAL, 0,
       true},
      {"another user's file, which may not be leased", Route::by_rename, Call::take_lease,
       EACCES, 0, true},
      {"another process holds the file open for writing", Route::by_rename,
       Call::take_lease, EAGAIN, 70},
      {"I/O error giving the lease up", Route::by_rename, Call::end_lease, EIO, 57},
      {"a file system without inode flags", Route::by_rename, Call::get_flags, ENOTTY, 0,
       true},
      {"I/O error reading the inode flags", Route::by_rename, Call::get_flags, EIO, 57},
  };
  for (const Tool* tool : all_tools) {
    for (const PinnedCase& c : cases) {
      SCOPED_TRACE(std::string(tool->name) + ": " + c.label);
      Trial trial(*tool, c.route);
      trial.fake().fail(c.call, c.err, c.nth);
      if (c.without) {
        trial.fake().fail(*c.without, *c.without == Call::exchange ? EINVAL : EOPNOTSUPP);
      }
      int status = trial.run();
      EXPECT_EQ(trial.fake().injected(), c.without ? 2 : 1);
      EXPECT_EQ(status, c.status);
      if (c.status != 0) {
        EXPECT_TRUE(is_report_of(trial.fake().console_output(), status, *tool));
      } else {
        EXPECT_EQ(trial.fake().console_output(), "");
      }
      if (trial.had_file() && trial.bytes()) {
        EXPECT_TRUE(trial.same_metadata());
      }
      if (c.written) {
        EXPECT_EQ(trial.bytes(), trial.new_bytes());
      } else if (trial.had_file()) {
        EXPECT_EQ(trial.bytes(), trial.old_bytes());
      } else {
        EXPECT_EQ(trial.bytes(), std::nullopt);
      }
      EXPECT_EQ(trial.entries(), trial.clean_entries());
    }
  }
}

// Inode flags that the fresh file cannot tell, where the loaded file has
// none set, lose nothing: the fresh file goes in place by rename all the
// same, and no rewrite in place is needed.
TEST(FaultMapping, AFreshFileWithoutInodeFlagsStillReplacesOneWithoutThem) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    Trial trial(*tool, Route::by_rename);
    trial.fake().fail(Call::get_flags, ENOTTY, 2);
    EXPECT_EQ(trial.run(), 0);
    EXPECT_EQ(trial.fake().injected(), 1);
    EXPECT_EQ(trial.fake().console_output(), "");
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
    EXPECT_FALSE(trial.same_inode()) << "rewritten in place, not replaced";
    EXPECT_TRUE(trial.same_metadata());
    EXPECT_EQ(trial.entries(), trial.clean_entries());
  }
}

// A directory flush that fails once the fresh file has taken the name says
// so, and that the new text is in place: the user must not restore an old
// text that is not missing, nor take the new one for lost.
TEST(FaultMapping, AFailedFlushAfterThePutSaysTheNewTextIsInPlace) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    Trial trial(*tool, Route::by_rename);
    trial.fake().fail(Call::sync_dir, EIO);
    EXPECT_EQ(trial.run(), 57);
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
    EXPECT_NE(trial.fake().error_output().find(
                  ": the new text is in place, but the flush of its directory failed; it "
                  "holds the new text\n"),
              std::string::npos)
        << trial.fake().error_output();
  }
}

// A file reached through a link into another directory keeps its backup
// beside itself, and the line that names the backup names it there, where
// a shell in the run's directory finds it: never beside the link.
TEST(FaultMapping, AKeptBackupIsNamedWhereItIsThroughALink) {
  for (bool absolute : {false, true})
    for (const Tool* tool : all_tools) {
      SCOPED_TRACE(std::string(tool->name) + (absolute ? ", an absolute link" : ""));
      ScratchDir scratch;
      std::string work = scratch.file("work"), other = scratch.file("other");
      ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
      write_file(work + "/notes.txt", old_text(*tool));
      // A second name, so that the file is rewritten in place beside a backup.
      ASSERT_EQ(::link((work + "/notes.txt").c_str(), (other + "/notes.lnk").c_str()), 0);
      std::string typed = scratch.file("link.txt");
      std::string text = absolute ? work + "/notes.txt" : "work/notes.txt";
      ASSERT_EQ(::symlink(text.c_str(), typed.c_str()), 0);
      FakePlatform fake;
      // The new text's write fails part way, and so does the undo.
      fake.fail_after_write(2, EIO);
      fake.fail(Call::write, EIO, 3);
      std::string program = tool->name;
      char* argv[] = {program.data(), typed.data(), nullptr};
      int status = run_tool(*tool->variant, tool->given_module, 2, argv, fake);
      EXPECT_EQ(status, 57);
      std::smatch kept;
      const std::string err = fake.error_output();
      ASSERT_TRUE(std::regex_search(err, kept, std::regex("the old text is in (\\S+)\n")))
          << err;
      EXPECT_EQ(kept[1].str().rfind(work + "/.notes.txt.bak.", 0), 0u) << err;
      EXPECT_EQ(read_file(kept[1].str()), old_text(*tool)) << err;
      EXPECT_NE(err.find(": a write failed, and the old text could not be put back; "),
                std::string::npos)
          << err;
    }
}

// Another program's edit of the file in place that keeps its length: the
// first letter changed.
std::string edited(const std::string& text) {
  std::string t = text;
  t[0] = t[0] == 'X' ? 'Y' : 'X';
  return t;
}
void edit_same_size(const std::string& path) {
  write_file(path, edited(read_file(path)));
}

// Every refusal with 70 names its cause, which the report does not show:
// a reader of the code and a test can tell them apart. A refused run leaves
// nothing beside the file and no mark on it.
TEST(Denials, NameTheirCause) {
  const struct {
    const char* label;
    Route route;
    std::function<void(Trial&)> arrange;
    Denial denial;
  } cases[] = {
      {"another run or a writer holds the file", Route::by_rename,
       [](Trial& t) {
         t.fake().fail(Call::lock, EWOULDBLOCK);
         t.fake().fail(Call::lock_shared, EWOULDBLOCK);
       },
       Denial::file_in_use},
      {"another run holds the file beside a reader", Route::by_rename,
       [](Trial& t) {
         t.fake().fail(Call::lock, EWOULDBLOCK);
         t.fake().fail(Call::claim, EWOULDBLOCK);
       },
       Denial::file_in_use},
      // The loaded file's lock, and the one that would take it alone before
      // the rewrite in place.
      {"a reader holds a file to be rewritten in place", Route::hard_linked,
       [](Trial& t) {
         t.fake().fail(Call::lock, EWOULDBLOCK, 1);
         t.fake().fail(Call::lock, EWOULDBLOCK, 2);
       },
       Denial::file_in_use},
      {"a version saved meanwhile", Route::by_rename,
       [](Trial& t) {
         t.fake().after_load([&t] {
           write_file(t.file_path() + ".new", "saved\r\n");
           ::rename((t.file_path() + ".new").c_str(), t.file_path().c_str());
         });
       },
       Denial::entry_changed},
      // Edits of the same size in place, which only the bytes tell, since
      // the reservation and the mark move the file's times anyway.
      {"an edit in place before the reservation", Route::hard_linked,
       [](Trial& t) {
         t.fake().before(Call::allocate, 1, [&t] { edit_same_size(t.file_path()); });
       },
       Denial::entry_changed},
      {"an edit in place while the backup is made", Route::hard_linked,
       [](Trial& t) {
         t.fake().before(Call::sync_dir, 1, [&t] { edit_same_size(t.file_path()); });
       },
       Denial::entry_changed},
      {"an edit in place just before the last look", Route::hard_linked,
       [](Trial& t) {
         t.fake().before(Call::set_attribute, 1, [&t] { edit_same_size(t.file_path()); });
       },
       Denial::entry_changed},
      {"a name taken before the file is made anew", Route::vanished,
       [](Trial& t) {
         t.fake().before(Call::link_unnamed, 1,
                         [&t] { write_file(t.file_path(), "someone's\r\n"); });
       },
       Denial::name_taken},
      // Refused at the fresh file made before the load's read, and again at
      // the one made once the file has gone.
      {"a file made anew that cannot take the owner", Route::vanished,
       [](Trial& t) {
         t.fake().fail(Call::set_attribute, EPERM, 1);
         t.fake().fail(Call::set_attribute, EPERM, 2);
       },
       Denial::cannot_make_anew},
      {"the name becomes a link under the look-up", Route::by_rename,
       [](Trial& t) { t.fake().fail(Call::open_read, ELOOP); }, Denial::name_changed},
      {"a read-only medium", Route::by_rename,
       [](Trial& t) { t.fake().fail(Call::open_write, EROFS); }, Denial::none},
      {"another process holds the file open for writing", Route::by_rename,
       [](Trial& t) { t.fake().fail(Call::take_lease, EAGAIN); },
       Denial::open_for_writing},
      {"another process opens the file for writing during the run", Route::by_rename,
       [](Trial& t) { t.fake().after_load([&t] { t.fake().break_lease(); }); },
       Denial::open_for_writing},
      // The mark finds no room, and the directory then refuses the fresh
      // file that would have gone in by rename instead.
      {"a file of two names that can take no mark, and no fresh file", Route::hard_linked,
       [](Trial& t) {
         t.fake().fail(Call::set_attribute, ENOSPC, 1);
         t.fake().fail(Call::create_unnamed, EACCES, 2);
         t.fake().fail(Call::create_temp, EACCES, 1);
       },
       Denial::cannot_mark_names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Trial trial(korandel, c.route);
    c.arrange(trial);
    EXPECT_EQ(trial.run(), permission_denied);
    EXPECT_EQ(trial.failure().number, permission_denied);
    EXPECT_EQ(static_cast<int>(trial.failure().denial), static_cast<int>(c.denial));
    EXPECT_EQ(trial.entries(), trial.clean_entries());
    if (trial.bytes()) {
      EXPECT_EQ(extended_attributes(trial.file_path()).count("user.reflow.backup"), 0u);
    }
    if (std::string(c.label).rfind("an edit in place", 0) == 0) {
      EXPECT_EQ(trial.bytes(), edited(trial.old_bytes())) << "the edit was lost";
    }
  }
  Trial clean(korandel, Route::by_rename);
  EXPECT_EQ(clean.run(), 0);
  EXPECT_EQ(clean.failure().number, 0);
}

// Someone who may write the file removes the mark while the run rewrites
// it: the mark is gone, as the run would have it, and the run ends as if
// it had removed it itself, with the new text and nothing left beside.
TEST(Mark, RemovedMeanwhileIsGoneAsTheRunWouldHaveIt) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    Trial trial(*tool, Route::hard_linked);
    // The backup's inherited list goes first, then the mark.
    trial.fake().before(Call::remove_attribute, 2, [&trial] {
      EXPECT_EQ(::removexattr(trial.file_path().c_str(), "user.reflow.backup"), 0);
    });
    EXPECT_EQ(trial.run(), 0) << trial.fake().console_output();
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
    EXPECT_EQ(trial.entries(), trial.clean_entries());
    EXPECT_EQ(extended_attributes(trial.file_path()).count("user.reflow.backup"), 0u);
  }
}

// A writer that opens the file while the run holds its lease may write
// after the new text is in place: on either route the run stops before its
// own open for writing, with 70 and the file as it was. Where no lease can
// be had, the run goes on without, and has none to give up.
TEST(Lease, ABreakStopsTheRunBeforeItWritesAndNoLeaseLetsItGoOn) {
  const struct {
    const char* label;
    std::function<void(FakePlatform&)> arrange;
    int status;
    int lease_ends;
  } cases[] = {
      {"a lease broken during the run",
       [](FakePlatform& f) { f.after_load([&f] { f.break_lease(); }); }, 70, 1},
      {"a lease that stands", [](FakePlatform&) {}, 0, 1},
      {"no lease on this file system",
       [](FakePlatform& f) {
         f.fail(Call::take_lease, EINVAL, 1);
         f.fail(Call::take_lease, EINVAL, 2);
       },
       0, 0},
  };
  for (Route route : {Route::by_rename, Route::hard_linked}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route_name(route)) + ": " + c.label);
      Trial trial(korandel, route);
      c.arrange(trial.fake());
      EXPECT_EQ(trial.run(), c.status);
      const std::vector<Call>& calls = trial.fake().calls();
      // In place, a write lease from the last look until the new text is
      // written: a second one to give up.
      int second = route == Route::hard_linked && c.status == 0 && c.lease_ends > 0;
      EXPECT_EQ(std::count(calls.begin(), calls.end(), Call::end_lease),
                c.lease_ends + second);
      if (c.status == 0) {
        EXPECT_EQ(trial.bytes(), trial.new_bytes());
        continue;
      }
      EXPECT_TRUE(is_report_of(trial.fake().console_output(), c.status, korandel));
      EXPECT_EQ(trial.bytes(), trial.old_bytes());
      EXPECT_TRUE(trial.same_inode());
      EXPECT_EQ(std::count(calls.begin(), calls.end(), Call::open_write), 0)
          << "the run opened the file for writing: " << call_list(calls);
      EXPECT_EQ(trial.entries(), trial.clean_entries());
    }
  }
}

// A file with the no-dump flag, which backups honour: a fresh file takes it
// on, and where it cannot, the file is rewritten in place and keeps it.
TEST(InodeFlags, AreCarriedOrTheFileIsKeptInPlace) {
  const struct {
    const char* label;
    int set_fails;  // the errno of set_flags, or 0
    int status;
    bool same_inode;      // rewritten in place, or left as it was
    int check_fails = 0;  // the errno of the look at the fresh file's flags once set
  } cases[] = {
      {"carried by the fresh file", 0, 0, false},
      {"taken, but the file system then tells none", 0, 0, true, ENOTTY},
      {"refused to the running user", EPERM, 0, true},
      {"a flag the file system does not take", EOPNOTSUPP, 0, true},
      {"a flag value the file system does not know", EINVAL, 0, true},
      {"I/O error setting them", EIO, 57, true},
  };
  for (const Tool* tool : all_tools) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool->name) + ": " + c.label);
      Trial trial(*tool, Route::by_rename);
      unsigned before = 0;
      if (!inode_flags(trial.file_path(), &before) ||
          !set_inode_flags(trial.file_path(), before | FS_NODUMP_FL)) {
        GTEST_SKIP() << "the scratch file system takes no no-dump flag: "
                     << std::strerror(errno);
      }
      if (c.set_fails != 0) trial.fake().fail(Call::set_flags, c.set_fails);
      // The loaded file's, the fresh file's, then the fresh file's again.
      if (c.check_fails != 0) trial.fake().fail(Call::get_flags, c.check_fails, 3);
      EXPECT_EQ(trial.run(), c.status);
      const std::vector<Call>& calls = trial.fake().calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), Call::set_flags), 1)
          << call_list(calls);
      EXPECT_EQ(trial.bytes(), c.status == 0 ? trial.new_bytes() : trial.old_bytes());
      EXPECT_EQ(trial.same_inode(), c.same_inode);
      unsigned after = 0;
      EXPECT_TRUE(inode_flags(trial.file_path(), &after));
      EXPECT_EQ(after, before | FS_NODUMP_FL);
      EXPECT_EQ(trial.entries(), trial.clean_entries());
    }
  }
}

// A file gone since the load, in a directory that refuses every new file,
// named or not: nothing is made, and the run reports the directory's own
// refusal, as for any create there.
TEST(FaultMapping, ADirectoryThatRefusesAFileMadeAnewGivesItsRefusal) {
  const struct {
    const char* name;
    int err;
    int status;
  } cases[] = {{"EROFS", EROFS, permission_denied},
               {"EACCES", EACCES, path_file_access_error}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trial trial(korandel, Route::vanished);
    // The fresh file made before the load, and the one made for the empty
    // entry.
    for (int nth : {1, 2}) {
      trial.fake().fail(Call::create_unnamed, c.err, nth);
      trial.fake().fail(Call::create_temp, c.err, nth);
    }
    int status = trial.run();
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(is_report_of(trial.fake().console_output(), status, korandel));
    EXPECT_EQ(trial.bytes(), std::nullopt);
    EXPECT_EQ(trial.entries(), std::vector<std::string>{});
  }
}

TEST(FaultMapping, MissingFileAndDirectoryAreNamed) {
  ScratchDir dir;
  struct {
    std::string name;
    int status;
  } cases[] = {{dir.file("absent.txt"), 53}, {dir.file("nodir/absent.txt"), 76}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    std::string program = "korandel";
    char* argv[] = {program.data(), c.name.data(), nullptr};
    int status = run_tool(korandel_variant, korandel_module_name, 2, argv, fake);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(is_report_of(fake.console_output(), status, korandel));
    EXPECT_EQ(fake.injected(), 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "something was created";
}

// The same failure reports the same address in every run; different
// failing calls report different ones.
TEST(FaultMapping, AddressNamesTheFailingCall) {
  auto report = [](Call call, int err) {
    Trial trial(korandel, Route::by_rename);
    trial.fake().fail(call, err);
    trial.run();
    return trial.fake().console_output();
  };
  std::string write_fails = report(Call::write, EIO);
  EXPECT_EQ(report(Call::write, EIO), write_fails);
  EXPECT_NE(report(Call::open_read, EIO), write_fails);
  EXPECT_NE(report(Call::exchange, EIO), write_fails);
}

// A write that puts fewer bytes than asked is taken up where it stopped; one
// that puts none means the disk is full.
TEST(ShortWrites, StillGiveExactlyTheNewText) {
  for (const Tool* tool : all_tools) {
    for (Route route : {Route::by_rename, Route::hard_linked, Route::vanished}) {
      SCOPED_TRACE(std::string(tool->name) + " " + route_name(route));
      Trial trial(*tool, route);
      trial.fake().short_write(7, 1, -1);
      EXPECT_EQ(trial.run(), 0);
      EXPECT_EQ(trial.bytes(), trial.new_bytes());
      EXPECT_EQ(trial.fake().console_output(), "");
      auto writes = std::count(trial.fake().calls().begin(), trial.fake().calls().end(),
                               Call::write);
      // In place, the old bytes go to a backup first.
      std::size_t backup = route == Route::hard_linked ? trial.old_bytes().size() : 0;
      EXPECT_EQ(writes,
                static_cast<long>((trial.new_bytes().size() + 6) / 7 + (backup + 6) / 7));
      EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
    }
  }
}

TEST(ShortWrites, NothingWrittenIsADiskFull) {
  for (const Tool* tool : all_tools) {
    for (Route route :
         {Route::by_rename, Route::hard_linked, Route::dir_refuses, Route::vanished}) {
      // At the first write, and at a later one after short writes. In place,
      // the room is reserved first, so only the first write can find none;
      // on a hard-linked file, that comes after the backup's write.
      bool in_place = route == Route::hard_linked || route == Route::dir_refuses;
      int first = route == Route::hard_linked ? 2 : 1;
      for (int nth : {first, 5}) {
        if (in_place && nth > first) continue;
        SCOPED_TRACE(std::string(tool->name) + " " + route_name(route) + " write " +
                     std::to_string(nth));
        Trial trial(*tool, route);
        trial.fake().short_write(0, nth);
        if (nth > first) trial.fake().short_write(7, 1, nth - 1);
        int status = trial.run();
        EXPECT_EQ(status, 61);
        EXPECT_TRUE(is_report_of(trial.fake().console_output(), status, *tool));
        if (trial.had_file()) {
          EXPECT_EQ(printable(trial.bytes().value_or("(gone)")),
                    printable(trial.old_bytes()));
        } else {
          EXPECT_EQ(trial.bytes(), std::nullopt);
        }
        EXPECT_EQ(trial.entries(), trial.clean_entries());
      }
    }
  }
}

// Where the room cannot be reserved, a rewrite in place meets a full disk
// only part-way through its writes; the file must still not end up cut.
TEST(ShortWrites, FullDiskInPlaceWithoutReservationKeepsTheOldText) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    // Without a backup, the undo alone must put the old text back.
    Trial trial(*tool, Route::dir_refuses);
    // Some file systems cannot reserve room; the run then writes unreserved.
    trial.fake().fail(Call::allocate, EOPNOTSUPP);
    // 56 bytes go in, far enough for the new text to differ from the old.
    const int writes = 8;
    ASSERT_NE(trial.new_bytes().substr(0, 7 * writes),
              trial.old_bytes().substr(0, 7 * writes));
    trial.fake().short_write(7, 1, writes);
    trial.fake().short_write(0, writes + 1);
    int status = trial.run();
    EXPECT_EQ(status, 61);
    EXPECT_TRUE(is_report_of(trial.fake().console_output(), status, *tool));
    EXPECT_EQ(printable(trial.bytes().value_or("(gone)")), printable(trial.old_bytes()));
    EXPECT_TRUE(trial.same_inode());
    EXPECT_EQ(trial.entries(), trial.clean_entries());
  }
}

// What a run gives up before it rewrites the file in place, a backup that
// the directory refused or a fresh file that cannot carry the old one's
// attributes, is gone by the file's own first write: anything beside the
// file then is a whole backup, which the mark names. A cut or a kill during
// the rewrite leaves nothing else. A backup that the disk has no room for
// begins nothing: the file stays as it was, with 61, and nothing beside.
TEST(GivenUp, IsGoneBeforeTheFileIsWrittenInPlace) {
  static const std::regex backup(R"(\.notes\.txt\.bak\.[a-z0-9]{7})");
  const struct {
    const char* label;
    Route route;
    Call call;
    int err;
    int nth;
    bool backed_up;  // whether a backup stands beside the file then
    int status;      // how the run ends
  } cases[] = {
      {"the backup's write finds the disk full", Route::hard_linked, Call::write, ENOSPC,
       1, false, 61},
      {"the backup's flush finds the quota reached", Route::hard_linked, Call::sync,
       EDQUOT, 1, false, 61},
      {"the directory refuses the backup's name", Route::hard_linked, Call::rename,
       EACCES, 1, false, 0},
      {"the fresh file cannot take an attribute", Route::by_rename, Call::set_attribute,
       EOPNOTSUPP, 2, true, 0},
  };
  for (const auto& c : cases) {
    // Made with a name from the start, it is there to be seen.
    SCOPED_TRACE(std::string(c.label) + ", side files made with a name");
    Trial trial(korandel, c.route);
    trial.fake().fail(Call::create_unnamed, EOPNOTSUPP, 1);
    trial.fake().fail(Call::create_unnamed, EOPNOTSUPP, 2);
    trial.fake().fail(c.call, c.err, c.nth);
    std::vector<std::string> beside;
    bool reached = false;
    // The file's own write: the backup's comes first, whether it fails or
    // not, and a fresh file given up wrote nothing.
    trial.fake().before(Call::write, 2, [&] {
      reached = true;
      for (const std::string& name : trial.entries()) {
        if (name == "notes.txt") continue;
        beside.push_back(name);
        EXPECT_TRUE(std::regex_match(name, backup)) << name << " was left there";
        EXPECT_EQ(read_file(trial.in_dir(name)), trial.old_bytes()) << name;
        std::string mark = extended_attributes(trial.file_path())["user.reflow.backup"];
        EXPECT_NE(mark.find(" " + name), std::string::npos) << printable(mark);
      }
    });
    EXPECT_EQ(trial.run(), c.status);
    EXPECT_TRUE(trial.same_inode());
    EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
    if (c.status != 0) {
      EXPECT_FALSE(reached) << "the file was written without room for its backup";
      EXPECT_EQ(trial.bytes(), trial.old_bytes());
      continue;
    }
    EXPECT_TRUE(reached) << "the file was not written in place";
    EXPECT_EQ(beside.size(), c.backed_up ? 1u : 0u);
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
  }
}

// An attribute that goes between the listing and the read of its value is
// no loss and no reason to keep the file: the fresh file takes the rest
// and replaces it. The user's attribute is the last one read and then set
// on the fresh file, after the access control list.
TEST(WriteBackRoutes, AnAttributeGoneSinceTheListingIsNoReasonToRewriteInPlace) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::vector<Call> calls = clean_calls(*tool, Route::by_rename);
    std::vector<std::size_t> copies;
    for (std::size_t i : positions(calls, Call::get_attribute)) {
      if (i + 1 < calls.size() && calls[i + 1] == Call::set_attribute)
        copies.push_back(i);
    }
    ASSERT_EQ(copies.size(), 2u)
        << "the list and the user's attribute: " << call_list(calls);
    Trial trial(*tool, Route::by_rename);
    trial.fake().fail_at(copies.back(), ENODATA);
    EXPECT_EQ(trial.run(), 0) << trial.fake().console_output();
    EXPECT_EQ(trial.fake().injected(), 1);
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
    EXPECT_FALSE(trial.same_inode()) << "rewritten in place";
    EXPECT_TRUE(trial.same_access_lists());
    EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
  }
}

// Where the file system keeps no marks, a file of a backup's name beside
// the file refuses it only where a run could have made it: one of root's,
// of the file's owner or of the user who runs. Another user's is nobody's
// concern, and a directory that hides its names from the run hides a
// backup from this look as from any other; a listing that fails otherwise
// ends the run with its failure.
TEST(LeftoverBackupWithoutMarks, OnlyOneThatARunCouldHaveMadeRefusesTheFile) {
  const struct {
    const char* label;
    bool others;   // the file of that name is another user's
    int list_err;  // how the listing fails, or 0
    int status;
  } cases[] = {
      {"the running user's", false, 0, permission_denied},
      {"another user's", true, 0, 0},
      {"in a directory that hides its names", false, EACCES, 0},
      {"in a directory whose listing fails", false, EIO, device_io_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.others && geteuid() != 0) {
      std::printf("[ skipped  ] %s: giving a file to another user needs root\n", c.label);
      continue;
    }
    ScratchDir scratch;
    std::string file = scratch.file("notes.txt");
    std::string leftover = scratch.file(".notes.txt.bak.abc1234");
    write_file(file, old_text(korandel));
    write_file(leftover, "the old text\r\n");
    if (c.others) {
      ASSERT_EQ(::chown(leftover.c_str(), other_owner, other_owner), 0);
    }
    FakePlatform fake;
    // The read of the mark, the run's first attribute call.
    fake.fail(Call::get_attribute, EOPNOTSUPP, 1);
    if (c.list_err != 0) fake.fail(Call::list_dir, c.list_err, 1);
    std::string program = "korandel";
    char* argv[] = {program.data(), file.data(), nullptr};
    EXPECT_EQ(run_tool(korandel_variant, korandel_module_name, 2, argv, fake), c.status)
        << fake.console_output();
    EXPECT_EQ(fake.injected(), c.list_err != 0 ? 2 : 1) << call_list(fake.calls());
    EXPECT_EQ(read_file(file), c.status == 0 ? new_text(korandel) : old_text(korandel));
    EXPECT_EQ(read_file(leftover), "the old text\r\n");
  }
}

// An access control list of another kind than POSIX's, such as NFSv4's, is
// one that the system's attribute settings keep "by the permissions": no
// attribute call can give it to a fresh file, so only the file itself can
// keep it, and the run rewrites the file in place instead of renaming a
// fresh one over it. The fake gives the file such a list, which any call
// could read and set, under the settings the system has without a file of
// its own.
TEST(WriteBackRoutes, AnAttributeKeptByThePermissionsIsKeptByRewritingInPlace) {
  for (const Tool* tool : all_tools) {
    for (const char* name : {"system.nfs4_acl", "system.nfs4acl"}) {
      SCOPED_TRACE(std::string(tool->name) + " " + name);
      Trial trial(*tool, Route::by_rename);
      trial.fake().fail(Call::read_attribute_settings, ENOENT);
      trial.fake().add_attribute_everywhere(name, "an ACL of its own kind");
      EXPECT_EQ(trial.run(), 0);
      EXPECT_EQ(trial.fake().console_output(), "");
      EXPECT_EQ(trial.bytes(), trial.new_bytes());
      EXPECT_TRUE(trial.same_inode()) << "a fresh file took the file's place";
      const std::vector<Call>& calls = trial.fake().calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), Call::rename), 0);
      EXPECT_EQ(trial.mode(), file_mode);
      EXPECT_TRUE(trial.same_metadata());
      EXPECT_EQ(trial.entries(), std::vector<std::string>{"notes.txt"});
    }
  }
}

// ---------------------------------------------------------------------------
// Someone who can write the file's directory swaps its entry between any two
// calls of a run: for a link to a file elsewhere (the victim), a link to a
// name where nothing is yet, another file (a newer version saved by an
// editor), or nothing. From the moment the entry has been looked at, the run
// must never write the victim or create the planted name, and must end with
// the new text, or with 70 and the swapped entry as it was put there.

enum class Swap { link_to_victim, dangling_link, other_file, nothing };

const char* swap_name(Swap swap) {
  switch (swap) {
    case Swap::link_to_victim:
      return "link to another file";
    case Swap::dangling_link:
      return "dangling link";
    case Swap::other_file:
      return "another file";
    case Swap::nothing:
      return "nothing";
  }
  return "?";
}

const std::string victim_text = "root's own file\r\n";
const std::string other_text = "a newer version\r\nsaved meanwhile\r\n";

// Puts what swap stands for at the trial's file, in one rename as an
// attacker would, or removes it.
void do_swap(const Trial& trial, Swap swap) {
  std::string staged = trial.outside("staged");
  switch (swap) {
    case Swap::link_to_victim:
      ASSERT_EQ(::symlink(trial.outside("victim.txt").c_str(), staged.c_str()), 0);
      break;
    case Swap::dangling_link:
      ASSERT_EQ(::symlink(trial.outside("planted.txt").c_str(), staged.c_str()), 0);
      break;
    case Swap::other_file:
      write_file(staged, other_text);
      break;
    case Swap::nothing:
      ASSERT_EQ(::unlink(trial.file_path().c_str()), 0);
      return;
  }
  ASSERT_EQ(::rename(staged.c_str(), trial.file_path().c_str()), 0);
}

// What the entry holds after a run: "link:TARGET", "file:BYTES" or "none".
std::string entry_state(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return "link:" + std::string(target, n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  return "file:" + read_file(path);
}

std::string swapped_state(const Trial& trial, Swap swap) {
  switch (swap) {
    case Swap::link_to_victim:
      return "link:" + trial.outside("victim.txt");
    case Swap::dangling_link:
      return "link:" + trial.outside("planted.txt");
    case Swap::other_file:
      return "file:" + other_text;
    case Swap::nothing:
      return "none";
  }
  return "?";
}

class SwappedEntry : public ::testing::TestWithParam<RouteParam> {};

TEST_P(SwappedEntry, NeverTurnsTheRunAgainstAnotherFile) {
  const Tool& tool = *std::get<0>(GetParam());
  Route route = std::get<1>(GetParam());
  std::vector<Call> calls = clean_calls(tool, route);
  // Until the entry is opened, a swapped entry is simply what the name
  // means: a link there is followed as a link named by the user would be.
  auto opened = std::find(calls.begin(), calls.end(), Call::open_read);
  ASSERT_NE(opened, calls.end());
  // The point of no return: just after the swap of the fresh file and the
  // entry, which a look at what came out can still undo, or in place the
  // first write, just after the last look at the entry. A swap from there
  // on changes only the name, not the file the run writes: the new text
  // goes where it would have gone, and the swap then stands over it, as any
  // later change would.
  auto first = [&](Call call) {
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) -
                                    calls.begin());
  };
  // In place, the last look at the entry is the look-up after the mark,
  // before the read back of the bytes.
  std::size_t mark = in_place_calls(calls).mark_set;
  std::size_t no_return =
      route == Route::by_rename
          ? first(Call::exchange) + 1
          : static_cast<std::size_t>(
                std::find(calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end(),
                          Call::lookup) -
                calls.begin()) +
                1;
  ASSERT_LT(no_return, calls.size());

  std::vector<std::string> bad;
  std::map<std::string, int> outcomes;
  for (Swap swap :
       {Swap::link_to_victim, Swap::dangling_link, Swap::other_file, Swap::nothing}) {
    for (std::size_t i = static_cast<std::size_t>(opened - calls.begin());
         i < calls.size(); ++i) {
      Trial trial(tool, route);
      write_file(trial.outside("victim.txt"), victim_text);
      ASSERT_EQ(::chmod(trial.outside("victim.txt").c_str(), 0600), 0);
      bool swapped = false;
      trial.fake().before_each([&](std::size_t index, Call) {
        if (index == i && !swapped) {
          swapped = true;
          do_swap(trial, swap);
        }
      });
      int status = trial.run();

      std::ostringstream where;
      where << swap_name(swap) << " before call " << i << " (" << call_name(calls[i])
            << "): ";
      auto complain = [&](const std::string& what) { bad.push_back(where.str() + what); };
      if (!swapped) complain("the run ended before the swap");
      if (read_file(trial.outside("victim.txt")) != victim_text) {
        complain("the victim was written");
      }
      if (::access(trial.outside("planted.txt").c_str(), F_OK) == 0) {
        complain("the planted name was created");
      }
      std::vector<std::string> entries = trial.entries();
      bool present = entry_state(trial.file_path()) != "none";
      // Once the swap is made, something that someone puts in the entry
      // stands: the run then refuses, and the loaded file waits, whole,
      // under the fresh file's name.
      bool old_waits = i >= no_return && status == permission_denied &&
                       entries.size() == (present ? 2u : 1u) &&
                       read_file(trial.in_dir(entries[0])) == trial.old_bytes();
      if (!old_waits && entries != (present ? std::vector<std::string>{"notes.txt"}
                                            : std::vector<std::string>{})) {
        complain("something was left beside the file");
      }
      std::string state = entry_state(trial.file_path());
      std::string kept = swapped_state(trial, swap);
      if (route == Route::hard_linked && status != 0 &&
          trial.link_bytes() != trial.old_bytes()) {
        complain("the other hard link was changed by a failed run");
      }
      bool late = i >= no_return;
      // Caught while the run could still refuse: whatever took the entry's
      // place is someone's, and the run must leave it alone.
      if (!late && swap != Swap::nothing && status != permission_denied) {
        complain("not refused (status " + std::to_string(status) + ")");
      }
      if (status == 0) {
        if (state != "file:" + trial.new_bytes() && !(late && state == kept)) {
          complain("succeeded, leaving " + printable(state, 60));
        }
        if (route == Route::hard_linked && state == kept &&
            trial.link_bytes() != trial.new_bytes()) {
          complain("succeeded, but the loaded file lacks the new text");
        }
        if (trial.fake().console_output() != "") complain("output on success");
        ++outcomes["new text"];
      } else if (status == permission_denied) {
        // An entry emptied once the swap is made gets the loaded file back.
        bool restored =
            late && swap == Swap::nothing && state == "file:" + trial.old_bytes();
        if (state != kept && !restored)
          complain("refused, but the entry holds " + printable(state, 60));
        if (!is_report_of(trial.fake().console_output(), status, tool)) {
          complain("no report");
        }
        ++outcomes["70"];
      } else if (status == file_not_found && swap == Swap::nothing) {
        // Gone before it could be opened: as if it had never been there.
        if (state != "none") complain("not found, yet the entry holds " + state);
        ++outcomes["53"];
      } else {
        complain("status " + std::to_string(status));
      }
    }
  }
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << bad.size() << " swaps went wrong:" << all
                           << "\nThe calls of the run: " << call_list(calls);
  std::printf("[  swaps   ] %s %s: %d new text, %d refused with 70, %d not found\n",
              tool.name, route_name(route), outcomes["new text"], outcomes["70"],
              outcomes["53"]);
}

INSTANTIATE_TEST_SUITE_P(Routes, SwappedEntry,
                         ::testing::Combine(::testing::ValuesIn(all_tools),
                                            ::testing::Values(Route::by_rename,
                                                              Route::hard_linked)),
                         route_param_name);

// A named link whose target is changed between the look-up that follows it
// and the open: the file opened is not the file found, so nothing is
// written anywhere.
TEST(SwappedEntryLink, RetargetedBetweenTheWalkAndTheOpen) {
  ScratchDir scratch;
  std::string real = scratch.file("real.txt");
  std::string victim = scratch.file("victim.txt");
  write_file(real, old_text(korandel));
  write_file(victim, victim_text);
  ASSERT_EQ(::symlink("real.txt", scratch.file("notes.txt").c_str()), 0);
  FakePlatform fake;
  fake.before(Call::open_read, 1, [&] {
    ASSERT_EQ(::symlink("victim.txt", scratch.file("staged").c_str()), 0);
    ASSERT_EQ(::rename(scratch.file("staged").c_str(), scratch.file("notes.txt").c_str()),
              0);
  });
  std::string program = "korandel";
  std::string name = scratch.file("notes.txt");
  char* argv[] = {program.data(), name.data(), nullptr};
  int status = run_tool(korandel_variant, korandel_module_name, 2, argv, fake);
  EXPECT_EQ(status, permission_denied);
  EXPECT_TRUE(is_report_of(fake.console_output(), status, korandel));
  EXPECT_EQ(read_file(victim), victim_text);
  EXPECT_EQ(read_file(real), old_text(korandel));
}

// The report goes to standard output alone; the key prompt follows only when
// both standard handles are the console.
TEST(Report, PromptsOnlyWhenBothHandlesAreTheConsole) {
  struct {
    bool in, out;
    bool prompts;
  } cases[] = {{false, false, false},
               {true, false, false},
               {false, true, false},
               {true, true, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "stdin console " << c.in << ", stdout console " << c.out);
    ScratchDir dir;
    FakePlatform fake;
    fake.set_console(0, c.in);
    fake.set_console(1, c.out);
    std::string program = "strip";
    std::string name = dir.file("absent.txt");
    char* argv[] = {program.data(), name.data(), nullptr};
    int status = run_tool(strip_variant, strip_module_name, 2, argv, fake);
    EXPECT_EQ(status, 53);
    EXPECT_TRUE(fake.signals_set_up());
    std::string out = fake.console_output();
    const std::string prompt = "\r\nHit any key to return to system\r\n";
    if (c.prompts) {
      ASSERT_GT(out.size(), prompt.size());
      EXPECT_EQ(out.substr(out.size() - prompt.size()), prompt);
      out.resize(out.size() - prompt.size());
      EXPECT_EQ(fake.key_waits(), 1);
    } else {
      EXPECT_EQ(fake.key_waits(), 0);
    }
    EXPECT_TRUE(is_report_of(out, status, strip));
    EXPECT_NE(out.find("File not found in module STRIP    at address "),
              std::string::npos)
        << printable(out);
  }
}

TEST(Report, NothingAtAllWhenTheRunSucceedsAtTheConsole) {
  for (const char* text : {"abc\r\n", "", "> keep\r\nnext line\r\n"}) {
    SCOPED_TRACE(printable(text));
    ScratchDir dir;
    write_file(dir.file("t.txt"), text);
    FakePlatform fake;
    fake.set_console(0, true);
    fake.set_console(1, true);
    std::string program = "korandel";
    std::string name = dir.file("t.txt");
    char* argv[] = {program.data(), name.data(), nullptr};
    EXPECT_EQ(run_tool(korandel_variant, korandel_module_name, 2, argv, fake), 0);
    EXPECT_EQ(fake.console_output(), "");
    EXPECT_EQ(fake.key_waits(), 0);
    EXPECT_TRUE(fake.signals_set_up());
  }
}

}  // namespace
}  // namespace reflow::testing
