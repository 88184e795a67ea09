#include "reflow/attributes.h"

#include <fnmatch.h>

#include <cerrno>
#include <sstream>
#include <vector>

namespace reflow {

namespace {

// The access control list, which the system keeps as an attribute.
constexpr char access_acl[] = "system.posix_acl_access";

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

// The action of the first line whose pattern matches name, or "".
std::string action_for(const std::string& settings, const std::string& name) {
  std::istringstream lines(settings.empty() ? default_settings : settings);
  std::string line;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string pattern, action;
    if (!(fields >> pattern >> action)) continue;
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return action;
  }
  return "";
}

// Copies one attribute; an attribute gone since it was listed is no loss.
int copy_one(Platform& platform, int from, int to, const std::string& name) {
  std::string value;
  int err = platform.get_attribute(from, name, &value);
  if (err == ENODATA) return 0;
  if (err != 0) return err;
  return platform.set_attribute(to, name, value);
}

}  // namespace

int carry_attributes(Platform& platform, int from, int to) {
  // Where the attributes cannot be listed, none can be known to be carried:
  // the caller keeps them by writing the file itself.
  std::vector<std::string> names;
  if (int err = platform.list_attributes(from, &names)) return err;

  bool has_acl = false;
  for (const std::string& name : names) has_acl = has_acl || name == access_acl;
  if (has_acl) {
    if (int err = copy_one(platform, from, to, access_acl)) return err;
  } else {
    // Nothing the old file lacked: no list inherited from the directory.
    int err = platform.remove_attribute(to, access_acl);
    if (err != 0 && err != ENODATA && err != EOPNOTSUPP) return err;
  }

  std::string settings;
  bool settings_read = false;
  for (const std::string& name : names) {
    if (name == access_acl) continue;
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

bool copies_attribute(const std::string& settings, const std::string& name) {
  std::string action = action_for(settings, name);
  return action != "skip" && action != "permissions";
}

}  // namespace reflow
