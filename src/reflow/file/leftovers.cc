#include "reflow/file/leftovers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "reflow/base/run_error.h"
#include "reflow/file/load.h"
#include "reflow/file/side_names.h"
#include "reflow/system/open_file.h"
#include "reflow/text/reflow_pass.h"
#include "reflow/text/string_store.h"
#include "reflow/text/text_buffer.h"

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

// Whether a run of the tool on a file that held bytes would have put text
// in its place: bytes are then the old text of a run that went through, as
// a backup is once its rewrite is flushed and the mark removed, or the
// loaded file once the swap took it out. Taken as the load takes a file's
// bytes for the pass; bytes that no run would reflow give false.
bool reflows_to(std::string_view bytes, std::string_view text,
                const ToolVariant& variant) {
  std::size_t size = bytes.size();
  if (size < static_cast<std::size_t>(min_read_count) + 1 ||
      size > TextBuffer::max_load_size) {
    return false;
  }
  try {
    StringStore store;
    TextBuffer buffer(store);
    char* room = buffer.load_room(size);
    std::memcpy(room, bytes.data(), size);
    LoadedBytes loaded = check_bytes(room, size, variant);
    buffer.load(loaded.kept + static_cast<std::size_t>(loaded.added_crs));
    mend_end(loaded);
    reflow_pass(buffer, variant);
    buffer.cut_end(variant.tail_trim);
    return buffer.with_line_end() == text;
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

void sweep(FileAccess files, NamedFile& file, std::string_view old_text,
           std::string_view new_text, const ToolVariant& variant);

}  // namespace

bool leftovers_told(const NamedFile& file) {
  return &file.mount_kind() == &local_mount_kind();
}

void sweep_leftovers(FileAccess files, NamedFile& file, std::string_view old_text,
                     std::string_view new_text, const ToolVariant& variant) {
  if (!leftovers_told(file)) return;
  // Quiet to the end: the new text is in place, and memory that runs out
  // here costs only the tidying up.
  try {
    sweep(files, file, old_text, new_text, variant);
  } catch (const std::bad_alloc&) {
  }
}

namespace {

void sweep(FileAccess files, NamedFile& file, std::string_view old_text,
           std::string_view new_text, const ToolVariant& variant) {
  std::vector<std::string> names;
  if (files.reader.list_dir(file.dir(), ".", &names) != 0) return;
  const std::string fresh = fresh_prefix(file.leaf());
  const std::string backup = backup_prefix(file.leaf());
  const std::size_t limit = TextBuffer::max_load_size;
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
    if (files.reader.lookup(file.dir(), name, &info) != 0) continue;
    if (info.kind != FileInfo::Kind::regular || info.same_file(file.info()) ||
        info.size > static_cast<std::int64_t>(limit)) {
      continue;
    }
    if (info.uid != 0 && info.uid != file.info().uid &&
        info.uid != files.reader.user_id())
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
    OpenFile left(files.reader);
    if (files.reader.open_read(file.dir(), seen[i].name, false, &left) != 0) continue;
    FileInfo opened;
    if (files.reader.file_info(left.fd(), &opened) != 0 || !opened.same_file(info) ||
        opened.links != info.links) {
      continue;
    }
    // A run holds its lock on what it makes until it ends: a lock that can
    // be had tells that its maker is gone.
    if (files.reader.lock(left.fd()) != 0) continue;
    std::string bytes;
    if (!read_all(files.reader, left.fd(), limit, &bytes)) continue;
    if (!starts(old_text, bytes) && !starts(new_text, bytes) &&
        !reflows_to(bytes, old_text, variant)) {
      continue;
    }
    for (const std::string& name : all) {
      // Only while the name still holds the file that was read.
      FileInfo now;
      if (files.reader.lookup(file.dir(), name, &now) != 0 || !now.same_file(opened))
        continue;
      removed = files.writer.remove(file.dir(), name) == 0 || removed;
    }
  }
  if (removed) files.writer.sync_dir(file.dir());
}

}  // namespace

}  // namespace reflow
