// The whole text of a run, edited in place.
#ifndef REFLOW_TEXT_BUFFER_H_
#define REFLOW_TEXT_BUFFER_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "reflow/run_error.h"
#include "reflow/string_store.h"

namespace reflow {

// The text as a gap buffer with 1-based positions. The gap only moves
// forward: the text before it is final, so the reflow edits what follows it
// with short moves and a whole pass stays linear in the text. Every edit is
// charged to the store first, as if the text were rebuilt from copied pieces;
// a failed charge raises its RunError and leaves the text as it was.
class TextBuffer {
 public:
  explicit TextBuffer(StringStore& store);

  // Replaces the empty text by bytes. Raises 6 or 14 as the store's
  // take_text does.
  void load(std::string_view bytes, CallSite where = CallSite::here());

  int length() const { return left_ + (capacity() - right_); }
  // The room in the store that the name and the text leave free.
  int free_room() const { return store_.free_room(); }

  // The first position after the gap; positions before it are final.
  int gap_position() const { return left_ + 1; }
  // Moves the gap forward so that it sits just before position p
  // (gap_position() <= p <= length() + 1).
  void move_gap_to(int p);
  // The characters from gap_position() to the end, contiguous; valid until
  // the next edit or move.
  const char* after_gap() const { return buf_.data() + right_; }

  // The edits. Each takes a position at or after the gap, which it may move
  // forward, up to the edit.
  // Deletes the character at p.
  void delete_char(int p, CallSite where = CallSite::here());
  // Replaces the join_cut characters from i by one space.
  void join_line_end(int i, int join_cut, CallSite where = CallSite::here());
  // Inserts CR LF after position k; the gap ends up just before the LF.
  void insert_line_end(int k, CallSite where = CallSite::here());
  // Drops the last trim characters.
  void cut_end(int trim, CallSite where = CallSite::here());

  // The whole text followed by CR LF, contiguous. Moves the gap to the end.
  std::string_view with_line_end();

 private:
  int capacity() const { return static_cast<int>(buf_.size()) - 2; }

  StringStore& store_;
  // Text is buf_[0, left_) then buf_[right_, capacity()); the two bytes past
  // capacity() leave room for the final CR LF.
  std::vector<char> buf_;
  int left_ = 0;
  int right_;
};

}  // namespace reflow

#endif  // REFLOW_TEXT_BUFFER_H_
