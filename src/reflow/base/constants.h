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

// A tool: its settings, its name in failure reports (exactly eight
// characters), and the name it is installed under, with which a failure's
// line on standard error starts, whatever name it was started by. The
// names are held, not pointed to, so that no start has to relocate them.
struct ToolRow {
  ToolVariant variant;
  char module_name[9];
  char program_name[16];
};

// Every tool, one row each: strip reads CR CR LF line ends, korandel CR LF.
// The engine's code for each variant (the line-end rule) is compiled from
// this list, so that a row added here either gets its own or fails to
// compile.
inline constexpr ToolRow tool_rows[] = {
    {{3, true, 2}, "STRIP   ", "dos-strip"},
    {{2, false, 1}, "KORANDEL", "korandel"},
};
inline constexpr const ToolRow& strip_tool = tool_rows[0];
inline constexpr const ToolRow& korandel_tool = tool_rows[1];

inline constexpr const ToolVariant& strip_variant = strip_tool.variant;
inline constexpr const ToolVariant& korandel_variant = korandel_tool.variant;
inline constexpr const char* strip_module_name = strip_tool.module_name;
inline constexpr const char* korandel_module_name = korandel_tool.module_name;
inline constexpr const char* strip_program_name = strip_tool.program_name;
inline constexpr const char* korandel_program_name = korandel_tool.program_name;

}  // namespace reflow

#endif  // REFLOW_BASE_CONSTANTS_H_
