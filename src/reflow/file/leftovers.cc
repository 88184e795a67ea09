#include "reflow/file/leftovers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reflow/file/side_files.h"
#include "reflow/system/open_file.h"

namespace reflow {

namespace {

// Whether bytes are the start of text, or all of it.
bool starts(std::string_view text, std::string_view bytes) {
  return bytes.size() <= text.size() && text.substr(0, bytes.size()) == bytes;
}

// Reads all of the open file fd into bytes, at most limit of them and one
// more, so that a longer file shows. On success, true.
bool read_all(FileReader& platform, int fd, std::size_t limit, std::string* bytes) {
  bytes->assign(limit + 1, '\0');
  std::size_t have = 0;
  while (have < bytes->size()) {
    std::size_t got = 0;
    if (platform.read(fd, bytes->data() + have, bytes->size() - have,
                      static_cast<std::int64_t>(have), &got) != 0) {
      return false;
    }
    if (got == 0) break;
    have += got;
  }
  bytes->resize(have);
  return true;
}

}  // namespace

bool leftovers_told(const NamedFile& file) {
  return &file.mount_kind() == &local_mount_kind();
}

void sweep_leftovers(Platform& platform, NamedFile& file, std::string_view old_text,
                     std::string_view new_text) {
  if (!leftovers_told(file)) return;
  std::vector<std::string> names;
  if (platform.list_dir(file.dir(), ".", &names) != 0) return;
  const std::string fresh = fresh_prefix(file.leaf());
  const std::string backup = backup_prefix(file.leaf());
  const std::size_t limit = std::max(old_text.size(), new_text.size());
  bool removed = false;
  for (const std::string& name : names) {
    if (!is_backup_name(name, fresh) && !is_backup_name(name, backup)) continue;
    // Looked at without following a link: only a regular file of one name,
    // which is no name of the file itself, and that a run could have made.
    FileInfo seen;
    if (platform.lookup(file.dir(), name, &seen) != 0) continue;
    if (seen.kind != FileInfo::Kind::regular || seen.links != 1 ||
        seen.same_file(file.info()) || static_cast<std::size_t>(seen.size) > limit) {
      continue;
    }
    if (seen.uid != 0 && seen.uid != file.info().uid && seen.uid != platform.user_id())
      continue;
    OpenFile left(platform);
    if (platform.open_read(file.dir(), name, false, &left) != 0) continue;
    FileInfo opened;
    if (platform.file_info(left.fd(), &opened) != 0 || !opened.same_file(seen)) continue;
    // A run holds its lock on what it makes until it ends: a lock that can
    // be had tells that its maker is gone.
    if (platform.lock(left.fd()) != 0) continue;
    std::string bytes;
    if (!read_all(platform, left.fd(), limit, &bytes)) continue;
    if (!starts(old_text, bytes) && !starts(new_text, bytes)) continue;
    // Only while the name still holds the file that was read.
    FileInfo now;
    if (platform.lookup(file.dir(), name, &now) != 0 || !now.same_file(opened)) continue;
    removed = platform.remove(file.dir(), name) == 0 || removed;
  }
  if (removed) platform.sync_dir(file.dir());
}

}  // namespace reflow
