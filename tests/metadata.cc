/*
 * Works directly on extended attributes and inode flags through system calls, so that tests can
 * set a file up and later check what it carries. Access control lists go through encode_acl, which
 * turns their text into the binary attribute value that set_acl stores. Both flag functions run
 * their ioctl through on_file, which owns the descriptor. The rewrite mark is built from a
 * directory's inode and a digest, and read back by splitting the same three fields. Setters report
 * refusal by returning false, while the mark functions fail the current test on errors they do not
 * expect.
 */
#include "metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "program_runner.h"
#include "scratch_dir.h"

namespace reflow::testing {

std::map<std::string, std::string> extended_attributes(const std::string& path) {
  std::map<std::string, std::string> attributes;
  ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return attributes;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::listxattr(path.c_str(), names.data(), names.size());
  if (size <= 0) return attributes;
  // The list is a run of names that each end in a NUL: the string stops at it, and the extra 1
  // steps over it to the next name.
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    std::string name(names.data() + at);
    at += name.size() + 1;
    ssize_t length = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    // An attribute that is empty, or whose length cannot be read, is still listed, with an empty
    // value.
    std::string value(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    attributes[name] = value;
  }
  return attributes;
}

namespace {

// An access control list as the system stores it in its attribute: a
// version, then one entry a line of the text, sorted by kind and id.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

// Leaves *value untouched when it returns false, since bytes are written only after all entries
// have parsed. For example "u::rw-" becomes tag 0x01, perm 6 and id 0xFFFFFFFF, stored as 01 00 06
// 00 FF FF FF FF after the version.
bool encode_acl(const std::string& text, std::string* value) {
  std::vector<AclEntry> entries;
  std::size_t at = 0;
  // With <=, an empty text or a trailing comma yields one empty entry, which the colon check
  // refuses.
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(at, end - at);
    at = end + 1;
    std::size_t first = entry.find(':'), second = entry.rfind(':');
    // Exactly three characters must follow the last colon, so rights[0] to rights[2] exist:
    // "u:1:rw-" has its last colon at 3 and a size of 7.
    if (first == std::string::npos || second == first || entry.size() != second + 4) {
      return false;
    }
    std::string kind = entry.substr(0, first);
    std::string who = entry.substr(first + 1, second - first - 1);
    std::string rights = entry.substr(second + 1);
    AclEntry e{};
    // The id must be a number, as stoul throws on a name; an entry without one carries all ones.
    e.id = who.empty() ? 0xFFFFFFFFu : static_cast<std::uint32_t>(std::stoul(who));
    if (kind == "u")
      e.tag = who.empty() ? 0x01 : 0x02;
    else if (kind == "g")
      e.tag = who.empty() ? 0x04 : 0x08;
    else if (kind == "m")
      e.tag = 0x10;
    else if (kind == "o")
      e.tag = 0x20;
    else
      return false;
    e.perm = static_cast<std::uint16_t>((rights[0] == 'r' ? 4 : 0) |
                                        (rights[1] == 'w' ? 2 : 0) |
                                        (rights[2] == 'x' ? 1 : 0));
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  // Appends the low byte first, whatever the machine's byte order: put(2, 4) gives 02 00 00 00.
  auto put = [value](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      value->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  value->clear();
  put(2, 4);  // the version the system reads
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return true;
}

}  // namespace

// Malformed text also gives false, before any system call, so errno then says nothing about the
// cause.
bool set_acl(const std::string& path, const std::string& text, bool default_list) {
  std::string value;
  if (!encode_acl(text, &value)) return false;
  const char* name =
      default_list ? "system.posix_acl_default" : "system.posix_acl_access";
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

bool set_attribute(const std::string& path, const std::string& name,
                   const std::string& value) {
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

namespace {

// Runs call on the file at path opened for reading, and gives its result;
// errno is that of the open or of call.
template <typename Call>
bool on_file(const std::string& path, Call call) {
  // O_NONBLOCK keeps the open from waiting, as it would on a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = call(fd);
  // Saved because close may overwrite the errno that callers print.
  int err = errno;
  ::close(fd);
  errno = err;
  return done;
}

}  // namespace

bool inode_flags(const std::string& path, unsigned* flags) {
  return on_file(path, [flags](int fd) {
    int value = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return false;
    *flags = static_cast<unsigned>(value);
    return true;
  });
}

// Replaces the whole set, so to add one flag a caller first reads the current ones and ORs it in.
bool set_inode_flags(const std::string& path, unsigned flags) {
  return on_file(path, [flags](int fd) {
    int value = static_cast<int>(flags);
    return ::ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
  });
}

std::optional<RewriteMark> rewrite_mark_of(const std::string& path) {
  ssize_t length = ::getxattr(path.c_str(), rewrite_mark, nullptr, 0);
  if (length < 0) {
    EXPECT_TRUE(errno == ENODATA || errno == EOPNOTSUPP)
        << "cannot read the mark of " << path << ": " << std::strerror(errno);
    return std::nullopt;
  }
  std::string value(static_cast<std::size_t>(length), '\0');
  // A value that grew since the length was asked fails here with ERANGE, and one that shrank
  // returns a smaller count.
  if (::getxattr(path.c_str(), rewrite_mark, value.data(), value.size()) != length) {
    ADD_FAILURE() << "the mark of " << path << " changed while it was read";
    return std::nullopt;
  }
  RewriteMark mark;
  std::istringstream fields(value);
  fields >> mark.dir_inode >> mark.digest >> mark.backup;
  // The stream is tested before peek, because peek at the end of the input sets the fail bit. A
  // fourth field, or a backup name with a space, leaves a character to peek and fails the test,
  // though the mark is still returned.
  EXPECT_TRUE(fields && fields.peek() == EOF && mark.digest.size() == 64)
      << "a mark of another form: " << value;
  return mark;
}

std::string RewriteMark::value() const {
  return std::to_string(dir_inode) + " " + digest + " " + backup;
}

std::string sha256_of(const std::string& bytes) {
  ScratchDir scratch;
  std::string path = scratch.file("bytes");
  write_file(path, bytes);
  RunResult r = run_program("/usr/bin/sha256sum", {path});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // sha256sum prints the digest, then blanks and the path; the cut at the first space keeps the
  // digest.
  return r.out.substr(0, r.out.find(' '));
}

RewriteMark rewrite_mark_for(const std::string& dir, const std::string& name,
                             const std::string& old_text) {
  struct stat st {};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  return {static_cast<std::uint64_t>(st.st_ino), sha256_of(old_text), name};
}

// Reads the named file now, so it must already exist and hold the old text when this is called.
RewriteMark rewrite_mark_for(const std::string& dir, const std::string& name) {
  return rewrite_mark_for(dir, name, read_file(dir + "/" + name));
}

void clear_rewrite_mark(const std::string& path) {
  if (::removexattr(path.c_str(), rewrite_mark) != 0) {
    // A missing file counts as having no mark, so cleanup may run after the file is gone.
    EXPECT_TRUE(errno == ENODATA || errno == EOPNOTSUPP || errno == ENOENT)
        << "cannot remove the mark of " << path << ": " << std::strerror(errno);
  }
}

}  // namespace reflow::testing
