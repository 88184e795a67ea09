/*
 * Loading puts the text at the buffer's far end; edits then carry finished characters across the
 * gap to the front, and with_line_end() carries the rest, leaving one contiguous run.
 */
#include "reflow/text_buffer.h"

#include <cstring>

#include "reflow/constants.h"

namespace reflow {

// capacity() reads buf_, so buf_ must stay declared before right_.
TextBuffer::TextBuffer(StringStore& store)
    : store_(store), buf_(max_text_length + 2), right_(capacity()) {}

void TextBuffer::load(std::string_view bytes, CallSite where) {
  store_.take_text(static_cast<long long>(bytes.size()), where);
  left_ = 0;
  right_ = capacity() - static_cast<int>(bytes.size());
  std::memcpy(buf_.data() + right_, bytes.data(), bytes.size());
}

void TextBuffer::move_gap_to(int p) {
  int n = p - gap_position();
  if (n <= 0) return;
  // The ranges overlap when n exceeds the gap's width, hence memmove.
  std::memmove(buf_.data() + left_, buf_.data() + right_, static_cast<std::size_t>(n));
  left_ += n;
  right_ += n;
}

void TextBuffer::delete_char(int p, CallSite where) {
  store_.delete_char(length(), p, where);
  move_gap_to(p);
  ++right_;
}

void TextBuffer::join_line_end(int i, int join_cut, CallSite where) {
  store_.join_line_end(length(), i, join_cut, where);
  // Shift what lies between the gap and i over the removed characters.
  int before = i - gap_position();
  int removed = join_cut - 1;
  // With before = 4 and join_cut = 2, the space goes to right_ + 5, just past where the four
  // shifted characters land.
  buf_[right_ + before + removed] = ' ';
  std::memmove(buf_.data() + right_ + removed, buf_.data() + right_,
               static_cast<std::size_t>(before));
  right_ += removed;
}

void TextBuffer::insert_line_end(int k, CallSite where) {
  store_.insert_line_end(length(), k, where);
  move_gap_to(k + 1);
  buf_[left_++] = '\r';
  buf_[--right_] = '\n';
}

void TextBuffer::cut_end(int trim, CallSite where) {
  store_.cut_end(length(), trim, where);
  move_gap_to(length() + 1);
  // Nothing lies after the gap now, so lowering left_ alone drops the characters.
  left_ -= trim;
}

std::string_view TextBuffer::with_line_end() {
  move_gap_to(length() + 1);
  // left_ stays put, so length() does not count this CR LF.
  buf_[left_] = '\r';
  buf_[left_ + 1] = '\n';
  return std::string_view(buf_.data(), static_cast<std::size_t>(left_) + 2);
}

}  // namespace reflow
