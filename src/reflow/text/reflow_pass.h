// The reflow: line ends joined, lines broken again, quoted lines kept.
#ifndef REFLOW_TEXT_REFLOW_PASS_H_
#define REFLOW_TEXT_REFLOW_PASS_H_

#include "reflow/base/constants.h"
#include "reflow/text/text_buffer.h"

namespace reflow {

// Reflows text in place, once, from its first character to its end. Every
// cycle but the last deletes, joins, or moves the line start past at least
// one character, so a text of n characters takes at most n + 1 cycles.
//
// On success, gives the number of cycles that took. On failure, raises the
// RunError of the edit that did not fit, 14 for the store's room or 5 for
// the longest string, with the text as the last whole edit left it.
int reflow_pass(TextBuffer& text, const ToolVariant& variant);

}  // namespace reflow

#endif  // REFLOW_TEXT_REFLOW_PASS_H_
