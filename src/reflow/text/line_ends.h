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

}  // namespace reflow

#endif  // REFLOW_TEXT_LINE_ENDS_H_
