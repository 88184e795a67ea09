// What a file carries besides its bytes: its access control lists and
// extended attributes, read and set the way a user's tools do.
#ifndef REFLOW_TESTS_METADATA_H_
#define REFLOW_TESTS_METADATA_H_

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace reflow::testing {

// Every extended attribute of the file at path (a link followed), by name,
// the access control lists (system.posix_acl_*) included; empty when it has
// none or they cannot be read.
std::map<std::string, std::string> extended_attributes(const std::string& path);

// Sets the access control list of the file at path from its text form
// ("u::rw-,g::r--,o::---,u:65534:---,m::r--"), or the default list of a
// directory. Returns false when the file system refuses it.
bool set_acl(const std::string& path, const std::string& text, bool default_list = false);

// Sets the extended attribute name of the file at path. Returns false when
// the file system refuses it.
bool set_attribute(const std::string& path, const std::string& name,
                   const std::string& value);

// The inode flags of the file at path, as the system keeps them (its
// FS_*_FL bits, chattr's letters). Returns false, with errno set, where the
// file system has none.
bool inode_flags(const std::string& path, unsigned* flags);

// Gives the file at path exactly the inode flags flags. Returns false, with
// errno set, when the file system or the system refuses one.
bool set_inode_flags(const std::string& path, unsigned flags);

// The mark that a rewrite in place sets on the file itself from before its
// first write until the new text is on the disk: "INODE DIGEST NAME", the
// backup's directory by its inode, the SHA-256 digest of the old text in
// lower-case hex, and the backup's name there.
inline constexpr char rewrite_mark[] = "user.reflow.backup";

struct RewriteMark {
  std::uint64_t dir_inode = 0;
  std::string digest;
  std::string backup;
  bool operator==(const RewriteMark&) const = default;
  // The attribute's value.
  std::string value() const;
};

inline void PrintTo(const RewriteMark& mark, std::ostream* os) {
  *os << mark.value();
}

// The mark on the file at path, or nothing when it has none. A value of
// another form fails the current test.
std::optional<RewriteMark> rewrite_mark_of(const std::string& path);

// The mark that names the backup called name in the directory dir, with
// the digest of what that file holds (or of old_text, where given), as
// sha256sum computes it.
RewriteMark rewrite_mark_for(const std::string& dir, const std::string& name);
RewriteMark rewrite_mark_for(const std::string& dir, const std::string& name,
                             const std::string& old_text);

// The SHA-256 digest of bytes in lower-case hex, as sha256sum gives it.
std::string sha256_of(const std::string& bytes);

// Removes the mark from the file at path, if it has one.
void clear_rewrite_mark(const std::string& path);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_METADATA_H_
