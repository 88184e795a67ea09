// The fast pass against the literal model, on generated texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include "literal_model.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/text/line_ends.h"
#include "tools.h"

namespace reflow {
namespace {

using testing::ModelOutcome;

struct Generated {
  std::string file;  // the file's bytes
  bool refused;      // the model's load refuses its line ends
  std::string text;  // what the pass receives, when it is not refused
  const ToolVariant* variant;
  int name_length;
  std::string what;  // how it was made, for the failure message
};

const char* tool_name(const ToolVariant* v) {
  return testing::tool_of(v).name;
}

const std::string& own_line_end(const ToolVariant* v) {
  return testing::tool_of(v).line_end;
}
const std::string& other_line_end(const ToolVariant* v) {
  return testing::other_line_end(testing::tool_of(v));
}

// The cost of a string of n characters in the store.
int cost(int n) {
  return n <= 0 ? 0 : (n + 3) / 2 * 2;
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  std::string word(int lo, int hi) {
    std::string w;
    int n = pick(lo, hi);
    for (int i = 0; i < n; ++i) w += static_cast<char>('a' + pick(0, 25));
    return w;
  }

  std::string line_end(const ToolVariant* v, int style) {
    switch (style) {
      case 0:
        return own_line_end(v);
      case 1:
        return other_line_end(v);
      default: {
        static const char* const kinds[] = {"\r\n", "\r\r\n", "\r", "\n", "\r\r\r\n"};
        return kinds[pick(0, 4)];
      }
    }
  }

  // A file body of about target bytes: words, blanks, line ends, empty
  // lines, quote marks, long words, tabs and odd bytes, and in style 2 lone
  // LFs and CRs. One paragraph has no line ends, so that every break
  // lengthens the text.
  std::string body(const ToolVariant* v, int style, std::size_t target,
                   bool one_paragraph) {
    std::string s;
    // Mostly prose; some texts are dense with the rarer pieces.
    int odd = chance(20) ? 12 : 2;
    while (s.size() < target) {
      int r = pick(1, 100);
      if (r <= 60) {
        s += word(1, 9);
      } else if (r <= 62) {
        s += word(70, 200);
      } else if (r <= 70) {
        s += std::string(static_cast<std::size_t>(pick(1, 5)), ' ');
      } else if (r <= 80) {
        s += one_paragraph ? " " : line_end(v, style);
      } else if (r <= 83) {
        s += one_paragraph ? " " : line_end(v, style) + line_end(v, style);
      } else if (r <= 86 && !one_paragraph) {
        s += '>';
      } else if (r <= 100 - odd) {
        s += ' ';
      } else {
        // Other styles than 2 keep to line ends of their kind.
        const bool lone = style == 2;
        int k = pick(0, 4);
        if (k == 0 && lone) s += '\n';
        if (k == 1 && lone) s += '\r';
        if (k == 2) s += '\t';
        if (k >= 3 || (k <= 1 && !lone)) {
          char c;
          do c = static_cast<char>(pick(0, 255));
          while (c == '\x1a' || (!lone && (c == '\r' || c == '\n')));
          s += c;
        }
      }
      if (r <= 62 && chance(85)) s += ' ';
    }
    return s;
  }

  // A generated file cut or padded to a size that loads a text no longer
  // than a string.
  static std::string loadable(std::string file) {
    if (file.size() > static_cast<std::size_t>(max_read_count) - 4) {
      file.resize(static_cast<std::size_t>(max_read_count) - 4);
    }
    while (file.size() < 6) file += 'z';
    return file;
  }

  Generated make(std::uint32_t seed) {
    Generated g;
    g.variant = testing::all_tools[seed % std::size(testing::all_tools)]->variant;
    int style = chance(70) ? 0 : chance(60) ? 1 : 2;
    int size_class = pick(1, 100);
    std::size_t target;
    bool one_paragraph = false;
    if (size_class <= 80) {
      target = static_cast<std::size_t>(pick(5, 700));
    } else if (size_class <= 92) {
      target = static_cast<std::size_t>(pick(700, 5000));
    } else if (size_class <= 95) {
      one_paragraph = chance(40);
      target = static_cast<std::size_t>(one_paragraph ? pick(19800, 20500)
                                                      : pick(19500, 21000));
    } else {
      target = static_cast<std::size_t>(pick(21000, 32767));
    }
    g.name_length = chance(60) ? 12 : pick(1, 300);

    // A name so long that the text barely fits beside it: the character
    // tests, and even the load, may run out of room.
    bool long_name = size_class > 95 && chance(60);
    if (long_name) {
      g.name_length = pick(25000, 28800);
      int free_after = pick(-6, 40);
      int room = store_capacity - cost(g.name_length) - free_after;
      target = static_cast<std::size_t>(std::min(room - 2, max_read_count - 8));
    }

    std::string file = body(g.variant, style, target, one_paragraph);
    int ending = pick(1, 100);
    if (ending <= 60) {
      file += own_line_end(g.variant);
    } else if (ending <= 75) {
      file += other_line_end(g.variant);
    }
    if (chance(10)) file += '\x1a';
    g.file = loadable(file);
    testing::LoadForm form = testing::literal_load_form(g.file, *g.variant);
    g.refused = form.error == bad_file_mode;

    // Texts as the load leaves them; korandel also on texts as they come,
    // which need not end in a CR at all, but have its line ends.
    std::string as_it_comes = file.substr(0, static_cast<std::size_t>(max_read_count));
    for (char& c : as_it_comes) {
      if (c == '\x1a') c = 'z';
    }
    bool raw = g.variant == &korandel_variant && chance(15) &&
               testing::literal_line_ends_fit(as_it_comes, *g.variant);
    if (g.refused) {
      g.text.clear();
    } else if (raw) {
      g.text = as_it_comes;
    } else {
      g.text = form.text;
    }
    if (long_name && !g.refused) {
      // Pad or cut to the exact length chosen above; the tail CRs stay, and
      // a line end that the cut splits becomes letters.
      std::size_t want = target;
      std::string tail = g.text.substr(g.text.size() - (raw ? 0 : g.variant->tail_trim));
      std::string head = g.text.substr(0, g.text.size() - tail.size());
      head.resize(want - tail.size(), 'p');
      for (auto c = head.rbegin(); c != head.rend() && (*c == '\r' || *c == '\n'); ++c) {
        *c = 'p';
      }
      g.text = head + tail;
    }
    g.what = std::string(tool_name(g.variant)) + (raw ? " raw" : "") + " style " +
             std::to_string(style) + ", " + std::to_string(g.text.size()) +
             " characters, name of " + std::to_string(g.name_length);
    return g;
  }

 private:
  std::mt19937 rng_;
};

std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "first difference at byte " + std::to_string(i) + " (lengths " +
         std::to_string(a.size()) + " and " + std::to_string(b.size()) + ")";
}

// Every outcome the generated texts reach, so that a generator that drifts
// into one corner shows up.
struct Tally {
  int refused = 0;
  int success = 0;
  int out_of_room_after_edits = 0;
  int out_of_room_unedited = 0;
  int other = 0;
};

// Compares the pass alone, then the pass with the cut and the final CR LF,
// counting the mismatches of each and reporting the first few.
void compare(std::uint32_t seed, const Generated& g, int mismatches[2],
             ModelOutcome* model) {
  for (bool write_form : {false, true}) {
    ModelOutcome m = write_form
                         ? testing::literal_write_form(g.text, *g.variant, g.name_length)
                         : testing::literal_pass(g.text, *g.variant, g.name_length);
    EXPECT_NE(m.error, testing::model_ran_away) << "seed " << seed << ": " << g.what;
    ModelOutcome e = write_form
                         ? testing::engine_write_form(g.text, *g.variant, g.name_length)
                         : testing::engine_pass(g.text, *g.variant, g.name_length);
    if (e.error == 0) {
      EXPECT_LE(e.cycles, static_cast<long>(g.text.size()) + 1)
          << "seed " << seed << ": " << g.what;
    }
    if (m.error != e.error || m.text != e.text) {
      if (mismatches[0] + mismatches[1] < 10) {
        ADD_FAILURE() << "seed " << seed << ": " << g.what
                      << (write_form ? ", as written" : ", pass alone")
                      << "\n  model error " << m.error << ", engine error " << e.error
                      << "; " << first_difference(m.text, e.text);
      }
      ++mismatches[write_form];
    }
    if (write_form) *model = m;
  }
}

// The engine's line-end rule against the model's on the same file, its final
// end mark left out as the load leaves it out.
bool engine_refuses(const Generated& g) {
  std::string t = g.file;
  if (t.back() == '\x1a') t.pop_back();
  return !line_ends_fit(t.data(), t.size(), *g.variant);
}

// Every generated file is judged alike by both rules; every one that passes
// them goes through both passes.
TEST(ModelCheckTest, FastPassMatchesLiteralModel) {
  Tally tally;
  int mismatches[2] = {0, 0};
  int rule_mismatches = 0;
  const std::uint32_t seeds = 6500;
  for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
    Generated g = Generator(seed).make(seed);
    if (engine_refuses(g) != g.refused && ++rule_mismatches <= 10) {
      ADD_FAILURE() << "seed " << seed << ": " << g.what << ": the model "
                    << (g.refused ? "refuses" : "takes")
                    << " its line ends, the engine not";
    }
    if (g.refused) {
      ++tally.refused;
      continue;
    }
    ModelOutcome model;
    compare(seed, g, mismatches, &model);
    if (model.error == 0) {
      ++tally.success;
    } else if (model.error == out_of_string_space) {
      bool unedited = model.text == g.text || model.text.empty();
      ++(unedited ? tally.out_of_room_unedited : tally.out_of_room_after_edits);
    } else {
      ++tally.other;
    }
  }
  EXPECT_EQ(mismatches[0], 0) << "passes alone that differ, seeds 1 to " << seeds;
  EXPECT_EQ(mismatches[1], 0) << "written forms that differ, seeds 1 to " << seeds;
  EXPECT_EQ(rule_mismatches, 0) << "files the two line-end rules judge apart";
  EXPECT_GT(tally.refused, 1500);
  EXPECT_GT(tally.success, 3000);
  EXPECT_GT(tally.out_of_room_after_edits, 10);
  EXPECT_GT(tally.out_of_room_unedited, 40);
}

// Beside a very long name the character tests themselves can run out of
// room: each makes a one-character copy, and the CR test holds that copy and
// a one-character CR at once, 8 bytes. korandel's kept lines make no edit,
// so with 8 bytes free its pass gets through them; the cut then fails.
TEST(ModelCheckTest, CharacterTestsNeedRoomOfTheirOwn) {
  for (int free_room : {0, 2, 4, 6, 8, 10}) {
    for (const testing::Tool* tool : testing::all_tools) {
      const ToolVariant* v = tool->variant;
      for (const char* start : {"> kept", "a word", " blank", "ab\r\ncd"}) {
        int name = 28800;
        int len = store_capacity - cost(name) - free_room - 2;
        std::string text = start;
        while (static_cast<int>(text.size()) < len - v->tail_trim) {
          text += tool->line_end + "> kept";
        }
        text.resize(static_cast<std::size_t>(len - v->tail_trim));
        text += std::string(static_cast<std::size_t>(v->tail_trim), '\r');
        SCOPED_TRACE(std::string(tool_name(v)) + " " + start + ", free " +
                     std::to_string(free_room));
        ModelOutcome model = testing::literal_pass(text, *v, name);
        ModelOutcome engine = testing::engine_pass(text, *v, name);
        bool passes =
            free_room >= 8 && !v->quote_drops_cr && std::string(start) == "> kept";
        EXPECT_EQ(model.error, passes ? 0 : out_of_string_space);
        EXPECT_EQ(engine.error, model.error);
        EXPECT_TRUE(model.text == text);
        EXPECT_TRUE(engine.text == text);
        model = testing::literal_write_form(text, *v, name);
        engine = testing::engine_write_form(text, *v, name);
        EXPECT_EQ(model.error, out_of_string_space);
        EXPECT_EQ(engine.error, out_of_string_space);
        EXPECT_TRUE(engine.text == text);
      }
    }
  }
}

}  // namespace
}  // namespace reflow
