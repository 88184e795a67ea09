// The tools as the tests run them: one description of each, and one list
// that every test of each tool goes through, so that a tool's settings,
// report name and line end are written down once and a tool added to the
// list is tested wherever the others are.
#ifndef REFLOW_TESTS_TOOLS_H_
#define REFLOW_TESTS_TOOLS_H_

#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/run.h"
#include "reflow/system/platform.h"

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

// Runs the tool in this process through platform on argument, typed after
// its program's name, as the program runs it. Gives the run's status; a
// failure, where given, takes the failure that ended it.
inline int run_in_process(const Tool& tool, std::string argument, Platform& platform,
                          RunError* failure = nullptr) {
  std::string program = tool.name;
  char* argv[] = {program.data(), argument.data(), nullptr};
  if (failure == nullptr)
    return run_tool(*tool.variant, tool.given_module, 2, argv, platform);
  return run_tool(*tool.variant, tool.given_module, 2, argv, platform, failure);
}

// The line end of some other tool than this one, for files it must refuse.
inline const std::string& other_line_end(const Tool& tool) {
  for (const Tool* t : all_tools) {
    if (t->line_end != tool.line_end) return t->line_end;
  }
  return tool.line_end;
}

// A tool and whether its file is hard-linked, so that it is rewritten in
// place rather than replaced.
struct ToolCase {
  const Tool* tool;
  bool hard_linked;
};
inline void PrintTo(const ToolCase& c, std::ostream* os) {
  *os << c.tool->name << (c.hard_linked ? " in place" : "");
}
// The name of a case for a test listing: "korandel", "korandel_in_place".
inline std::string case_name(const ToolCase& c) {
  return std::string(c.tool->name) + (c.hard_linked ? "_in_place" : "");
}
// Every tool replacing its file; the in-place route is the same code for
// every tool, so the first one of the list takes it.
inline std::vector<ToolCase> tool_cases() {
  std::vector<ToolCase> all;
  for (const Tool* tool : all_tools) all.push_back({tool, false});
  all.push_back({all_tools[0], true});
  return all;
}

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_TOOLS_H_
