// The key prompt of a failed run at the console, through the fake platform,
// whose console clock moves only with the run's pause and the keys the test
// types: which keys the wait discards, which one ends it, and in what order
// the prompt, the pause and the read come, all without a real terminal or
// any real waiting. The terminal's own part (no echo, the interrupt key, its
// settings put back) is the pseudo-terminal tests' own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "program_runner.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/run.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

const std::string prompt = "\r\nHit any key to return to system";

// A run of korandel at the console on a file that is not there, with the
// keys typed at the times given; gives its console calls.
struct PromptedRun {
  int status = -1;
  std::vector<std::string> calls;
  std::string output;
  int key_waits = 0;
};

PromptedRun run_at_console(const std::vector<std::pair<long long, char>>& keys) {
  ScratchDir dir;
  FakePlatform fake;
  fake.set_console(0, true);
  fake.set_console(1, true);
  for (const auto& [at, key] : keys) fake.type_key(at, key);
  std::string program = "korandel";
  std::string name = dir.file("missing.txt");
  char* argv[] = {program.data(), name.data(), nullptr};
  PromptedRun r;
  r.status = run_tool(korandel_variant, korandel_module_name, 2, argv, fake);
  r.calls = fake.console_calls();
  r.output = fake.console_output();
  r.key_waits = fake.key_waits();
  return r;
}

// The calls after the report line itself.
std::vector<std::string> after_report(const PromptedRun& r) {
  if (r.calls.empty()) return {};
  return std::vector<std::string>(r.calls.begin() + 1, r.calls.end());
}

// The report, then the prompt; the pause of 100 ms comes after the prompt,
// and only then are the keys typed so far discarded and one more read; the
// line end follows the key.
TEST(KeyPrompt, PausesAfterThePromptThenDiscardsThenReadsOneKey) {
  PromptedRun r = run_at_console({{500, 'z'}});
  EXPECT_EQ(r.status, file_not_found);
  ASSERT_FALSE(r.calls.empty());
  EXPECT_TRUE(is_report(r.calls[0].substr(6), "File not found", "korandel"));
  EXPECT_EQ(after_report(r),
            (std::vector<std::string>{"write " + prompt, "pause 100 at 0", "discard 0",
                                      "read z at 500", "write \r\n"}));
}

// Which keys the wait takes: only one typed after the pause ends it; those
// typed before the prompt, and those typed during the pause, as a key still
// held down repeats, are discarded; a key typed later still stays unread.
TEST(KeyPrompt, OnlyAKeyTypedAfterThePauseEndsTheWait) {
  const struct {
    const char* label;
    std::vector<std::pair<long long, char>> keys;
    std::vector<std::string> tail;  // the calls from the discard on
  } cases[] = {
      {"typed before the prompt",
       {{0, 'e'}, {0, 'a'}, {0, '\r'}, {300, 'z'}},
       {"discard 3", "read z at 300"}},
      {"typed during the pause",
       {{1, 'p'}, {30, 'p'}, {99, 'p'}, {250, 'z'}},
       {"discard 3", "read z at 250"}},
      {"typed as the pause ends",
       {{100, 'p'}, {101, 'z'}},
       {"discard 1", "read z at 101"}},
      {"typed after the pause, then another",
       {{150, 'x'}, {160, 'y'}},
       {"discard 0", "read x at 150"}},
      {"never typed", {}, {"discard 0", "read nothing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PromptedRun r = run_at_console(c.keys);
    EXPECT_EQ(r.status, file_not_found);
    EXPECT_EQ(r.key_waits, 1) << "one key is waited for, once";
    std::vector<std::string> want = {"write " + prompt, "pause 100 at 0"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    want.push_back("write \r\n");
    EXPECT_EQ(after_report(r), want);
  }
}

// The prompt comes only after the report, and a run that succeeds at the
// console neither prompts nor pauses.
TEST(KeyPrompt, ASuccessfulRunNeitherPromptsNorPauses) {
  ScratchDir dir;
  write_file(dir.file("t.txt"), "one two\r\nthree four\r\n");
  FakePlatform fake;
  fake.set_console(0, true);
  fake.set_console(1, true);
  fake.type_key(0, 'k');
  std::string program = "korandel";
  std::string name = dir.file("t.txt");
  char* argv[] = {program.data(), name.data(), nullptr};
  EXPECT_EQ(run_tool(korandel_variant, korandel_module_name, 2, argv, fake), 0);
  EXPECT_EQ(fake.console_calls(), std::vector<std::string>{});
  EXPECT_EQ(fake.clock_ms(), 0);
  EXPECT_EQ(read_file(dir.file("t.txt")), "one two three four\r\n");
}

}  // namespace
}  // namespace reflow::testing
