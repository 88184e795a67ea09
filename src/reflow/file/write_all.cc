/*
 * Repeats positioned writes until the whole text is in the file, going on after a short write from
 * where it stopped.
 */
#include "reflow/file/write_all.h"

#include <cerrno>
#include <cstdint>

namespace reflow {

int write_all(FileWriter& platform, int fd, std::string_view bytes, std::size_t* done) {
  *done = 0;
  while (*done < bytes.size()) {
    std::size_t put = 0;
    int err = platform.write(fd, bytes.data() + *done, bytes.size() - *done,
                             static_cast<std::int64_t>(*done), &put);
    // A write that puts nothing leaves *done as it was, so the loop could otherwise run forever.
    if (err == 0 && put == 0) err = ENOSPC;
    if (err != 0) return err;
    *done += put;
  }
  return 0;
}

int write_all(FileWriter& platform, int fd, std::string_view bytes) {
  std::size_t done = 0;
  return write_all(platform, fd, bytes, &done);
}

}  // namespace reflow
