#include "reflow/text/string_store.h"

namespace reflow {

// Follows what an edit holds while it makes its pieces, in the order it
// makes them, and fails at the first request that does not fit.
class StringStore::Peak {
 public:
  Peak(int held, CallSite where) : held_(held), where_(where) {}

  void take(int n) {
    held_ += cost(n);
    if (held_ > store_capacity) raise_run_error(out_of_string_space, where_);
  }
  void give(int n) { held_ -= cost(n); }
  // A join checks its length before it asks for room, then releases its
  // operands.
  void join(int a, int b) {
    join_constant(a, b);
    give(b);
  }
  // The same with a constant right operand, which holds no room.
  void join_constant(int a, int b) {
    if (a + b > max_text_length) raise_run_error(illegal_function_call, where_);
    take(a + b);
    give(a);
  }

 private:
  int held_;
  CallSite where_;
};

int to_position(long long x, CallSite where) {
  if (x < -32768 || x > 32767) raise_run_error(overflow, where);
  return static_cast<int>(x);
}

void StringStore::take_name(long long n, CallSite where) {
  int len = to_position(n, where);
  if (len < 0) raise_run_error(illegal_function_call, where);
  Peak peak(text_cost_, where);
  peak.take(len);
  name_cost_ = cost(len);
}

void StringStore::take_text(long long n, CallSite where) {
  int len = to_position(n, where);
  if (len < 0) raise_run_error(illegal_function_call, where);
  Peak peak(name_cost_, where);
  peak.take(len);
  text_cost_ = cost(len);
}

void StringStore::charge_delete_char(int len, int p, CallSite where) {
  // left_part(T, p - 1) joined with right_part(T, len - p).
  Peak peak(name_cost_ + text_cost_, where);
  peak.take(p - 1);
  peak.take(len - p);
  peak.join(p - 1, len - p);
  text_cost_ = cost(len - 1);
}

void StringStore::charge_join_line_end(int len, int i, int join_cut, CallSite where) {
  // left_part(T, i - 1) joined with " ", then with right_part(T, rest).
  Peak peak(name_cost_ + text_cost_, where);
  peak.take(i - 1);
  peak.join_constant(i - 1, 1);
  int rest = len - i - join_cut + 1;
  if (rest < 0) raise_run_error(illegal_function_call, where);
  peak.take(rest);
  peak.join(i, rest);
  text_cost_ = cost(i + rest);
}

void StringStore::charge_insert_line_end(int len, int k, CallSite where) {
  // left_part(T, k), joined with CR, then LF, then right_part(T, len - k).
  Peak peak(name_cost_ + text_cost_, where);
  peak.take(k);
  peak.take(1);
  peak.join(k, 1);
  peak.take(1);
  peak.join(k + 1, 1);
  peak.take(len - k);
  peak.join(k + 2, len - k);
  text_cost_ = cost(len + 2);
}

void StringStore::cut_end(int len, int trim, CallSite where) {
  int keep = len - trim;
  if (keep < 0) raise_run_error(illegal_function_call, where);
  Peak peak(name_cost_ + text_cost_, where);
  peak.take(keep);
  text_cost_ = cost(keep);
}

}  // namespace reflow
