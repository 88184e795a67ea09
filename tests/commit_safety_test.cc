// What a run's files grant and what a power cut leaves, on every way the
// write-back can go. At every call of a run, no user may open any file the
// run has made with more access than the old file gave that user, as the
// system itself decides. And from the calls the run made, every state of the
// disk that a power cut could leave must hold the old text or the new one
// whole under the file's name (in place, the backup then holds all of the
// old), and once the run has ended in success the new text, with nothing
// beside it that the run removed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "metadata.h"
#include "program_runner.h"
#include "reflow/base/run_error.h"
#include "write_back_trial.h"

namespace reflow::testing {
namespace {

// ---------------------------------------------------------------------------
// Access.

struct User {
  const char* label;
  uid_t uid;
  gid_t gid;
};

// A member of the old file's group whom its list names and denies, a user
// it names and lets read, another member of its group, and anyone else.
const User users[] = {{"denied by name", 65534, 0},
                      {"allowed by name", 1, 1},
                      {"the group", 2, 0},
                      {"others", 3, 3}};

constexpr int can_read = access_read, can_write = access_write;

int access_of(const std::string& path, const User& user) {
  return access_as(path, user.uid, user.gid);
}

// How the old file and its directory say who may do what.
enum class Rights {
  file_list,    // the file's own list, which denies a user by name
  default_list  // no list on the file; the directory's default names a user
};

TEST(FreshFileAccess, NobodyCanOpenWhatTheRunMakesWithMoreThanTheOldFileGave) {
  if (!running_as_root()) GTEST_SKIP() << "trying other users' access needs root";
  std::vector<std::string> bad;
  int probes = 0;
  for (Rights rights : {Rights::file_list, Rights::default_list}) {
    for (const Way& way : ways) {
      std::string where =
          std::string(way.label) +
          (rights == Rights::file_list ? ", the file's list" : ", the directory's list");
      Trial trial(korandel, way.route);
      way.take_away(trial.fake());
      // Every user may reach the directory; only the files' rights decide.
      ASSERT_EQ(::chmod(trial.outside("").c_str(), 0711), 0);
      std::string dir = trial.in_dir("");
      if (rights == Rights::default_list) {
        ASSERT_EQ(::removexattr(trial.file_path().c_str(), "system.posix_acl_access"), 0);
        ASSERT_EQ(::chmod(trial.file_path().c_str(), file_mode), 0);
        // It names one of the others, whom the old file keeps out.
        ASSERT_TRUE(set_acl(dir, "u::rwx,g::r-x,o::---,u:3:rw-,m::rwx", true));
      }
      std::map<const User*, int> old_access;
      for (const User& user : users)
        old_access[&user] = access_of(trial.file_path(), user);
      // The trial's rights mean something: the tests below are not empty.
      if (rights == Rights::file_list) {
        ASSERT_EQ(old_access[&users[0]], 0) << where;
      }
      ASSERT_EQ(old_access[&users[2]], can_read) << where;
      ASSERT_EQ(old_access[&users[3]], 0) << where;

      auto look = [&](const std::string& when) {
        for (const std::string& name : trial.entries()) {
          for (const User& user : users) {
            int can = access_of(trial.in_dir(name), user);
            ++probes;
            if (can & ~old_access[&user]) {
              bad.push_back(where + ", " + when + ": " + user.label + " may " +
                            (can & can_write ? "write" : "read") + " " + name);
            }
          }
        }
      };
      trial.fake().before_each([&](std::size_t index, Call call) {
        look("before call " + std::to_string(index) + " (" + call_name(call) + ")");
      });
      EXPECT_EQ(trial.run(), 0) << where;
      look("after the run");
      EXPECT_EQ(trial.bytes(), trial.new_bytes()) << where;
      for (const User& user : users) {
        EXPECT_EQ(access_of(trial.file_path(), user), old_access[&user])
            << where << ": " << user.label << " after the run";
      }
    }
  }
  std::string all;
  for (const std::string& b : bad) all += "\n  " + b;
  EXPECT_TRUE(bad.empty()) << bad.size() << " opens were granted:" << all;
  EXPECT_GT(probes, 0);
  std::printf("[  access  ] %d opens tried as other users, %zu granted\n", probes,
              bad.size());
}

// ---------------------------------------------------------------------------
// Power cuts.

// What a power cut may leave: which file each name of the directory holds,
// and for each file the bytes known to be on the disk (none: anything).
struct Disk {
  std::map<std::string, std::uint64_t> names;
  std::map<std::uint64_t, std::optional<std::string>> bytes;
  // Whether each file carries the mark of a rewrite in place (none:
  // either, since it changed after the file's last flush).
  std::map<std::uint64_t, std::optional<bool>> marked;
};

// Applies one change of the directory's entries to names. Gives false when
// it cannot stand in that order: a name it moves is not there.
bool apply_entry(std::map<std::string, std::uint64_t>& names,
                 const FakePlatform::Step& step) {
  switch (step.call) {
    case Call::create_temp:
    case Call::link_unnamed:
    case Call::name_unnamed:
      names[step.name] = step.inode;
      return true;
    case Call::rename: {
      auto from = names.find(step.name);
      if (from == names.end()) return false;
      std::uint64_t inode = from->second;
      names.erase(from);
      names[step.other] = inode;
      return true;
    }
    case Call::exchange: {
      auto a = names.find(step.name), b = names.find(step.other);
      if (a == names.end() || b == names.end()) return false;
      std::swap(a->second, b->second);
      return true;
    }
    case Call::remove:
      return names.erase(step.name) == 1;
    default:
      return true;
  }
}

bool is_entry_change(Call call) {
  return call == Call::create_temp || call == Call::link_unnamed ||
         call == Call::name_unnamed || call == Call::rename || call == Call::exchange ||
         call == Call::remove;
}

// Every ordered choice of the changes in pending, each applied to base when
// it can stand there, handed to visit.
template <typename Visit>
void each_order(const std::map<std::string, std::uint64_t>& base,
                const std::vector<const FakePlatform::Step*>& pending,
                std::vector<bool>& used, Visit& visit) {
  visit(base);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (used[i]) continue;
    std::map<std::string, std::uint64_t> next = base;
    if (!apply_entry(next, *pending[i])) continue;
    used[i] = true;
    each_order(next, pending, used, visit);
    used[i] = false;
  }
}

// Every state that a cut after the first k steps could leave: a file's
// bytes are on the disk as its last flush left them, and the directory's
// entries as its last flush left them, followed by any of the changes made
// since, in any order.
template <typename Visit>
void each_state(const std::vector<FakePlatform::Step>& steps, std::size_t k,
                const Disk& start, Visit visit) {
  Disk disk = start;
  std::size_t flushed = 0;
  for (std::size_t i = 0; i < k; ++i) {
    if (steps[i].call == Call::sync_dir) flushed = i + 1;
  }
  std::vector<const FakePlatform::Step*> pending;
  for (std::size_t i = 0; i < k; ++i) {
    const FakePlatform::Step& step = steps[i];
    switch (step.call) {
      case Call::write:
      case Call::truncate:
        disk.bytes[step.inode] = std::nullopt;
        break;
      case Call::sync:
        disk.bytes[step.inode] = step.bytes;
        disk.marked[step.inode] = step.marked;
        break;
      case Call::set_attribute:
      case Call::remove_attribute:
        disk.marked[step.inode] = std::nullopt;
        break;
      case Call::create_temp:
      case Call::create_unnamed:
        disk.bytes[step.inode] = std::nullopt;
        break;
      default:
        break;
    }
    if (!is_entry_change(step.call)) continue;
    if (i < flushed) {
      EXPECT_TRUE(apply_entry(disk.names, step)) << "a change that cannot be made";
    } else {
      pending.push_back(&step);
    }
  }
  std::vector<bool> used(pending.size(), false);
  auto with_names = [&](const std::map<std::string, std::uint64_t>& names) {
    Disk state = disk;
    state.names = names;
    visit(state);
  };
  each_order(disk.names, pending, used, with_names);
}

// What a state holds under the file's name: "old", "new", "none", or a
// description of the damage. A name of a backup's form must hold all of
// the old text in every state; wherever the mark may be on the disk, the
// backup it names must stand beside the file, whole, or a later run would
// find a mark that names nothing; a file that holds neither text must
// carry the mark, so that every later run refuses it.
std::string judge(const Disk& disk, const std::string& old, const std::string& fresh,
                  bool had_file) {
  static const std::regex backup(R"(\.notes\.txt\.bak\.[a-z0-9]{7})");
  bool whole_backup = false;
  for (const auto& [name, inode] : disk.names) {
    if (!std::regex_match(name, backup)) continue;
    auto saved = disk.bytes.find(inode);
    if (saved == disk.bytes.end() || saved->second != old) {
      return "a backup's name holds less than the old text";
    }
    whole_backup = true;
  }
  auto at = disk.names.find("notes.txt");
  if (at == disk.names.end()) return had_file ? "the name holds nothing" : "none";
  auto mark = disk.marked.find(at->second);
  // Unknown since its last flush: it may be there.
  bool may_be_marked = mark != disk.marked.end() && mark->second != false;
  if (may_be_marked && !whole_backup) return "the mark may name a backup that is lost";
  auto known = disk.bytes.find(at->second);
  std::optional<std::string> bytes =
      known == disk.bytes.end() ? std::optional<std::string>(old) : known->second;
  if (bytes == fresh) return "new";
  if (bytes == old) return "old";
  bool marked = mark != disk.marked.end() && mark->second == true;
  if (!marked) return "the name holds mixed bytes without the mark";
  // In place, a part-written file is whole again from its backup.
  if (whole_backup) return "old";
  return bytes ? "the name holds other bytes" : "the name holds unflushed bytes";
}

TEST(PowerCut, AtAnyMomentLeavesTheOldTextOrTheNewWholeAndTheNewOnceDone) {
  for (const Tool* tool : all_tools) {
    for (const Way& way : ways) {
      // Where the directory cannot take a backup, nothing can keep the old
      // text through a cut in the middle of a rewrite in place.
      if (way.route == Route::dir_refuses) continue;
      SCOPED_TRACE(std::string(tool->name) + " " + way.label);
      Trial trial(*tool, way.route);
      way.take_away(trial.fake());
      Disk start;
      struct stat st;
      ASSERT_EQ(::stat(trial.file_path().c_str(), &st), 0);
      if (way.route != Route::vanished) start.names["notes.txt"] = st.st_ino;
      ASSERT_EQ(trial.run(), 0);
      ASSERT_EQ(trial.bytes(), trial.new_bytes());
      // What the run left, which no cut after it may undo: a side file that
      // it removed must not come back, as an unflushed removal could.
      std::vector<std::string> left = trial.entries();

      const std::vector<FakePlatform::Step>& steps = trial.fake().steps();
      std::set<std::string> bad;
      int states = 0;
      for (std::size_t k = 0; k <= steps.size(); ++k) {
        bool done = k == steps.size();
        each_state(steps, k, start, [&](const Disk& disk) {
          ++states;
          std::string seen = judge(disk, trial.old_bytes(), trial.new_bytes(),
                                   way.route != Route::vanished);
          bool fine =
              done ? seen == "new" : seen == "new" || seen == "old" || seen == "none";
          if (done && fine) {
            std::vector<std::string> names;
            for (const auto& [name, inode] : disk.names) names.push_back(name);
            if (names != left) seen = "a removed side file may come back";
            fine = names == left;
          }
          if (!fine) {
            bad.insert((done ? std::string("once the run has ended")
                             : "after step " + std::to_string(k)) +
                       ": " + seen);
          }
        });
      }
      std::string all;
      for (const std::string& b : bad) all += "\n  " + b;
      std::string trace;
      for (const FakePlatform::Step& step : steps) {
        trace += std::string(" ") + call_name(step.call);
      }
      EXPECT_TRUE(bad.empty()) << "a power cut leaves the file damaged:" << all
                               << "\nsteps:" << trace;
      EXPECT_GT(states, static_cast<int>(steps.size()));
      std::printf("[  power   ] %s %s: %zu steps, %d states a cut could leave\n",
                  tool->name, way.label, steps.size(), states);
    }
  }
}

// ---------------------------------------------------------------------------
// What the new file carries.

// An attribute that the system's settings say to skip is not carried to the
// fresh file; the access control list is, whatever the settings say.
TEST(Carried, AttributesAsTheSystemsSettingsSay) {
  for (const char* settings : {"user.* skip\n", "user.note skip # a comment\n"}) {
    SCOPED_TRACE(printable(settings));
    Trial trial(korandel, Route::by_rename);
    trial.fake().attribute_settings(settings);
    EXPECT_EQ(trial.run(), 0);
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
    EXPECT_FALSE(trial.same_inode());
    std::map<std::string, std::string> now = extended_attributes(trial.file_path());
    EXPECT_EQ(now.count("user.note"), 0u) << "an attribute to skip was carried";
    EXPECT_EQ(now.count("system.posix_acl_access"), 1u) << "the list was lost";
  }
}

// The backup of a rewrite in place is for the file's owner alone: a
// default list of the directory that names another user is not inherited
// by it, even masked, and it is flushed and named before the file's first
// write, as the only file beside it.
TEST(Carried, TheBackupTakesNoListFromItsDirectory) {
  static const std::regex backup(R"(\.notes\.txt\.bak\.[a-z0-9]{7})");
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "made with a name" : "made without a name");
    Trial trial(korandel, Route::hard_linked);
    if (named) trial.fake().fail(Call::create_unnamed, EOPNOTSUPP);
    ASSERT_TRUE(set_acl(trial.in_dir(""), "u::rwx,g::r-x,o::---,u:3:rw-,m::rwx", true));
    std::vector<std::string> seen;
    // The file's own write, the second: the backup's is the first.
    trial.fake().before(Call::write, 2, [&] {
      for (const std::string& name : trial.entries()) {
        if (name == "notes.txt") continue;
        seen.push_back(name);
        EXPECT_TRUE(std::regex_match(name, backup)) << name;
        EXPECT_EQ(
            extended_attributes(trial.in_dir(name)).count("system.posix_acl_access"), 0u)
            << "the backup took on the directory's list";
      }
    });
    EXPECT_EQ(trial.run(), 0);
    EXPECT_EQ(seen.size(), 1u) << "no backup beside the file at its first write";
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
  }
}

// A capability, which the system drops from a file at every write, is the
// file's still after the run, rewritten in place or replaced.
TEST(Carried, ACapabilityStaysOnTheFile) {
  if (!running_as_root()) GTEST_SKIP() << "setting a capability needs root";
  // Version 2 of the stored form: the right to bind low ports, permitted.
  const std::string capability(
      "\x00\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00",
      20);
  for (Route route : {Route::by_rename, Route::hard_linked}) {
    SCOPED_TRACE(route_name(route));
    Trial trial(korandel, route);
    ASSERT_EQ(::setxattr(trial.file_path().c_str(), "security.capability",
                         capability.data(), capability.size(), 0),
              0)
        << std::strerror(errno);
    EXPECT_EQ(trial.run(), 0);
    EXPECT_EQ(trial.bytes(), trial.new_bytes());
    EXPECT_EQ(trial.same_inode(), route == Route::hard_linked);
    std::map<std::string, std::string> now = extended_attributes(trial.file_path());
    EXPECT_EQ(printable(now["security.capability"]), printable(capability));
  }
}

// A rewrite in place whose flush fails is undone; when the undo fails too,
// the run says so with 57, and the backup, which alone still holds all of
// the old text, stays beside the file.
TEST(InPlaceUndo, ThatFailsKeepsTheBackupWithTheOldText) {
  static const std::regex backup(R"(\.notes\.txt\.bak\.[a-z0-9]{7})");
  for (const Tool* tool : all_tools) {
    for (bool undo_fails : {false, true}) {
      SCOPED_TRACE(std::string(tool->name) + (undo_fails ? ", the undo fails" : ""));
      Trial trial(*tool, Route::hard_linked);
      // The backup's flush, the mark's, then the file's; then the undo's
      // write.
      trial.fake().fail(Call::sync, EIO, 3);
      if (undo_fails) trial.fake().fail(Call::write, EIO, 3);
      int status = trial.run();
      std::vector<std::string> names = trial.entries();
      if (!undo_fails) {
        EXPECT_EQ(status, device_io_error);
        EXPECT_EQ(trial.bytes(), trial.old_bytes());
        EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
        continue;
      }
      EXPECT_EQ(status, device_io_error);
      EXPECT_EQ(static_cast<int>(trial.failure().aftermath),
                static_cast<int>(Aftermath::not_put_back));
      EXPECT_TRUE(is_report_of(trial.fake().console_output(), status, *tool));
      ASSERT_EQ(names.size(), 2u);
      EXPECT_TRUE(std::regex_match(names[0], backup)) << names[0];
      EXPECT_EQ(read_file(trial.in_dir(names[0])), trial.old_bytes());
      EXPECT_EQ(trial.fake().doomed(), "") << "a signal would still remove the backup";
      // The file itself says where its old text waits.
      std::map<std::string, std::string> now = extended_attributes(trial.file_path());
      EXPECT_NE(now["user.reflow.backup"].find(" " + names[0]), std::string::npos)
          << printable(now["user.reflow.backup"]);
    }
  }
}

}  // namespace
}  // namespace reflow::testing
