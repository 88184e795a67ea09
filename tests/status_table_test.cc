// Every status in README's table is one that a run gives: each row has a
// way to bring it about here, and that way ends the run with exactly the
// row's status and words. A row without a way, or a way whose status the
// table lacks, fails the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Runs korandel on the setup in-process; gives the status and the report.
int run(const Setup& s, std::string* report) {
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
    std::string report;
    EXPECT_EQ(run(way->second, &report), status);
    EXPECT_TRUE(is_report_of(report, status, korandel));
    EXPECT_NE(report.find(row.words), std::string::npos) << printable(report);
  }
  for (const auto& [status, way] : ways()) {
    EXPECT_EQ(rows.count(status), 1u) << "status " << status << " is not in the table";
  }
}

}  // namespace
}  // namespace reflow::testing
