// The fuzzer's seeds, replayed through the real load and the pass against
// the file oracle in every build: the fuzzer itself needs clang, and these
// inputs are the ones chosen to reach each rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_case.h"
#include "reflow/base/run_error.h"
#include "tools.h"

#ifndef REFLOW_FUZZ_SEEDS_DIR
#error "REFLOW_FUZZ_SEEDS_DIR must name the fuzzer's seeds"
#endif

namespace reflow::testing {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FuzzSeeds, EachKeepsTheRulesAndAgreesWithTheFileOracle) {
  std::vector<fs::path> seeds;
  for (const auto& entry : fs::directory_iterator(REFLOW_FUZZ_SEEDS_DIR)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << REFLOW_FUZZ_SEEDS_DIR;

  // How the runs ended, by tool: the seeds must still reach the outcomes
  // they were chosen for, or a change to the input's form would leave them
  // testing nothing.
  std::map<std::string, int> endings;
  for (const fs::path& seed : seeds) {
    std::string bytes = read_bytes(seed);
    FuzzVerdict verdict = judge_fuzz_input(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(verdict.ran) << seed.filename() << " is shorter than the header";
    EXPECT_EQ(verdict.fault, "") << seed.filename();
    std::string ending = verdict.short_file ? "too short" : std::to_string(verdict.error);
    ++endings[std::string(verdict.tool) + " " + ending];
  }
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    EXPECT_GE(endings[std::string(tool->name) + " 0"], 10) << "reflowed";
    EXPECT_GE(endings[std::string(tool->name) + " 54"], 2)
        << "refused for their line ends";
    EXPECT_GE(endings[std::string(tool->name) + " 14"], 1) << "out of string space";
  }
  EXPECT_GE(endings["korandel 6"], 1) << "too long to load";
  EXPECT_GE(endings["korandel 62"], 1) << "shrank while it was read";
}

}  // namespace
}  // namespace reflow::testing
