// The look at what the entry of the loaded file names now.
#ifndef REFLOW_FILE_ENTRY_LOOK_H_
#define REFLOW_FILE_ENTRY_LOOK_H_

#include "reflow/base/run_error.h"
#include "reflow/file/named_file.h"
#include "reflow/system/platform.h"

namespace reflow {

// What the entry names now, against the file as the run loaded it.
enum class EntryNow {
  loaded,   // the loaded file, unchanged
  nothing,  // no file: it went since the load
  other,    // anything else: another file, a link, the loaded file changed
};
// How the loaded file may have moved and still count as unchanged: not at
// all, or in its times alone, which a reservation of room and a mark move,
// so that its bytes must then tell the rest.
enum class TimesMay { stand, move };

// Looks at the entry once. On success, gives what it names (EntryNow). On
// failure, raises the RunError of the look-up. Each caller says what a
// missing entry means for it: where a file is made anew, the new text goes
// there; where the file is to be written, nothing may be made.
EntryNow entry_now(FileReader& platform, NamedFile& file, TimesMay times,
                   CallSite where = CallSite::here());

// Whether the entry still names the loaded file, unchanged. On success,
// true; false where it names nothing. On failure, raises 70 where it names
// anything else (which is then left as it is), or the look-up's RunError.
bool still_loaded(FileReader& platform, NamedFile& file,
                  CallSite where = CallSite::here());

}  // namespace reflow

#endif  // REFLOW_FILE_ENTRY_LOOK_H_
