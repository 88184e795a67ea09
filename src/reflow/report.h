// The report that ends a failed run.
#ifndef REFLOW_REPORT_H_
#define REFLOW_REPORT_H_

#include <string>
#include <string_view>

#include "reflow/base/run_error.h"
#include "reflow/system/platform.h"

namespace reflow {

// The report line with a line end before and after it:
// CR LF, the words, " in module ", the module name, " at address SSSS:OOOO",
// CR LF.
std::string format_report(const RunError& error, const char* module_name);

// The line for standard error, in the form of other Linux tools: the
// program's name, the file name as typed, what went wrong in plain words
// and what the file holds now, with what is kept beside it:
// "PROGRAM: NAME: CAUSE; HOLDS[; KEPT PATH]" and LF. Without a name (none
// was given) the name and its colon are left out.
std::string format_error_line(const RunError& error, const char* program_name,
                              std::string_view typed);

// Writes the line of format_error_line to standard error, and nothing
// else. Cannot fail, and takes no memory.
void report_error_line(Console& console, const RunError& error, const char* program_name,
                       std::string_view typed);

// How long the prompt pauses before it discards the keys typed so far.
constexpr int key_pause_ms = 100;

// Writes the report to standard output, then the line of
// format_error_line to standard error, and, at_console, asks for a key:
// the prompt, a pause of key_pause_ms, the typed keys discarded, one more
// key read, and a line end. Cannot fail, and takes no memory: it also
// reports that memory ran out. A line too long for its room is cut.
void report_run_error(Console& console, const RunError& error, const char* module_name,
                      const char* program_name, std::string_view typed, bool at_console);

}  // namespace reflow

#endif  // REFLOW_REPORT_H_
