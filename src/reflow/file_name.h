// The file name: taken from the command line, checked, and found on disk.
#ifndef REFLOW_FILE_NAME_H_
#define REFLOW_FILE_NAME_H_

#include <string>

#include "reflow/errno_map.h"
#include "reflow/platform.h"
#include "reflow/run_error.h"

namespace reflow {

struct FileName {
  std::string typed;  // as given: leading blanks skipped, cut at CR or NUL
  std::string upper;  // the same with the letters a to z raised
};

// The command tail: the arguments after the program name, joined with one
// blank each, since the shell has already split what was typed.
std::string command_tail(int argc, char** argv);

// Skips the blanks at the start of the tail and copies what follows up to a
// CR or NUL. Never fails; the name may be empty.
FileName take_file_name(const std::string& tail);

// Refuses a name before any open: 52 when it is empty; 54 or 68 when it
// names a device; 64 for a forbidden character, a misplaced colon or a
// wildcard in its last part; 68 or 76 when it names a drive.
void check_file_name(const FileName& name, CallSite where = CallSite::here());

// A checked name found on disk.
struct FoundFile {
  std::string path;  // the file itself, every symbolic link followed
  std::string dir;   // the directory that holds it
  std::string leaf;  // its name in that directory
  bool exists = false;
  FileInfo info;  // when it exists
};

// Finds the file a checked name means. Both separators divide directories,
// and each part matches the entry spelled exactly as typed or else the one
// entry that equals it ignoring case. Raises 76 when a directory is
// missing, and the RunError for stage when a look-up fails; a missing file
// itself comes back with exists false.
FoundFile find_file(Platform& platform, const FileName& name, Stage stage,
                    CallSite where = CallSite::here());

// Only regular files are text files: raises 75 for a directory and 54 for
// a device, a FIFO or a socket.
void check_text_file(const FileInfo& info, CallSite where = CallSite::here());

}  // namespace reflow

#endif  // REFLOW_FILE_NAME_H_
