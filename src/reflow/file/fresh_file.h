// The fresh file of the way by rename: made in the loaded directory, given
// everything the loaded file carries before anyone can open it, then put in
// the loaded file's place, or in its empty entry.
#ifndef REFLOW_FILE_FRESH_FILE_H_
#define REFLOW_FILE_FRESH_FILE_H_

#include <memory>
#include <string>
#include <string_view>

#include "reflow/file/named_file.h"
#include "reflow/file/temp_file.h"
#include "reflow/system/errno_map.h"
#include "reflow/system/platform.h"

namespace reflow {

// How a replacement by a fresh file ended: done, or given up with nothing
// changed, so that the file is rewritten in place instead.
enum class Replaced { done, in_place };

class FreshFile {
 public:
  // old_text, where given, is where the run keeps the old text of target
  // (empty where it kept none), as it stands when it is needed.
  FreshFile(Platform& platform, NamedFile& target, const std::string* old_text = nullptr);
  ~FreshFile();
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
  int refusal() const;
  // Whether the prepared file has a name already, where the file system
  // cannot make one without: a kill can then leave it beside the file.
  bool named() const;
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
  class Parts;
  std::unique_ptr<Parts> parts_;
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
