#include "reflow/report.h"

#include <algorithm>
#include <cstring>

namespace reflow {

namespace {

// Room for the longest report line: the longest words, the module name and
// the rest of the line. Built without taking memory, since running out of it
// is one of the failures it reports.
constexpr std::size_t report_room = 128;
// Room for the line on standard error: the longest name the system takes,
// a path beside it, and the words.
constexpr std::size_t error_room = 8192;

template <std::size_t room>
class Text {
 public:
  void add(const char* text) { add(text, std::strlen(text)); }
  void add(std::string_view text) { add(text.data(), text.size()); }
  void add(const char* text, std::size_t n) {
    n = std::min(n, room - size_);
    std::memcpy(buf_ + size_, text, n);
    size_ += n;
  }
  void add_hex4(unsigned value) {
    for (int shift = 12; shift >= 0; shift -= 4) {
      add(&"0123456789ABCDEF"[(value >> shift) & 0xF], 1);
    }
  }
  const char* data() const { return buf_; }
  std::size_t size() const { return size_; }

  // Ends the text with c, in its last place where it is full.
  void end_with(char c) {
    if (size_ == room) --size_;
    buf_[size_++] = c;
  }

 private:
  char buf_[room];
  std::size_t size_ = 0;
};
using Line = Text<report_room>;
using ErrorLine = Text<error_room>;

Line report_line(const RunError& error, const char* module_name) {
  Line line;
  line.add("\r\n");
  line.add(run_error_text(error.number));
  line.add(" in module ");
  line.add(module_name);
  line.add(" at address ");
  line.add_hex4(error.call_site.segment());
  line.add(":");
  line.add_hex4(error.call_site.offset());
  line.add("\r\n");
  return line;
}

void error_line(ErrorLine& line, const RunError& error, const char* program_name,
                std::string_view typed) {
  line.add(program_name);
  line.add(": ");
  if (!typed.empty()) {
    line.add(typed);
    line.add(": ");
  }
  line.add(run_error_cause(error));
  line.add("; ");
  line.add(holds_text(error));
  if (const char* kept = kept_text(error)) {
    line.add("; ");
    line.add(kept);
    line.add(" ");
    line.add(error.beside);
  }
  line.end_with('\n');
}

void write(Console& platform, const char* text) {
  platform.write_console(text, std::strlen(text));
}

}  // namespace

std::string format_report(const RunError& error, const char* module_name) {
  Line line = report_line(error, module_name);
  return std::string(line.data(), line.size());
}

std::string format_error_line(const RunError& error, const char* program_name,
                              std::string_view typed) {
  ErrorLine line;
  error_line(line, error, program_name, typed);
  return std::string(line.data(), line.size());
}

void report_error_line(Console& platform, const RunError& error, const char* program_name,
                       std::string_view typed) {
  ErrorLine said;
  error_line(said, error, program_name, typed);
  platform.write_error(said.data(), said.size());
}

void report_run_error(Console& platform, const RunError& error, const char* module_name,
                      const char* program_name, std::string_view typed, bool at_console) {
  Line line = report_line(error, module_name);
  platform.write_console(line.data(), line.size());
  report_error_line(platform, error, program_name, typed);
  if (!at_console) return;
  write(platform, "\r\nHit any key to return to system");
  // The pause lets a key that is still held down go with the keys typed
  // before the prompt, so that only a key pressed for it ends the wait.
  platform.pause(key_pause_ms);
  platform.discard_keys();
  platform.read_key();
  write(platform, "\r\n");
}

}  // namespace reflow
