// The fixed numbers of both tools. Nothing here is configurable at run time.
#ifndef REFLOW_BASE_CONSTANTS_H_
#define REFLOW_BASE_CONSTANTS_H_

namespace reflow {

// A line made by a wrap holds at most this many characters after its
// line start (one more on the text's first line).
constexpr int window_reach = 77;

// A line end at position i is joined only when i < length - join_guard.
constexpr int join_guard = 5;

// Files of fewer than min_read_count + 1 bytes are left alone; files of more
// than max_read_count + 1 bytes are refused.
constexpr int min_read_count = 5;
constexpr int max_read_count = 32767;

// The longest string the store can hold.
constexpr int max_text_length = 32767;

// The room, in bytes, shared by every string of a run.
constexpr int store_capacity = 61530;

// The per-tool settings of the reflow and the write-back.
struct ToolVariant {
  int join_cut;         // characters a join removes, from the CR on
  bool quote_drops_cr;  // whether a kept line loses the CR that ends it
  int tail_trim;        // characters cut off the end before writing
};

// Every variant, one for each tool: strip reads CR CR LF line ends,
// korandel CR LF. The engine's code for each variant (the line-end rule) is
// compiled from this list, so that a variant added here either gets its own
// or fails to compile.
inline constexpr ToolVariant tool_variants[] = {{3, true, 2}, {2, false, 1}};
inline constexpr const ToolVariant& strip_variant = tool_variants[0];
inline constexpr const ToolVariant& korandel_variant = tool_variants[1];

// The tool names printed in failure reports: exactly eight characters.
constexpr char strip_module_name[] = "STRIP   ";
constexpr char korandel_module_name[] = "KORANDEL";

// The names the tools are installed under, with which a failure's line on
// standard error starts, whatever name a tool was started by.
constexpr char strip_program_name[] = "dos-strip";
constexpr char korandel_program_name[] = "korandel";

}  // namespace reflow

#endif  // REFLOW_BASE_CONSTANTS_H_
