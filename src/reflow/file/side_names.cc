#include "reflow/file/side_names.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "reflow/file/file_name.h"
#include "reflow/system/platform.h"

namespace reflow {

namespace {

// Both markers are as long, so that the letters a run adds stand at the
// same place in both names, and "new" and "bak" tell them apart.
constexpr char fresh_marker[] = ".new.";
constexpr char backup_marker[] = ".bak.";
static_assert(sizeof fresh_marker == sizeof backup_marker);

// The hash of a long name, as 16 hex digits; letters count as lower case,
// so that a name typed in any case gives the same prefix.
std::string hash_of(const std::string& leaf) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : leaf) {
    hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    hash *= 1099511628211ull;
  }
  std::string digits(16, '0');
  for (std::size_t i = digits.size(); i-- > 0; hash >>= 4) {
    digits[i] = "0123456789abcdef"[hash & 0xf];
  }
  return digits;
}

std::string prefix(const std::string& leaf, const char* marker) {
  std::size_t room = NAME_MAX - Platform::temp_suffix_length - 1 - std::strlen(marker);
  std::string name = ".";
  // A name that fills the room is cut too, so that a cut name, which fills
  // it exactly, is never a whole one.
  if (leaf.size() < room) {
    name += leaf;
  } else {
    std::string hash = hash_of(leaf);
    name.append(leaf, 0, room - hash.size() - 1);
    name += '~';
    name += hash;
  }
  name += marker;
  return name;
}

}  // namespace

std::string fresh_prefix(const std::string& leaf) {
  return prefix(leaf, fresh_marker);
}

std::string backup_prefix(const std::string& leaf) {
  return prefix(leaf, backup_marker);
}

bool is_backup_name(const std::string& name, const std::string& start) {
  if (name.size() != start.size() + Platform::temp_suffix_length ||
      !same_ignoring_case(name.substr(0, start.size()), start)) {
    return false;
  }
  for (std::size_t i = start.size(); i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

std::string mark_value(const MarkedBackup& backup) {
  return std::to_string(backup.dir_inode) + " " + backup.digest + " " + backup.name;
}

std::optional<MarkedBackup> parse_mark(const std::string& value) {
  MarkedBackup backup;
  const char* at = value.data();
  const char* end = value.data() + value.size();
  auto [next, err] = std::from_chars(at, end, backup.dir_inode);
  if (err != std::errc() || next == end || *next != ' ') return std::nullopt;
  at = next + 1;
  constexpr std::size_t digest_length = 64;
  if (static_cast<std::size_t>(end - at) <= digest_length || at[digest_length] != ' ') {
    return std::nullopt;
  }
  backup.digest.assign(at, digest_length);
  for (char c : backup.digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  backup.name.assign(at + digest_length + 1, end);
  if (backup.name.empty() || backup.name.size() > NAME_MAX || backup.name == "." ||
      backup.name == ".." ||
      backup.name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return backup;
}

}  // namespace reflow
