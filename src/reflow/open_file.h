// An open file handle that is closed however the run goes on.
#ifndef REFLOW_OPEN_FILE_H_
#define REFLOW_OPEN_FILE_H_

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
