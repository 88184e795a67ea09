// A descriptor of the platform, closed however the run goes on.
#ifndef REFLOW_SYSTEM_OPEN_FILE_H_
#define REFLOW_SYSTEM_OPEN_FILE_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "reflow/base/run_error.h"
#include "reflow/system/errno_map.h"
#include "reflow/system/platform.h"

namespace reflow {

// Owns one descriptor of the platform: an open file or a directory handle,
// or none (-1). A failure that unwinds past it closes it quietly, as the end
// of a failed run does.
class OpenFile {
 public:
  explicit OpenFile(FileReader& platform, int fd = -1) : platform_(platform), fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { reset(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes what it holds, quietly, and takes fd over.
  void reset(int fd = -1) {
    if (fd_ >= 0) platform_.close(fd_);
    fd_ = fd;
  }
  // Takes over what other holds, closing its own quietly first.
  void take(OpenFile& other) { reset(std::exchange(other.fd_, -1)); }

  // Reads from offset until n bytes are in buf or the file ends. On success,
  // returns how many it read. On failure of a read, raises its RunError.
  std::size_t read_up_to(char* buf, std::size_t n, std::int64_t offset = 0,
                         CallSite where = CallSite::here()) {
    std::size_t have = 0;
    while (have < n) {
      std::size_t got = 0;
      if (int err = platform_.read(fd_, buf + have, n - have,
                                   offset + static_cast<std::int64_t>(have), &got)) {
        raise_for(Stage::read, err, where);
      }
      if (got == 0) break;
      have += got;
    }
    return have;
  }

  // Closes it; raises the close's RunError when that fails.
  void close(CallSite where = CallSite::here()) {
    int err = platform_.close(fd_);
    fd_ = -1;
    if (err != 0) raise_for(Stage::close, err, where);
  }

 private:
  FileReader& platform_;
  int fd_;
};

}  // namespace reflow

#endif  // REFLOW_SYSTEM_OPEN_FILE_H_
