#include "metadata.h"

#include <sys/acl.h>
#include <sys/xattr.h>

#include <vector>

namespace reflow::testing {

std::map<std::string, std::string> extended_attributes(const std::string& path) {
  std::map<std::string, std::string> attributes;
  ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return attributes;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::listxattr(path.c_str(), names.data(), names.size());
  if (size <= 0) return attributes;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    std::string name(names.data() + at);
    at += name.size() + 1;
    ssize_t length = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    attributes[name] = value;
  }
  return attributes;
}

bool set_acl(const std::string& path, const std::string& text, bool default_list) {
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) return false;
  bool ok = ::acl_set_file(path.c_str(),
                           default_list ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, acl) == 0;
  ::acl_free(acl);
  return ok;
}

bool set_attribute(const std::string& path, const std::string& name,
                   const std::string& value) {
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

}  // namespace reflow::testing
