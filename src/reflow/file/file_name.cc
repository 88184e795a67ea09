/*
 * Joins the arguments into one tail, takes a single name out of it and refuses names and kinds of
 * file that cannot be used as text files. The raised copy of the name serves the device and drive
 * tests, while the typed one keeps its letters as given. The name check needs no file system; the
 * kind check works on a FileInfo that the caller already has.
 */
#include "reflow/file/file_name.h"

#include <string_view>

namespace reflow {

namespace {

char raise_letter(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Expects a raised name: a small drive letter does not match.
bool is_drive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' && name[0] >= 'A' && name[0] <= 'Z';
}

}  // namespace

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (raise_letter(a[i]) != raise_letter(b[i])) return false;
  }
  return true;
}

std::string command_tail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

FileName take_file_name(const std::string& tail) {
  std::size_t start = tail.find_first_not_of(' ');
  if (start == std::string::npos) return FileName{};
  // With no NUL, end is npos, which substr takes as the rest of the tail, blanks at its end
  // included.
  std::size_t end = tail.find('\0', start);
  FileName name;
  name.typed = tail.substr(start, end == std::string::npos ? end : end - start);
  name.upper = name.typed;
  for (char& c : name.upper) c = raise_letter(c);
  return name;
}

void check_file_name(const FileName& name, CallSite where) {
  const std::string& n = name.upper;
  if (n.empty()) raise_run_error(bad_file_name_or_number, where);

  // Device names come before the colon rule.
  std::size_t colon = n.find(':');
  // Only the whole text before the first colon is compared: COM1:X is a device, COM1 alone passes,
  // and COM10: falls through to the misplaced colon.
  if (colon != std::string::npos) {
    std::string device = n.substr(0, colon);
    for (const char* screen : {"KYBD", "SCRN", "CONS", "LPT1", "LPT2", "LPT3"}) {
      if (device == screen) raise_run_error(bad_file_mode, "the name is a device", where);
    }
    for (const char* port : {"COM1", "COM2", "PIPE"}) {
      if (device == port) {
        raise_run_error(device_unavailable,
                        "the name is a serial port or the pipe device", where);
      }
    }
  }

  for (std::size_t i = 0; i < n.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not count as below 0x20 where char is signed.
    unsigned char c = static_cast<unsigned char>(n[i]);
    if (c < 0x20 || std::string_view("\"+,;<=>[]|").find(static_cast<char>(c)) !=
                        std::string_view::npos) {
      raise_run_error(bad_file_name, where);
    }
    if (c == ':' && !(i == 1 && is_drive(n))) {
      raise_run_error(bad_file_name, "the name holds a misplaced colon", where);
    }
  }

  std::size_t last = n.size();
  while (last > 0 && !is_separator(n[last - 1]) && !(last == 2 && is_drive(n))) --last;
  if (n.find_first_of("*?", last) != std::string::npos) {
    raise_run_error(bad_file_name, "the name holds a wildcard in its last part", where);
  }

  // There are no drives here.
  if (is_drive(n)) {
    // C:\A is a path not found; C:A and C: alone are a device unavailable.
    bool rooted = n.size() > 2 && is_separator(n[2]);
    if (rooted) {
      raise_run_error(path_not_found,
                      "the name starts with a drive letter and a separator", where);
    }
    raise_run_error(device_unavailable, "the name starts with a drive letter", where);
  }
}

void check_text_file(const FileInfo& info, CallSite where) {
  if (info.kind == FileInfo::Kind::regular) return;
  if (info.kind == FileInfo::Kind::directory) {
    raise_run_error(path_file_access_error, "the name is a directory", where);
  }
  raise_run_error(bad_file_mode, "the name is a device, a FIFO or a socket", where);
}

}  // namespace reflow
