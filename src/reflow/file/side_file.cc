/*
 * Writes a whole byte string from offset 0, and compares the entry now in the directory with the
 * file's last settled state, raising when a look-up fails.
 */
#include "reflow/file/side_file.h"

#include <cerrno>
#include <cstdint>

namespace reflow {

int write_all(FileWriter& platform, int fd, std::string_view bytes, std::size_t* done) {
  *done = 0;
  while (*done < bytes.size()) {
    std::size_t put = 0;
    // Each pass resumes at its own offset: of 10 bytes with 4 put, it asks for 6 at offset 4.
    int err = platform.write(fd, bytes.data() + *done, bytes.size() - *done,
                             static_cast<std::int64_t>(*done), &put);
    // A success that puts no byte would loop forever, so it counts as a full disk.
    if (err == 0 && put == 0) err = ENOSPC;
    if (err != 0) return err;
    *done += put;
  }
  return 0;
}

int write_all(FileWriter& platform, int fd, std::string_view bytes) {
  std::size_t done = 0;
  return write_all(platform, fd, bytes, &done);
}

EntryNow entry_now(FileReader& platform, NamedFile& file, TimesMay times,
                   CallSite where) {
  FileInfo now;
  int err = platform.lookup(file.dir(), file.leaf(), &now);
  if (err == ENOENT) return EntryNow::nothing;
  if (err != 0) raise_for(Stage::open_write, err, where);
  bool same = times == TimesMay::stand ? now.unchanged_since(file.info())
                                       : now.same_but_times(file.info());
  return same ? EntryNow::loaded : EntryNow::other;
}

bool still_loaded(FileReader& platform, NamedFile& file, CallSite where) {
  switch (entry_now(platform, file, TimesMay::stand, where)) {
    case EntryNow::loaded:
      return true;
    // A vanished entry gives false; one that differs, even in its times, raises.
    case EntryNow::nothing:
      return false;
    case EntryNow::other:
      break;
  }
  raise_denied(Denial::entry_changed, where);
}

}  // namespace reflow
