#include "reflow/file/side_files.h"

#include <climits>
#include <cstring>

#include "reflow/system/platform.h"

namespace reflow {

namespace {

std::string prefix(const std::string& leaf, const char* marker) {
  std::size_t room = NAME_MAX - Platform::temp_suffix_length - 1 - std::strlen(marker);
  std::string name = ".";
  name.append(leaf, 0, room);
  name += marker;
  return name;
}

}  // namespace

std::string fresh_prefix(const std::string& leaf) {
  return prefix(leaf, ".");
}

std::string backup_prefix(const std::string& leaf) {
  return prefix(leaf, ".bak.");
}

bool is_backup_name(const std::string& name, const std::string& start) {
  if (name.size() != start.size() + Platform::temp_suffix_length ||
      name.compare(0, start.size(), start) != 0) {
    return false;
  }
  for (std::size_t i = start.size(); i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace reflow
