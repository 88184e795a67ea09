// The one seam between the tools and the operating system.
#ifndef REFLOW_PLATFORM_H_
#define REFLOW_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace reflow {

// What a look-up or an open file tells about a file.
struct FileInfo {
  enum class Kind { regular, directory, symlink, device, other };
  Kind kind = Kind::other;
  std::int64_t size = 0;
  unsigned mode = 0;  // permission bits, 07777
  unsigned uid = 0;
  unsigned gid = 0;
  std::uint64_t links = 1;
};

// Every call a run can make, so that a fake can fail any one of them.
enum class Call {
  lookup,
  list_dir,
  read_link,
  open_read,
  open_write,
  create_temp,
  file_info,
  read,
  write,
  allocate,
  truncate,
  sync,
  change_mode,
  change_owner,
  rename,
  remove,
  sync_dir,
  close,
};

// File calls return 0 on success and an errno value on failure; on failure
// their out-parameters are unspecified. Console calls cannot fail.
class Platform {
 public:
  virtual ~Platform() = default;

  // Describes the entry at path itself, without following a final link.
  virtual int lookup(const std::string& path, FileInfo* info) = 0;
  // Lists the names in a directory, "." and ".." left out.
  virtual int list_dir(const std::string& dir, std::vector<std::string>* names) = 0;
  // Gives the text of the symbolic link at path.
  virtual int read_link(const std::string& path, std::string* target) = 0;

  // Opens an existing file for reading, or for writing without truncating
  // it. Neither open blocks, whatever the file is.
  virtual int open_read(const std::string& path, int* fd) = 0;
  virtual int open_write(const std::string& path, int* fd) = 0;
  // Creates a new file with a fresh name in dir that starts with prefix,
  // open for writing; gives its path.
  virtual int create_temp(const std::string& dir, const std::string& prefix,
                          unsigned mode, int* fd, std::string* path) = 0;
  // Describes an open file.
  virtual int file_info(int fd, FileInfo* info) = 0;
  // Reads up to n bytes at the current position; *got is 0 at the end.
  virtual int read(int fd, char* buf, std::size_t n, std::size_t* got) = 0;
  // Writes up to n bytes at offset; *put may be less than n.
  virtual int write(int fd, const char* buf, std::size_t n, std::int64_t offset,
                    std::size_t* put) = 0;
  // Reserves disk room for the first size bytes of the file without
  // changing its size or its bytes.
  virtual int allocate(int fd, std::int64_t size) = 0;
  virtual int truncate(int fd, std::int64_t size) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual int sync(int fd) = 0;
  virtual int change_mode(int fd, unsigned mode) = 0;
  virtual int change_owner(int fd, unsigned uid, unsigned gid) = 0;
  // Replaces to by from in one step.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int remove(const std::string& path) = 0;
  // Flushes a directory's entries to the disk.
  virtual int sync_dir(const std::string& dir) = 0;
  virtual int close(int fd) = 0;

  // Whether standard handle fd (0 or 1) is a terminal.
  virtual bool is_console(int fd) = 0;
  // Writes bytes to standard output; failures are ignored.
  virtual void write_console(const char* bytes, std::size_t n) = 0;
  // After a short pause, discards typed keys and waits for one more, read
  // without echo; the interrupt key counts as a key.
  virtual void wait_for_key() = 0;
  // Keeps the interrupt key and a closed output pipe from ending the run.
  virtual void ignore_interrupt() = 0;
};

}  // namespace reflow

#endif  // REFLOW_PLATFORM_H_
