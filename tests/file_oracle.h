// What a whole run must make of a file's bytes, from the literal model: its
// load form, then its pass, the cut and the final CR LF. Shared by the fuzzer
// and the end-to-end tests of odd input.
#ifndef REFLOW_TESTS_FILE_ORACLE_H_
#define REFLOW_TESTS_FILE_ORACLE_H_

#include <string>

#include "literal_model.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"

namespace reflow::testing {

struct ExpectedRun {
  // The file has fewer than six bytes: the run ends at once, status 0, the
  // file left as it was.
  bool short_file = false;
  // 0 or the RunError that ends the run; the file then stays as it was.
  int error = 0;
  // After success, the bytes the file ends up holding. After a failure in
  // the pass or the cut, the text as the last whole edit left it; after a
  // failure of the name or the load, empty.
  std::string text;
};

// The run of the tool with variant on a file that holds file_bytes, named
// by name_length characters.
inline ExpectedRun expected_run(const std::string& file_bytes, const ToolVariant& variant,
                                int name_length) {
  ExpectedRun r;
  // The name is charged before the file is opened; a name longer than a
  // string cannot even be counted.
  if (name_length > max_text_length) {
    r.error = overflow;
    return r;
  }
  LoadForm form = literal_load_form(file_bytes, variant);
  if (form.short_file) {
    r.short_file = true;
    return r;
  }
  if (form.error != 0) {
    r.error = form.error;
    return r;
  }
  // The CRs the load appends can take the largest file one or two
  // characters past the longest string, which the model's store cannot even
  // take. Such a text leaves less room than any edit or the cut needs, since
  // each copies nearly the whole text, so the load fails as that first
  // edit would.
  if (form.text.size() > static_cast<std::size_t>(max_text_length)) {
    r.error = out_of_string_space;
    return r;
  }
  ModelOutcome m = literal_write_form(form.text, variant, name_length);
  r.error = m.error;
  r.text = m.text;
  return r;
}

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_FILE_ORACLE_H_
