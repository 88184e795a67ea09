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
  // Looked at without following a link: only regular files that are no
  // name of the file itself, that a run could have made.
  struct Seen {
    std::string name;
    FileInfo info;
  };
  std::vector<Seen> seen;
  for (const std::string& name : names) {
    if (!is_backup_name(name, fresh) && !is_backup_name(name, backup)) continue;
    FileInfo info;
    if (platform.lookup(file.dir(), name, &info) != 0) continue;
    if (info.kind != FileInfo::Kind::regular || info.same_file(file.info()) ||
        static_cast<std::size_t>(info.size) > limit) {
      continue;
    }
    if (info.uid != 0 && info.uid != file.info().uid && info.uid != platform.user_id())
      continue;
    seen.push_back({name, info});
  }
  bool removed = false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const FileInfo& info = seen[i].info;
    // Every name of the file must be one of these, where a kill came
    // between a second name and the removal of the first: a file with a
    // name elsewhere is someone's.
    std::vector<std::string> all;
    bool first = true;
    for (std::size_t j = 0; j < seen.size(); ++j) {
      if (!seen[j].info.same_file(info)) continue;
      if (j < i) first = false;
      all.push_back(seen[j].name);
    }
    if (!first || all.size() != info.links) continue;
    OpenFile left(platform);
    if (platform.open_read(file.dir(), seen[i].name, false, &left) != 0) continue;
    FileInfo opened;
    if (platform.file_info(left.fd(), &opened) != 0 || !opened.same_file(info) ||
        opened.links != info.links) {
      continue;
    }
    // A run holds its lock on what it makes until it ends: a lock that can
    // be had tells that its maker is gone.
    if (platform.lock(left.fd()) != 0) continue;
    std::string bytes;
    if (!read_all(platform, left.fd(), limit, &bytes)) continue;
    if (!starts(old_text, bytes) && !starts(new_text, bytes)) continue;
    for (const std::string& name : all) {
      // Only while the name still holds the file that was read.
      FileInfo now;
      if (platform.lookup(file.dir(), name, &now) != 0 || !now.same_file(opened))
        continue;
      removed = platform.remove(file.dir(), name) == 0 || removed;
    }
  }
  if (removed) platform.sync_dir(file.dir());
}

}  // namespace reflow
