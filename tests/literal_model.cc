#include "literal_model.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "reflow/base/run_error.h"
#include "reflow/text/reflow_pass.h"
#include "reflow/text/string_store.h"
#include "reflow/text/text_buffer.h"

namespace reflow::testing {

namespace {

// A failure of a value operation, or the model's own run-away guard.
struct ModelFailure {
  int number;
};

constexpr char cr = '\r';

// A string as an operation receives it: an intermediate result is consumed
// (its room credited) by the operation that takes it; the named text and the
// constant strings are not, and are only referred to.
struct Val {
  std::string own;
  const std::string* named = nullptr;

  const std::string& s() const { return named ? *named : own; }
  bool intermediate() const { return named == nullptr; }
};

Val result(std::string chars) {
  Val v;
  v.own = std::move(chars);
  return v;
}
Val refer(const std::string& s) {
  Val v;
  v.named = &s;
  return v;
}

// The constant strings, which take no room.
const std::string space = " ";
const std::string quote = ">";

// The value operations on a store of store_capacity bytes, with the two
// named strings: the file name (its length only) and the text.
class Machine {
 public:
  static int cost(long long n) { return n <= 0 ? 0 : static_cast<int>((n + 3) / 2 * 2); }

  long long to_position(long long x) {
    if (x < -32768 || x > 32767) throw ModelFailure{overflow_number};
    return x;
  }

  void take(long long n) {
    int c = cost(n);
    if (store_capacity - held_ < c) throw ModelFailure{out_of_room};
    held_ += c;
  }
  void consume(const Val& v) {
    if (v.intermediate()) held_ -= cost(static_cast<long long>(v.s().size()));
  }

  void load_name(long long n) {
    n = to_position(n);
    if (n < 0) throw ModelFailure{illegal_call};
    take(n);
  }
  // new_text(n), filled, then set as the text.
  void load_text(const std::string& bytes) {
    long long n = to_position(static_cast<long long>(bytes.size()));
    take(n);
    set_text(result(bytes));
  }

  Val text() const { return refer(text_); }
  long long length() const { return static_cast<long long>(text_.size()); }
  const std::string& text_value() const { return text_; }

  Val char_at(const Val& s, long long p) {
    p = to_position(p);
    if (p <= 0) throw ModelFailure{illegal_call};
    if (p > static_cast<long long>(s.s().size())) {
      consume(s);
      return result("");
    }
    take(1);
    Val r = result(s.s().substr(static_cast<std::size_t>(p - 1), 1));
    consume(s);
    return r;
  }
  Val left_part(const Val& s, long long n) {
    n = to_position(n);
    if (n < 0) throw ModelFailure{illegal_call};
    long long m = std::min<long long>(n, static_cast<long long>(s.s().size()));
    take(m);
    Val r = result(s.s().substr(0, static_cast<std::size_t>(m)));
    consume(s);
    return r;
  }
  Val right_part(const Val& s, long long n) {
    n = to_position(n);
    if (n < 0) throw ModelFailure{illegal_call};
    long long len = static_cast<long long>(s.s().size());
    long long m = std::min<long long>(n, len);
    take(m);
    Val r = result(s.s().substr(static_cast<std::size_t>(len - m)));
    consume(s);
    return r;
  }
  Val join_text(const Val& a, const Val& b) {
    long long n = static_cast<long long>(a.s().size() + b.s().size());
    if (n > max_text_length) throw ModelFailure{illegal_call};
    take(n);
    Val r = result(a.s() + b.s());
    consume(a);
    consume(b);
    return r;
  }
  Val char_text(int code) {
    if (code < 0 || code > 255) throw ModelFailure{illegal_call};
    take(1);
    return result(std::string(1, static_cast<char>(code)));
  }
  bool same_text(const Val& a, const Val& b) {
    bool equal = a.s() == b.s();
    consume(a);
    consume(b);
    return equal;
  }
  // The old value's room is credited; the intermediate's room becomes the
  // text's.
  void set_text(const Val& v) {
    held_ -= cost(length());
    text_ = v.s();
  }

  static constexpr int illegal_call = 5;
  static constexpr int overflow_number = 6;
  static constexpr int out_of_room = 14;

 private:
  int held_ = 0;
  std::string text_;
};

// The pass, one cycle at a time, through the value operations only.
class LiteralPass {
 public:
  LiteralPass(Machine& m, const ToolVariant& v) : m_(m), v_(v) {}

  void run(long* cycles) {
    // Every cycle drops a space, joins a line end, or moves line_start
    // closer to the end; a text needs far fewer cycles than this.
    long bound = 8 * m_.length() + 1000;
    line_start_ = 1;
    at_end_ = false;
    for (;;) {
      if (++*cycles > bound) throw ModelFailure{model_ran_away};
      if (at_end_) return;
      long long len = m_.length();
      // A line_start just past the end: the pass ends there.
      if (line_start_ > len) return;
      // drop_leading_space
      if (is_char(line_start_, space)) {
        delete_char(line_start_);
        continue;
      }
      long long window_end;
      if (line_start_ + window_reach >= len) {
        at_end_ = true;
        window_end = len - 1;
      } else {
        window_end = line_start_ + window_reach;
      }
      bool decided = false;
      bool ends = false;
      for (long long i = line_start_; i <= window_end; ++i) {
        if (is_char(i, quote)) {
          ends = !pass_quoted_line();
          decided = true;
          break;
        }
        if (is_cr(i)) {
          join_line_end(i);
          decided = true;
          break;
        }
      }
      if (ends) return;
      if (decided) continue;
      if (at_end_) return;
      if (!wrap_line()) return;
    }
  }

 private:
  // same_text(char_at(text, p), c) for a constant c.
  bool is_char(long long p, const std::string& c) {
    Val ch = m_.char_at(m_.text(), p);
    return m_.same_text(ch, refer(c));
  }
  // same_text(char_at(text, p), char_text(13)): the copy first, then the CR.
  bool is_cr(long long p) {
    Val ch = m_.char_at(m_.text(), p);
    Val crv = m_.char_text(13);
    return m_.same_text(ch, crv);
  }

  void delete_char(long long p) {
    long long len = m_.length();
    Val left = m_.left_part(m_.text(), m_.to_position(p - 1));
    Val right = m_.right_part(m_.text(), m_.to_position(len - p));
    m_.set_text(m_.join_text(left, right));
  }

  // join_line_end at the CR at i, the join guard included.
  void join_line_end(long long i) {
    long long len = m_.length();
    if (i < len - join_guard) {
      Val left = m_.left_part(m_.text(), m_.to_position(i - 1));
      Val spaced = m_.join_text(left, refer(space));
      Val right = m_.right_part(m_.text(), m_.to_position(len - i - v_.join_cut + 1));
      m_.set_text(m_.join_text(spaced, right));
    } else {
      at_end_ = true;
    }
  }

  void insert_line_end(long long k) {
    long long len = m_.length();
    Val left = m_.left_part(m_.text(), m_.to_position(k));
    Val with_cr = m_.join_text(left, m_.char_text(13));
    Val with_lf = m_.join_text(with_cr, m_.char_text(10));
    Val right = m_.right_part(m_.text(), m_.to_position(len - k));
    m_.set_text(m_.join_text(with_lf, right));
  }

  // The position of the first of the text's final two CRs, or 0.
  long long first_of_final_two_crs() const {
    const std::string& t = m_.text_value();
    std::size_t last = t.rfind(cr);
    if (last == std::string::npos || last == 0) return 0;
    std::size_t before = t.rfind(cr, last - 1);
    return before == std::string::npos ? 0 : static_cast<long long>(before) + 1;
  }

  // Gives false when the kept line runs to the end of the text, which ends
  // the pass.
  bool pass_quoted_line() {
    long long len = m_.length();
    for (long long j = line_start_; j <= len; ++j) {
      if (is_cr(j)) {
        if (v_.quote_drops_cr && j != first_of_final_two_crs()) delete_char(j);
        line_start_ = j + 1;
        return true;
      }
    }
    return false;
  }

  // Gives false when the pass ends.
  bool wrap_line() {
    long long break_pos = line_start_ + window_reach;
    while (break_pos >= line_start_ && !is_char(break_pos, space)) --break_pos;
    if (break_pos >= line_start_) {
      insert_line_end(break_pos);
      line_start_ = break_pos + 2;
      return true;
    }
    // A word longer than the window stays whole: it ends at the first space
    // after the window, or at a line end that is joined as any other.
    long long len = m_.length();
    for (long long k = line_start_ + window_reach + 1; k <= len; ++k) {
      if (is_char(k, space)) {
        insert_line_end(k);
        line_start_ = k + 2;
        return true;
      }
      if (is_cr(k)) {
        join_line_end(k);
        return true;
      }
    }
    return false;
  }

  Machine& m_;
  const ToolVariant& v_;
  long long line_start_ = 1;
  bool at_end_ = false;
};

ModelOutcome run_model(const std::string& loaded, const ToolVariant& variant,
                       int name_length, bool write_form) {
  Machine m;
  ModelOutcome out;
  try {
    m.load_name(name_length);
    m.load_text(loaded);
    LiteralPass(m, variant).run(&out.cycles);
    if (write_form) {
      long long keep = m.length() - variant.tail_trim;
      m.set_text(m.left_part(m.text(), m.to_position(keep)));
    }
  } catch (const ModelFailure& f) {
    out.error = f.number;
    out.text = m.text_value();
    return out;
  }
  out.text = m.text_value();
  if (write_form) out.text += "\r\n";
  return out;
}

}  // namespace

bool literal_line_ends_fit(const std::string& text, const ToolVariant& variant) {
  const std::string line_end =
      std::string(static_cast<std::size_t>(variant.join_cut - 1), cr) + '\n';
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != cr && text[i] != '\n') {
      ++i;
    } else if (text.compare(i, line_end.size(), line_end) == 0) {
      i += line_end.size();
    } else {
      const std::string rest = text.substr(i);
      return rest.size() < line_end.size() && line_end.compare(0, rest.size(), rest) == 0;
    }
  }
  return true;
}

LoadForm literal_load_form(const std::string& file_bytes, const ToolVariant& variant) {
  LoadForm form;
  long long read_count = static_cast<long long>(file_bytes.size()) - 1;
  if (read_count < min_read_count) {
    form.short_file = true;
    return form;
  }
  if (read_count > max_read_count) {
    form.error = 6;
    return form;
  }
  std::string t = file_bytes;
  if (t.back() == '\x1a') t.pop_back();
  if (t.find('\x1a') != std::string::npos) {
    form.error = 62;
    return form;
  }
  if (!literal_line_ends_fit(t, variant)) {
    form.error = 54;
    return form;
  }
  if (!t.empty() && t.back() == '\n') t.pop_back();
  int crs = 0;
  while (crs < variant.tail_trim && static_cast<std::size_t>(crs) < t.size() &&
         t[t.size() - 1 - crs] == cr) {
    ++crs;
  }
  t.append(static_cast<std::size_t>(variant.tail_trim - crs), cr);
  form.text = t;
  return form;
}

ModelOutcome literal_pass(const std::string& loaded, const ToolVariant& variant,
                          int name_length) {
  return run_model(loaded, variant, name_length, false);
}

ModelOutcome literal_write_form(const std::string& loaded, const ToolVariant& variant,
                                int name_length) {
  return run_model(loaded, variant, name_length, true);
}

namespace {

ModelOutcome run_engine(const std::string& loaded, const ToolVariant& variant,
                        int name_length, bool write_form) {
  StringStore store;
  TextBuffer text(store);
  ModelOutcome out;
  bool has_text = false;
  try {
    store.take_name(name_length);
    std::memcpy(text.load_room(loaded.size()), loaded.data(), loaded.size());
    text.load(loaded.size());
    has_text = true;
    out.cycles = reflow_pass(text, variant);
    if (write_form) text.cut_end(variant.tail_trim);
  } catch (const RunError& e) {
    out.error = e.number;
    // A failed load leaves no text to look at.
    if (has_text) {
      std::string_view all = text.with_line_end();
      out.text = std::string(all.substr(0, all.size() - 2));
    }
    return out;
  }
  std::string_view all = text.with_line_end();
  out.text = std::string(write_form ? all : all.substr(0, all.size() - 2));
  return out;
}

}  // namespace

ModelOutcome engine_pass(const std::string& loaded, const ToolVariant& variant,
                         int name_length) {
  return run_engine(loaded, variant, name_length, false);
}

ModelOutcome engine_write_form(const std::string& loaded, const ToolVariant& variant,
                               int name_length) {
  return run_engine(loaded, variant, name_length, true);
}

}  // namespace reflow::testing
