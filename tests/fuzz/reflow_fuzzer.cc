// Fuzzes the load rules and the reflow pass of both tools against the
// literal model; fuzz_case.h gives the form of an input and the rules each
// run must keep. Any broken rule stops the fuzzer, with the input left as
// its artifact; the sanitizers stop it at any access out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_case.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reflow::testing::FuzzVerdict verdict = reflow::testing::judge_fuzz_input(data, size);
  if (!verdict.fault.empty()) {
    std::fprintf(stderr, "reflow_fuzzer: %s\n", verdict.fault.c_str());
    std::abort();
  }
  return 0;
}
