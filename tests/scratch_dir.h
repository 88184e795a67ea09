// A temporary directory for one test, removed with everything in it.
#ifndef REFLOW_TESTS_SCRATCH_DIR_H_
#define REFLOW_TESTS_SCRATCH_DIR_H_

#include <cstddef>
#include <string>

namespace reflow::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers; both fail the current test on an error.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// bytes as a failure message can show them: CR, LF and other unprintable
// bytes escaped, cut after limit bytes with the full size noted.
std::string printable(const std::string& bytes, std::size_t limit = std::string::npos);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_SCRATCH_DIR_H_
