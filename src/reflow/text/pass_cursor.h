// Where the reflow pass stands in the text, and what it already knows of the
// text ahead of it, kept right across its edits.
#ifndef REFLOW_TEXT_PASS_CURSOR_H_
#define REFLOW_TEXT_PASS_CURSOR_H_

#include <algorithm>
#include <cstring>

#include "reflow/text/text_buffer.h"

namespace reflow {

// The line start, and two caches that keep the pass linear: a clean run
// from the line start that holds neither ">" nor CR, so that a cycle that
// lays the same window again scans only the rest, and the position of the
// next ">", looked for once over the rest of the text because a ">" is
// rare. The edits go through the cursor, which moves both caches with the
// characters they stand for; a failed edit raises the text buffer's
// RunError and leaves the text and the cursor as they were.
class PassCursor {
 public:
  // What decides a window: the first ">" or CR in it, or neither.
  struct Mark {
    enum Kind { none, quote, line_end };
    Kind kind;
    int at;  // its position; 0 for none
  };

  // A cursor at the first position, knowing nothing yet. Never fails.
  PassCursor(TextBuffer& text, int join_cut) : text_(text), join_cut_(join_cut) {}

  int line_start() const { return line_start_; }

  // Moves the gap to the line start and gives the characters from there to
  // the end, line[0] at line_start(); valid until the next edit. Never
  // fails.
  const char* line() {
    text_.move_gap_to(line_start_);
    return text_.after_gap();
  }

  // The first ">" or CR from the line start to window_end (less than len,
  // the text's length), in line as line() gave it; the caches then cover
  // the window up to it. Never fails.
  Mark first_mark(const char* line, int len, int window_end);

  // The edits. On success each makes its change to the text and leaves the
  // cursor where the pass goes on; on failure each raises the text buffer's
  // RunError, with nothing changed.
  //
  // Deletes the blank at the line start.
  void delete_leading_blank();
  // Joins the line end at i, at or past the clean run: its join_cut
  // characters become one blank.
  void join_line_end(int i);
  // Inserts CR LF after position k, past the line start; the next line
  // starts at the LF.
  void break_after(int k);
  // Passes the kept line whose CR is at j, first deleting that CR when
  // drop_cr says so; the next line starts after it.
  void keep_line(int j, bool drop_cr);

  // What the cursor knows, for the tests: positions from line_start() up to
  // clean_to() - 1 hold neither ">" nor CR; when next_quote() is not below
  // clean_to(), no ">" lies from clean_to() up to next_quote(), which is a
  // ">" or one past the end of the text, and otherwise the next ">" is still
  // to be looked for.
  int clean_to() const { return clean_to_; }
  int next_quote() const { return next_quote_; }

 private:
  TextBuffer& text_;
  const int join_cut_;
  int line_start_ = 1;
  int clean_to_ = 1;
  int next_quote_ = 0;
};

// Defined here, so that the pass keeps the cursor in registers.
inline PassCursor::Mark PassCursor::first_mark(const char* line, int len,
                                               int window_end) {
  const char* scan = line + (clean_to_ - line_start_);
  const char* cr = static_cast<const char*>(std::memchr(
      scan, '\r', static_cast<std::size_t>(std::max(0, window_end - clean_to_ + 1))));
  const int before = cr ? line_start_ + static_cast<int>(cr - line) : window_end + 1;
  // A ">" behind the clean run was passed or taken by an edit: look again.
  if (next_quote_ < clean_to_) {
    const char* found = static_cast<const char*>(std::memchr(
        scan, '>', static_cast<std::size_t>(std::max(0, len - clean_to_ + 1))));
    next_quote_ = found ? line_start_ + static_cast<int>(found - line) : len + 1;
  }
  // Everything before the first mark is clean now.
  if (next_quote_ < before) {
    clean_to_ = next_quote_;
    return {Mark::quote, next_quote_};
  }
  clean_to_ = before;
  return cr ? Mark{Mark::line_end, before} : Mark{Mark::none, 0};
}

inline void PassCursor::delete_leading_blank() {
  text_.delete_char(line_start_);
  // What lay past the blank moves back by one. A ">" never lies on the
  // blank, and one to be looked for again stays below the line start.
  if (clean_to_ > line_start_) --clean_to_;
  --next_quote_;
}

inline void PassCursor::join_line_end(int i) {
  text_.join_line_end(i, join_cut_);
  // The blank left at i is clean, so a clean run up to the CR runs on over
  // it. What lay past the cut moves back; a ">" in the cut is gone.
  if (clean_to_ == i) clean_to_ = i + 1;
  if (next_quote_ >= i + join_cut_) {
    next_quote_ -= join_cut_ - 1;
  } else if (next_quote_ >= i) {
    next_quote_ = 0;  // below the clean run: to be looked for again
  }
}

inline void PassCursor::break_after(int k) {
  text_.insert_line_end(k);
  // What lay past k moves on by two. The new line starts at the LF, which is
  // clean, with the CR behind it, so a clean run that ended at or before k
  // begins again there, and a ">" at or before k falls behind it.
  clean_to_ = std::max(clean_to_, k) + 2;
  next_quote_ += 2;
  line_start_ = k + 2;
}

inline void PassCursor::keep_line(int j, bool drop_cr) {
  if (drop_cr) text_.delete_char(j);
  // Nothing is known past the kept line's ">", which the next line starts
  // after.
  line_start_ = j + 1;
  clean_to_ = line_start_;
}

}  // namespace reflow

#endif  // REFLOW_TEXT_PASS_CURSOR_H_
