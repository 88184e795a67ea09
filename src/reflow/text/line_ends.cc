#include "reflow/text/line_ends.h"

#include <cstdint>
#include <cstring>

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
template <std::size_t crs>
bool fits(const char* text, std::size_t n) {
  // A last line end cut short: up to crs CRs at the very end.
  for (std::size_t cut = 0; cut < crs && n > 0 && text[n - 1] == '\r'; ++cut) --n;
  // No CR stands before the first byte, so no LF may come within crs of it.
  for (std::size_t i = 0; i < crs && i < n; ++i) {
    if (text[i] == '\n') return false;
  }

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

  // The rest byte by byte, where the look-ahead can reach past the end.
  for (; i < n; ++i) {
    bool lf_follows = false;
    for (std::size_t d = 1; d <= crs && i + d < n; ++d) lf_follows |= text[i + d] == '\n';
    if ((text[i] == '\r') != lf_follows) return false;
  }
  return true;
}

}  // namespace

static_assert(strip_variant.join_cut == 3 && korandel_variant.join_cut == 2,
              "line_ends_fit knows the tools' two line ends only");

bool line_ends_fit(const char* text, std::size_t n, const ToolVariant& variant) {
  return variant.join_cut == 3 ? fits<2>(text, n) : fits<1>(text, n);
}

}  // namespace reflow
