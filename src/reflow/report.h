// The report that ends a failed run.
#ifndef REFLOW_REPORT_H_
#define REFLOW_REPORT_H_

#include <string>

#include "reflow/base/run_error.h"
#include "reflow/system/platform.h"

namespace reflow {

// The report line with a line end before and after it:
// CR LF, the words, " in module ", the module name, " at address SSSS:OOOO",
// CR LF.
std::string format_report(const RunError& error, const char* module_name);

// How long the prompt pauses before it discards the keys typed so far.
constexpr int key_pause_ms = 100;

// Writes the report to standard output and, at_console, asks for a key:
// the prompt, a pause of key_pause_ms, the typed keys discarded, one more
// key read, and a line end. Cannot fail, and takes no memory: it also
// reports that memory ran out.
void report_run_error(Console& console, const RunError& error, const char* module_name,
                      bool at_console);

}  // namespace reflow

#endif  // REFLOW_REPORT_H_
