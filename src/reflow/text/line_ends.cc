#include "reflow/text/line_ends.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

namespace reflow {

namespace {

// Sixteen bytes tested at once. A search for the next CR or LF would cost
// two library calls at every line; this looks at every byte once, in a few
// vector instructions per block (GCC's and Clang's vector extension).
using Block = signed char __attribute__((vector_size(16)));

Block block_at(const char* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

// With crs CRs before the LF of every line end, one test holds at every
// byte: it is a CR exactly when an LF comes 1 to crs bytes after it. Bytes
// before the text and past its end are neither.
//
// The ends first: a last line end cut short, up to crs CRs at the very end,
// is taken off n; no CR stands before the first byte, so no LF may come
// within crs of it.
bool ends_fit(const char* text, std::size_t* n, std::size_t crs) {
  for (std::size_t cut = 0; cut<crs&& * n> 0 && text[*n - 1] == '\r'; ++cut) --*n;
  for (std::size_t i = 0; i < crs && i < *n; ++i) {
    if (text[i] == '\n') return false;
  }
  return true;
}

// The bytes from i on, one by one, where the look-ahead can reach past the
// end.
bool bytes_fit(const char* text, std::size_t i, std::size_t n, std::size_t crs) {
  for (; i < n; ++i) {
    bool lf_follows = false;
    for (std::size_t d = 1; d <= crs && i + d < n; ++d) lf_follows |= text[i + d] == '\n';
    if ((text[i] == '\r') != lf_follows) return false;
  }
  return true;
}

template <std::size_t crs>
bool fits(const char* text, std::size_t n) {
  static_assert(crs >= 1 && crs < sizeof(Block),
                "the rule reads line ends of one to fifteen CRs and an LF");
  if (!ends_fit(text, &n, crs)) return false;

  // Whole pairs of blocks while their look-ahead stays inside the text; a
  // mismatch anywhere is only looked for after the last of them.
  Block mismatch{};
  auto test_block = [&mismatch](const char* p) {
    Block lf_follows = block_at(p + 1) == '\n';
    for (std::size_t d = 2; d <= crs; ++d) lf_follows |= block_at(p + d) == '\n';
    mismatch |= (block_at(p) == '\r') ^ lf_follows;
  };
  constexpr std::size_t step = 2 * sizeof(Block);
  const std::size_t whole = n < crs ? 0 : (n - crs) / step * step;
  std::size_t i = 0;
  for (; i < whole; i += step) {
    test_block(text + i);
    test_block(text + i + sizeof(Block));
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &mismatch, sizeof halves);
  if ((halves[0] | halves[1]) != 0) return false;
  return bytes_fit(text, i, n, crs);
}

// The rule compiled for every variant of the list; the one whose line end
// is join_cut's sets *fit. Gives false when no variant of the list has it.
template <std::size_t... k>
bool listed_fit(const char* text, std::size_t n, int join_cut, bool* fit,
                std::index_sequence<k...>) {
  return ((join_cut == tool_rows[k].variant.join_cut &&
           (*fit = fits<tool_rows[k].variant.join_cut - 1>(text, n), true)) ||
          ...);
}

}  // namespace

bool line_ends_fit(const char* text, std::size_t n, const ToolVariant& variant) {
  bool fit = false;
  if (listed_fit(text, n, variant.join_cut, &fit,
                 std::make_index_sequence<std::size(tool_rows)>())) {
    return fit;
  }
  // A variant made outside the list, as a test may make one: the same rule,
  // byte by byte.
  if (variant.join_cut < 1) return false;
  const auto crs = static_cast<std::size_t>(variant.join_cut - 1);
  return ends_fit(text, &n, crs) && bytes_fit(text, 0, n, crs);
}

LineEnd first_line_end(const char* text, std::size_t n) {
  std::size_t i = 0;
  while (i < n && text[i] != '\r' && text[i] != '\n') ++i;
  std::size_t crs = 0;
  while (i < n && text[i] == '\r') ++i, ++crs;
  if (i == n || text[i] != '\n') return crs == 0 ? LineEnd::none : LineEnd::cr;
  return crs == 0 ? LineEnd::lf : crs == 1 ? LineEnd::cr_lf : LineEnd::cr_cr_lf;
}

}  // namespace reflow
