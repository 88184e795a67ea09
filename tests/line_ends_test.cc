#include "reflow/text/line_ends.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "literal_model.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow {
namespace {

using testing::all_tools;
using testing::korandel;
using testing::strip;
using testing::Tool;

// A variant made outside the engine's list, with CR CR CR LF line ends:
// the rule must read it too, not take it for one of the listed tools.
constexpr ToolVariant three_crs{4, true, 3};
const Tool third{"three CRs", &three_crs, "", "", "\r\r\r\n"};
const std::vector<const Tool*> checked = [] {
  std::vector<const Tool*> all(std::begin(all_tools), std::end(all_tools));
  all.push_back(&third);
  return all;
}();

// The engine's rule on a copy of text in a buffer of exactly its size, so
// that the sanitizers see any byte read past its end.
bool engine_fits(const std::string& text, const Tool& tool) {
  auto copy = std::make_unique<char[]>(text.size());
  std::memcpy(copy.get(), text.data(), text.size());
  return line_ends_fit(copy.get(), text.size(), *tool.variant);
}

TEST(LineEndsTest, ShortTextsOfTheTwoTools) {
  struct Case {
    std::string text;
    bool strip_fits;
    bool korandel_fits;
  } cases[] = {
      {"", true, true},
      {"plain text", true, true},
      {"a\r\r\nb", true, false},
      {"a\r\nb", false, true},
      {"a\nb", false, false},
      {"a\rb", false, false},
      {"\n", false, false},
      {"\r", true, true},
      {"\r\r", true, false},
      {"\r\r\r", false, false},
      {"a\r\r\n\r\r\n\r\r", true, false},
      {"a\r\n\r\n\r", false, true},
      {"a\r\r\r\n", false, false},
      {"\r\na", false, true},
      {"\r\r\na", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::printable(c.text));
    EXPECT_EQ(engine_fits(c.text, strip), c.strip_fits);
    EXPECT_EQ(engine_fits(c.text, korandel), c.korandel_fits);
  }
}

// Every text of up to ten bytes made of a letter, CR and LF: the engine's
// rule and the model's literal reading agree on each, and they take as many
// as there are sequences of letters and whole line ends, with or without
// a cut-short line end after them.
TEST(LineEndsTest, EveryShortTextAgreesWithTheLiteralModel) {
  const char alphabet[] = {'a', '\r', '\n'};
  constexpr std::size_t longest = 10;
  for (const Tool* tool : checked) {
    const std::size_t end_length = tool->line_end.size();
    // whole[n]: the sequences of n bytes of letters and whole line ends.
    long whole[longest + 1];
    long expected_fitting = 0;
    for (std::size_t n = 0; n <= longest; ++n) {
      whole[n] =
          n == 0 ? 1 : whole[n - 1] + (n >= end_length ? whole[n - end_length] : 0);
      for (std::size_t cut_short = 0; cut_short < end_length && cut_short <= n;
           ++cut_short) {
        expected_fitting += whole[n - cut_short];
      }
    }
    long fitting = 0;
    std::string text;
    for (std::size_t len = 0; len <= longest; ++len) {
      std::size_t count = 1;
      for (std::size_t i = 0; i < len; ++i) count *= 3;
      for (std::size_t n = 0; n < count; ++n) {
        text.clear();
        for (std::size_t i = 0, rest = n; i < len; ++i, rest /= 3)
          text += alphabet[rest % 3];
        bool model = testing::literal_line_ends_fit(text, *tool->variant);
        ASSERT_EQ(engine_fits(text, *tool), model)
            << tool->name << " " << testing::printable(text);
        fitting += model;
      }
    }
    EXPECT_EQ(fitting, expected_fitting) << tool->name;
  }
}

// A text long enough to be tested in blocks, of lines in the tool's line
// ends, with one byte made a CR, an LF or a letter at each position, and
// then cut at each length: the two rules agree on every one, whichever part
// of the text the fault falls in.
TEST(LineEndsTest, EveryFaultInALongTextAgreesWithTheLiteralModel) {
  for (const Tool* tool : checked) {
    std::string base;
    for (int line = 0; base.size() < 100; ++line) {
      base += std::string(static_cast<std::size_t>(line % 7), 'x') + tool->line_end;
    }
    ASSERT_TRUE(engine_fits(base, *tool));
    int refused = 0;
    for (std::size_t at = 0; at < base.size(); ++at) {
      for (char c : {'\r', '\n', 'y'}) {
        std::string text = base;
        text[at] = c;
        for (std::size_t len = 0; len <= text.size(); ++len) {
          std::string cut = text.substr(0, len);
          bool model = testing::literal_line_ends_fit(cut, *tool->variant);
          ASSERT_EQ(engine_fits(cut, *tool), model)
              << tool->name << ", " << testing::printable(std::string(1, c)) << " at "
              << at << ", cut to " << len;
          refused += !model;
        }
        // The whole text is refused exactly when the byte changed a CR or
        // LF, or made one.
        bool changed = text[at] != base[at];
        bool in_line_end = base[at] == '\r' || base[at] == '\n';
        EXPECT_EQ(engine_fits(text, *tool), !(changed && (in_line_end || c != 'y')))
            << tool->name << ", " << testing::printable(std::string(1, c)) << " at "
            << at;
      }
    }
    EXPECT_GT(refused, 10000) << tool->name;
  }
}

}  // namespace
}  // namespace reflow
