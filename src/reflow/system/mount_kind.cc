#include "reflow/system/mount_kind.h"

#include <string_view>

namespace reflow {

namespace {

// How a kind is told: its FUSE type, or its type and the start of its
// source (davfs2 calls its mounts plain "fuse", with the server's address
// for their source).
struct Row {
  std::string_view type;
  std::string_view source_start;
  MountKind kind;
};

// clang-format off
constexpr MountKind local = {"local", Links::counted, true, true, true, true, true, true, true};

// sshfs: every file counts one link, whatever the server has; no attributes;
// a flush reaches the server (fsync@openssh.com); a name made by a link
// or a rename gets an inode number of its own.
// smbnetfs: one link for every file, while a share may hold more; listing
// attributes waits and fails with EIO; the server keeps each file's access
// list, DOS attributes and streams, which only the file itself carries.
// davfs2: no links the client can see, while the server may have them; a
// flush sends nothing, the bytes go some seconds after the close, in one
// upload of the whole file.
// rclone mount: no links and no attributes (EIO for every name); without
// its cache, a file is written only from its start, cut to nothing; with
// it, a file opened for writing is sent again at its close; a file read
// and replaced meanwhile fails its close; a file made and removed unwritten
// is sent after its removal.
constexpr Row rows[] = {
    {"fuse.sshfs",    "",         {"sshfs",    Links::untrusted, false, false, false, true,  true,  false, true}},
    {"fuse.smbnetfs", "",         {"smbnetfs", Links::untrusted, false, false, false, true,  true,  false, true}},
    {"fuse",          "http://",  {"davfs",    Links::untrusted, false, false, false, false, true,  false, true}},
    {"fuse",          "https://", {"davfs",    Links::untrusted, false, false, false, false, true,  false, true}},
    {"fuse.rclone",   "",         {"rclone",   Links::none,      false, false, false, false, false, false, false}},
};
// clang-format on

}  // namespace

const MountKind& mount_kind_of(const MountFacts& facts) {
  if (facts.magic != fuse_magic) return local;
  std::string_view source = facts.source;
  for (const Row& row : rows) {
    if (facts.type == row.type &&
        source.substr(0, row.source_start.size()) == row.source_start)
      return row.kind;
  }
  return local;
}

const MountKind& local_mount_kind() {
  return local;
}

}  // namespace reflow
