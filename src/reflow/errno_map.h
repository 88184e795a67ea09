// Turns the operating system's errno values into the tools' RunErrors.
#ifndef REFLOW_ERRNO_MAP_H_
#define REFLOW_ERRNO_MAP_H_

#include <cstdint>

namespace reflow {

// Where in a run a platform call failed; the same errno can mean different
// things at an open and at a write.
enum class Stage {
  open_read,   // finding or opening the file to load
  open_write,  // finding or opening the file to write back
  create,      // creating the file anew because it has gone
  size,        // finding the file's size
  read,        // reading the text
  write,       // writing, flushing and putting the new text in place
  close,
};

// The RunError number for errno err at stage. Always gives a number, the
// stage's own for an errno the table does not know.
std::uint8_t run_error_for(Stage stage, int err);

}  // namespace reflow

#endif  // REFLOW_ERRNO_MAP_H_
