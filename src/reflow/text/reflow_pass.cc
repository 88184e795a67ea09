#include "reflow/text/reflow_pass.h"

#include <cstring>

#include "reflow/base/run_error.h"
#include "reflow/text/pass_cursor.h"
#include "reflow/text/string_store.h"

namespace reflow {

namespace {

// A character test holds a one-character copy of the text, and the CR test
// also the CR it compares with.
constexpr int test_room = StringStore::cost(1);

}  // namespace

int reflow_pass(TextBuffer& text, const ToolVariant& variant) {
  PassCursor at(text, variant.join_cut);
  for (int cycles = 1;; ++cycles) {
    const int len = text.length();
    const int line_start = at.line_start();
    // Nothing is left past a kept line that ended the text.
    if (line_start > len) return cycles;
    const char* line = at.line();  // line[0] is at line_start
    auto char_at = [&](int p) { return line[p - line_start]; };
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
      at.delete_leading_blank();
      continue;
    }

    // The first ">" or CR in the window decides.
    const PassCursor::Mark mark = at.first_mark(line, len, window_end);
    if (mark.kind == PassCursor::Mark::quote) {
      // The kept line runs to its CR, which lies past the ">".
      const char* end =
          static_cast<const char*>(std::memchr(line + (mark.at - line_start) + 1, '\r',
                                               static_cast<std::size_t>(len - mark.at)));
      if (end == nullptr) return cycles;
      const int j = line_start + static_cast<int>(end - line);
      // The first of the text's two final CRs stays for the cut.
      const bool final_pair = j == len - 1 && char_at(len) == '\r';
      at.keep_line(j, variant.quote_drops_cr && !final_pair);
      // A decision in the last window is the pass's last edit.
      if (last) return cycles;
      continue;
    }
    if (mark.kind == PassCursor::Mark::line_end) {
      if (mark.at >= len - join_guard) return cycles;
      at.join_line_end(mark.at);
      if (last) return cycles;
      continue;
    }
    if (last) return cycles;

    // Break after the last space of the window.
    int break_pos = window_end;
    while (break_pos >= line_start && char_at(break_pos) != ' ') --break_pos;
    if (break_pos >= line_start) {
      at.break_after(break_pos);
      continue;
    }

    // A word longer than the window stays whole: break after the first space
    // that follows it, or join the line end that comes first.
    int k = window_end + 1;
    while (k <= len && char_at(k) != ' ' && char_at(k) != '\r') ++k;
    if (k > len) return cycles;
    if (char_at(k) == ' ') {
      at.break_after(k);
    } else {
      if (k >= len - join_guard) return cycles;
      at.join_line_end(k);
    }
  }
}

}  // namespace reflow
