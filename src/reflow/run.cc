#include "reflow/run.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "reflow/file/file_name.h"
#include "reflow/file/load.h"
#include "reflow/file/named_file.h"
#include "reflow/file/write_back.h"
#include "reflow/report.h"
#include "reflow/text/reflow_pass.h"
#include "reflow/text/string_store.h"
#include "reflow/text/text_buffer.h"

namespace reflow {

namespace {

// Memory held from the start of a run and given back the first time memory
// runs out, so that the failure can still be raised, unwound and reported:
// raising it takes memory too.
constexpr std::size_t memory_reserve_size = 4096;
void* memory_reserve = nullptr;

void on_memory_exhausted() {
  std::free(memory_reserve);
  memory_reserve = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

// Holds the reserve for the length of a run.
class MemoryReserve {
 public:
  MemoryReserve() {
    memory_reserve = std::malloc(memory_reserve_size);
    if (memory_reserve != nullptr) previous_ = std::set_new_handler(on_memory_exhausted);
  }
  ~MemoryReserve() {
    if (memory_reserve != nullptr) std::set_new_handler(previous_);
    std::free(memory_reserve);
    memory_reserve = nullptr;
  }
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  bool held() const { return memory_reserve != nullptr; }

 private:
  std::new_handler previous_ = nullptr;
};

// The program's name of the tool whose module name is module_name; the
// last row's where none has it.
const char* program_name_of(const char* module_name) {
  for (const ToolRow& tool : tool_rows) {
    if (std::strcmp(module_name, tool.module_name) == 0) return tool.program_name;
  }
  return std::end(tool_rows)[-1].program_name;
}

// One run; failure, where not null, takes the failure that ended it.
int run_one(const ToolVariant& variant, const char* module_name, const char* program_name,
            int argc, char** argv, Platform& platform, RunError* failure) {
  // A person sits at the console only when both standard handles are it,
  // with the run in the terminal's foreground.
  bool at_console = platform.is_console(0) && platform.is_console(1);
  platform.set_up_signals();
  MemoryReserve reserve;
  auto report = [&](const RunError& error) {
    // The name as typed, taken again from the command line, so that a run
    // that succeeds keeps no copy of it; where memory has run out, the
    // first word typed names the file.
    std::string name;
    std::string_view typed = argc > 1 ? argv[1] : "";
    try {
      name = take_file_name(command_tail(argc, argv)).typed;
      typed = name;
    } catch (const std::bad_alloc&) {
    }
    report_run_error(platform, error, module_name, program_name, typed, at_console);
    if (failure != nullptr) *failure = error;
    return error.number;
  };
  if (!reserve.held()) {
    // Too little memory even to raise a failure: reported where it stands.
    return report(RunError{out_of_memory, CallSite::here()});
  }
  try {
    StringStore store;
    FileName name = take_file_name(command_tail(argc, argv));
    store.take_name(static_cast<long long>(name.upper.size()));
    TextBuffer text(store);
    // Open and locked from the load to the end of the run.
    NamedFile file(platform, platform);
    LoadedBytes loaded = load_text(name, variant, file, text);
    if (loaded.too_short()) return 0;
    // The way back is chosen once the text is read and checked, before the
    // pass; only a rewrite in place needs the bytes as the file holds them.
    WriteBack write_back(platform, file);
    if (write_back.choose_route()) write_back.keep_old_text(loaded.raw());
    mend_end(loaded);
    reflow_pass(text, variant);
    text.cut_end(variant.tail_trim);
    write_back.finish(text, variant);
    return 0;
  } catch (const RunError& error) {
    // Every file is closed by now: the handles closed as the failure unwound.
    return report(error);
  } catch (const std::bad_alloc&) {
    return report(RunError{out_of_memory, CallSite::here()});
  }
}

}  // namespace

int run_tool(const ToolRow& tool, int argc, char** argv, Platform& platform) {
  return run_one(tool.variant, tool.module_name, tool.program_name, argc, argv, platform,
                 nullptr);
}

int run_tool(const ToolVariant& variant, const char* module_name, int argc, char** argv,
             Platform& platform) {
  return run_one(variant, module_name, program_name_of(module_name), argc, argv, platform,
                 nullptr);
}

int run_tool(const ToolVariant& variant, const char* module_name, int argc, char** argv,
             Platform& platform, RunError* failure) {
  return run_one(variant, module_name, program_name_of(module_name), argc, argv, platform,
                 failure);
}

}  // namespace reflow
