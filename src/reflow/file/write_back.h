// Writing the reflowed text back over the file it came from.
#ifndef REFLOW_FILE_WRITE_BACK_H_
#define REFLOW_FILE_WRITE_BACK_H_

#include "reflow/file/named_file.h"
#include "reflow/system/platform.h"
#include "reflow/text/text_buffer.h"

namespace reflow {

// Makes the file hold exactly the text followed by CR LF, keeping its
// permission bits, owner and group, and any symbolic link that leads to it.
// The new text goes to a fresh file beside the old one, flushed to disk and
// renamed over it. A file with several hard links, in a directory we cannot
// write, or whose owner the fresh file cannot take on is rewritten in place
// after its room is reserved, and its old bytes are put back if that
// rewrite fails.
// Works only through the handles of file: just before the rename, and
// before a rewrite in place, the entry must still name the file loaded,
// unchanged since, or the run fails with 70 and leaves what is there as it
// is. An entry that names nothing gets the new text in a fresh file, which
// never replaces anything put there meanwhile.
// Raises a RunError on failure: 75 for a read-only file, 61 for a full disk,
// and the rest as the errno table gives them; the file then holds its old
// bytes, and nothing made on the way is left. Only a failed flush after the
// rename, 57, comes with the new text already in place.
void write_back(Platform& platform, NamedFile& file, TextBuffer& text);

}  // namespace reflow

#endif  // REFLOW_FILE_WRITE_BACK_H_
