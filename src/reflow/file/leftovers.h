// What runs that died left beside a file: their fresh files and backups,
// found by name in the file's directory, and removed where they are
// provably a dead run's and provably not needed.
#ifndef REFLOW_FILE_LEFTOVERS_H_
#define REFLOW_FILE_LEFTOVERS_H_

#include <string_view>

#include "reflow/base/constants.h"
#include "reflow/file/named_file.h"
#include "reflow/system/platform.h"

namespace reflow {

// Whether the leftovers of dead runs can be told beside file: only on a
// kind whose locks every run that can reach the file sees, which a kernel's
// own lock of a local file, or of a FUSE mount's, is; a network share's
// client may be one of several, whose locks the others never see. Cannot
// fail.
bool leftovers_told(const NamedFile& file);

// Removes, beside file, once the run put new_text in its place, every
// regular file whose every name is one that a run of this file would have
// made there (a fresh file's name or a backup's, whatever the case of its
// letters; a kill between a second name and the removal of the first
// leaves two),
// whose owner is root, the file's owner or the user the run acts as, and
// that nobody holds a lock on (every run locks the files it makes for as
// long as it lives, so that its maker is dead), whose bytes are all part of
// old_text or of new_text from their start (a fresh file that its run
// began to fill, a backup that its run began to make, or one whole beside
// a file that its run never began to write), or whose reflow by the tool
// of variant gives old_text (a backup whose rewrite was flushed and its
// mark removed, or the file that a swap took out). Such a file holds
// nothing that the file did not hold or does not hold now, or that a run
// did not replace. Never follows a link, and
// removes a name only while it holds the file looked at. Quiet: whatever
// cannot be looked at, read or removed stays, and the run goes on.
void sweep_leftovers(FileAccess files, NamedFile& file, std::string_view old_text,
                     std::string_view new_text, const ToolVariant& variant);

}  // namespace reflow

#endif  // REFLOW_FILE_LEFTOVERS_H_
