// The fixed budget of room that every string of a run shares.
#ifndef REFLOW_TEXT_STRING_STORE_H_
#define REFLOW_TEXT_STRING_STORE_H_

#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"

namespace reflow {

// Keeps the accounts of the two named strings, the file name and the text,
// and charges each edit of the text for the peak of room that building it
// from copied pieces would hold. Nothing is copied to find that out: every
// check is arithmetic on lengths. A failed check raises its RunError and
// changes no account.
class StringStore {
 public:
  // The room a string of n characters holds: n + 2 bytes, rounded up to an
  // even number; the empty string holds none.
  static constexpr int cost(int n) { return n <= 0 ? 0 : (n + 3) & ~1; }

  // On success, the file name is a string of n characters. On failure,
  // raises 6 when n does not fit a position, 14 when there is no room.
  void take_name(long long n, CallSite where = CallSite::here());

  // On success, the text is a new string of n characters, as the load makes
  // it; the old text must be empty. On failure, raises 6 when n does not fit
  // a position, 14 when there is no room.
  void take_text(long long n, CallSite where = CallSite::here());

  // On success, charges the deletion of the character at position p of a
  // text of length len (1 <= p <= len). On failure, raises 14 when the peak
  // does not fit.
  void delete_char(int len, int p, CallSite where = CallSite::here()) {
    if (fits_any_edit(len)) {
      text_cost_ = cost(len - 1);
    } else {
      charge_delete_char(len, p, where);
    }
  }

  // On success, charges the replacement of join_cut characters from position
  // i by one space. On failure, raises 5 when fewer than join_cut characters
  // follow from i, 14 when the peak does not fit.
  void join_line_end(int len, int i, int join_cut, CallSite where = CallSite::here()) {
    if (fits_any_edit(len) && i + join_cut - 1 <= len) {
      text_cost_ = cost(len - join_cut + 1);
    } else {
      charge_join_line_end(len, i, join_cut, where);
    }
  }

  // On success, charges the insertion of CR LF after position k
  // (0 <= k <= len). On failure, raises 5 when the text would grow past the
  // longest string, 14 when the peak does not fit.
  void insert_line_end(int len, int k, CallSite where = CallSite::here()) {
    if (fits_any_edit(len)) {
      text_cost_ = cost(len + 2);
    } else {
      charge_insert_line_end(len, k, where);
    }
  }

  // On success, charges keeping the first len - trim characters. On failure,
  // raises 5 when the text is shorter than trim, 14 when the peak does not
  // fit.
  void cut_end(int len, int trim, CallSite where = CallSite::here());

  // The room that neither named string holds.
  int free_room() const { return store_capacity - name_cost_ - text_cost_; }

 private:
  class Peak;

  // Whether every step of any edit of a text of length len fits, so that
  // its peak need not be followed: an edit holds, besides the old text, at
  // most three strings of 2 * len + 4 characters in all, each with at most
  // three bytes of overhead, and makes a text of at most len + 2.
  bool fits_any_edit(int len) const {
    return name_cost_ + text_cost_ + 2 * len + 13 <= store_capacity &&
           len + 2 <= max_text_length;
  }

  // The edits' charges, step by step, for texts near the limits.
  void charge_delete_char(int len, int p, CallSite where);
  void charge_join_line_end(int len, int i, int join_cut, CallSite where);
  void charge_insert_line_end(int len, int k, CallSite where);

  int name_cost_ = 0;
  int text_cost_ = 0;
};

// On success, a whole-number counter as a 16-bit position or count. On
// failure (x lies outside -32,768 to 32,767), raises 6 "Overflow".
int to_position(long long x, CallSite where = CallSite::here());

}  // namespace reflow

#endif  // REFLOW_TEXT_STRING_STORE_H_
