// An open file handle that is closed however the run goes on.
#ifndef REFLOW_OPEN_FILE_H_
#define REFLOW_OPEN_FILE_H_

#include <cstddef>

#include "reflow/errno_map.h"
#include "reflow/platform.h"
#include "reflow/run_error.h"

namespace reflow {

// Owns one descriptor of the platform. A failure that unwinds past it
// closes the file quietly, as the end of a failed run does.
class OpenFile {
 public:
  OpenFile(Platform& platform, int fd) : platform_(platform), fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) platform_.close(fd_);
  }

  int fd() const { return fd_; }

  // Reads until n bytes are in buf or the file ends, and gives how many it
  // read. Raises the read's RunError when a read fails.
  std::size_t read_up_to(char* buf, std::size_t n, CallSite where = CallSite::here()) {
    std::size_t have = 0;
    while (have < n) {
      std::size_t got = 0;
      if (int err = platform_.read(fd_, buf + have, n - have, &got)) {
        raise_run_error(run_error_for(Stage::read, err), where);
      }
      if (got == 0) break;
      have += got;
    }
    return have;
  }

  // Closes the file; raises the close's RunError when that fails.
  void close(CallSite where = CallSite::here()) {
    int err = platform_.close(fd_);
    fd_ = -1;
    if (err != 0) raise_run_error(run_error_for(Stage::close, err), where);
  }

 private:
  Platform& platform_;
  int fd_;
};

}  // namespace reflow

#endif  // REFLOW_OPEN_FILE_H_
