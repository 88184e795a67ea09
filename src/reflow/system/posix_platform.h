// The platform seam on POSIX system calls.
#ifndef REFLOW_SYSTEM_POSIX_PLATFORM_H_
#define REFLOW_SYSTEM_POSIX_PLATFORM_H_

#include <cstdint>
#include <string>

#include "reflow/system/platform.h"

namespace reflow {

// What the names of fresh files are drawn from, all of it mixed, so that a
// name cannot be foreseen while any one part cannot: where the system has
// no random bytes to give yet and addresses are not randomised, the bytes
// the kernel gave the process at its start, its id and the time still are.
struct NameSeed {
  std::uint64_t random = 0;         // getrandom's, 0 where it had none
  unsigned char at_start[16] = {};  // the kernel's, AT_RANDOM
  std::uint64_t pid = 0;
  std::uint64_t time_ns = 0;    // the clock's
  std::uint64_t uptime_ns = 0;  // since the system started
};

// This process's seed, gathered at the first call. Cannot fail: a part the
// system cannot give stays 0.
const NameSeed& name_seed();

// The letters, a to z and 0 to 9, that make the nth candidate name drawn
// from seed fresh: FileWriter::temp_suffix_length of them, each depending
// on every bit of seed. Cannot fail.
std::string fresh_letters(const NameSeed& seed, std::uint64_t n);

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
  int lock_shared(int fd) override;
  int claim(int fd) override;
  int take_lease(int fd) override;
  int end_lease(int fd, bool* broken) override;
  int duplicate(int fd, OpenFile* copy) override;
  int file_info(int fd, FileInfo* info) override;
  int describe_mount(int fd, MountFacts* facts) override;
  int read(int fd, char* buf, std::size_t n, std::int64_t offset,
           std::size_t* got) override;
  int write(int fd, const char* buf, std::size_t n, std::int64_t offset,
            std::size_t* put) override;
  int allocate(int fd, std::int64_t size) override;
  int free_room(int fd, std::uint64_t* bytes) override;
  int truncate(int fd, std::int64_t size) override;
  int sync(int fd) override;
  int change_mode(int fd, unsigned mode) override;
  int change_owner(int fd, unsigned uid, unsigned gid) override;
  int list_attributes(int fd, std::vector<std::string>* names) override;
  int get_attribute(int fd, const std::string& name, std::string* value) override;
  int set_attribute(int fd, const std::string& name, const std::string& value) override;
  int remove_attribute(int fd, const std::string& name) override;
  int read_attribute_settings(std::string* text) override;
  int get_flags(int fd, unsigned* flags) override;
  int set_flags(int fd, unsigned flags) override;
  int entries_fixed(int dir, bool* fixed) override;
  int rename(int dir, const std::string& from, const std::string& to, Over over) override;
  int exchange(int dir, const std::string& a, const std::string& b) override;
  int remove(int dir, const std::string& name) override;
  int sync_dir(int dir) override;
  int close(int fd) override;

  unsigned user_id() override;
  bool is_console(int fd) override;
  void write_console(const char* bytes, std::size_t n) override;
  void write_error(const char* bytes, std::size_t n) override;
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
