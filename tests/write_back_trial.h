// One run of a tool through the fake platform on a file that carries an
// access control list and an attribute, by each way the write-back can go:
// what the tests of the write-back share.
#ifndef REFLOW_TESTS_WRITE_BACK_TRIAL_H_
#define REFLOW_TESTS_WRITE_BACK_TRIAL_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "metadata.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/run.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {

// "w00 w01 ... " for words from to to - 1, blank-separated.
std::string words(int from, int to);

// A kept quoted line, then a paragraph of short lines that joins into one
// and breaks again: the text shrinks a little, as typical prose does.
std::string old_text(const Tool& tool);

// One line of 819 four-letter words, 4,096 bytes: a text that grows as it
// is broken.
std::string one_line_page();

// On success, what the tool makes of text by the tests' own model of the
// reflow (literal_model.h), so that the expectations follow the constants.
// On failure (the model does not reflow it), a test failure and the text as
// the model left it.
std::string reflowed(const Tool& tool, const std::string& text);

// The same for old_text: what a clean run leaves in the file.
const std::string& new_text(const Tool& tool);

// Checks that out is exactly one report line whose words are those of the
// exit status, for this tool's module name.
::testing::AssertionResult is_report_of(const std::string& out, int status,
                                        const Tool& tool);

// How the write-back goes on a clean run.
enum class Route {
  by_rename,       // a fresh file renamed over the old one
  hard_linked,     // several links: rewritten in place
  dir_refuses,     // the directory refuses the fresh file: in place
  owner_not_kept,  // the fresh file cannot take the owner on: in place
  vanished,        // the file goes between load and write-back: made anew
};

const char* route_name(Route route);

// How many descriptors this process holds open now. A run in this process
// must give back every one it opened, on every route and every failure.
int open_descriptors();

// Names for test parameters, so that test listings stay the same from build
// to build.
void PrintTo(const Tool* tool, std::ostream* os);
void PrintTo(Route route, std::ostream* os);

// A way the write-back goes: a route, and the calls that the file system
// cannot do on it, which then answer as a file system without them does.
struct Way {
  const char* label;
  Route route;
  std::vector<Call> unsupported;

  void take_away(FakePlatform& fake) const {
    for (Call call : unsupported) {
      fake.fail(call, call == Call::exchange ? EINVAL : EOPNOTSUPP);
    }
  }
};

// Every way, each fallback a file system may force included.
inline const Way ways[] = {
    {"by rename", Route::by_rename, {}},
    {"by rename, named fresh file", Route::by_rename, {Call::create_unnamed}},
    {"by rename, without swaps", Route::by_rename, {Call::exchange}},
    {"by rename, neither", Route::by_rename, {Call::create_unnamed, Call::exchange}},
    {"made anew", Route::vanished, {}},
    {"made anew, named fresh file", Route::vanished, {Call::create_unnamed}},
    {"in place", Route::hard_linked, {}},
    {"in place, named backup", Route::hard_linked, {Call::create_unnamed}},
    {"in place without a backup", Route::dir_refuses, {}},
};

inline constexpr unsigned file_mode = 0640;
inline constexpr unsigned other_owner = 65534;

// One run of a tool in its own scratch directory, on a fresh copy of
// old_text at work/notes.txt, named on the command line in capitals.
class Trial {
 public:
  Trial(const Tool& tool, Route route) : tool_(tool), route_(route) {
    dir_ = scratch_.file("work");
    file_ = dir_ + "/notes.txt";
    ::mkdir(dir_.c_str(), 0755);
    write_file(file_, old_text(tool));
    ::chmod(file_.c_str(), file_mode);
    // A named entry that denies, one that allows, and an attribute of the
    // user's: none of them may be lost on any route.
    if (!set_acl(file_, "u::rw-,g::r--,o::---,u:65534:---,u:1:r--,m::r--") ||
        !set_attribute(file_, "user.note", "kept")) {
      ADD_FAILURE() << "the scratch file system takes no ACL or attribute";
    }
    metadata_ = extended_attributes(file_);
    switch (route) {
      case Route::by_rename:
        break;
      case Route::hard_linked:
        ::mkdir(scratch_.file("other").c_str(), 0755);
        if (::link(file_.c_str(), link_path().c_str()) != 0) ADD_FAILURE() << "link";
        break;
      case Route::dir_refuses:
        // Neither the fresh file, named or not, nor a backup.
        fake_.fail(Call::create_unnamed, EACCES, 1);
        fake_.fail(Call::create_temp, EACCES, 1);
        fake_.fail(Call::create_unnamed, EACCES, 2);
        break;
      case Route::owner_not_kept:
        if (::chown(file_.c_str(), other_owner, other_owner) != 0)
          ADD_FAILURE() << "chown";
        fake_.fail(Call::change_owner, EPERM);
        break;
      case Route::vanished:
        // The write-back finds nothing.
        fake_.after_load([this] { gone_ = ::unlink(file_.c_str()) == 0; });
        break;
    }
    struct stat st;
    if (::stat(file_.c_str(), &st) == 0) inode_ = st.st_ino;
  }

  FakePlatform& fake() { return fake_; }

  // Runs the tool, and fails the test when the run leaves a descriptor open.
  int run() {
    int before = open_descriptors();
    int status = run_tool_here();
    EXPECT_EQ(open_descriptors(), before) << "the run left descriptors open";
    return status;
  }

  int run_tool_here() {
    // In capitals, so the name is matched ignoring case; a file made anew
    // takes the name as typed, so that one is typed as it will be checked.
    std::string name = dir_ + (route_ == Route::vanished ? "/notes.txt" : "/NOTES.TXT");
    return run_in_process(tool_, name, fake_, &failure_);
  }

  // The failure that ended the last run; number 0 when it succeeded.
  const RunError& failure() const { return failure_; }

  // The file's bytes, or nothing when it is not there.
  std::optional<std::string> bytes() const {
    if (::access(file_.c_str(), F_OK) != 0) return std::nullopt;
    return read_file(file_);
  }
  std::string link_bytes() const { return read_file(link_path()); }
  // The path of name in the file's directory.
  std::string in_dir(const std::string& name) const { return dir_ + "/" + name; }
  // The path of name beside the work directory, out of the run's way.
  std::string outside(const std::string& name) const { return scratch_.file(name); }
  const std::string& file_path() const { return file_; }
  std::string old_bytes() const { return old_text(tool_); }
  const std::string& new_bytes() const { return new_text(tool_); }
  // Whether the file was there when the write-back began: not when it was
  // made to vanish.
  bool had_file() const { return !gone_; }

  // Whether the file is still the same inode as before the run.
  bool same_inode() const {
    struct stat st;
    return ::stat(file_.c_str(), &st) == 0 && st.st_ino == inode_;
  }
  unsigned mode() const {
    struct stat st;
    return ::stat(file_.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Whether the file still carries its access control list and its
  // attributes, exactly.
  bool same_metadata() const { return extended_attributes(file_) == metadata_; }
  // The same access control lists (system.posix_acl_*) as before the run.
  bool same_access_lists() const {
    auto lists = [](std::map<std::string, std::string> all) {
      std::erase_if(all, [](const auto& entry) {
        return entry.first.rfind("system.posix_acl_", 0) != 0;
      });
      return all;
    };
    return lists(extended_attributes(file_)) == lists(metadata_);
  }

  // The names in the file's directory.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Exactly the file, or nothing when it is not there.
  std::vector<std::string> clean_entries() const {
    if (!bytes()) return {};
    return {"notes.txt"};
  }

 private:
  std::string link_path() const { return scratch_.file("other/notes.lnk"); }

  const Tool& tool_;
  Route route_;
  ScratchDir scratch_;
  std::string dir_;
  std::string file_;
  ino_t inode_ = 0;
  std::map<std::string, std::string> metadata_;
  bool gone_ = false;
  FakePlatform fake_;
  RunError failure_{0, CallSite::here()};
};

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_WRITE_BACK_TRIAL_H_
