// One input of the fuzzer of the load rules and the reflow pass, judged
// against the literal model. The fuzzer feeds it what it makes up, and a
// plain test replays the seeds through it, so that a build without clang
// checks them too.
//
// Each input is a file for the real load, served from memory, and the text
// it loads goes through the fast pass, the cut and the final CR LF. The run
// must end within the pass's cycle bound, close the file however it ends,
// and give exactly the literal model's error number and bytes. A file whose
// line ends the model refuses must be refused by the load with that error
// before any text is taken, and the load makes no call that could change a
// file.
//
// An input is a five-byte header and a body:
//   byte 0     bit 0: the tool, by its place in all_tools (tools.h): 0
//                     korandel, 1 strip.
//              bit 1: sized: the file is the body repeated, or cut, to the
//                     size in bytes 3 and 4; otherwise it is the body.
//              bits 2-4: the most one read hands over, from read_chunks.
//              bits 5-6: 1 the file holds one byte less than its size says
//                     (it shrank while being read), 2 one byte more (it grew
//                     after its size was taken); 0 and 3 neither.
//              bit 7: own line ends: each LF of the body becomes the tool's
//                     line end and each CR is dropped, so that the file gets
//                     past the load's line-end check and on to the pass.
//   bytes 1-2  the file name's length: with the top bit of byte 1 clear,
//              1 + byte 2; with it set, 1 + the low 15 bits, big-endian.
//   bytes 3-4  the size of a sized file, big-endian.
#ifndef REFLOW_TESTS_FUZZ_FUZZ_CASE_H_
#define REFLOW_TESTS_FUZZ_FUZZ_CASE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace reflow::testing {

struct FuzzVerdict {
  // Empty when the run kept every rule and agreed with the model; otherwise
  // what went wrong, for a message.
  std::string fault;
  // Whether the input was long enough to be run at all.
  bool ran = false;
  // The tool it ran, and how the engine's run ended: too short to change,
  // or the RunError (0 for none).
  const char* tool = "";
  bool short_file = false;
  int error = 0;
};

// Runs the input through the load and the pass and judges the run. Never
// fails itself: an input shorter than the header is not run, and a broken
// rule comes back as the verdict's fault.
FuzzVerdict judge_fuzz_input(const std::uint8_t* data, std::size_t size);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_FUZZ_FUZZ_CASE_H_
