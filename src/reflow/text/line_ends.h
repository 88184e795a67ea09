// The line ends a tool's text must have.
#ifndef REFLOW_TEXT_LINE_ENDS_H_
#define REFLOW_TEXT_LINE_ENDS_H_

#include <cstddef>

#include "reflow/base/constants.h"

namespace reflow {

// Whether every CR and LF among the n bytes at text stands in a line end of
// the tool's own: join_cut characters, that is join_cut - 1 CRs and an LF
// (CR LF for korandel, CR CR LF for strip). The last line end may be cut
// short by the end of the text; a text without line ends fits too. Reads
// only those n bytes and changes none. On success (they all do), returns
// true. On failure (any other CR or LF), returns false.
bool line_ends_fit(const char* text, std::size_t n, const ToolVariant& variant);

// The kinds of line end a text may have.
enum class LineEnd { none, lf, cr, cr_lf, cr_cr_lf };

// The kind of the first line end among the n bytes at text: an LF with the
// CRs just before it, or CRs without an LF after them; none where the text
// holds no CR or LF. Cannot fail.
LineEnd first_line_end(const char* text, std::size_t n);

}  // namespace reflow

#endif  // REFLOW_TEXT_LINE_ENDS_H_
