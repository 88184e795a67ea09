// The reflow of whole files through a real run in this process, and the
// edits that meet the end of the room.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "literal_model.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/run.h"
#include "reflow/system/posix_platform.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow {
namespace {

using testing::ScratchDir;

// The real platform, kept away from the console so that a failure never
// waits for a key, with the report kept for the test to look at.
class QuietPlatform : public PosixPlatform {
 public:
  bool is_console(int) override { return false; }
  void write_console(const char* bytes, std::size_t n) override { out.append(bytes, n); }
  void write_error(const char* bytes, std::size_t n) override { err.append(bytes, n); }
  std::string out;
  std::string err;
};

using testing::korandel;
using testing::strip;
using testing::Tool;

struct RunResult {
  int status;
  std::string file;
  std::string out;
};

// Runs the tool on argument, a file that holds bytes.
RunResult run_named(const Tool& tool, const std::string& path,
                    const std::string& argument, const std::string& bytes) {
  testing::write_file(path, bytes);
  QuietPlatform platform;
  RunResult r;
  r.status = run_in_process(tool, argument, platform);
  r.file = testing::read_file(path);
  r.out = platform.out;
  return r;
}

RunResult run_on(const Tool& tool, const std::string& bytes) {
  ScratchDir dir;
  std::string path = dir.file("notes.txt");
  return run_named(tool, path, path, bytes);
}

// Where two byte strings first differ, for short failure messages.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  auto around = [i](const std::string& s) {
    std::string part = s.substr(i < 10 ? 0 : i - 10, 30);
    std::string shown;
    for (unsigned char c : part) {
      if (c == '\r')
        shown += "<CR>";
      else if (c == '\n')
        shown += "<LF>";
      else if (c < 0x20 || c >= 0x7f)
        shown += "<" + std::to_string(c) + ">";
      else
        shown += static_cast<char>(c);
    }
    return shown;
  };
  return "differ at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" +
         std::to_string(b.size()) + ": \"" + around(a) + "\" vs \"" + around(b) + "\"";
}

std::string rep(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// The words w00, w01, ... (or a000, a001, ...) from first to last, joined
// by blanks.
std::string words(int first, int last, const std::string& prefix = "w", int digits = 2) {
  std::string r;
  for (int i = first; i <= last; ++i) {
    if (i > first) r += ' ';
    std::string n = std::to_string(i);
    r += prefix + std::string(static_cast<std::size_t>(digits) - n.size(), '0') + n;
  }
  return r;
}

struct FileCase {
  const char* name;
  const Tool* tool;
  std::string in;
  std::string out;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class WholeFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(WholeFileTest, WritesExpectedBytes) {
  const FileCase& c = GetParam();
  RunResult r = run_on(*c.tool, c.in);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.file, c.out) << first_difference(r.file, c.out);
  // The literal model agrees on the same file.
  testing::LoadForm form = testing::literal_load_form(c.in, *c.tool->variant);
  ASSERT_FALSE(form.short_file);
  ASSERT_EQ(form.error, 0);
  testing::ModelOutcome m = testing::literal_write_form(form.text, *c.tool->variant, 40);
  EXPECT_EQ(m.error, 0);
  EXPECT_EQ(m.text, c.out) << first_difference(m.text, c.out);
}

std::string case_name(const ::testing::TestParamInfo<FileCase>& info) {
  return info.param.name;
}

const std::string crlf = "\r\n";
const std::string crcrlf = "\r\r\n";
const std::string para = words(0, 29);  // w00 ... w29, 119 characters
// "one", LF, "two", tab, "three", blank: 14 characters, no CR.
const std::string lf_tab = "one\ntwo\tthree ";
std::string words_a(int first, int last) {
  return words(first, last, "a", 3);
}
// Four-letter words a000 ... a055; each line holds fourteen (69 characters).
std::string four_lines() {
  std::string r;
  for (int line = 0; line < 4; ++line) r += words_a(14 * line, 14 * line + 13) + crlf;
  return r;
}

// The examples of the pass, as whole files before and after a run.
INSTANTIATE_TEST_SUITE_P(
    Examples, WholeFileTest,
    ::testing::Values(
        FileCase{"KorandelDropsLeadingBlanksAndJoins", &korandel,
                 "   hello world\r\nsecond line\r\n", "hello world second line\r\n"},
        FileCase{"StripDropsLeadingBlanksAndJoins", &strip,
                 "   hello world\r\r\nsecond line\r\r\n", "hello world second line\r\n"},
        FileCase{"KorandelJoinsBelowTheGuard", &korandel, "abcd\r\nfghi\r\n",
                 "abcd fghi\r\n"},
        FileCase{"KorandelGuardRefusesTheJoin", &korandel, "abcde\r\nfgh\r\n",
                 "abcde\r\nfgh\r\n"},
        FileCase{"StripJoinsBelowTheGuard", &strip, "abcd\r\r\nfg\r\r\n", "abcd fg\r\n"},
        FileCase{"StripGuardRefusesTheJoin", &strip, "abcde\r\r\nf\r\r\n",
                 "abcde\r\r\nf\r\n"},
        FileCase{"KorandelOneJoinInTheLastWindow", &korandel,
                 "aaaa bbbb\r\ncccc dddd\r\neeee\r\nffff\r\n",
                 "aaaa bbbb cccc dddd\r\neeee\r\nffff\r\n"},
        FileCase{"StripOneJoinInTheLastWindow", &strip,
                 "aaaa bbbb\r\r\ncccc dddd\r\r\neeee\r\r\nffff\r\r\n",
                 "aaaa bbbb cccc dddd\r\r\neeee\r\r\nffff\r\n"},
        FileCase{"KorandelKeepsLineWithQuoteInside", &korandel,
                 "see a > b here\r\nnext\r\n", "see a > b here\r\nnext\r\n"},
        FileCase{"StripKeepsLineWithQuoteInside", &strip,
                 "see a > b here\r\r\nnext\r\r\n", "see a > b here\r\nnext\r\n"},
        FileCase{"StripKeptLineLosesOneCr", &strip, "> q\r\r\nnext line here\r\r\n",
                 "> q\r\nnext line here\r\n"},
        FileCase{"KorandelJoinsEmptyLines", &korandel,
                 "end of para.\r\n\r\n" + para + crlf,
                 "end of para.  " + words(0, 15) + " \r\n" + words(16, 29) + crlf},
        FileCase{"StripJoinsEmptyLines", &strip,
                 "end of para.\r\r\n\r\r\n" + para + crcrlf,
                 "end of para.  " + words(0, 15) + " \r\n" + words(16, 29) + crlf},
        FileCase{"KorandelBreaksSixtyWords", &korandel, words(0, 59) + crlf,
                 words(0, 18) + " \r\n" + words(19, 37) + " \r\n" + words(38, 56) +
                     " \r\n" + words(57, 59) + crlf},
        FileCase{"StripBreaksSixtyWords", &strip, words(0, 59) + crcrlf,
                 words(0, 18) + " \r\n" + words(19, 37) + " \r\n" + words(38, 56) +
                     " \r\n" + words(57, 59) + crlf},
        FileCase{"KorandelFirstLineHolds78", &korandel,
                 rep("a", 77) + " " + rep("abcdef ", 14) + "abcdef" + crlf,
                 rep("a", 77) + " \r\n" + rep("abcdef ", 11) + crlf +
                     "abcdef abcdef abcdef abcdef" + crlf},
        FileCase{"KorandelSeesQuoteAtReach", &korandel,
                 rep("x", 40) + " " + rep("y", 36) + "> aa bb cc\r\nfurther line\r\n",
                 rep("x", 40) + " " + rep("y", 36) + "> aa bb cc\r\nfurther line\r\n"},
        FileCase{
            "KorandelMissesQuoteBeyondReach", &korandel,
            rep("x", 40) + " " + rep("y", 37) + "> aa bb cc\r\nfurther line\r\n",
            rep("x", 40) + " \r\n" + rep("y", 37) + "> aa bb cc\r\nfurther line\r\n"},
        FileCase{"KorandelThirtyPairs", &korandel, rep("ab ", 29) + "ab" + crlf,
                 rep("ab ", 26) + crlf + "ab ab ab ab" + crlf},
        FileCase{"KorandelNineBlanks", &korandel, "         \r\n", "\r\n"},
        FileCase{"StripNineBlanks", &strip, "         \r\r\n", "\r\n"},
        FileCase{"KorandelFourLinesOfFourteenWords", &korandel, four_lines(),
                 words_a(0, 14) + " \r\n" + words_a(15, 29) + " \r\n" + words_a(30, 44) +
                     " \r\n" + words_a(45, 55) + crlf},
        FileCase{"KorandelLongFirstWordStaysWhole", &korandel,
                 rep("a", 78) + " bb cc\r\n", rep("a", 78) + " \r\nbb cc\r\n"},
        FileCase{"StripLongFirstWordStaysWhole", &strip, rep("a", 78) + " bb cc\r\r\n",
                 rep("a", 78) + " \r\nbb cc\r\n"},
        FileCase{"KorandelLongFirstWordAloneStaysAsItIs", &korandel, rep("a", 100) + crlf,
                 rep("a", 100) + crlf}),
    case_name);

// Two examples of the pass on texts whose line ends are not the tool's: a
// lone LF is an ordinary character to korandel's pass, and strip's join
// cuts three characters whatever they are. The pass still makes the same of
// such a text, but no file brings one to it: the load refuses the file and
// leaves it as it was.
TEST(ForeignLineEndsTest, PassStillMakesItsExamplesButTheLoadRefusesTheFile) {
  struct Case {
    const char* name;
    const Tool* tool;
    std::string file;
    std::string loaded;  // the text as the load, without its check, gave it
    std::string out;     // what the pass, the cut and the final CR LF make of it
  } cases[] = {
      {"KorandelLoneLfAndTabAreOrdinary", &korandel, rep(lf_tab, 7) + "end\r\n",
       rep(lf_tab, 7) + "end\r", rep(lf_tab, 5) + crlf + rep(lf_tab, 2) + "end\r\n"},
      {"StripJoinCutIsBlindButLastLetterStays", &strip,
       "one two\r\nthree four\r\nfive six seven\r\n",
       "one two\r\nthree four\r\nfive six seven\r\r",
       "one two hree four\r\nfive six seven\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ModelOutcome engine =
        testing::engine_write_form(c.loaded, *c.tool->variant, 40);
    EXPECT_EQ(engine.error, 0);
    EXPECT_EQ(engine.text, c.out) << first_difference(engine.text, c.out);
    testing::ModelOutcome model =
        testing::literal_write_form(c.loaded, *c.tool->variant, 40);
    EXPECT_EQ(model.error, 0);
    EXPECT_EQ(model.text, c.out) << first_difference(model.text, c.out);

    RunResult r = run_on(*c.tool, c.file);
    EXPECT_EQ(r.status, bad_file_mode);
    EXPECT_TRUE(r.file == c.file) << first_difference(r.file, c.file);
    EXPECT_EQ(r.out.rfind("\r\nBad file mode in module ", 0), 0u) << r.out;
    EXPECT_EQ(testing::literal_load_form(c.file, *c.tool->variant).error, bad_file_mode);
  }
}

const std::string long_b = rep("b", 100);
const std::string long_c = rep("c", 90);
// Ten lines of fifteen four-letter words (74 characters), each re-broken
// after its last word, so that korandel lengthens each by one.
std::string grown_lines(int n, const std::string& line_end) {
  std::string r;
  for (int i = 0; i < n; ++i) r += words_a(15 * i, 15 * i + 14) + line_end;
  return r;
}
std::string grown_lines_out(int n) {
  std::string r;
  for (int i = 0; i < n - 1; ++i) r += words_a(15 * i, 15 * i + 14) + " \r\n";
  return r + words_a(15 * (n - 1), 15 * n - 1);
}

// The faults the pass mends: words longer than the window, kept lines whose
// CR lies beyond the loaded length, strip's kept last line, and a kept line
// that ends the text.
INSTANTIATE_TEST_SUITE_P(
    Mended, WholeFileTest,
    ::testing::Values(
        FileCase{"KorandelLongWordBeforeBlankStaysWhole", &korandel,
                 "x " + long_b + " tail\r\n", "x \r\n" + long_b + " \r\ntail\r\n"},
        FileCase{"StripLongWordBeforeBlankStaysWhole", &strip,
                 "x " + long_b + " tail\r\r\n", "x \r\n" + long_b + " \r\ntail\r\n"},
        FileCase{"KorandelLongWordBeforeLineEndIsJoinedThenBroken", &korandel,
                 "x " + long_b + "\r\nnext words\r\n",
                 "x \r\n" + long_b + " \r\nnext words\r\n"},
        FileCase{"StripLongWordBeforeLineEndIsJoinedThenBroken", &strip,
                 "x " + long_b + "\r\r\nnext words\r\r\n",
                 "x \r\n" + long_b + " \r\nnext words\r\n"},
        FileCase{"KorandelLongWordLineEndRefusedByTheGuard", &korandel,
                 "x " + long_b + "\r\nab\r\n", "x \r\n" + long_b + "\r\nab\r\n"},
        // The guard at its boundary after a long word: a CR five from the
        // end stays, one six from the end is joined.
        FileCase{"KorandelLongWordLineEndAtTheGuardStays", &korandel,
                 rep("x", 99) + "\r\nabc\r\n", rep("x", 99) + "\r\nabc\r\n"},
        FileCase{"KorandelLongWordLineEndBelowTheGuardIsJoined", &korandel,
                 rep("x", 99) + "\r\nabcd\r\n", rep("x", 99) + " \r\nabcd\r\n"},
        FileCase{"StripLongWordLineEndAtTheGuardStays", &strip,
                 rep("x", 99) + "\r\r\na\r\r\n", rep("x", 99) + "\r\r\na\r\n"},
        FileCase{"StripLongWordLineEndBelowTheGuardIsJoined", &strip,
                 rep("x", 99) + "\r\r\nab\r\r\n", rep("x", 99) + " \r\nab\r\n"},
        FileCase{"KorandelLongWordEndsTheFile", &korandel, "x " + long_b + crlf,
                 "x \r\n" + long_b + crlf},
        FileCase{"KorandelLongWordEndsFileWithoutLineEnd", &korandel, "x " + long_b,
                 "x \r\n" + long_b + crlf},
        FileCase{"StripLongWordEndsTheFile", &strip, "x " + long_b + crcrlf,
                 "x \r\n" + long_b + crlf},
        FileCase{"KorandelLongWordsInARow", &korandel,
                 "x " + long_b + " " + long_c + " end\r\n",
                 "x \r\n" + long_b + " \r\n" + long_c + " \r\nend\r\n"},
        FileCase{"KorandelKeptLineEndBeyondLoadedLength", &korandel,
                 grown_lines(10, crlf) + "> q\r\nend\r\n",
                 grown_lines_out(10) + " > q\r\nend\r\n"},
        FileCase{"KorandelKeptLineEndAfterWrapsIsFound", &korandel,
                 words(0, 39) + " > q\r\n",
                 words(0, 18) + " \r\n" + words(19, 37) + " \r\nw38 w39 > q\r\n"},
        FileCase{"StripKeptLineEndAfterWrapsIsFound", &strip, words(0, 39) + " > q\r\r\n",
                 words(0, 18) + " \r\n" + words(19, 37) + " \r\nw38 w39 > q\r\n"},
        FileCase{"StripKeptLastLineKeepsItsLastLetter", &strip, "> quoted\r\r\n",
                 "> quoted\r\n"},
        FileCase{"StripKeptLastLineLongerThanTheWindow", &strip,
                 "> " + rep("c", 75) + crcrlf, "> " + rep("c", 75) + crlf},
        FileCase{"StripKeptLastLineAfterKeptLine", &strip,
                 "> one\r\r\n> " + rep("c", 80) + crcrlf,
                 "> one\r\n> " + rep("c", 80) + crlf},
        FileCase{"KorandelKeptLineEndingTheText", &korandel, "> " + rep("c", 100) + crlf,
                 "> " + rep("c", 100) + crlf}),
    case_name);

// Without the final line ends that the load supplies: a long word that
// nothing follows, and a kept line with no CR after it, end the pass.
TEST(UnendedTextTest, PassEndsWhereNothingFollows) {
  struct Case {
    const ToolVariant* variant;
    std::string in, out;
  } cases[] = {
      {&korandel_variant, "x " + long_b, "x \r\n" + long_b},
      {&strip_variant, "x " + long_b, "x \r\n" + long_b},
      {&korandel_variant, "> " + rep("c", 100), "> " + rep("c", 100)},
      {&strip_variant, "> " + rep("c", 100), "> " + rep("c", 100)},
      {&korandel_variant, "ab\r\n> " + rep("c", 100), "ab > " + rep("c", 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 6));
    testing::ModelOutcome engine = testing::engine_pass(c.in, *c.variant, 12);
    EXPECT_EQ(engine.error, 0);
    EXPECT_EQ(engine.text, c.out);
    testing::ModelOutcome model = testing::literal_pass(c.in, *c.variant, 12);
    EXPECT_EQ(model.error, 0);
    EXPECT_EQ(model.text, c.out);
  }
}

// Every cycle but the last deletes, joins, or moves the line start past at
// least one character, so a text of n characters takes at most n + 1
// cycles, however it is made: on the texts that come nearest to that, where
// most cycles take one character each, the pass stays within the bound and
// gives the literal model's text.
TEST(CyclesTest, AtMostOneMoreThanTheTextHasCharacters) {
  struct Shape {
    const char* what;
    std::string body;  // with CR LF line ends, made the tool's own below
  } shapes[] = {
      {"blanks deleted, then the join in the last window",
       "   hello world\r\nsecond line"},
      {"a join after a long word, then the break after it", rep("x", 99) + "\r\nabcd"},
      {"the guard refuses the join", rep("x", 99) + "\r\nabc"},
      {"breaks, then the last window", words(0, 59)},
      {"nothing but blanks", rep(" ", 400)},
      {"blanks before every word", rep("   a", 120)},
      {"nothing but empty lines", rep("\r\n", 150)},
      {"blank lines between blanks", rep(" \r\n ", 100)},
      {"words longer than the window in a row", rep(rep("x", 90) + " ", 12)},
      {"long words ended by line ends", rep(rep("y", 80) + "\r\n", 12)},
      {"nothing but kept lines", rep("> q\r\n", 100)},
      {"a kept line after every word", rep("a\r\n>\r\n", 60)},
      {"one letter a line", rep("a\r\n", 150)},
  };
  for (const testing::Tool* tool : testing::all_tools) {
    const ToolVariant* variant = tool->variant;
    const std::string& line_end = tool->line_end;
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(tool->name) + ": " + shape.what);
      // The text as the load leaves it: the tool's line ends, and the CRs
      // that the cut takes again at its end.
      std::string text;
      for (std::size_t i = 0; i < shape.body.size(); ++i) {
        if (shape.body.compare(i, 2, "\r\n") == 0) {
          text += line_end;
          ++i;
        } else {
          text += shape.body[i];
        }
      }
      text += std::string(static_cast<std::size_t>(variant->tail_trim), '\r');
      testing::ModelOutcome engine = testing::engine_pass(text, *variant, 12);
      testing::ModelOutcome model = testing::literal_pass(text, *variant, 12);
      EXPECT_EQ(engine.error, model.error);
      EXPECT_TRUE(engine.text == model.text) << first_difference(model.text, engine.text);
      EXPECT_GE(engine.cycles, 1);
      EXPECT_LE(engine.cycles, static_cast<long>(text.size()) + 1)
          << "for a text of " << text.size() << " characters";
    }
  }
}

// A file of 32,768 bytes of kept lines takes no edit in korandel; the last
// kept line ends at the last position, past which line_start then points.
// That ends the pass; the cut, which holds the text twice, finds no room.
TEST(LongestTextTest, KeptLineAtTheLastPositionEndsThePass) {
  std::string file;
  while (file.size() < 32768 - 200) file += "> quoted\r\n";
  file += "> " + rep("z", static_cast<int>(32768 - file.size() - 4)) + crlf;
  ASSERT_EQ(file.size(), 32768u);
  std::string text = file.substr(0, file.size() - 1);

  testing::ModelOutcome pass = testing::engine_pass(text, korandel_variant, 12);
  EXPECT_EQ(pass.error, 0);
  EXPECT_TRUE(pass.text == text);
  testing::ModelOutcome model = testing::literal_pass(text, korandel_variant, 12);
  EXPECT_EQ(model.error, 0);
  EXPECT_TRUE(model.text == text);

  RunResult r = run_on(korandel, file);
  EXPECT_EQ(r.status, out_of_string_space);
  EXPECT_TRUE(r.file == file);
  EXPECT_EQ(r.out.rfind("\r\nOut of string space in module KORANDEL at address ", 0), 0u)
      << r.out;
}

// A text that needs one edit of a given kind, len characters long, ending in
// the tool's tail CRs. After that edit the rest is one kept line, so the pass
// makes no other edit.
enum class Edit { insert, drop, join };
std::string one_edit_text(Edit kind, const ToolVariant& v, int len) {
  std::string tail(static_cast<std::size_t>(v.tail_trim), '\r');
  std::string head;
  switch (kind) {
    case Edit::insert:  // broken after the blank at 77
      head = rep("x", 76) + " y>";
      break;
    case Edit::drop:  // the blank at 1 deleted
      head = " >";
      break;
    case Edit::join:  // the line end at 4 joined
      head = "abc" + testing::tool_of(&v).line_end + ">";
      break;
  }
  return head + rep("q", len - static_cast<int>(head.size() + tail.size())) + tail;
}

// The longest text whose one edit still fits, with a 12-character name: the
// old text, the pieces and the new text held at once.
TEST(RoomTest, FirstEditFitsUpToItsBoundary) {
  struct Case {
    const char* what;
    Edit kind;
    const ToolVariant* variant;
    int longest;
  } cases[] = {
      {"korandel insertion", Edit::insert, &korandel_variant, 20500},
      {"strip insertion", Edit::insert, &strip_variant, 20500},
      {"korandel deletion", Edit::drop, &korandel_variant, 20503},
      {"strip deletion", Edit::drop, &strip_variant, 20503},
      {"korandel join", Edit::join, &korandel_variant, 20503},
      {"strip join", Edit::join, &strip_variant, 20504},
  };
  for (const Case& c : cases) {
    for (int len = c.longest - 2; len <= c.longest + 2; ++len) {
      SCOPED_TRACE(std::string(c.what) + " of a text of " + std::to_string(len));
      std::string text = one_edit_text(c.kind, *c.variant, len);
      ASSERT_EQ(text.size(), static_cast<std::size_t>(len));
      testing::ModelOutcome engine = testing::engine_pass(text, *c.variant, 12);
      testing::ModelOutcome model = testing::literal_pass(text, *c.variant, 12);
      EXPECT_EQ(engine.error, len <= c.longest ? 0 : out_of_string_space);
      EXPECT_EQ(model.error, engine.error);
      EXPECT_TRUE(model.text == engine.text) << first_difference(model.text, engine.text);
      // A failed first edit leaves the text as it was loaded.
      if (len > c.longest) {
        EXPECT_TRUE(engine.text == text);
      }
      // The cut, which holds the text twice, always fits after that edit.
      EXPECT_EQ(testing::engine_write_form(text, *c.variant, 12).error, engine.error);
      EXPECT_EQ(testing::literal_write_form(text, *c.variant, 12).error, engine.error);
    }
  }
}

// The same edits halfway into a text near the limit: korandel first keeps
// lines of its own, which take no room, and the last of them ends in a lone
// CR for the deletion, so that a blank follows it. The deep position moves
// the peak by a few bytes either way, so the model finds the boundary.
TEST(RoomTest, DeepEditFitsUpToItsBoundary) {
  for (Edit kind : {Edit::drop, Edit::join, Edit::insert}) {
    for (int kept : {2050, 2051}) {
      std::string prefix = rep("> k\r\n", kept);
      if (kind == Edit::drop) prefix.pop_back();
      bool fitted = false;
      bool failed = false;
      for (int len = 20494; len <= 20510; ++len) {
        std::string text = prefix + one_edit_text(kind, korandel_variant,
                                                  len - static_cast<int>(prefix.size()));
        SCOPED_TRACE("edit " + std::to_string(static_cast<int>(kind)) + " after " +
                     std::to_string(prefix.size()) + " of " + std::to_string(len));
        testing::ModelOutcome engine = testing::engine_pass(text, korandel_variant, 12);
        testing::ModelOutcome model = testing::literal_pass(text, korandel_variant, 12);
        EXPECT_EQ(engine.error, model.error);
        EXPECT_TRUE(model.text == engine.text)
            << first_difference(model.text, engine.text);
        (engine.error == 0 ? fitted : failed) = true;
        if (engine.error == 0) {
          EXPECT_FALSE(failed) << "a longer text fitted after a shorter one failed";
          EXPECT_FALSE(engine.text == text) << "no edit made";
        } else {
          EXPECT_EQ(engine.error, out_of_string_space);
          EXPECT_TRUE(engine.text == text);
        }
      }
      EXPECT_TRUE(fitted && failed) << "the boundary lies outside the lengths tried";
    }
  }
}

// Runs korandel from inside dir on a file named exactly name, so that the
// name the store charges has name.size() characters.
RunResult run_in_dir(const ScratchDir& dir, const std::string& name,
                     const std::string& bytes) {
  std::string here = std::filesystem::current_path();
  EXPECT_EQ(chdir(dir.path().c_str()), 0);
  RunResult r = run_named(korandel, dir.file(name), name, bytes);
  EXPECT_EQ(chdir(here.c_str()), 0);
  return r;
}

// The whole run: a file name of 12 characters leaves room for the CR LF
// insertion in a text of 20,500 characters and not in one of 20,501; a name
// of 200 characters moves that boundary down to 20,438.
TEST(RoomTest, NameLengthMovesTheBoundaryOfAWholeRun) {
  struct Case {
    std::string name;
    int longest;
  } cases[] = {
      {"BOUNDARY.TXT", 20500},
      {rep("N", 196) + ".TXT", 20438},
  };
  for (const Case& c : cases) {
    for (int len : {c.longest, c.longest + 1}) {
      SCOPED_TRACE(std::to_string(c.name.size()) + "-character name, text of " +
                   std::to_string(len));
      // The file ends in CR LF; the load leaves its LF unread.
      std::string text = one_edit_text(Edit::insert, korandel_variant, len);
      std::string file = text + "\n";
      ScratchDir dir;
      RunResult r = run_in_dir(dir, c.name, file);
      if (len == c.longest) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.file == file.substr(0, 77) + crlf + file.substr(77))
            << first_difference(r.file, file.substr(0, 77) + crlf + file.substr(77));
      } else {
        EXPECT_EQ(r.status, out_of_string_space);
        EXPECT_TRUE(r.file == file);
        EXPECT_EQ(r.out.rfind("\r\nOut of string space in module KORANDEL", 0), 0u)
            << r.out;
      }
      testing::ModelOutcome model = testing::literal_write_form(
          text, korandel_variant, static_cast<int>(c.name.size()));
      EXPECT_EQ(model.error, r.status);
      if (r.status == 0) {
        EXPECT_TRUE(model.text == r.file);
      }
    }
  }
}

// A text of 32,767 characters loads, and its first edit finds no room.
TEST(RoomTest, LongestFileFailsAtItsFirstEdit) {
  for (const Tool* tool : testing::all_tools) {
    SCOPED_TRACE(tool->name);
    const std::string& line_end = tool->line_end;
    std::string file;
    while (file.size() < 32768) file += "some words ";
    file.resize(32768 - line_end.size());
    file += line_end;
    RunResult r = run_on(*tool, file);
    EXPECT_EQ(r.status, out_of_string_space);
    EXPECT_TRUE(r.file == file);
  }
}

}  // namespace
}  // namespace reflow
