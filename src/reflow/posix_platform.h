// The platform seam on POSIX system calls.
#ifndef REFLOW_POSIX_PLATFORM_H_
#define REFLOW_POSIX_PLATFORM_H_

#include "reflow/platform.h"

namespace reflow {

// Each call maps to one or a few system calls and hands back their errno.
class PosixPlatform : public Platform {
 public:
  // Gives a link's own kind and size, so a caller that wants the target has to follow it.
  int lookup(const std::string& path, FileInfo* info) override;
  int list_dir(const std::string& dir, std::vector<std::string>* names) override;
  int read_link(const std::string& path, std::string* target) override;
  int open_read(const std::string& path, int* fd) override;
  // Old bytes past the last one written stay until truncate cuts them off.
  int open_write(const std::string& path, int* fd) override;
  int create_temp(const std::string& dir, const std::string& prefix, unsigned mode,
                  int* fd, std::string* path) override;
  int file_info(int fd, FileInfo* info) override;
  // May give fewer bytes than asked before the end; only *got of 0 marks it.
  int read(int fd, char* buf, std::size_t n, std::size_t* got) override;
  int write(int fd, const char* buf, std::size_t n, std::int64_t offset,
            std::size_t* put) override;
  int allocate(int fd, std::int64_t size) override;
  int truncate(int fd, std::int64_t size) override;
  int sync(int fd) override;
  int change_mode(int fd, unsigned mode) override;
  int change_owner(int fd, unsigned uid, unsigned gid) override;
  int rename(const std::string& from, const std::string& to) override;
  // Removes a name only: a descriptor still open on the file keeps working.
  int remove(const std::string& path) override;
  // Also returns 0 when the directory may not be opened or cannot be flushed, so 0 is no proof of
  // a flush.
  int sync_dir(const std::string& dir) override;
  // Whatever it returns, fd must not be used again.
  int close(int fd) override;

  bool is_console(int fd) override;
  void write_console(const char* bytes, std::size_t n) override;
  void wait_for_key() override;
  void ignore_interrupt() override;
};

}  // namespace reflow

#endif  // REFLOW_POSIX_PLATFORM_H_
