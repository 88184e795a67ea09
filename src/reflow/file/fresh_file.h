// The fresh file of the way by rename: made in the loaded directory, given
// everything the loaded file carries before anyone can open it, then put in
// the loaded file's place, or in its empty entry.
#ifndef REFLOW_FILE_FRESH_FILE_H_
#define REFLOW_FILE_FRESH_FILE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "reflow/file/named_file.h"
#include "reflow/file/temp_file.h"
#include "reflow/system/errno_map.h"
#include "reflow/system/open_file.h"
#include "reflow/system/platform.h"

namespace reflow {

// How a replacement by a fresh file ended: done, or given up with nothing
// changed, so that the file is rewritten in place instead.
enum class Replaced { done, in_place };

// A new file for the new text, made in the loaded directory and given
// everything the loaded file carries before anyone can open it, which then
// takes the loaded file's place or its empty entry.
class FreshFile {
 public:
  // old_text, where given, is where the run keeps the old text of target
  // (empty where it kept none), as it stands when it is needed.
  FreshFile(Platform& platform, NamedFile& target, const std::string* old_text = nullptr);
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;

  // Why a fresh file could not take the loaded file's place.
  enum class Made { whole, directory_refuses, cannot_carry };

  // Makes it, still empty, with the loaded file's inode flags, its owner
  // and group, then its access control list and extended attributes; with
  // keep_links, a file system whose link counts cannot be trusted refuses
  // it too. On success, gives whole. Gives directory_refuses (the errno in
  // refusal()) or cannot_carry, with nothing left, where that cannot be
  // done; raises the RunError of create_stage for another failed create,
  // 76 for a directory gone, and that of a write for the rest.
  Made prepare(Stage create_stage, bool keep_links);
  // Why the file could not be made or put in place: the errno.
  int refusal() const { return refusal_; }
  // Whether the prepared file has a name already, where the file system
  // cannot make one without: a kill can then leave it beside the file.
  bool named() const { return temp_.named(); }
  // Writes bytes into the prepared file, gives it back the capability that
  // the write took, then the old file's mode, and flushes it. On success,
  // it is whole. On failure, raises the RunError of the failed call.
  void fill(std::string_view bytes);
  // Puts it in place of the loaded file by a swap whose every name is
  // looked at by inode afterwards, the file held open, and locked, until
  // the last look, so that no other file can take its number and no second
  // run can take it meanwhile. On success, gives done: the name holds
  // the new text and the loaded file's name is gone; or in_place, with
  // nothing changed, where the entry cannot be replaced here (the errno in
  // refusal()). On failure, raises 70 where the entry or the file changed
  // or the name does not end holding the new text (whatever someone put
  // there stands, and the loaded file waits under the fresh name where the
  // entry holds another file), 57 where a needed swap back fails (someone's
  // version is then kept under the fresh name) or the directory's flush
  // fails once the new text is in place, and the errno's RunError else.
  Replaced put_over_loaded();
  // Puts it in the entry, which named nothing when last looked at, never
  // over anything that appears there meanwhile, and holds it until a last
  // look once the directory is flushed. On success, the entry holds the new
  // text. On failure, raises 70 where a name appeared or the entry holds
  // another file at that look, 57 where the flush or the look fails, or the
  // create's RunError.
  void put_in_empty_entry();

 private:
  // After the swap, the fresh name must hold the loaded file as the run
  // loaded it: anyone who may rename in the directory may have put another
  // file there, or changed the file, just before the swap. Where it does,
  // the loaded file's last name goes at once, so that a kill leaves it
  // beside the file only from the swap to that removal; the entry is looked
  // at only then, once the directory is flushed.
  Replaced after_swap();
  // The swap took out someone's version of the last instant, not the loaded
  // file as loaded: it goes back where it was. A file that someone put in
  // the entry since stands; the loaded file then waits under the fresh
  // name. The fresh file goes only from a name where it still is, which a
  // signal then removes too. Raises 70, or 57 where the swap back fails.
  [[noreturn]] void someone_else_took_out();
  // Removes the file made so far: it cannot carry what the loaded file
  // does. Gives cannot_carry.
  Made refused();
  // Whether the links the file system counts are the file's: a second name
  // given to the fresh file must show as its second link, unless the file
  // system refuses it, so that no file there has two. Asked where the fresh
  // file had to be named, as on FUSE mounts, of which some say one link
  // for every file. Raises the RunError of a call that fails otherwise.
  bool counts_links();
  // The check and the rename of a file system that cannot swap entries.
  Replaced rename_over_loaded();
  // Swaps the two names back; where that fails, someone's version stays
  // under the fresh name, which the fresh file's removal leaves alone, since
  // it removes the name only where it holds the fresh file, and the run
  // fails with 57.
  void swap_back();
  // The last look, once the new text is in place and the directory
  // flushed. On success, gives whether the name holds it; false where
  // someone moved another file there, or nothing. The file is held until
  // then, so that its number names it alone, and let go after. On failure,
  // raises 57: the new text was placed.
  bool last_look();
  // Ends a placement that left nothing of the loaded file's to look after:
  // the directory is flushed and the entry looked at once more. On
  // success, the name holds the new text. On failure, raises 70 where it
  // holds anything else, or 57 where the flush or the look fails.
  void end_placed();
  // Makes a file with the loaded text, as the run kept it or as the open
  // loaded file still holds it, with all the loaded file carried, under a
  // fresh name beside the file, flushed; quietly, for a failure can only
  // leave less behind. Gives its name, or "" where none was made.
  std::string keep_loaded_text();
  // The new text is in place now: only its flush can still fail.
  void flush_directory();

  Platform& platform_;
  NamedFile& target_;
  const std::string* old_text_;
  TempFile temp_;
  OpenFile spare_;
  int refusal_ = 0;
  std::size_t filled_ = 0;
  std::string capability_;
  bool has_capability_ = false;
};

// Makes the file anew where it has gone since the load, with everything it
// carried, from fresh where one was prepared. On success, the entry holds
// the new text. On failure, raises 70 where a file cannot carry all the
// loaded one did (nothing is made, so that no copy is easier to read than
// the file was) or where a name appeared meanwhile, or the RunError of the
// call that failed.
void create_anew(Platform& platform, NamedFile& target, std::string_view bytes,
                 std::unique_ptr<FreshFile> fresh);

}  // namespace reflow

#endif  // REFLOW_FILE_FRESH_FILE_H_
