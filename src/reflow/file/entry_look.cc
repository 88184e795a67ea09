/*
 * Looks the loaded file's name up afresh and compares the result with the details held since the
 * load; still_loaded narrows the three outcomes to true, false or a refusal.
 */
#include "reflow/file/entry_look.h"

#include <cerrno>

#include "reflow/system/errno_map.h"

namespace reflow {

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
    case EntryNow::nothing:
      return false;
    case EntryNow::other:
      break;
  }
  // Only EntryNow::other gets here, and the raise never returns, so no return value is missing.
  raise_denied(Denial::entry_changed, where);
}

}  // namespace reflow
