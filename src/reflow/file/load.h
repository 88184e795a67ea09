// Loading the named file into the text buffer.
#ifndef REFLOW_FILE_LOAD_H_
#define REFLOW_FILE_LOAD_H_

#include "reflow/constants.h"
#include "reflow/file/file_name.h"
#include "reflow/file/named_file.h"
#include "reflow/text/text_buffer.h"

namespace reflow {

// Opens the file the name means into file, which keeps it open and locked
// for the rest of the run, reads it, and puts its text in text: a final 0x1A dropped,
// then a final LF left out, then CRs added until the text ends in tail_trim of them, so
// that the cut at the write-back takes only line-end characters. Returns false, with the
// file untouched and closed, when it has fewer than min_read_count + 1 bytes. Raises a
// RunError otherwise: 6 for a file of more than max_read_count + 1 bytes, 62 for a 0x1A
// inside the text or a file that ends early, 54 for a CR or LF outside the tool's line
// ends (line_ends_fit) as for a file that is not a regular one, 53, 75, 76 and the rest
// for what the opens and reads meet, 70 when another run holds the file or the name
// changes under the look-up.
bool load_text(const FileName& name, const ToolVariant& variant, NamedFile& file,
               TextBuffer& text);

}  // namespace reflow

#endif  // REFLOW_FILE_LOAD_H_
