// What kind of mount a file lies on, told by what the mount says of itself,
// and what each kind can do: one table, which the write-back asks.
#ifndef REFLOW_SYSTEM_MOUNT_KIND_H_
#define REFLOW_SYSTEM_MOUNT_KIND_H_

#include <cstdint>
#include <string>

namespace reflow {

// What the system says of the mount that holds a file: its statfs magic
// number and, for a FUSE mount, its type and source as /proc/self/mountinfo
// gives them ("fuse.sshfs", "user@host:/dir"; "fuse", "http://host/").
struct MountFacts {
  std::uint64_t magic = 0;
  std::string type;
  std::string source;
};

// The statfs magic number of every FUSE mount.
inline constexpr std::uint64_t fuse_magic = 0x65735546;

// How far the count of a file's links can be trusted on a kind.
enum class Links {
  counted,    // as the file system says, where a second name shows as two
  none,       // no file can have a second name, here or on the server
  untrusted,  // the server may hold names that the count does not show
};

// What a kind of mount can do. A kind that the table does not know is a
// local one: each of its abilities is found out by trying it.
struct MountKind {
  const char* name;
  Links links;
  // Keeps extended attributes, access lists and the mark of a rewrite in
  // place. Where not, no attribute call is made: some clients answer every
  // one with an I/O error, or only after a long wait.
  bool attributes;
  // A file without a name (O_TMPFILE) and a swap of two entries may be
  // tried; where not, the client is known to refuse them.
  bool unnamed_files;
  bool exchange;
  // A flush sends the file's bytes to where they are kept. Where not, the
  // client sends them later, by itself: a name put on the server over the
  // old file could name an empty one until then.
  bool flush_reaches_server;
  // A file opened for writing can be rewritten from its start without
  // being cut to nothing first.
  bool rewrites_in_place;
  // A file keeps its inode number under a new name; where not, a file the
  // run renamed is known by what a look at its new name tells.
  bool names_keep_inode;
  // Opening and closing a file reach the client alone. Where not (rclone),
  // an open for writing sends the file again at its close, over whatever
  // took its name meanwhile; the close of a file replaced under it fails;
  // and a file made and removed before anything was written to it is sent
  // all the same, after its removal.
  bool quiet_handles;
};

// The kind that facts tell. On success, the table's row for it; a mount
// that the table does not know gives the local kind. Cannot fail.
const MountKind& mount_kind_of(const MountFacts& facts);

// The local kind, for a file whose mount could not be told. Cannot fail.
const MountKind& local_mount_kind();

}  // namespace reflow

#endif  // REFLOW_SYSTEM_MOUNT_KIND_H_
