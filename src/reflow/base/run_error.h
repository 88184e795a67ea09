// The failures that end a run, their numbers and their words.
#ifndef REFLOW_BASE_RUN_ERROR_H_
#define REFLOW_BASE_RUN_ERROR_H_

#include <cstdint>
#include <string>

namespace reflow {

// The error numbers the tools raise. Each is also the exit status of the
// run that it ends.
enum ErrorNumber : std::uint8_t {
  illegal_function_call = 5,
  overflow = 6,
  out_of_memory = 7,
  out_of_string_space = 14,
  device_fault = 25,
  bad_file_name_or_number = 52,
  file_not_found = 53,
  bad_file_mode = 54,
  device_io_error = 57,
  disk_full = 61,
  input_past_end_of_file = 62,
  bad_record_number = 63,
  bad_file_name = 64,
  too_many_files = 67,
  device_unavailable = 68,
  permission_denied = 70,
  disk_not_ready = 71,
  disk_media_error = 72,
  path_file_access_error = 75,
  path_not_found = 76,
};

// The place in the tools' own code from which a failing operation was
// called. Default arguments capture the caller's file and line, so the same
// failure reports the same place in every run of a build.
struct CallSite {
  const char* file;
  int line;

  static CallSite here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return CallSite{file, line};
  }

  // The two 16-bit numbers printed as SSSS:OOOO: a hash of the source file's
  // base name and the line.
  std::uint16_t segment() const;
  std::uint16_t offset() const { return static_cast<std::uint16_t>(line); }
};

// Why a run is refused with permission_denied. The number and the words
// are the same for every one; the cause tells a reader and a test apart.
enum class Denial : std::uint8_t {
  none,               // another failure, or a refusal the errno table names
  file_in_use,        // another run or program holds the file's lock
  name_changed,       // the name changed under the look-up that resolved it
  entry_changed,      // the entry no longer names the loaded file, unchanged
  name_taken,         // something took the empty entry a new file was to have
  cannot_make_anew,   // the file went, and a new one could not carry all it had
  cut_short,          // a backup beside the file: a rewrite of it was cut short
  open_for_writing,   // another process holds the file open for writing, or
                      // opened it so during the run
  cannot_mark_names,  // a file of several names that can carry no mark, and
                      // no fresh file can take its place
};

// What a device error (57) leaves where the write-back cannot undo what it
// did: each leaves the file and what lies beside it otherwise. The number
// and the words are the same for every one.
enum class Aftermath : std::uint8_t {
  none,          // the disk reported an error; nothing was put in place
  placed,        // the new text is in place, but its flush failed
  swap_kept,     // a swap back failed: someone's version under the fresh name
  not_put_back,  // in place, the old text could not be put back
  mark_kept,     // in place, the new text is flushed, but the mark stays
};

// What the file holds when a failure ends the run. The step that changed
// it, or that found it so, says so on the failure it raises; every other
// failure leaves the file as it was.
enum class Holds : std::uint8_t {
  unchanged,   // as it was before the run
  new_text,    // all of the new text
  part_new,    // perhaps part of the new text over the old, in place
  new_marked,  // the new text, still marked as being rewritten
  cut_short,   // as an earlier run's rewrite in place, cut short, left it
  changed,     // as someone else's change left it, or their file in its place
  gone,        // nothing: it went, and nothing was made in its place
};

// What a failed run leaves beside the file, under the name in beside.
enum class Kept : std::uint8_t {
  nothing,
  old_text,       // all of the old text
  other_version,  // the version that a swap took out of the name
};

// A failure, raised once and caught only where the run ends.
struct RunError {
  std::uint8_t number;
  CallSite call_site;
  Denial denial = Denial::none;
  Aftermath aftermath = Aftermath::none;
  // What went wrong in plain words, where the number and err say too
  // little: a fixed text, or none.
  const char* cause = nullptr;
  // The errno of the call that failed, or 0.
  int err = 0;
  Holds holds = Holds::unchanged;
  Kept kept = Kept::nothing;
  // The path of what is kept, as the user reaches it.
  std::string beside = {};
};

// Throws RunError{number, where}. Never returns.
[[noreturn]] void raise_run_error(std::uint8_t number, CallSite where = CallSite::here());

// Throws RunError{number, where} with its cause in plain words, a fixed
// text. Never returns.
[[noreturn]] void raise_run_error(std::uint8_t number, const char* cause,
                                  CallSite where = CallSite::here());

// Throws the RunError permission_denied for the cause why, which tells
// what the file holds: as someone else's change left it where the name or
// the file changed or another file took the name, nothing where it went
// and cannot be made anew, as an earlier run left it where that run was cut
// short, and else unchanged. Never returns.
[[noreturn]] void raise_denied(Denial why, CallSite where = CallSite::here());
// The same with what the file holds said here, and the old text kept at
// the path beside ("" where nothing is kept). Never returns.
[[noreturn]] void raise_denied(Denial why, Holds holds, const std::string& beside,
                               CallSite where = CallSite::here());

// Throws the RunError device_io_error that leaves after, which tells what
// the file holds; beside is the path of what after keeps beside it (the
// version swapped out, or the backup of the old text), or "". Never
// returns.
[[noreturn]] void raise_device_error(Aftermath after, const std::string& beside = "",
                                     CallSite where = CallSite::here());

// The message words for a number; "Unprintable error" for one without an
// entry.
const char* run_error_text(std::uint8_t number);

// What went wrong, in plain words, for a failure whose raise gave neither a
// cause nor an errno: the number's most common cause. Cannot fail.
const char* run_error_cause(const RunError& error);

// What the file holds after error, in plain words ("it is unchanged"),
// without what is kept beside it. Cannot fail.
const char* holds_text(const RunError& error);

// What error keeps beside the file, in plain words before its path ("the
// old text is in"), or nullptr where nothing is kept. Cannot fail.
const char* kept_text(const RunError& error);

}  // namespace reflow

#endif  // REFLOW_BASE_RUN_ERROR_H_
