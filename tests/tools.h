// The tools as the tests run them: one description of each, and one list
// that every test of each tool goes through, so that a tool's settings,
// report name and line end are written down once and a tool added to the
// list is tested wherever the others are.
#ifndef REFLOW_TESTS_TOOLS_H_
#define REFLOW_TESTS_TOOLS_H_

#include <cstdlib>
#include <string>
#include <string_view>

#include "reflow/base/constants.h"

namespace reflow::testing {

struct Tool {
  const char* name;            // the program's name
  const ToolVariant* variant;  // its settings for the reflow and the write-back
  const char* given_module;    // the module name its program hands the engine
  const char* module;          // its module name in failure reports, as the
                               // tests expect it: spelled out, not the engine's
  std::string line_end;        // the line end of the files it is for
};

inline const Tool korandel{"korandel", &korandel_variant, korandel_module_name,
                           "KORANDEL", "\r\n"};
inline const Tool strip{"strip", &strip_variant, strip_module_name, "STRIP   ", "\r\r\n"};
inline const Tool* const all_tools[] = {&korandel, &strip};

// On success, the tool of that program name, or of that variant. On
// failure (no tool of the list has it, a fault in the test), aborts.
inline const Tool& tool_named(std::string_view name) {
  for (const Tool* t : all_tools) {
    if (name == t->name) return *t;
  }
  std::abort();
}
inline const Tool& tool_of(const ToolVariant* variant) {
  for (const Tool* t : all_tools) {
    if (variant == t->variant) return *t;
  }
  std::abort();
}

// The line end of some other tool than this one, for files it must refuse.
inline const std::string& other_line_end(const Tool& tool) {
  for (const Tool* t : all_tools) {
    if (t->line_end != tool.line_end) return t->line_end;
  }
  return tool.line_end;
}

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_TOOLS_H_
