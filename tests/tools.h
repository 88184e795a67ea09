// The two tools as the tests run them: one description of each, so that a
// tool's settings, report name and line end are written down once.
#ifndef REFLOW_TESTS_TOOLS_H_
#define REFLOW_TESTS_TOOLS_H_

#include <string>

#include "reflow/constants.h"

namespace reflow::testing {

struct Tool {
  const char* name;            // the program's name
  const ToolVariant* variant;  // its settings for the reflow and the write-back
  const char* module;          // its module name in failure reports
  std::string line_end;        // the line end of the files it is for
};

inline const Tool strip{"strip", &strip_variant, strip_module_name, "\r\r\n"};
inline const Tool korandel{"korandel", &korandel_variant, korandel_module_name, "\r\n"};
inline const Tool* const both_tools[] = {&strip, &korandel};

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_TOOLS_H_
