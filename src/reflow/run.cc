#include "reflow/run.h"

#include <new>

#include "reflow/file_name.h"
#include "reflow/load.h"
#include "reflow/named_file.h"
#include "reflow/reflow_pass.h"
#include "reflow/report.h"
#include "reflow/string_store.h"
#include "reflow/text_buffer.h"
#include "reflow/write_back.h"

namespace reflow {

int run_tool(const ToolVariant& variant, const char* module_name, int argc, char** argv,
             Platform& platform) {
  // A person sits at the console only when both standard handles are it.
  bool at_console = platform.is_console(0) && platform.is_console(1);
  platform.set_up_signals();
  try {
    StringStore store;
    FileName name = take_file_name(command_tail(argc, argv));
    store.take_name(static_cast<long long>(name.upper.size()));
    TextBuffer text(store);
    // Open and locked from the load to the end of the run.
    NamedFile file(platform);
    if (!load_text(name, variant, file, text)) return 0;
    reflow_pass(text, variant);
    text.cut_end(variant.tail_trim);
    write_back(platform, file, text);
    return 0;
  } catch (const RunError& error) {
    // Every file is closed by now: the handles closed as the failure unwound.
    report_run_error(platform, error, module_name, at_console);
    return error.number;
  } catch (const std::bad_alloc&) {
    RunError error{out_of_memory, CallSite::here()};
    report_run_error(platform, error, module_name, at_console);
    return error.number;
  }
}

}  // namespace reflow
