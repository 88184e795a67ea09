#include "reflow/file/write_back.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "reflow/file/attributes.h"
#include "reflow/file/side_files.h"
#include "reflow/run_error.h"
#include "reflow/system/open_file.h"

namespace reflow {

namespace {

// Every file the run makes is its user's alone until it carries the loaded
// file's own rights.
constexpr unsigned fresh_file_mode = 0600;

// The attribute that lets a program run with privileges; a write to the
// file makes the system drop it.
constexpr char capability_attribute[] = "security.capability";

[[noreturn]] void raise_for(Stage stage, int err, CallSite where = CallSite::here()) {
  raise_run_error(run_error_for(stage, err), where);
}

// Writes all of bytes at the start of the file. Gives the errno of the
// first failed write, or 0; *done counts the bytes put either way.
int write_all(Platform& platform, int fd, std::string_view bytes, std::size_t* done) {
  *done = 0;
  while (*done < bytes.size()) {
    std::size_t put = 0;
    int err = platform.write(fd, bytes.data() + *done, bytes.size() - *done,
                             static_cast<std::int64_t>(*done), &put);
    if (err == 0 && put == 0) err = ENOSPC;
    if (err != 0) return err;
    *done += put;
  }
  return 0;
}

int write_all(Platform& platform, int fd, std::string_view bytes) {
  std::size_t done = 0;
  return write_all(platform, fd, bytes, &done);
}

// What the entry names now: true when it is the loaded file, unchanged;
// false when it names nothing. Raises 70 when it names anything else, a link
// or the loaded file changed by someone else included, which is then left
// as it is.
bool still_loaded(Platform& platform, NamedFile& file,
                  CallSite where = CallSite::here()) {
  FileInfo now;
  int err = platform.lookup(file.dir(), file.leaf(), &now);
  if (err == ENOENT) return false;
  if (err != 0) raise_for(Stage::open_write, err, where);
  if (!now.unchanged_since(file.info())) raise_denied(Denial::entry_changed, where);
  return true;
}

// How a replacement by a fresh file ended: done, or given up with nothing
// changed, so that the file is rewritten in place instead.
enum class Replaced { done, in_place };

// Holds the signals that end a run back for as long as it lives.
class SignalHold {
 public:
  explicit SignalHold(Platform& platform) : platform_(platform) {
    platform_.hold_signals();
  }
  ~SignalHold() { platform_.release_signals(); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  Platform& platform_;
};

// A file the run makes beside the loaded one. Once it has a name, that name
// is removed again, also by a signal that ends the run, unless it is kept.
class TempFile {
 public:
  TempFile(Platform& platform, NamedFile& target)
      : platform_(platform), target_(target), file_(platform) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Creates it with a fresh name that starts with prefix; gives the errno
  // of the create, or 0.
  int create(const std::string& prefix, unsigned mode) {
    // Doomed from its first moment: no signal can leave it unnamed.
    SignalHold hold(platform_);
    int err = platform_.create_temp(target_.dir(), prefix, mode, &file_, &name_);
    if (err == 0) platform_.remove_on_signal(target_.dir(), name_);
    return err;
  }
  // Creates it without a name; gives the errno of the create, or 0.
  int create_unnamed(unsigned mode) {
    return platform_.create_unnamed(target_.dir(), mode, &file_);
  }
  // Gives the file made without a name a fresh one that starts with
  // prefix; raises the link's RunError when that fails.
  void name(const std::string& prefix) {
    SignalHold hold(platform_);
    int err = platform_.name_unnamed(fd(), target_.dir(), prefix, &name_);
    if (err != 0) raise_for(Stage::write, err);
    platform_.remove_on_signal(target_.dir(), name_);
  }

  int fd() const { return file_.fd(); }
  bool named() const { return !name_.empty(); }
  const std::string& entry() const { return name_; }
  // Closes it; raises the close's RunError when that fails, since a close
  // may be the first to hear of a write that was lost.
  void close() { file_.close(); }

  // Closes and removes it, quietly.
  void discard() {
    SignalHold hold(platform_);
    file_.reset();
    if (name_.empty()) return;
    platform_.remove_on_signal(-1, "");
    platform_.remove(target_.dir(), name_);
    name_.clear();
  }
  // Closes it quietly and forgets its name, which now belongs to whatever
  // the caller put there.
  void keep() {
    file_.reset();
    platform_.remove_on_signal(-1, "");
    name_.clear();
  }

 private:
  Platform& platform_;
  NamedFile& target_;
  OpenFile file_;
  std::string name_;
};

// A new file for the new text, made in the loaded directory and given
// everything the loaded file carries before anyone can open it, which then
// takes the loaded file's place or its empty entry.
class FreshFile {
 public:
  FreshFile(Platform& platform, NamedFile& target)
      : platform_(platform), target_(target), temp_(platform, target) {}

  // Why a fresh file could not take the loaded file's place.
  enum class Made { whole, directory_refuses, cannot_carry };

  // Makes it holding bytes, with the loaded file's owner and group, then
  // its access control list and extended attributes, then its mode,
  // flushed. It has no name where the file system can make one so; else it
  // has a fresh name and its user's rights alone until it carries the old
  // file's, so that nobody can ever open it with more access than the old
  // file gives. Gives directory_refuses (the errno in refusal()) or
  // cannot_carry, with nothing left, where that cannot be done; raises the
  // RunError of create_stage for another failed create, and that of a write
  // for the rest. With keep_links, a file system whose link counts cannot
  // be trusted gives cannot_carry too, before anything is written.
  Made make(std::string_view bytes, Stage create_stage, bool keep_links) {
    int err = temp_.create_unnamed(fresh_file_mode);
    // Where the file system cannot, and where it refuses, the named file's
    // create tells why: a directory gone is refused without a name.
    if (cannot_make_unnamed(err) || directory_refuses(err)) {
      err = temp_.create(fresh_prefix(target_.leaf()), fresh_file_mode);
    }
    if (directory_refuses(err)) {
      refusal_ = err;
      return Made::directory_refuses;
    }
    if (err != 0) raise_for(create_stage, err);
    // Before a byte is written: a count that says one for every file would
    // let the rename cut the file's other names off.
    if (keep_links && temp_.named() && !counts_links()) return refused();

    int fd = temp_.fd();
    if (int err = write_all(platform_, fd, bytes)) raise_for(Stage::write, err);
    const FileInfo& old = target_.info();
    FileInfo made;
    if (int err = platform_.file_info(fd, &made)) raise_for(Stage::write, err);
    if (made.uid != old.uid || made.gid != old.gid) {
      int err = platform_.change_owner(fd, old.uid, old.gid);
      if (cannot_give_owner(err)) return refused();
      if (err != 0) raise_for(Stage::write, err);
    }
    // After the owner, whose change drops a capability, and before the
    // mode: until the mode is the old file's, the mode alone denies anyone
    // what the old list of access rights would deny.
    err = carry_attributes(platform_, target_.file().fd(), fd);
    if (cannot_carry(err)) return refused();
    if (err != 0) raise_for(Stage::write, err);
    // Last: a change of owner clears the set-id bits.
    if (int err = platform_.change_mode(fd, old.mode)) {
      // A file system that gives every file the same mode (FAT) may refuse
      // the change: the mode is then the old one already, or it is an error.
      FileInfo now;
      if (!keeps_no_modes(err) || platform_.file_info(fd, &now) != 0 ||
          now.mode != old.mode) {
        raise_for(Stage::write, err);
      }
    }
    if (int err = platform_.sync(fd)) raise_for(Stage::write, err);
    return Made::whole;
  }
  int refusal() const { return refusal_; }

  // Puts it in place of the loaded file, in one step that the check of
  // what it replaced can still undo: an entry that no longer names the
  // loaded file, unchanged, gets back whatever it named, and the run fails
  // with 70. Where the file system cannot swap two entries, the entry is
  // checked just before the rename. An entry that names nothing by then
  // gets the file as put_in_empty_entry gives it. Gives in_place, with
  // nothing changed, when the entry is a mount point that no rename can
  // replace.
  Replaced put_over_loaded() {
    // No signal cuts the run from the naming to the flush of the directory.
    SignalHold hold(platform_);
    if (!temp_.named()) temp_.name(fresh_prefix(target_.leaf()));
    temp_.close();
    // Nothing that the swap moves may have changed since the load: the
    // file's rights are those the fresh file took on.
    FileInfo loaded;
    int err = platform_.file_info(target_.file().fd(), &loaded);
    if (err != 0) raise_for(Stage::write, err);
    // Removed since: its name is empty, or someone else's by now.
    if (loaded.links == 0) {
      put_in_empty_entry();
      return Replaced::done;
    }
    if (!loaded.unchanged_since(target_.info())) raise_denied(Denial::entry_changed);
    err = platform_.exchange(target_.dir(), temp_.entry(), target_.leaf());
    if (cannot_swap(err)) return rename_over_loaded();
    if (err == ENOENT) {
      put_in_empty_entry();
      return Replaced::done;
    }
    if (is_mount_point(err)) return Replaced::in_place;
    if (err != 0) raise_for(Stage::write, err);

    // The fresh name now holds what the entry held.
    FileInfo out;
    err = platform_.lookup(target_.dir(), temp_.entry(), &out);
    if (err != 0 || !out.same_version_as(target_.info())) {
      // Someone's version of the last instant goes back where it was.
      if (platform_.exchange(target_.dir(), temp_.entry(), target_.leaf()) != 0) {
        temp_.keep();
        raise_run_error(device_io_error);
      }
      if (err != 0) raise_for(Stage::write, err);
      raise_denied(Denial::entry_changed);
    }
    // The loaded file's last name goes; should that fail, it stays with
    // the rights it always had.
    platform_.remove(target_.dir(), temp_.entry());
    temp_.keep();
    flush_directory();
    return Replaced::done;
  }

  // Puts it in the entry, which named nothing when last looked at, without
  // ever replacing what appears there meanwhile: that gives 70.
  void put_in_empty_entry() {
    SignalHold hold(platform_);
    int err;
    if (temp_.named()) {
      err = platform_.rename(target_.dir(), temp_.entry(), target_.leaf(), false);
    } else {
      err = platform_.link_unnamed(temp_.fd(), target_.dir(), target_.leaf());
    }
    if (err == EEXIST) raise_denied(Denial::name_taken);
    // The entry is made anew: a directory gone meanwhile is a path not found.
    if (err != 0) raise_for(Stage::create, err);
    // Flushed already: nothing is left for its close to report.
    temp_.keep();
    flush_directory();
  }

 private:
  Made refused() {
    temp_.discard();
    return Made::cannot_carry;
  }

  // Whether the links the file system counts are the file's: a second name
  // given to the fresh file must show as its second link, unless the file
  // system refuses it, so that no file there has two. Asked where the fresh
  // file had to be named, as on FUSE mounts, of which some say one link
  // for every file. Raises the RunError of a call that fails otherwise.
  bool counts_links() {
    // The second name is gone again before any signal can end the run.
    SignalHold hold(platform_);
    std::string second;
    int err = platform_.name_unnamed(temp_.fd(), target_.dir(),
                                     fresh_prefix(target_.leaf()), &second);
    if (cannot_link(err)) return true;
    if (err != 0) raise_for(Stage::write, err);
    // Looked up by its new name: a cached count of the open file may not
    // have heard of the link yet.
    FileInfo made;
    err = platform_.lookup(target_.dir(), second, &made);
    platform_.remove(target_.dir(), second);
    if (err != 0) raise_for(Stage::write, err);
    return made.links == 2;
  }

  // The check and the rename of a file system that cannot swap entries.
  Replaced rename_over_loaded() {
    bool replace = still_loaded(platform_, target_);
    int err = platform_.rename(target_.dir(), temp_.entry(), target_.leaf(), replace);
    if (is_mount_point(err) && replace) return Replaced::in_place;
    // Something took the empty entry since it was looked at.
    if (err == EEXIST && !replace) raise_denied(Denial::name_taken);
    if (err != 0) raise_for(Stage::write, err);
    temp_.keep();
    flush_directory();
    return Replaced::done;
  }

  // The new text is in place now: only its flush can still fail.
  void flush_directory() {
    if (platform_.sync_dir(target_.dir()) != 0) raise_run_error(device_io_error);
  }

  Platform& platform_;
  NamedFile& target_;
  TempFile temp_;
  int refusal_ = 0;
};

// Makes the file anew where it has gone since the load, with everything it
// carried; where that cannot be done, nothing is made and the run fails
// with 70, so that no copy is easier to read than the file was.
void create_anew(Platform& platform, NamedFile& target, std::string_view bytes) {
  FreshFile fresh(platform, target);
  switch (fresh.make(bytes, Stage::create, false)) {
    case FreshFile::Made::whole:
      break;
    case FreshFile::Made::directory_refuses:
      raise_for(Stage::create, fresh.refusal());
    case FreshFile::Made::cannot_carry:
      raise_denied(Denial::cannot_make_anew);
  }
  fresh.put_in_empty_entry();
}

// Puts the old bytes in a backup beside the file, flushed to the disk, its
// user's alone but for the file's owner and group, who may put it back.
// Returns false, with nothing made, where the directory cannot take one.
bool make_backup(Platform& platform, NamedFile& file, TempFile& backup,
                 std::string_view old) {
  if (backup.create(backup_prefix(file.leaf()), fresh_file_mode) != 0) return false;
  const FileInfo& info = file.info();
  // Where the owner cannot be given, the backup stays the running user's.
  platform.change_owner(backup.fd(), info.uid, info.gid);
  if (write_all(platform, backup.fd(), old) != 0 || platform.sync(backup.fd()) != 0) {
    backup.discard();
    return false;
  }
  // Its name too must outlast a crash; the bytes are safe from a kill anyway.
  platform.sync_dir(file.dir());
  return true;
}

// The file's capability, which the system drops from a file that is
// written or whose room is reserved: read before, given back after.
class Capability {
 public:
  // Reads it from the loaded file; raises the read's RunError when that
  // fails for another reason than that the file has none.
  Capability(Platform& platform, NamedFile& file) : platform_(platform) {
    int err = platform.get_attribute(file.file().fd(), capability_attribute, &value_);
    held_ = err == 0;
    if (err != 0 && !has_no_attribute(err)) raise_for(Stage::read, err);
  }
  // Gives it back to the open file fd, if the file had one; gives the errno.
  int give_back(int fd) {
    return held_ ? platform_.set_attribute(fd, capability_attribute, value_) : 0;
  }

 private:
  Platform& platform_;
  std::string value_;
  bool held_ = false;
};

// Reserves room for the longer of the new text and the old one, so that a
// full disk fails before any byte changes, and gives the file as the
// reservation left it, which moves its times only: raises 70 when anything
// else has changed since the load.
FileInfo reserve_room(Platform& platform, NamedFile& file, OpenFile& out,
                      std::int64_t size) {
  const FileInfo& loaded = file.info();
  int err = platform.allocate(out.fd(), std::max<std::int64_t>(size, loaded.size));
  // Without a way to reserve, the rewrite goes on and relies on the undo.
  if (err != 0 && !cannot_reserve(err)) raise_for(Stage::write, err);
  FileInfo reserved;
  if (int err = platform.file_info(out.fd(), &reserved)) raise_for(Stage::write, err);
  FileInfo expected = loaded;
  expected.modified_ns = reserved.modified_ns;
  expected.changed_ns = reserved.changed_ns;
  if (!reserved.unchanged_since(expected)) raise_denied(Denial::entry_changed);
  return reserved;
}

// Puts back the first changed bytes of old, and its length, and flushes it.
// Gives whether all of that was done.
bool undo(Platform& platform, OpenFile& out, std::string_view old, std::size_t changed,
          Capability& capability) {
  int fd = out.fd();
  return write_all(platform, fd, old.substr(0, changed)) == 0 &&
         platform.truncate(fd, static_cast<std::int64_t>(old.size())) == 0 &&
         capability.give_back(fd) == 0 && platform.sync(fd) == 0;
}

// Rewrites the loaded file itself through out, open for writing. Its room
// is reserved first, and its old bytes wait in a backup beside it until the
// new ones are on the disk. Just before the first write the entry must
// still name the file as the reservation left it, or the run fails with 70
// and leaves it as it is. Should the rewrite fail, the bytes it changed are
// put back; should that fail too, the run reports a device error and the
// backup keeps the old bytes.
void rewrite_in_place(Platform& platform, NamedFile& file, OpenFile& out,
                      std::string_view bytes) {
  // A signal that ends the run waits until the file is whole again.
  SignalHold hold(platform);
  Capability capability(platform, file);
  auto size = static_cast<std::int64_t>(bytes.size());
  FileInfo reserved = reserve_room(platform, file, out, size);

  std::string old(static_cast<std::size_t>(file.info().size), '\0');
  old.resize(file.file().read_up_to(old.data(), old.size()));
  TempFile backup(platform, file);
  bool backed_up = make_backup(platform, file, backup, old);
  // An edit that another program made while the backup was being made
  // stands.
  FileInfo now;
  int err = platform.lookup(file.dir(), file.leaf(), &now);
  if (err != 0 && err != ENOENT) raise_for(Stage::open_write, err);
  if (err != 0 || !now.unchanged_since(reserved)) raise_denied(Denial::entry_changed);

  std::size_t done = 0;
  err = write_all(platform, out.fd(), bytes, &done);
  bool written = err == 0;
  if (written) err = platform.truncate(out.fd(), size);
  if (err == 0) err = capability.give_back(out.fd());
  if (err == 0) err = platform.sync(out.fd());
  if (err == 0) {
    // Gone for good too: a backup that a crash brought back would tell the
    // next run that this rewrite was cut short.
    if (backed_up) {
      backup.discard();
      platform.sync_dir(file.dir());
    }
    return;
  }
  // Once all of it is written, and perhaps cut, all of the old text goes
  // back; before, only what the writes reached.
  std::size_t changed = written ? old.size() : std::min(done, old.size());
  if (!undo(platform, out, old, changed, capability)) {
    if (backed_up) backup.keep();
    raise_run_error(device_io_error);
  }
  raise_for(Stage::write, err);
}

// Puts the new text in place of the old by a fresh file that carries all
// the old one had. Gives in_place, having changed nothing, when the fresh
// file cannot take all of that on, the directory cannot take the fresh
// file, or the file is a mount point that no rename can replace.
Replaced replace_by_rename(Platform& platform, NamedFile& target,
                           std::string_view bytes) {
  FreshFile fresh(platform, target);
  if (fresh.make(bytes, Stage::write, true) != FreshFile::Made::whole)
    return Replaced::in_place;
  return fresh.put_over_loaded();
}

}  // namespace

void write_back(Platform& platform, NamedFile& file, TextBuffer& text) {
  std::string_view bytes = text.with_line_end();
  if (!still_loaded(platform, file)) {
    create_anew(platform, file, bytes);
    return;
  }

  // The open for writing asks the system whether we may write the file; a
  // file without any write bit is read-only for everyone, root included.
  OpenFile out(platform);
  int err = platform.open_write(file.dir(), file.leaf(), &out);
  if (err == ENOENT) {
    create_anew(platform, file, bytes);
    return;
  }
  // A link took the entry's place since it was looked at.
  if (err == ELOOP) raise_denied(Denial::entry_changed);
  if (err != 0) raise_for(Stage::open_write, err);
  FileInfo opened;
  if (int err = platform.file_info(out.fd(), &opened)) raise_for(Stage::size, err);
  if (!opened.unchanged_since(file.info())) {
    // An overlay copies a file of its lower layer up at this open, which
    // gives it another inode, links and change time: the load's handle then
    // describes the copy too. Someone else's file in the entry would not.
    FileInfo through_load;
    if (int err = platform.file_info(file.file().fd(), &through_load)) {
      raise_for(Stage::size, err);
    }
    // A copy breaks links; only someone else adds one.
    if (!through_load.unchanged_since(opened) || opened.links > file.info().links) {
      raise_denied(Denial::entry_changed);
    }
    file.settle(opened);
  }
  if ((opened.mode & 0222) == 0) raise_run_error(path_file_access_error);

  if (opened.links > 1 ||
      replace_by_rename(platform, file, bytes) == Replaced::in_place) {
    if (still_loaded(platform, file)) {
      rewrite_in_place(platform, file, out, bytes);
    } else {
      create_anew(platform, file, bytes);
    }
  }
  // Only written to in place, and flushed then: it closes quietly.
}

}  // namespace reflow
