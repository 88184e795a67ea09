// A slow, literal model of the reflow, kept as the oracle for the fast pass.
//
// Strings are values: every edit builds a whole new text from copied pieces,
// every character test makes its own one-character copy, and a model store
// charges each string as it is made and credits it as it is consumed. A
// failure is raised exactly where one of those value operations would raise
// it. Nothing here is shared with the engine apart from its constants.
#ifndef REFLOW_TESTS_LITERAL_MODEL_H_
#define REFLOW_TESTS_LITERAL_MODEL_H_

#include <string>

#include "reflow/base/constants.h"

namespace reflow::testing {

// The error the model gives when it ran more cycles than any text of its
// length can need: a fault in the model, never a RunError.
constexpr int model_ran_away = 1000;

struct ModelOutcome {
  // After success: the pass's text (literal_pass) or the bytes the file ends
  // up holding (literal_write_form). After a failure: the text as the last
  // completed edit left it.
  std::string text;
  // 0, a RunError number, or model_ran_away.
  int error = 0;
  // Cycles of the pass, for the record.
  long cycles = 0;
};

// Whether text, read from its first byte to its last, meets a CR or LF only
// at the start of a whole line end of the tool's (join_cut - 1 CRs and an
// LF), which it then skips, or at the start of the last bytes when they are
// the beginning of one.
bool literal_line_ends_fit(const std::string& text, const ToolVariant& variant);

// The text that the load hands to the pass for a file holding bytes: a
// final 0x1A dropped, then a final LF left unread, then CRs appended until
// the text ends in tail_trim CRs. Gives nothing for a file of fewer than six
// bytes, which stays as it was. error is set instead of a text for a file
// that cannot be loaded (6: too long; 62: an 0x1A inside; 54: after the
// final 0x1A is dropped, line ends that are not the tool's).
struct LoadForm {
  bool short_file = false;
  int error = 0;
  std::string text;
};
LoadForm literal_load_form(const std::string& file_bytes, const ToolVariant& variant);

// The name (name_length characters) and the text are loaded into a fresh
// model store, then the pass runs.
ModelOutcome literal_pass(const std::string& loaded, const ToolVariant& variant,
                          int name_length);

// As literal_pass, then the cut of tail_trim characters, then CR LF.
ModelOutcome literal_write_form(const std::string& loaded, const ToolVariant& variant,
                                int name_length);

// The same two runs through the engine's store, text buffer and fast pass,
// in the same shape, for comparison; cycles are the fast pass's own count,
// which ends a cycle sooner than the model where nothing is left to do.
ModelOutcome engine_pass(const std::string& loaded, const ToolVariant& variant,
                         int name_length);
ModelOutcome engine_write_form(const std::string& loaded, const ToolVariant& variant,
                               int name_length);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_LITERAL_MODEL_H_
