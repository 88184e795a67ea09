// Loading the named file into the text buffer.
#ifndef REFLOW_FILE_LOAD_H_
#define REFLOW_FILE_LOAD_H_

#include "reflow/base/constants.h"
#include "reflow/file/file_name.h"
#include "reflow/file/named_file.h"
#include "reflow/text/text_buffer.h"

namespace reflow {

// What the load asks once it has read the file, before anything reworks
// the bytes: whether the run will need the old text after the pass.
class OldTextNeed {
 public:
  virtual ~OldTextNeed() = default;
  // On success, returns whether the loaded bytes are to be kept. On
  // failure, raises its RunError, the file untouched.
  virtual bool needs_old_text() = 0;
};

// Opens the file that name means into file, which keeps it open and locked
// for the rest of the run, and reads its text into text.
//
// What the load handed on: a text for the pass, or nothing, the file being
// too short to change.
enum class Loaded { text, too_short };

// On success, gives text, with the text as the pass takes it: a final 0x1A
// dropped, then a final LF left out, then CRs added until it ends in
// tail_trim of them, so that the cut at the write-back takes only line-end
// characters. A file of fewer than min_read_count + 1 bytes is not for the
// pass: gives too_short, with the file untouched and closed. On failure,
// raises the RunError of the first check that fails and leaves the file
// untouched: check_file_name's and NamedFile::open's, then 6
// for a file of more than max_read_count + 1 bytes,
// NamedFile::refuse_if_cut_short's, the read's, 62 for a 0x1A inside
// the text or a file that ends early, 54 for a CR or LF outside the tool's
// line ends (line_ends_fit), 14 when the CRs added make the text longer
// than the longest string.
// Once the file is read, need says whether the file is to keep the bytes
// read (NamedFile::loaded), which then hold the old text.
Loaded load_text(const FileName& name, const ToolVariant& variant, NamedFile& file,
                 TextBuffer& text, OldTextNeed& need);

}  // namespace reflow

#endif  // REFLOW_FILE_LOAD_H_
