// Every status in README's table is one that a run gives: each row has a
// way to bring it about here, and that way ends the run with exactly the
// row's status and words, and a line on standard error that names the file
// as typed with one of the row's causes and ends. A row without a way, or a
// way whose status the table lacks, fails the test. Then each way a
// failure can leave the file otherwise than unchanged, or keep a file
// beside it, says so in the words of its row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "readme_statuses.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/file/digest.h"
#include "reflow/file/side_names.h"
#include "reflow/run.h"
#include "reflow/text/string_store.h"
#include "reflow/text/text_buffer.h"
#include "scratch_dir.h"
#include "tools.h"
#include "write_back_trial.h"

namespace reflow::testing {
namespace {

// A file of CR LF lines of short words, about bytes long.
std::string text_of(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "a few short words on a line\r\n";
  return text;
}

// What a way sets up: the file's bytes (none: no file), the name typed
// (in the scratch directory, but for a device's name, which ends in a
// colon), and the faults of the fake platform.
struct Setup {
  std::optional<std::string> bytes = std::string("one two\r\nthree four\r\n");
  std::string typed = "t.txt";
  unsigned mode = 0644;
  std::function<void(FakePlatform&)> faults = [](FakePlatform&) {};
};

// Runs korandel on the setup in-process; gives the status, the report and
// the line on standard error, and the name typed in *typed.
int run(const Setup& s, std::string* report, std::string* said, std::string* typed) {
  ScratchDir scratch;
  if (s.bytes) {
    write_file(scratch.file("t.txt"), *s.bytes);
    ::chmod(scratch.file("t.txt").c_str(), s.mode);
  }
  FakePlatform fake;
  s.faults(fake);
  std::string program = "korandel";
  bool device = !s.typed.empty() && s.typed.back() == ':';
  std::string name = s.typed.empty() || device ? s.typed : scratch.file(s.typed);
  std::vector<char*> argv{program.data()};
  if (!name.empty()) argv.push_back(name.data());
  argv.push_back(nullptr);
  int status = run_tool(korandel_variant, korandel_module_name,
                        static_cast<int>(argv.size()) - 1, argv.data(), fake);
  *report = fake.console_output();
  *said = fake.error_output();
  *typed = name;
  return status;
}

// How each status of the table comes about. 5 lies below any run: the
// load makes every text end in the characters that the final cut takes,
// so the cut of the text buffer itself is asked for it.
const std::map<int, Setup>& ways() {
  static const std::map<int, Setup> table = {
      {6, {text_of(max_read_count + 2)}},
      {7, {.faults = [](FakePlatform& f) { f.fail(Call::open_read, ENOMEM); }}},
      {14, {text_of(25000)}},
      {52, {.typed = ""}},
      {53, {std::nullopt}},
      {54, {std::string("unix\nline ends\n")}},
      {57, {.faults = [](FakePlatform& f) { f.fail(Call::read, EIO); }}},
      {61, {.faults = [](FakePlatform& f) { f.fail(Call::write, ENOSPC); }}},
      {62, {std::string("one two\x1a\r\nthree four\r\n")}},
      // The size: the open file's first description.
      {63, {.faults = [](FakePlatform& f) { f.fail(Call::file_info, ESPIPE); }}},
      {64, {.typed = "t<.txt"}},
      {67, {.faults = [](FakePlatform& f) { f.fail(Call::open_write, EMFILE); }}},
      {68, {.typed = "COM1:"}},
      {70,
       {.faults =
            [](FakePlatform& f) {
              f.fail(Call::lock, EWOULDBLOCK);
              f.fail(Call::lock_shared, EWOULDBLOCK);
            }}},
      {71, {.faults = [](FakePlatform& f) { f.fail(Call::open_read, ENOMEDIUM); }}},
      {72, {.faults = [](FakePlatform& f) { f.fail(Call::open_read, EMEDIUMTYPE); }}},
      {75, {.mode = 0444}},
      {76, {.typed = "nodir/t.txt"}},
  };
  return table;
}

TEST(StatusTable, EveryStatusComesAboutAsTheTableSays) {
  std::map<int, StatusRow> rows = readme_statuses();
  ASSERT_FALSE(rows.empty()) << "README's status table was not found";
  for (const auto& [status, row] : rows) {
    SCOPED_TRACE("status " + std::to_string(status) + " " + row.words);
    if (status == illegal_function_call) {
      StringStore store;
      TextBuffer text(store);
      char* room = text.load_room(1);
      room[0] = 'x';
      text.load(1);
      try {
        text.cut_end(korandel_variant.tail_trim + 1);
        ADD_FAILURE() << "a cut longer than the text went through";
      } catch (const RunError& e) {
        EXPECT_EQ(e.number, status);
        EXPECT_EQ(run_error_text(e.number), row.words);
      }
      continue;
    }
    auto way = ways().find(status);
    if (way == ways().end()) {
      ADD_FAILURE() << "no way here to bring it about";
      continue;
    }
    std::string report, said, typed;
    EXPECT_EQ(run(way->second, &report, &said, &typed), status);
    EXPECT_TRUE(is_report_of(report, status, korandel));
    EXPECT_NE(report.find(row.words), std::string::npos) << printable(report);
    EXPECT_EQ(error_line_wrong(status, said, typed), "");
    if (status == bad_file_name_or_number) {
      EXPECT_EQ(said, "korandel: no file name was given; no file was touched\n");
    } else {
      EXPECT_EQ(said.rfind("korandel: " + typed + ": ", 0), 0u) << said;
    }
  }
  for (const auto& [status, way] : ways()) {
    EXPECT_EQ(rows.count(status), 1u) << "status " << status << " is not in the table";
  }
}

// What a failure leaves, told on standard error: each case arranges a
// failure that leaves the file otherwise than as it was, or keeps a file
// beside it, and states what the line must end with; README's row of the
// status must hold those words too.
TEST(StatusTable, WhatAFailureLeavesIsToldInTheWordsOfItsRow) {
  struct Case {
    const char* label;
    Route route;
    std::function<void(Trial&)> arrange;
    int status;
    // How the line ends: what the file holds, and the start of the name
    // of what is kept beside it, if anything is.
    std::string holds;
    std::string kept;
  };
  auto someone_saves = [](Trial& trial) {
    trial.fake().before(Call::exchange, 1, [&trial] {
      std::string other = trial.outside("saved.txt");
      write_file(other, "a version saved meanwhile\r\n");
      ASSERT_EQ(::rename(other.c_str(), trial.file_path().c_str()), 0);
    });
  };
  const Case cases[] = {
      {"the flush after the swap fails", Route::by_rename,
       [](Trial& trial) { trial.fake().fail(Call::sync_dir, EIO, 1); }, device_io_error,
       "it holds the new text", ""},
      {"someone saves before the swap", Route::by_rename, someone_saves,
       permission_denied, "the other change is left as it is", ""},
      {"someone saves, and the swap back fails", Route::by_rename,
       [&](Trial& trial) {
         someone_saves(trial);
         trial.fake().fail(Call::exchange, EIO, 2);
       },
       device_io_error,
       "it holds the new text; the version that the swap took out is in ",
       ".notes.txt.new."},
      // The backup's flush, the mark's, then the file's; then the undo's write.
      {"in place, the write and its undo fail", Route::hard_linked,
       [](Trial& trial) {
         trial.fake().fail(Call::sync, EIO, 3);
         trial.fake().fail(Call::write, EIO, 3);
       },
       device_io_error, "it may hold part of the new text; the old text is in ",
       ".notes.txt.bak."},
      {"an earlier rewrite in place was cut short", Route::by_rename,
       [](Trial& trial) {
         const std::string backup = ".notes.txt.bak.abc1234";
         write_file(trial.in_dir(backup), trial.old_bytes());
         struct stat dir;
         ASSERT_EQ(::stat(trial.in_dir("").c_str(), &dir), 0);
         std::string mark =
             mark_value({dir.st_ino, sha256_hex(trial.old_bytes()), backup});
         ASSERT_EQ(::setxattr(trial.file_path().c_str(), rewrite_mark, mark.data(),
                              mark.size(), 0),
                   0);
       },
       permission_denied, "it is as that rewrite left it; the old text is in ",
       ".notes.txt.bak."},
      {"the file went, and cannot be made", Route::vanished,
       [](Trial& trial) { trial.fake().fail(Call::link_unnamed, EIO, 1); },
       device_io_error, "it is gone, and nothing was made in its place", ""},
  };
  std::map<int, StatusRow> rows = readme_statuses();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Trial trial(korandel, c.route);
    c.arrange(trial);
    EXPECT_EQ(trial.run(), c.status);
    std::string said = trial.fake().error_output();
    EXPECT_EQ(error_line_wrong(c.status, said), "");
    std::string end = "; " + c.holds + (c.kept.empty() ? "\n" : "");
    std::size_t at = said.rfind(end);
    ASSERT_NE(at, std::string::npos) << said;
    if (c.kept.empty()) {
      EXPECT_EQ(at + end.size(), said.size()) << said;
      continue;
    }
    // The path, as a user in the scratch directory reaches it: beside the
    // name typed, in its directory.
    std::string path = said.substr(at + end.size());
    path.pop_back();
    EXPECT_EQ(path.rfind(trial.in_dir(c.kept), 0), 0u) << path;
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << path << " is not there";
  }
}

}  // namespace
}  // namespace reflow::testing
