/*
 * Throws the failures that end a run and finds their words. The raise functions all throw a
 * RunError and differ in what they fill in: a denial or an aftermath not given stays none. The
 * error's number leads through the message table to its text, while its call site yields the two
 * numbers printed for the place.
 */
#include "reflow/base/run_error.h"

#include <cstring>

namespace reflow {

namespace {

struct MessageEntry {
  std::uint8_t number;
  const char* words;
};

// The fixed message table: the words of every number the tools raise.
constexpr MessageEntry message_table[] = {
    {illegal_function_call, "Illegal function call"},
    {overflow, "Overflow"},
    {out_of_memory, "Out of memory"},
    {out_of_string_space, "Out of string space"},
    {device_fault, "Device fault"},
    {bad_file_name_or_number, "Bad file name or number"},
    {file_not_found, "File not found"},
    {bad_file_mode, "Bad file mode"},
    {device_io_error, "Device I/O error"},
    {disk_full, "Disk full"},
    {input_past_end_of_file, "Input past end of file"},
    {bad_record_number, "Bad record number"},
    {bad_file_name, "Bad file name"},
    {too_many_files, "Too many files"},
    {device_unavailable, "Device unavailable"},
    {permission_denied, "Permission denied"},
    {disk_not_ready, "Disk not ready"},
    {disk_media_error, "Disk-media error"},
    {path_file_access_error, "Path/File access error"},
    {path_not_found, "Path not found"},
};

}  // namespace

std::uint16_t CallSite::segment() const {
  // FNV-1a over the base name only, so the build directory does not matter.
  const char* base = file;
  // base moves past each slash in turn and so ends after the last: src/a.cc is hashed as a.cc, a
  // name without a slash as a whole.
  for (const char* p = file; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  std::uint32_t hash = 2166136261u;
  for (const char* p = base; *p; ++p) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed, and change
    // the hash's upper bits.
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  // Folds the upper half into the lower, so that all 32 bits count in the 16 that are kept.
  return static_cast<std::uint16_t>(hash ^ (hash >> 16));
}

void raise_run_error(std::uint8_t number, CallSite where) {
  throw RunError{number, where};
}

void raise_denied(Denial why, CallSite where) {
  throw RunError{permission_denied, where, why};
}

void raise_device_error(Aftermath after, CallSite where) {
  throw RunError{device_io_error, where, Denial::none, after};
}

const char* run_error_text(std::uint8_t number) {
  for (const MessageEntry& entry : message_table) {
    if (entry.number == number) return entry.words;
  }
  return "Unprintable error";
}

}  // namespace reflow
