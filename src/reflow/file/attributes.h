// What a fresh file takes on from the file it replaces, besides its bytes,
// mode, owner and group: its access control list, extended attributes and
// inode flags.
#ifndef REFLOW_FILE_ATTRIBUTES_H_
#define REFLOW_FILE_ATTRIBUTES_H_

#include <string>

#include "reflow/system/platform.h"

namespace reflow {

// Gives the open file to the access control lists and the extended
// attributes of the open file from. The access control lists are asked for
// by name, whether the list of attributes names them or not, always
// carried, and removed from to when from has none (one that to inherited
// from its directory); the other attributes are copied as the system's
// attribute settings say. A file system that keeps no attributes (the list
// fails with EOPNOTSUPP) has none to carry. On success, returns 0. On
// failure, returns the errno of the first call that failed; EPERM, EACCES
// or EOPNOTSUPP mean that to cannot take on all that from has, as does an
// access control list of another kind than POSIX's.
int carry_attributes(AttributeStore& platform, int from, int to);

// Gives the open file to the inode flags of the open file from that an
// owner may set, and none of those that from lacks (one that to inherited
// from its directory). On success (to has them, also where the file system
// has no flags), returns 0. On failure, returns EOPNOTSUPP when to cannot
// take on one of them, or the file system drops one; or the errno of
// another failed call.
int carry_flags(AttributeStore& platform, int from, int to);

// Whether the attribute settings, in the form of /etc/xattr.conf ("NAME
// ACTION" a line, NAME a shell pattern, # to the end of a line a comment),
// have the attribute name copied: every one is but those whose first
// matching line says "skip" or "permissions". Empty settings stand for the
// system's own defaults.
bool copies_attribute(const std::string& settings, const std::string& name);

}  // namespace reflow

#endif  // REFLOW_FILE_ATTRIBUTES_H_
