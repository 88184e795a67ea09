// Writing the reflowed text back over the file it came from.
#ifndef REFLOW_FILE_WRITE_BACK_H_
#define REFLOW_FILE_WRITE_BACK_H_

#include <memory>
#include <string>
#include <string_view>

#include "reflow/file/named_file.h"
#include "reflow/system/platform.h"
#include "reflow/text/text_buffer.h"

namespace reflow {

class FreshFile;

// Makes the file hold exactly the text followed by CR LF, keeping all it
// carries (permission bits, owner and group, access control list, extended
// attributes, inode flags) and any symbolic link that leads to it. The
// route is chosen once the file is read and its text checked, before the
// pass and before anything is written: the new text goes to a fresh file,
// made then, that nobody can open before it carries all of that, flushed, and swapped
// with the old file in one step that a look at what it swapped out can undo. A file with
// several hard links, a mount point, in a directory that cannot take a
// fresh file, whose owner, attributes or flags a fresh file cannot take
// on, or whose spelling the listing may hide (spelling_hidden), where a
// mark can guard it, is rewritten in place instead: its room reserved, its
// loaded bytes, which the run then keeps, in a backup that is whole
// before it has its name, the file marked while it is rewritten. A file
// with several names that cannot carry the mark goes by rename, its other
// names keeping the old text, or is refused. A file gone since the load
// is made anew with all it carried, never over anything put there
// meanwhile. Works only through the handles of file: an entry that no
// longer names the loaded file, unchanged, is left as it is.
class WriteBack {
 public:
  WriteBack(Platform& platform, NamedFile& file);
  ~WriteBack();
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // Chooses the route, preparing the fresh file where it is to be one. Call
  // once the load has read and checked the file, before anything is
  // written. On success, returns whether the rewrite may go in place, and
  // so needs the loaded bytes (keep_old_text). On failure, raises the
  // RunError of the fresh file's create or of what it takes on, with
  // nothing left and the file untouched.
  bool choose_route();

  // Keeps bytes, the file's as the load read them, for the old text of a
  // rewrite in place: the write-back never reads the file again for it.
  // Cannot fail but for memory.
  void keep_old_text(std::string_view bytes) { old_text_.assign(bytes); }

  // Writes text back by the chosen route. On success, the new text is on
  // the disk under the file's name, and nothing the run made is left. On
  // failure, raises a RunError, and the file is as each says:
  // - 70 when the entry or the file changed under the run (in place, bytes
  //   that differ from the loaded ones included), or a file gone cannot be
  //   made anew with all it carried; 75 for a read-only file; 61 for a full
  //   disk; the rest as the errno table gives them: the file holds its old
  //   bytes, and nothing made on the way is left;
  // - 57 after the new text is in place, when the flush of the directory
  //   fails: the file holds the new text;
  // - 57 when a swap that took out someone's version of the last instant
  //   cannot be swapped back: the entry holds the new text, and that
  //   version is kept under the fresh file's name;
  // - 57 in place, when the old bytes cannot be put back after a failed
  //   write, or the mark cannot be removed after the new text is flushed:
  //   the file carries the mark, and the backup beside it holds all of the
  //   old bytes;
  // - 70 for a file with several names that can carry no mark and that no
  //   fresh file can replace: the file is as it was.
  // Once the new text is in place, where the run's route can leave a name
  // beside the file for longer than an instant, the leftovers of dead runs
  // go (sweep_leftovers, by the tool of variant).
  void finish(TextBuffer& text, const ToolVariant& variant);

 private:
  // finish's way, without the sweep.
  void put_back(std::string_view bytes);
  Platform& platform_;
  NamedFile& file_;
  std::string old_text_;
  bool in_place_ = false;
  bool no_side_files_ = false;
  bool fresh_tried_ = false;
  bool sweeps_ = false;
  std::unique_ptr<FreshFile> fresh_;
  // Makes the file anew where it went since the load. On success, the
  // entry holds the new text. On failure, raises create_anew's RunError,
  // telling that the file is gone where nothing else took its name.
  void make_anew(std::string_view bytes, std::unique_ptr<FreshFile> fresh);
};

}  // namespace reflow

#endif  // REFLOW_FILE_WRITE_BACK_H_
