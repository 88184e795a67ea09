// The whole text of a run, edited in place.
#ifndef REFLOW_TEXT_TEXT_BUFFER_H_
#define REFLOW_TEXT_TEXT_BUFFER_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/text/string_store.h"

namespace reflow {

// The text as a gap buffer with 1-based positions. The gap only moves
// forward: the text before it is final, so the reflow edits what follows it
// with short moves and a whole pass stays linear in the text. Every edit is
// charged to the store first, as if the text were rebuilt from copied pieces;
// a failed charge raises its RunError and leaves the text as it was.
class TextBuffer {
 public:
  // The largest file that load_room() takes.
  static constexpr std::size_t max_load_size = max_read_count + 1;

  explicit TextBuffer(StringStore& store);

  // Room for size bytes (at most max_load_size) and two more, which the
  // caller fills from the file and then hands to load(). The text must still
  // be empty.
  char* load_room(std::size_t size);
  // On success, the first len bytes of the load room are the text. On
  // failure, raises 6 or 14 as the store's take_text does.
  void load(std::size_t len, CallSite where = CallSite::here());

  int length() const { return left_ + (end_ - right_); }
  // The room in the store that the name and the text leave free.
  int free_room() const { return store_.free_room(); }

  // The first position after the gap; positions before it are final.
  int gap_position() const { return left_ + 1; }
  // Moves the gap forward so that it sits just before position p
  // (gap_position() <= p <= length() + 1).
  void move_gap_to(int p);
  // The characters from gap_position() to the end, contiguous; valid until
  // the next edit or move.
  const char* after_gap() const { return buf_.get() + right_; }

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
  StringStore& store_;
  // The text is buf_[0, left_) followed by buf_[right_, end_).
  std::unique_ptr<char[]> buf_;
  int left_ = 0;
  int right_ = 0;
  int end_ = 0;
};

}  // namespace reflow

#endif  // REFLOW_TEXT_TEXT_BUFFER_H_
