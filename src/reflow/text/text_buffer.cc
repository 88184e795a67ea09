#include "reflow/text/text_buffer.h"

#include <cstring>

#include "reflow/base/constants.h"

namespace reflow {

namespace {

// The text can grow to max_text_length; the write-back adds CR LF, and the
// load may leave up to four bytes unused at the end.
constexpr int buffer_size = max_text_length + 4;

}  // namespace

// Left uninitialised: filling 32 KiB that the load overwrites would cost
// more than the whole reflow of a typical file.
TextBuffer::TextBuffer(StringStore& store) : store_(store), buf_(new char[buffer_size]) {}

// The file goes at the end of the buffer, so that the gap opens in front of
// the text without moving it.
char* TextBuffer::load_room(std::size_t size) {
  right_ = buffer_size - 2 - static_cast<int>(size);
  return buf_.get() + right_;
}

void TextBuffer::load(std::size_t len, CallSite where) {
  store_.take_text(static_cast<long long>(len), where);
  left_ = 0;
  end_ = right_ + static_cast<int>(len);
}

void TextBuffer::move_gap_to(int p) {
  int n = p - gap_position();
  if (n <= 0) return;
  std::memmove(buf_.get() + left_, buf_.get() + right_, static_cast<std::size_t>(n));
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
  buf_[right_ + before + removed] = ' ';
  std::memmove(buf_.get() + right_ + removed, buf_.get() + right_,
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
  // The characters to cut may lie on both sides of the gap.
  move_gap_to(length() + 1);
  left_ -= trim;
}

std::string_view TextBuffer::with_line_end() {
  move_gap_to(length() + 1);
  buf_[left_] = '\r';
  buf_[left_ + 1] = '\n';
  return std::string_view(buf_.get(), static_cast<std::size_t>(left_) + 2);
}

}  // namespace reflow
