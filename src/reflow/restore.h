// Putting a text that a run kept beside a file back into the file.
#ifndef REFLOW_RESTORE_H_
#define REFLOW_RESTORE_H_

#include "reflow/system/platform.h"

namespace reflow {

// The name the restore is installed under, with which its line on standard
// error starts.
inline constexpr char restore_program_name[] = "reflow-restore";

// The status of a call with other than two names.
inline constexpr int restore_usage_status = 2;

// Takes two names from the command line, a file that a run kept beside a
// file (a backup of the old text, or a fresh file) and that file, and puts
// the kept file's text into the file. The kept file is read whole before
// the file is opened for writing, so that a restore that cannot read it
// leaves the file as it was. The file is rewritten in place, as a run
// rewrites a file in place: its links, owner, access control list and
// attributes stay; its room is reserved first; its bytes wait in a backup
// of their own until the kept text is on the disk; a failed write puts
// them back. Then the mark of the rewrite that was cut short goes from the
// file, and the kept file from its directory. Names are taken as the tools
// take them: each part matched as typed or else ignoring case, links
// followed as a run follows them.
// On success, returns 0: the file holds the kept text, and nothing the run
// or the restore made is left. On failure, writes one line on standard
// error, "reflow-restore: NAME: CAUSE; HOLDS", and returns the error number
// as a run would (restore_usage_status for a call without two names); the
// kept file stays.
int run_restore(int argc, char** argv, Platform& platform);

}  // namespace reflow

#endif  // REFLOW_RESTORE_H_
