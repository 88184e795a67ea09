#include "reflow/file/side_files.h"

#include <climits>
#include <cstdio>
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
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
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
  return std::to_string(backup.dir_device) + " " + std::to_string(backup.dir_inode) +
         " " + backup.name;
}

std::optional<MarkedBackup> parse_mark(const std::string& value) {
  MarkedBackup backup;
  unsigned long long device = 0, inode = 0;
  int used = 0;
  if (std::sscanf(value.c_str(), "%llu %llu %n", &device, &inode, &used) != 2 ||
      used <= 0 || static_cast<std::size_t>(used) >= value.size() ||
      value.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  backup.dir_device = device;
  backup.dir_inode = inode;
  backup.name = value.substr(static_cast<std::size_t>(used));
  if (backup.name.find('/') != std::string::npos) return std::nullopt;
  return backup;
}

}  // namespace reflow
