// One run of a tool, from its command line to its exit status.
#ifndef REFLOW_RUN_H_
#define REFLOW_RUN_H_

#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/system/platform.h"

namespace reflow {

// Takes the file name from the command line, loads the file, reflows it and
// writes it back. On success, and after the early end for a short file,
// returns 0. On failure, reports it on standard output, names the file,
// the cause and what the file holds on standard error, starting with
// the tool's program name, and returns its RunError number.
int run_tool(const ToolRow& tool, int argc, char** argv, Platform& platform);

// The same, for the tool of that variant and module name.
int run_tool(const ToolVariant& variant, const char* module_name, int argc, char** argv,
             Platform& platform);

// The same. On success, leaves *failure as it was. On failure, also sets
// *failure to the failure that ended the run.
int run_tool(const ToolVariant& variant, const char* module_name, int argc, char** argv,
             Platform& platform, RunError* failure);

}  // namespace reflow

#endif  // REFLOW_RUN_H_
