/*
 * Raises the failures that end a run and puts them into words. The raise functions fill in a
 * RunError and throw it; the text functions read its fields back and choose the wording. Constant
 * tables tie each refusal and each aftermath to the state it leaves, so a raise needs to name just
 * the reason. The entry_of overloads search those tables, and the argument's type picks the
 * overload, since the scoped enums do not convert to a number.
 */
#include "reflow/base/run_error.h"

#include <cstring>

namespace reflow {

namespace {

struct MessageEntry {
  std::uint8_t number;
  // Points to a string literal, so the pointer that run_error_text hands out stays valid for the
  // whole run.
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

// The number's most common cause, in plain words: a switch rather than a
// column of the table, whose pointers every start would have to relocate.
const char* default_cause(std::uint8_t number) {
  // A number without a case, such as 1, takes the default, so the result is never null.
  switch (number) {
    case illegal_function_call:
      // The cut is the variant's tail_trim: 2 characters for strip, 1 for korandel.
      return "the text is shorter than the tool's final cut";
    case overflow:
      // The limit is max_read_count + 1, that is 32767 + 1; change the words when the constant
      // changes.
      return "the file has more than 32,768 bytes";
    case out_of_memory:
      return "the system has no memory left";
    case out_of_string_space:
      return "the text is too long to be edited";
    case device_fault:
      return "a device failed";
    case bad_file_name_or_number:
      return "no file name was given";
    case file_not_found:
      return "the file cannot be opened";
    case bad_file_mode:
      return "the file is not a text file";
    case device_io_error:
      return "the disk reported an I/O error";
    case disk_full:
      return "there is no room on the disk for the new text";
    case input_past_end_of_file:
      return "the file holds a Ctrl-Z before its end";
    case bad_record_number:
      return "the file's size cannot be taken";
    case bad_file_name:
      return "the name holds a refused character";
    case too_many_files:
      return "no file handle is left once the file is open";
    case device_unavailable:
      return "the device is unavailable";
    case permission_denied:
      return "the file is in use";
    case disk_not_ready:
      return "there is no medium in the drive";
    case disk_media_error:
      return "the medium is of an unknown type";
    case path_file_access_error:
      return "access to it was refused";
    case path_not_found:
      return "a directory on the path does not exist";
    default:
      return "the run failed";
  }
}

// The words of a cause, held in its row rather than pointed to, so that no
// start has to relocate them; "" for none.
using CauseWords = char[88];

// Each refusal: what it leaves the file holding, and its words.
struct DenialEntry {
  Denial why;
  // Used by the short raise_denied; the longer one takes the state from its caller instead.
  Holds holds;
  // Room for 87 characters and the closing NUL; a longer literal does not compile.
  CauseWords words;
};

// The none row must stay first: entry_of falls back to row 0, and its empty words send
// run_error_cause on to the next source. A Denial added without a row would be reported as leaving
// the file unchanged.
constexpr DenialEntry denial_table[] = {
    {Denial::none, Holds::unchanged, ""},
    {Denial::file_in_use, Holds::unchanged,
     "another run or program holds a lock on the file"},
    {Denial::name_changed, Holds::changed,
     "the name was changed while the tool looked it up"},
    {Denial::entry_changed, Holds::changed,
     "the name or the file was changed while the tool ran"},
    {Denial::name_taken, Holds::changed, "another file took the name while the tool ran"},
    {Denial::cannot_make_anew, Holds::gone,
     "the file went while the tool ran, and a new one cannot have its owner"},
    {Denial::cut_short, Holds::cut_short, "a rewrite of the file in place was cut short"},
    {Denial::open_for_writing, Holds::unchanged,
     "another program holds the file open for writing"},
    {Denial::cannot_mark_names, Holds::unchanged,
     "the file has other names, can carry no mark here, and no new file can take its "
     "place"},
};

// Each device error that the write-back cannot undo: what it leaves the
// file holding, what it keeps beside it, and its words.
struct AftermathEntry {
  Aftermath after;
  Holds holds;
  Kept kept;
  CauseWords words;
};

// As above, none comes first as the fallback, with empty words. A row's kept value matters only
// together with a path, which the raise supplies.
constexpr AftermathEntry aftermath_table[] = {
    {Aftermath::none, Holds::unchanged, Kept::nothing, ""},
    {Aftermath::placed, Holds::new_text, Kept::nothing,
     "the new text is in place, but the flush of its directory failed"},
    {Aftermath::swap_kept, Holds::new_text, Kept::other_version,
     "a swap that had to be undone could not be"},
    {Aftermath::not_put_back, Holds::part_new, Kept::old_text,
     "a write failed, and the old text could not be put back"},
    {Aftermath::mark_kept, Holds::new_marked, Kept::old_text,
     "the mark of the rewrite could not be removed"},
};

// Returns a reference into the constant table, so the caller may keep it or its words.
const DenialEntry& entry_of(Denial why) {
  for (const DenialEntry& entry : denial_table) {
    if (entry.why == why) return entry;
  }
  return denial_table[0];
}

const AftermathEntry& entry_of(Aftermath after) {
  for (const AftermathEntry& entry : aftermath_table) {
    if (entry.after == after) return entry;
  }
  return aftermath_table[0];
}

// Gives a null pointer for an unknown number, as this table has no neutral row; the caller must
// check.
const MessageEntry* entry_of(std::uint8_t number) {
  for (const MessageEntry& entry : message_table) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

}  // namespace

std::uint16_t CallSite::segment() const {
  // FNV-1a over the base name only, so the build directory does not matter.
  const char* base = file;
  // Leaves base after the last slash: "src/a.cc" gives "a.cc", and a path without a slash is taken
  // whole.
  for (const char* p = file; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  std::uint32_t hash = 2166136261u;
  for (const char* p = base; *p; ++p) {
    // The cast keeps a byte above 127 from being sign-extended where char is signed; the unsigned
    // product wraps modulo 2^32, as FNV requires.
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  // Folds the upper half into the lower, so both count: 0x12345678 gives 0x5678 ^ 0x1234 = 0x444c.
  return static_cast<std::uint16_t>(hash ^ (hash >> 16));
}

void raise_run_error(std::uint8_t number, CallSite where) {
  throw RunError{number, where};
}

void raise_run_error(std::uint8_t number, const char* cause, CallSite where) {
  RunError error{number, where};
  // Only the pointer is kept, so the text must outlive the throw, as a literal does.
  error.cause = cause;
  throw error;
}

void raise_denied(Denial why, CallSite where) {
  // Passes where on, so the report names the original caller and not this line.
  raise_denied(why, entry_of(why).holds, "", where);
}

void raise_denied(Denial why, Holds holds, const std::string& beside, CallSite where) {
  RunError error{permission_denied, where, why};
  error.holds = holds;
  // An empty path means no backup, so kept stays at nothing.
  if (!beside.empty()) {
    error.kept = Kept::old_text;
    error.beside = beside;
  }
  throw error;
}

void raise_device_error(Aftermath after, const std::string& beside, CallSite where) {
  RunError error{device_io_error, where, Denial::none, after};
  const AftermathEntry& entry = entry_of(after);
  error.holds = entry.holds;
  error.kept = entry.kept;
  // Stored even when empty; kept_text then gives nullptr whatever kept says.
  error.beside = beside;
  throw error;
}

const char* run_error_text(std::uint8_t number) {
  const MessageEntry* entry = entry_of(number);
  return entry != nullptr ? entry->words : "Unprintable error";
}

// The most specific source wins: the raise's own cause, then the refusal, then the aftermath, then
// the number. For Aftermath::placed, the none refusal has empty words, so the search goes on to
// the aftermath's row.
const char* run_error_cause(const RunError& error) {
  if (error.cause != nullptr) return error.cause;
  if (const char* words = entry_of(error.denial).words; *words != '\0') return words;
  if (const char* words = entry_of(error.aftermath).words; *words != '\0') return words;
  return default_cause(error.number);
}

const char* holds_text(const RunError& error) {
  switch (error.holds) {
    case Holds::unchanged:
      // Leaves the switch for the shared ending, which also depends on the number.
      break;
    case Holds::new_text:
      return "it holds the new text";
    case Holds::part_new:
      return "it may hold part of the new text";
    case Holds::new_marked:
      return "it holds the new text but keeps the mark";
    case Holds::cut_short:
      return "it is as that rewrite left it";
    case Holds::changed:
      return "the other change is left as it is";
    case Holds::gone:
      return "it is gone, and nothing was made in its place";
  }
  // Without a file name there is no file to call unchanged.
  return error.number == bad_file_name_or_number ? "no file was touched"
                                                 : "it is unchanged";
}

const char* kept_text(const RunError& error) {
  // The words lead up to a path, so without one there is nothing to say.
  if (error.beside.empty()) return nullptr;
  switch (error.kept) {
    case Kept::nothing:
      return nullptr;
    case Kept::old_text:
      return "the old text is in";
    case Kept::other_version:
      return "the version that the swap took out is in";
  }
  return nullptr;
}

}  // namespace reflow
