#include "reflow/report.h"

#include <cstring>

namespace reflow {

namespace {

// Room for the longest report line: the longest words, the module name and
// the rest of the line. Built without taking memory, since running out of it
// is one of the failures it reports.
constexpr std::size_t report_room = 128;

class Line {
 public:
  void add(const char* text) { add(text, std::strlen(text)); }
  void add(const char* text, std::size_t n) {
    n = std::min(n, report_room - size_);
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

 private:
  char buf_[report_room];
  std::size_t size_ = 0;
};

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

void write(Console& platform, const char* text) {
  platform.write_console(text, std::strlen(text));
}

}  // namespace

std::string format_report(const RunError& error, const char* module_name) {
  Line line = report_line(error, module_name);
  return std::string(line.data(), line.size());
}

void report_run_error(Console& platform, const RunError& error, const char* module_name,
                      bool at_console) {
  Line line = report_line(error, module_name);
  platform.write_console(line.data(), line.size());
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
