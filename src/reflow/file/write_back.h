// Writing the reflowed text back over the file it came from.
#ifndef REFLOW_FILE_WRITE_BACK_H_
#define REFLOW_FILE_WRITE_BACK_H_

#include "reflow/file/named_file.h"
#include "reflow/system/platform.h"
#include "reflow/text/text_buffer.h"

namespace reflow {

// Makes the file hold exactly the text followed by CR LF, keeping all it
// carries (permission bits, owner and group, access control list, extended
// attributes, inode flags) and any symbolic link that leads to it. The new
// text goes to a fresh file that nobody can open before it carries all of
// that, flushed, and swapped with the old file in one step that a look at
// what it swapped out can undo. A file with several hard links, in a
// directory that cannot take a fresh file, or whose owner, attributes or
// flags a fresh file cannot take on is rewritten in place, after its room
// is reserved and its old bytes are backed up beside it. A file gone since
// the load is made anew with all it carried, never over anything put there
// meanwhile.
// Works only through the handles of file: an entry that no longer names
// the loaded file, unchanged, is left as it is.
// On success, the new text is on the disk under the file's name. On
// failure, raises a RunError: 70 when the entry or the file changed under
// the run, another process opened the file for writing meanwhile, or a
// file gone cannot be made anew with all it carried; 75 for a read-only
// file; 61 for a full disk; the rest as the errno table gives them. The
// file then holds its old bytes and nothing made on the way is left, but
// for a failed flush after the new text is in place (57), and a failed
// undo in place (57), which keeps the backup.
void write_back(Platform& platform, NamedFile& file, TextBuffer& text);

}  // namespace reflow

#endif  // REFLOW_FILE_WRITE_BACK_H_
