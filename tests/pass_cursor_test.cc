// The pass's cursor on small texts: after every step what it knows is true
// of the text, and after each edit it still knows what the edit left in
// place, so that the pass never scans the same characters twice.
#include "reflow/text/pass_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reflow/text/string_store.h"
#include "reflow/text/text_buffer.h"
#include "scratch_dir.h"

namespace reflow {
namespace {

using Mark = PassCursor::Mark;

// A cursor on a text of its own, in a store of its own.
class Trial {
 public:
  Trial(const std::string& text, int join_cut) : at(text_, join_cut) {
    std::memcpy(text_.load_room(text.size()), text.data(), text.size());
    text_.load(text.size());
  }

  // The text from the line start to the end, where everything the cursor
  // knows lies.
  std::string rest() {
    return std::string(at.line(),
                       static_cast<std::size_t>(text_.length() - at.line_start() + 1));
  }

  Mark first_mark(int window_end) {
    return at.first_mark(at.line(), text_.length(), window_end);
  }

  // Whether what the cursor knows is true of the text.
  ::testing::AssertionResult knows_only_the_truth() {
    const std::string r = rest();
    const int start = at.line_start();
    const int len = text_.length();
    auto char_at = [&](int p) { return r[static_cast<std::size_t>(p - start)]; };
    if (at.clean_to() < start || at.clean_to() > len + 1) {
      return ::testing::AssertionFailure() << "the clean run ends at " << at.clean_to()
                                           << ", outside " << start << " to " << len + 1;
    }
    for (int p = start; p < at.clean_to(); ++p) {
      if (char_at(p) == '>' || char_at(p) == '\r') {
        return ::testing::AssertionFailure()
               << "the clean run up to " << at.clean_to() << " holds a mark at " << p
               << " in " << testing::printable(r);
      }
    }
    if (at.next_quote() >= at.clean_to()) {
      for (int p = at.clean_to(); p < at.next_quote(); ++p) {
        if (p > len || char_at(p) == '>') {
          return ::testing::AssertionFailure()
                 << "the next \">\" is taken to be at " << at.next_quote() << ", but "
                 << p << " comes first in " << testing::printable(r);
        }
      }
      if (at.next_quote() <= len && char_at(at.next_quote()) != '>') {
        return ::testing::AssertionFailure()
               << "no \">\" at " << at.next_quote() << " in " << testing::printable(r);
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The first ">" or CR from the line start to window_end, looked for
  // character by character.
  Mark first_mark_seen(int window_end) {
    const std::string r = rest();
    for (int p = at.line_start(); p <= window_end; ++p) {
      const char c = r[static_cast<std::size_t>(p - at.line_start())];
      if (c == '>') return {Mark::quote, p};
      if (c == '\r') return {Mark::line_end, p};
    }
    return {Mark::none, 0};
  }

 private:
  StringStore store_;
  TextBuffer text_{store_};

 public:
  PassCursor at;
};

struct Step {
  enum Op { mark, blank, join, brk, keep, keep_dropping_cr } op;
  int at = 0;  // the window's end, or the edit's position
};

struct Case {
  const char* what;
  const char* text;
  int join_cut;
  std::vector<Step> steps;
  // What the cursor knows after the last step; a next_quote of 0 says that
  // the next ">" is to be looked for again.
  int line_start;
  int clean_to;
  int next_quote;
};

// The texts' positions are written out above each case, from 1.
const Case cases[] = {
    // a b _ c d CR LF e f > g CR LF
    // 1 2 3 4 5 6  7  8 9 ...
    {"the scan covers the window up to its first CR and finds the quote past it",
     "ab cd\r\nef>g\r\n",
     2,
     {{Step::mark, 12}},
     1,
     6,
     10},
    // After the join: a b _ c d _ e f > g CR LF, the quote at 9.
    {"a join keeps the clean run over its blank and moves the quote back",
     "ab cd\r\nef>g\r\n",
     2,
     {{Step::mark, 12}, {Step::join, 6}},
     1,
     7,
     9},
    {"the second scan of the window starts past the run and stops at the quote",
     "ab cd\r\nef>g\r\n",
     2,
     {{Step::mark, 12}, {Step::join, 6}, {Step::mark, 11}},
     1,
     9,
     9},
    {"a kept line leaves the quote behind the line start",
     "ab cd\r\nef>g\r\n",
     2,
     {{Step::mark, 12}, {Step::join, 6}, {Step::mark, 11}, {Step::keep, 11}},
     12,
     12,
     0},
    // a > b CR CR LF c: the first CR deleted, the next line starts at the LF.
    {"a kept line that loses its CR starts the next line past the CR left",
     "a>b\r\r\ncd",
     3,
     {{Step::mark, 7}, {Step::keep_dropping_cr, 4}},
     5,
     5,
     0},
    // CR LF _ a b > c CR LF, joined at 1 into _ _ a b > c, then the two
    // blanks deleted.
    {"a blank deleted at the line start moves the run and the quote back",
     "\r\n ab>c\r\nxyzuvw",
     2,
     {{Step::mark, 14}, {Step::join, 1}, {Step::blank}},
     1,
     1,
     4},
    {"a blank deleted where nothing is clean leaves nothing clean",
     "\r\n ab>c\r\nxyzuvw",
     2,
     {{Step::mark, 14}, {Step::join, 1}, {Step::blank}, {Step::blank}},
     1,
     1,
     3},
    // The same, scanned again after the join: _ a b > c, the run up to 4.
    {"a blank deleted before a longer run moves all of it back",
     "\r\nab>c\r\nxyzuvw",
     2,
     {{Step::mark, 14}, {Step::join, 1}, {Step::mark, 13}, {Step::blank}},
     1,
     3,
     3},
    {"nothing is known before the first scan", " ab>c\r\n", 2, {{Step::blank}}, 1, 1, 0},
    // a a _ b b _ c c > d CR LF, scanned to 5, broken after 3:
    // a a _ CR LF b b _ c c > d CR LF.
    {"a break moves the run and the quote on past its CR LF",
     "aa bb cc>d\r\n",
     2,
     {{Step::mark, 5}, {Step::brk, 3}},
     5,
     8,
     11},
    {"the scan of the next window starts past the run that the break kept",
     "aa bb cc>d\r\n",
     2,
     {{Step::mark, 5}, {Step::brk, 3}, {Step::mark, 12}},
     5,
     11,
     11},
    // a a a a a a _ b b > c CR LF, scanned to 3, broken after the long word.
    {"a break past the clean run starts a new run at the LF",
     "aaaaaa bb>c\r\n",
     2,
     {{Step::mark, 3}, {Step::brk, 7}},
     9,
     9,
     12},
    // a a a a > a _ b b > c CR LF: the first quote lies in the long word.
    {"a quote that a break leaves behind is looked for again",
     "aaaa>a bb>c\r\n",
     2,
     {{Step::mark, 3}, {Step::brk, 7}},
     9,
     9,
     0},
    {"and is then found past the new line start",
     "aaaa>a bb>c\r\n",
     2,
     {{Step::mark, 3}, {Step::brk, 7}, {Step::mark, 14}},
     9,
     12,
     12},
    // a a a a > a a CR LF b b > c: a join after the long word.
    {"a join past the quote keeps the quote and the run",
     "aaaa>aa\r\nbb>c\r\n",
     2,
     {{Step::mark, 3}, {Step::join, 8}},
     1,
     4,
     5},
    // a b CR > LF c d > e CR CR LF: strip's join cuts three characters
    // whatever they are, the ">" at 4 with them.
    {"a join whose cut takes the quote forgets it",
     "ab\r>\ncd>e\r\r\n",
     3,
     {{Step::mark, 10}, {Step::join, 3}},
     1,
     4,
     0},
    {"and the next scan finds the quote after the cut",
     "ab\r>\ncd>e\r\r\n",
     3,
     {{Step::mark, 10}, {Step::join, 3}, {Step::mark, 8}},
     1,
     6,
     6},
    // a a a a CR > b b CR LF: korandel's cut takes the ">" after a long word.
    {"a join past the clean run whose cut takes the quote forgets it",
     "aaaa\r>bb\r\n",
     2,
     {{Step::mark, 2}, {Step::join, 5}},
     1,
     3,
     0},
    // a b CR LF > c CR LF: the quote just past the cut.
    {"a join moves a quote just past its cut back",
     "ab\r\n>c\r\nxyz",
     2,
     {{Step::mark, 9}, {Step::join, 3}},
     1,
     4,
     4},
    // a b c CR CR LF d e > f CR CR LF
    {"strip's join moves the quote back by two",
     "abc\r\r\nde>f\r\r\n",
     3,
     {{Step::mark, 12}, {Step::join, 4}},
     1,
     5,
     7},
    // No ">" at all: the quote is one past the end, and moves with it.
    {"with no quote, the end is the quote and moves with the edits",
     " ab\r\ncd ef gh\r\n",
     2,
     {{Step::blank}, {Step::mark, 13}, {Step::join, 3}, {Step::mark, 5}, {Step::brk, 3}},
     5,
     8,
     16},
};

TEST(PassCursorTest, KnowsOnlyTheTruthAndKeepsWhatTheEditsLeave) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trial t(c.text, c.join_cut);
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(&step - c.steps.data() + 1));
      switch (step.op) {
        case Step::mark: {
          const Mark seen = t.first_mark_seen(step.at);
          const Mark mark = t.first_mark(step.at);
          EXPECT_EQ(mark.kind, seen.kind);
          EXPECT_EQ(mark.at, seen.at);
          break;
        }
        case Step::blank:
          ASSERT_EQ(t.rest()[0], ' ');
          t.at.delete_leading_blank();
          break;
        case Step::join:
          t.at.join_line_end(step.at);
          break;
        case Step::brk:
          t.at.break_after(step.at);
          break;
        case Step::keep:
        case Step::keep_dropping_cr:
          t.at.keep_line(step.at, step.op == Step::keep_dropping_cr);
          break;
      }
      EXPECT_TRUE(t.knows_only_the_truth());
    }
    EXPECT_EQ(t.at.line_start(), c.line_start);
    EXPECT_EQ(t.at.clean_to(), c.clean_to);
    if (c.next_quote == 0) {
      EXPECT_LT(t.at.next_quote(), t.at.clean_to()) << "the next \">\" is still known";
    } else {
      EXPECT_EQ(t.at.next_quote(), c.next_quote);
    }
  }
}

}  // namespace
}  // namespace reflow
