#include "reflow/report.h"

namespace reflow {

namespace {

void append_hex4(std::string& out, unsigned value) {
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += "0123456789ABCDEF"[(value >> shift) & 0xF];
  }
}

void write(Platform& platform, const std::string& text) {
  platform.write_console(text.data(), text.size());
}

}  // namespace

std::string format_report(const RunError& error, const char* module_name) {
  std::string line = "\r\n";
  line += run_error_text(error.number);
  line += " in module ";
  line += module_name;
  line += " at address ";
  append_hex4(line, error.call_site.segment());
  line += ':';
  append_hex4(line, error.call_site.offset());
  line += "\r\n";
  return line;
}

void report_run_error(Platform& platform, const RunError& error, const char* module_name,
                      bool at_console) {
  write(platform, format_report(error, module_name));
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
