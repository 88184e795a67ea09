// A file that a run makes beside the loaded one, named only while it is to stay.
#ifndef REFLOW_FILE_TEMP_FILE_H_
#define REFLOW_FILE_TEMP_FILE_H_

#include <cerrno>
#include <string>

#include "reflow/file/named_file.h"
#include "reflow/file/signal_hold.h"
#include "reflow/system/errno_map.h"
#include "reflow/system/open_file.h"
#include "reflow/system/platform.h"

namespace reflow {

// Every file the run makes is its user's alone until it carries the loaded
// file's own rights.
inline constexpr unsigned fresh_file_mode = 0600;

// A file the run makes beside the loaded one. Once it has a name, that name
// is removed again, also by a signal that ends the run, unless it is kept.
class TempFile {
 public:
  TempFile(FileAccess files, SignalControl& signals, NamedFile& target)
      : files_(files), signals_(signals), target_(target), file_(files.reader) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Creates it with a fresh name that starts with prefix; gives the errno
  // of the create, or 0.
  int create(const std::string& prefix, unsigned mode) {
    // Doomed from its first moment: no signal can leave it unnamed.
    SignalHold hold(signals_);
    int err = files_.writer.create_temp(target_.dir(), prefix, mode, &file_, &name_);
    if (err == 0) signals_.remove_on_signal(target_.dir(), name_);
    return err == 0 ? describe() : err;
  }
  // Creates it without a name; gives the errno of the create, or 0.
  int create_unnamed(unsigned mode) {
    // A kind known to refuse such a file is not asked.
    if (!target_.mount_kind().unnamed_files) return EOPNOTSUPP;
    int err = files_.writer.create_unnamed(target_.dir(), mode, &file_);
    return err == 0 ? describe() : err;
  }
  // The file as made, so that a name can be told to hold it still.
  const FileInfo& made() const { return made_; }
  // Whether name in the directory holds this file, as far as a look can
  // tell; false where the look fails.
  bool is_at(const std::string& name) {
    FileInfo now;
    return files_.reader.lookup(target_.dir(), name, &now) == 0 && now.same_file(made_);
  }
  // Gives the file made without a name a fresh one that starts with
  // prefix; gives the errno of the link, or 0.
  int name(const std::string& prefix) {
    SignalHold hold(signals_);
    int err = files_.writer.name_unnamed(fd(), target_.dir(), prefix, &name_);
    if (err == 0) signals_.remove_on_signal(target_.dir(), name_);
    return err;
  }
  // Renames the named file to name, which nothing may have; gives the
  // errno of the rename, or 0.
  int rename_to(const std::string& name) {
    SignalHold hold(signals_);
    int err = files_.writer.rename(target_.dir(), name_, name, FileWriter::Over::nothing);
    if (err != 0) return err;
    name_ = name;
    signals_.remove_on_signal(target_.dir(), name_);
    // Where a new name gets an inode number of its own, the file is known
    // from here on by what a look at that name tells, just after the
    // rename, where it is a regular file.
    if (!target_.mount_kind().names_keep_inode) {
      FileInfo now;
      if (files_.reader.lookup(target_.dir(), name_, &now) == 0 &&
          now.kind == FileInfo::Kind::regular) {
        made_ = now;
      }
    }
    return 0;
  }

  int fd() const { return file_.fd(); }
  bool named() const { return !name_.empty(); }
  const std::string& entry() const { return name_; }
  // Closes it for good, for a file system that refuses to rename an open
  // file (smbnetfs); it is known from here on by what a look tells. Raises
  // the close's RunError when that fails, since a close may be the first
  // to hear of a write that was lost.
  void close() { file_.close(); }
  // Closes the handle it was written through, and raises the close's
  // RunError when that fails, since a close may be the first to hear of a
  // write that was lost; the file, and its lock, stay held through a second
  // handle until keep or discard, so that nobody else's file can take its
  // number meanwhile. On failure of the second handle, raises its RunError.
  void close_writer() {
    OpenFile second(files_.reader);
    if (int err = files_.reader.duplicate(file_.fd(), &second))
      raise_for(Stage::write, err);
    file_.close();
    file_.take(second);
  }
  // The name no longer holds this file, which the caller put elsewhere: no
  // signal may remove what it holds now. Its name is still known.
  void disarm() { signals_.remove_on_signal(-1, ""); }
  // The name holds this file again: a signal that ends the run removes it.
  void arm() { signals_.remove_on_signal(target_.dir(), name_); }

  // Closes and removes it, quietly: its name only where it still holds
  // it, since anyone who may rename in the directory may have put another
  // file there.
  void discard() {
    SignalHold hold(signals_);
    file_.reset();
    if (name_.empty()) return;
    signals_.remove_on_signal(-1, "");
    if (is_at(name_)) files_.writer.remove(target_.dir(), name_);
    name_.clear();
  }
  // The last look at the entry name where the caller put it: whether that
  // holds this file, told while the file is still held, so by a number that
  // no other file can have meanwhile, and while its lock still keeps a
  // second run away; only then is it closed and its name forgotten, as by
  // keep. On success, gives 0 and *holds; on failure, the errno of the look.
  int keep_at(const std::string& name, bool* holds) {
    FileInfo now;
    int err = files_.reader.lookup(target_.dir(), name, &now);
    *holds = err == 0 && now.same_file(made_);
    keep();
    return err == ENOENT ? 0 : err;
  }
  // Closes it quietly and forgets its name, which now belongs to whatever
  // the caller put there.
  void keep() {
    file_.reset();
    signals_.remove_on_signal(-1, "");
    name_.clear();
  }

 private:
  // Describes the file just made into made_ and gives 0; where that fails,
  // closes and removes it again and raises the RunError.
  int describe() {
    int err = files_.reader.file_info(file_.fd(), &made_);
    if (err != 0) {
      file_.reset();
      if (!name_.empty()) {
        signals_.remove_on_signal(-1, "");
        files_.writer.remove(target_.dir(), name_);
        name_.clear();
      }
      raise_for(Stage::write, err);
    }
    return 0;
  }

  FileAccess files_;
  SignalControl& signals_;
  NamedFile& target_;
  OpenFile file_;
  std::string name_;
  FileInfo made_;
};

}  // namespace reflow

#endif  // REFLOW_FILE_TEMP_FILE_H_
