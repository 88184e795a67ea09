// Loading the named file into the text buffer.
#ifndef REFLOW_FILE_LOAD_H_
#define REFLOW_FILE_LOAD_H_

#include <cstddef>
#include <string_view>

#include "reflow/base/constants.h"
#include "reflow/file/file_name.h"
#include "reflow/file/named_file.h"
#include "reflow/text/text_buffer.h"

namespace reflow {

// What the load handed on: the file's bytes as it holds them, in the text
// buffer's load room, and what mend_end adds to make them the text that
// the pass takes; no bytes where the file is too short to change.
struct LoadedBytes {
  char* bytes = nullptr;
  std::size_t size = 0;  // the bytes read
  std::size_t kept = 0;  // those the text keeps: a final 0x1A and LF left out
  int added_crs = 0;     // the CRs that mend_end puts after them

  bool too_short() const { return bytes == nullptr; }
  // The bytes as the file holds them; valid until mend_end.
  std::string_view raw() const { return {bytes, size}; }
};

// Opens the file that name means into file, which keeps it open and locked
// for the rest of the run, reads its bytes into text's load room and
// checks them. On success, gives them, and text has the length of the text
// that mend_end makes of them: a final 0x1A dropped, then a final LF left
// out, then CRs added until it ends in tail_trim of them, so that the cut
// at the write-back takes only line-end characters. A file of fewer than
// min_read_count + 1 bytes is not for the pass: gives no bytes, with the
// file untouched and closed. On failure, raises the RunError of the first
// check that fails and leaves the file untouched: check_file_name's and
// NamedFile::open's, then 6 for a file of more than max_read_count + 1
// bytes, NamedFile::refuse_if_cut_short's, the read's, 62 for a 0x1A
// inside the text or a file that ends early, 54 for a CR or LF outside the
// tool's line ends (line_ends_fit), 14 when the CRs added make the text
// longer than the longest string, then TextBuffer::load's.
LoadedBytes load_text(const FileName& name, const ToolVariant& variant, NamedFile& file,
                      TextBuffer& text);

// Checks bytes, size of them (more than min_read_count) in a text buffer's
// load room,
// as load_text checks a file's bytes once they are read. On success, gives
// them as load_text does, with what mend_end then adds. On failure, raises
// the RunError of the first check that fails, as load_text: 62, 54 or 14.
LoadedBytes check_bytes(char* bytes, std::size_t size, const ToolVariant& variant);

// Makes loaded the text that the pass takes, as load_text told: puts its
// CRs after the bytes it keeps. Cannot fail.
void mend_end(const LoadedBytes& loaded);

}  // namespace reflow

#endif  // REFLOW_FILE_LOAD_H_
