// A file with several faults at once is refused for the first of them, in
// the order the load checks them: its size, a rewrite of it cut short, what
// it holds, its line ends, then the room its text takes. Each refusal
// leaves the file as it was and nothing beside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "program_runner.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {
namespace {

// Bytes of the tool's own lines of "ab", size long in all, padded with
// letters at the end (no line end there).
std::string own_lines(const Tool& tool, std::size_t size) {
  std::string text;
  while (text.size() + 2 + tool.line_end.size() < size) text += "ab" + tool.line_end;
  text.resize(size, 'x');
  return text;
}

// text with the line end of another tool put in place of its first own,
// cut back to its size.
std::string with_other_line_end(const Tool& tool, std::string text) {
  std::size_t size = text.size();
  std::size_t at = text.find(tool.line_end);
  text.replace(at, tool.line_end.size(), "zz" + other_line_end(tool) + "zz");
  text.resize(size);
  return text;
}

// text with an end mark (0x1A) inside it, not at its end.
std::string with_end_mark_inside(std::string text) {
  text[1] = 0x1A;
  return text;
}

struct OrderCase {
  const char* label;
  std::string bytes;
  bool leftover_backup;  // a backup of a cut-short rewrite lies beside it
  int status;
};

std::vector<OrderCase> order_cases(const Tool& tool) {
  const std::size_t largest = max_read_count + 1;
  std::string too_long = own_lines(tool, largest + 1);
  std::string text = own_lines(tool, 400);
  // The largest file, ending in a letter: the CRs added at its end take it
  // past the longest string.
  std::string past_longest = own_lines(tool, largest);
  return {
      {"too long, with an end mark and a foreign line end",
       with_end_mark_inside(with_other_line_end(tool, too_long)), true, overflow},
      {"cut short, with an end mark and a foreign line end",
       with_end_mark_inside(with_other_line_end(tool, text)), true, permission_denied},
      {"an end mark, and a foreign line end",
       with_end_mark_inside(with_other_line_end(tool, text)), false,
       input_past_end_of_file},
      {"a foreign line end, and past the longest string",
       with_other_line_end(tool, past_longest), false, bad_file_mode},
      {"past the longest string", past_longest, false, out_of_string_space},
  };
}

TEST(RefusalOrder, TheFirstCheckThatFailsIsTheOneReported) {
  for (const Tool* tool : all_tools) {
    for (const OrderCase& c : order_cases(*tool)) {
      SCOPED_TRACE(std::string(tool->name) + ": " + c.label);
      ScratchDir scratch;
      std::string file = scratch.file("notes.txt");
      write_file(file, c.bytes);
      std::vector<std::string> names = {"notes.txt"};
      FakePlatform fake;
      if (c.leftover_backup) {
        // Where the file system keeps no marks, a backup of the file by its
        // name alone tells of a rewrite cut short.
        write_file(scratch.file(".notes.txt.bak.abc1234"), "the old text\r\n");
        names.insert(names.begin(), ".notes.txt.bak.abc1234");
        fake.fail(Call::get_attribute, EOPNOTSUPP, 1);
      }
      EXPECT_EQ(run_in_process(*tool, file, fake), c.status) << fake.error_output();
      EXPECT_EQ(read_file(file), c.bytes);
      EXPECT_EQ(entry_names(scratch.path()), names);
      // The way back is chosen only for a text that passed every check.
      for (Call call : fake.calls()) {
        EXPECT_TRUE(call != Call::create_temp && call != Call::create_unnamed)
            << "a fresh file was made for a refused text: " << call_list(fake.calls());
      }
    }
  }
}

// A text refused is refused as such even where the way back would fail
// too: nothing of the write-back is tried for it.
TEST(RefusalOrder, ARefusedTextComesBeforeTheWayBack) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    ScratchDir scratch;
    std::string file = scratch.file("notes.txt");
    std::string bytes = with_other_line_end(*tool, own_lines(*tool, 400));
    write_file(file, bytes);
    FakePlatform fake;
    fake.fail(Call::entries_fixed, EIO);
    EXPECT_EQ(run_in_process(*tool, file, fake), bad_file_mode) << fake.error_output();
    EXPECT_EQ(fake.injected(), 0) << call_list(fake.calls());
    EXPECT_EQ(read_file(file), bytes);
  }
}

}  // namespace
}  // namespace reflow::testing
