// The names of the files a run makes beside the file it rewrites, and the
// mark that a rewrite in place leaves on the file itself.
#ifndef REFLOW_FILE_SIDE_NAMES_H_
#define REFLOW_FILE_SIDE_NAMES_H_

#include <cstdint>
#include <optional>
#include <string>

namespace reflow {

// The start of the name of a fresh file for the file named leaf:
// ".LEAF.new.". On success, a prefix that leaves room for the letters that
// make the name unique; a LEAF too long for that is cut and ends in a hash
// of the whole name, so that two long names never share a prefix. Cannot
// fail.
std::string fresh_prefix(const std::string& leaf);

// The start of the name of the backup of a rewrite in place of the file
// named leaf: ".LEAF.bak.", cut in the same way. No fresh file's name of
// any file can be a backup's name, nor the other way round. Cannot fail.
std::string backup_prefix(const std::string& leaf);

// Whether name is that of a backup: start, which is backup_prefix of the
// file's name, and the letters that a run adds to make it unique, compared
// ignoring case as a case-blind file system compares names. Cannot fail.
bool is_backup_name(const std::string& name, const std::string& start);

// The extended attribute that marks a file as being rewritten in place,
// from before its first write until its new text is on the disk; its value
// is made by mark_value.
inline constexpr char rewrite_mark[] = "user.reflow.backup";

// Where a file's backup lies and what it holds: the directory by its inode
// (every name of a file lies on the file's own file system, so the inode
// tells the directory there, and it outlasts a remount, which gives the
// file system another device number), the backup's name there, and the
// SHA-256 digest of the old text, so that only a file that holds exactly
// the old text counts as the backup, whoever made a file of that name.
struct MarkedBackup {
  std::uint64_t dir_inode = 0;
  std::string digest;  // 64 lower-case hex digits
  std::string name;
};

// The mark's value for backup: "INODE DIGEST NAME". Cannot fail.
std::string mark_value(const MarkedBackup& backup);

// On success, the backup that a mark's value names. On failure (a value
// that no run writes), nothing: such a mark names no backup of the file.
std::optional<MarkedBackup> parse_mark(const std::string& value);

}  // namespace reflow

#endif  // REFLOW_FILE_SIDE_NAMES_H_
