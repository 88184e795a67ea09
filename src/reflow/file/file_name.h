// The file name: taken from the command line and checked.
#ifndef REFLOW_FILE_FILE_NAME_H_
#define REFLOW_FILE_FILE_NAME_H_

#include <string>

#include "reflow/base/run_error.h"
#include "reflow/system/platform.h"

namespace reflow {

struct FileName {
  std::string typed;  // as given: leading blanks skipped, cut at a NUL
  std::string upper;  // the same with the letters a to z raised
};

// Whether c divides directories in a name: both / and \ do.
bool is_separator(char c);

// Whether two names are the same but for the case of the letters a to z.
bool same_ignoring_case(const std::string& a, const std::string& b);

// The command tail: the arguments after the program name, joined with one
// blank each, since the shell has already split what was typed.
std::string command_tail(int argc, char** argv);

// Skips the blanks at the start of the tail and copies what follows up to a
// NUL. Never fails; the name may be empty. A CR stays in the name, which
// check_file_name then refuses: cutting the name there would name another
// file.
FileName take_file_name(const std::string& tail);

// Checks a name before any open. On success, returns: the name may be
// opened. On failure, raises the RunError of what is wrong with it: 52 for
// an empty name, 54 or 68 for a device, 64 for a forbidden character, a
// misplaced colon or a wildcard in its last part, 68 or 76 for a drive.
void check_file_name(const FileName& name, CallSite where = CallSite::here());

// Only regular files are text files. On success, returns: info is a
// regular file's. On failure, raises 75 for a directory and 54 for a
// device, a FIFO or a socket.
void check_text_file(const FileInfo& info, CallSite where = CallSite::here());

}  // namespace reflow

#endif  // REFLOW_FILE_FILE_NAME_H_
