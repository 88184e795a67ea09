// One run of a tool, from its command line to its exit status.
#ifndef REFLOW_RUN_H_
#define REFLOW_RUN_H_

#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/system/platform.h"

namespace reflow {

// Takes the file name from the command line, loads the file, reflows it and
// writes it back. Returns the exit status: 0 after success and after the
// early end for a short file; after a failure, which it reports on standard
// output, the failure's RunError number.
int run_tool(const ToolVariant& variant, const char* module_name, int argc, char** argv,
             Platform& platform);

// The same, and gives the failure that ended the run in *failure, or leaves
// it as it was when the run succeeded.
int run_tool(const ToolVariant& variant, const char* module_name, int argc, char** argv,
             Platform& platform, RunError* failure);

}  // namespace reflow

#endif  // REFLOW_RUN_H_
