// The report that ends a failed run.
#ifndef REFLOW_REPORT_H_
#define REFLOW_REPORT_H_

#include <string>

#include "reflow/platform.h"
#include "reflow/run_error.h"

namespace reflow {

// The report line with a line end before and after it:
// CR LF, the words, " in module ", the module name, " at address SSSS:OOOO",
// CR LF.
std::string format_report(const RunError& error, const char* module_name);

// Writes the report to standard output and, at_console, asks for a key.
// Cannot fail, and takes no memory: it also reports that memory ran out.
void report_run_error(Platform& platform, const RunError& error, const char* module_name,
                      bool at_console);

}  // namespace reflow

#endif  // REFLOW_REPORT_H_
