// The way in place: the loaded file itself rewritten, its room reserved,
// its old text in a backup that is whole before it has its name, the file
// marked while it is rewritten, and an undo that puts all of the old text
// back.
#ifndef REFLOW_FILE_IN_PLACE_H_
#define REFLOW_FILE_IN_PLACE_H_

#include <string_view>

#include "reflow/file/named_file.h"
#include "reflow/system/open_file.h"
#include "reflow/system/platform.h"

namespace reflow {

// How a rewrite in place ended: done, or not begun because its backup
// could be seen through the file's one name only, while it has others (a
// file system without marks, or a file that cannot carry one); nothing is
// then changed or left, and the file may go by rename instead.
enum class InPlace { done, unguarded };

// Rewrites the loaded file itself through out, open for reading and
// writing, with old, the bytes the load read, as its old text. With may_back_up, the old
// text waits in a backup beside it, named by a mark on the file (the backup's directory,
// its name and the digest of the old text), until the new text is on the disk; without,
// no side file is made. On success, gives done: the file holds the new text, and nothing
// the run made is left; or unguarded, with nothing changed. On failure, raises a
// RunError: 70 before the first write where the entry or the file's bytes changed since
// the load, or after the last where the entry no longer names the file (the change
// stands, the file holds the old text, nothing is left), or where another run took the
// file's lock; 61 before anything changes where the disk lacks room for the backup, the
// new text or the undo; after a failed write, the failure's own (61 for a
// full disk), with all of the old text put back and nothing left; 57 where
// the old text could not be put back, or the mark could not be removed
// once the new text is flushed: the file then carries the mark, and the
// backup beside it holds all of the old text.
InPlace rewrite_in_place(Platform& platform, NamedFile& file, OpenFile& out,
                         std::string_view old, std::string_view bytes, bool may_back_up);

}  // namespace reflow

#endif  // REFLOW_FILE_IN_PLACE_H_
