#include "reflow/file/attributes.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "reflow/system/errno_map.h"

namespace reflow {

namespace {

// The access control lists, which the system keeps as attributes. Some
// file systems (ntfs-3g) give them when asked by name but leave them out of
// the list.
constexpr char access_acl[] = "system.posix_acl_access";
constexpr char default_acl[] = "system.posix_acl_default";

// What the settings say where the system has none of its own.
constexpr char default_settings[] =
    "system.nfs4_acl permissions\n"
    "system.nfs4acl permissions\n"
    "system.posix_acl_access permissions\n"
    "system.posix_acl_default permissions\n"
    "trusted.SGI_ACL_DEFAULT skip\n"
    "trusted.SGI_ACL_FILE skip\n"
    "trusted.SGI_CAP_FILE skip\n"
    "trusted.SGI_DMI_* skip\n"
    "trusted.SGI_MAC_FILE skip\n"
    "xfsroot.* skip\n"
    "user.Beagle.* skip\n"
    "security.evm skip\n"
    "afs.* skip\n";

// The next word of line from *at on, blanks and tabs skipped; "" at its end.
std::string next_word(std::string_view line, std::size_t* at) {
  std::size_t start = line.find_first_not_of(" \t", *at);
  if (start == std::string_view::npos) start = line.size();
  std::size_t end = line.find_first_of(" \t", start);
  if (end == std::string_view::npos) end = line.size();
  *at = end;
  return std::string(line.substr(start, end - start));
}

// The action of the first line whose pattern matches name, or "".
std::string action_for(const std::string& settings, const std::string& name) {
  std::string_view text =
      settings.empty() ? std::string_view(default_settings) : std::string_view(settings);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = line.substr(0, line.find('#'));
    std::size_t at = 0;
    std::string pattern = next_word(line, &at);
    std::string action = next_word(line, &at);
    if (action.empty()) continue;
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return action;
  }
  return "";
}

// Copies one attribute; an attribute gone since it was listed is no loss.
int copy_one(AttributeStore& platform, int from, int to, const std::string& name) {
  std::string value;
  int err = platform.get_attribute(from, name, &value);
  if (err == ENODATA) return 0;
  if (err != 0) return err;
  return platform.set_attribute(to, name, value);
}

}  // namespace

int carry_attributes(AttributeStore& platform, int from, int to) {
  // Where the attributes cannot be listed, none can be known to be carried:
  // the caller keeps them by writing the file itself.
  // A file system that keeps none has nothing to carry but what it keeps
  // in the mode and owner.
  std::vector<std::string> names;
  int listed = platform.list_attributes(from, &names);
  if (listed != 0 && !keeps_no_attributes(listed)) return listed;

  for (const char* acl : {access_acl, default_acl}) {
    std::string value;
    int err = platform.get_attribute(from, acl, &value);
    bool listed_acl = std::find(names.begin(), names.end(), acl) != names.end();
    if (err == 0) {
      err = platform.set_attribute(to, acl, value);
    } else if (err == ENODATA || (has_no_attribute(err) && !listed_acl) ||
               (refuses_default_list(err) && acl == default_acl)) {
      // A file system without such lists says so, and some refuse to look
      // for a default list on a file that is not a directory; one that
      // named the list and then cannot give it has one that cannot be
      // carried.
      // Nothing the old file lacked: no list inherited from the directory.
      err = platform.remove_attribute(to, acl);
      if (has_no_attribute(err)) err = 0;
    }
    if (err != 0) return err;
  }

  std::string settings;
  bool settings_read = false;
  for (const std::string& name : names) {
    if (name == access_acl || name == default_acl) continue;
    if (!settings_read) {
      int err = platform.read_attribute_settings(&settings);
      if (err != 0 && err != ENOENT) return err;
      settings_read = true;
    }
    std::string action = action_for(settings, name);
    // Kept by the permissions, which here means an access control list of
    // another kind, which only the file itself can keep.
    if (action == "permissions") return EOPNOTSUPP;
    if (action == "skip") continue;
    if (int err = copy_one(platform, from, to, name)) return err;
  }
  return 0;
}

int carry_flags(AttributeStore& platform, int from, int to) {
  unsigned want = 0;
  int err = platform.get_flags(from, &want);
  if (has_no_flags(err)) return 0;
  if (err != 0) return err;
  unsigned have = 0;
  err = platform.get_flags(to, &have);
  // The same file system: where the fresh file has none, neither has the
  // loaded one that it could carry.
  if (has_no_flags(err)) return want == 0 ? 0 : EOPNOTSUPP;
  if (err != 0) return err;
  if (have == want) return 0;
  err = platform.set_flags(to, want);
  if (cannot_set_flags(err)) return EOPNOTSUPP;
  if (err != 0) return err;
  // A file system may take a flag and still not keep it.
  err = platform.get_flags(to, &have);
  if (has_no_flags(err)) return EOPNOTSUPP;
  if (err != 0) return err;
  return have == want ? 0 : EOPNOTSUPP;
}

bool copies_attribute(const std::string& settings, const std::string& name) {
  std::string action = action_for(settings, name);
  return action != "skip" && action != "permissions";
}

}  // namespace reflow
