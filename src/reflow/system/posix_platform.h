// The platform seam on POSIX system calls.
#ifndef REFLOW_SYSTEM_POSIX_PLATFORM_H_
#define REFLOW_SYSTEM_POSIX_PLATFORM_H_

#include "reflow/system/platform.h"

namespace reflow {

// Each call maps to one or a few system calls and hands back their errno.
class PosixPlatform : public Platform {
 public:
  int open_dir(int dir, const std::string& path, OpenFile* handle) override;
  int lookup(int dir, const std::string& name, FileInfo* info) override;
  int list_dir(int dir, const std::string& prefix,
               std::vector<std::string>* names) override;
  int read_link(int dir, const std::string& name, std::string* target) override;
  int open_path(int dir, const std::string& name, OpenFile* handle) override;
  int open_read(int dir, const std::string& name, bool follow, OpenFile* file) override;
  int open_write(int dir, const std::string& name, OpenFile* file) override;
  int create_temp(int dir, const std::string& prefix, unsigned mode, OpenFile* file,
                  std::string* name) override;
  int create_unnamed(int dir, unsigned mode, OpenFile* file) override;
  int link_unnamed(int fd, int dir, const std::string& name) override;
  int name_unnamed(int fd, int dir, const std::string& prefix,
                   std::string* name) override;
  int lock(int fd) override;
  int file_info(int fd, FileInfo* info) override;
  int read(int fd, char* buf, std::size_t n, std::int64_t offset,
           std::size_t* got) override;
  int write(int fd, const char* buf, std::size_t n, std::int64_t offset,
            std::size_t* put) override;
  int allocate(int fd, std::int64_t size) override;
  int truncate(int fd, std::int64_t size) override;
  int sync(int fd) override;
  int change_mode(int fd, unsigned mode) override;
  int change_owner(int fd, unsigned uid, unsigned gid) override;
  int list_attributes(int fd, std::vector<std::string>* names) override;
  int get_attribute(int fd, const std::string& name, std::string* value) override;
  int set_attribute(int fd, const std::string& name, const std::string& value) override;
  int remove_attribute(int fd, const std::string& name) override;
  int read_attribute_settings(std::string* text) override;
  int rename(int dir, const std::string& from, const std::string& to,
             bool replace) override;
  int exchange(int dir, const std::string& a, const std::string& b) override;
  int remove(int dir, const std::string& name) override;
  int sync_dir(int dir) override;
  int close(int fd) override;

  unsigned user_id() override;
  bool is_console(int fd) override;
  void write_console(const char* bytes, std::size_t n) override;
  void pause(int ms) override;
  void discard_keys() override;
  void read_key() override;
  void set_up_signals() override;
  void remove_on_signal(int dir, const std::string& name) override;
  void hold_signals() override;
  void release_signals() override;
};

}  // namespace reflow

#endif  // REFLOW_SYSTEM_POSIX_PLATFORM_H_
