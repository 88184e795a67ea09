#include "reflow/text/reflow_pass.h"

#include <algorithm>
#include <cstring>

#include "reflow/run_error.h"
#include "reflow/text/string_store.h"

namespace reflow {

namespace {

// A character test holds a one-character copy of the text, and the CR test
// also the CR it compares with.
constexpr int test_room = StringStore::cost(1);

}  // namespace

int reflow_pass(TextBuffer& text, const ToolVariant& variant) {
  int line_start = 1;
  // Positions line_start to clean_to - 1 are known to hold neither ">" nor
  // CR, so a cycle that lays the same window again scans only the rest.
  int clean_to = 1;
  // No ">" lies from clean_to up to next_quote: a ">" is rare, so it is
  // looked for once over the rest of the text, not in every window, and the
  // edits before it move it along. 0 means it is to be looked for again.
  int next_quote = 0;
  for (int cycles = 1;; ++cycles) {
    const int len = text.length();
    // Nothing is left past a kept line that ended the text.
    if (line_start > len) return cycles;
    text.move_gap_to(line_start);
    const char* line = text.after_gap();  // line[0] is at line_start
    const bool last = line_start + window_reach >= len;
    const int window_end = last ? len - 1 : line_start + window_reach;

    // With less room than the character tests hold, the first test fails;
    // only a deletion, which charges itself, can come before it.
    if (text.free_room() < 2 * test_room) {
      if (text.free_room() < test_room) raise_run_error(out_of_string_space);
      if (line[0] != ' ') {
        if (line_start <= window_end) raise_run_error(out_of_string_space);
        return cycles;
      }
    }

    // Blanks at the line start go one per cycle.
    if (line[0] == ' ') {
      text.delete_char(line_start);
      clean_to = std::max(line_start, clean_to - 1);
      if (line_start < next_quote) --next_quote;
      continue;
    }

    // The first ">" or CR in the window decides; a ">" wins only before it.
    const int from = std::max(line_start, clean_to);
    const char* scan = line + (from - line_start);
    const auto span = static_cast<std::size_t>(std::max(0, window_end - from + 1));
    const char* cr = static_cast<const char*>(std::memchr(scan, '\r', span));
    const int before = cr ? line_start + static_cast<int>(cr - line) : window_end + 1;
    if (next_quote < from ||
        (next_quote < before && line[next_quote - line_start] != '>')) {
      const int at = std::max(from, next_quote);
      const char* found = static_cast<const char*>(
          std::memchr(line + (at - line_start), '>',
                      static_cast<std::size_t>(std::max(0, len - at + 1))));
      next_quote = found ? line_start + static_cast<int>(found - line) : len + 1;
    }
    const char* quote = next_quote < before ? line + (next_quote - line_start) : nullptr;
    if (quote != nullptr) {
      // The kept line runs to its CR, which lies past the ">".
      const int i = line_start + static_cast<int>(quote - line);
      const char* end = static_cast<const char*>(
          std::memchr(quote + 1, '\r', static_cast<std::size_t>(len - i)));
      if (end == nullptr) return cycles;
      const int j = line_start + static_cast<int>(end - line);
      // The first of the text's two final CRs stays for the cut.
      const bool final_pair = j == len - 1 && line[len - line_start] == '\r';
      if (variant.quote_drops_cr && !final_pair) text.delete_char(j);
      line_start = j + 1;
      clean_to = line_start;
      next_quote = 0;
      // A decision in the last window is the pass's last edit.
      if (last) return cycles;
      continue;
    }
    if (cr != nullptr) {
      const int i = line_start + static_cast<int>(cr - line);
      if (i >= len - join_guard) return cycles;
      text.join_line_end(i, variant.join_cut);
      clean_to = i + 1;
      // The join may have taken the ">" itself with the line end.
      next_quote =
          next_quote < i + variant.join_cut ? 0 : next_quote - (variant.join_cut - 1);
      if (last) return cycles;
      continue;
    }
    if (last) return cycles;
    clean_to = window_end + 1;

    // Break after the last space of the window.
    int break_pos = window_end;
    while (break_pos >= line_start && line[break_pos - line_start] != ' ') --break_pos;
    if (break_pos >= line_start) {
      text.insert_line_end(break_pos);
      line_start = break_pos + 2;
      clean_to = window_end + 3;
      if (break_pos < next_quote) next_quote += 2;
      continue;
    }

    // A word longer than the window stays whole: break after the first space
    // that follows it, or join the line end that comes first.
    int k = window_end + 1;
    while (k <= len && line[k - line_start] != ' ' && line[k - line_start] != '\r') ++k;
    if (k > len) return cycles;
    if (line[k - line_start] == ' ') {
      text.insert_line_end(k);
      line_start = k + 2;
      clean_to = line_start;
      if (k < next_quote) next_quote += 2;
    } else {
      if (k >= len - join_guard) return cycles;
      text.join_line_end(k, variant.join_cut);
      next_quote =
          next_quote < k + variant.join_cut ? 0 : next_quote - (variant.join_cut - 1);
    }
  }
}

}  // namespace reflow
