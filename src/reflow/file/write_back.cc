#include "reflow/file/write_back.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "reflow/base/run_error.h"
#include "reflow/file/attributes.h"
#include "reflow/file/side_files.h"
#include "reflow/system/open_file.h"

namespace reflow {

namespace {

// Every file the run makes is its user's alone until it carries the loaded
// file's own rights.
constexpr unsigned fresh_file_mode = 0600;

// The attribute that lets a program run with privileges; a write to the
// file makes the system drop it.
constexpr char capability_attribute[] = "security.capability";

// The access control list of a file, which a new file may inherit from its
// directory's default.
constexpr char acl_access_attribute[] = "system.posix_acl_access";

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

}  // namespace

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
    return err == 0 ? describe() : err;
  }
  // Creates it without a name; gives the errno of the create, or 0.
  int create_unnamed(unsigned mode) {
    int err = platform_.create_unnamed(target_.dir(), mode, &file_);
    return err == 0 ? describe() : err;
  }
  // The file as made, so that a name can be told to hold it still.
  const FileInfo& made() const { return made_; }
  // Whether name in the directory holds this file, as far as a look can
  // tell; false where the look fails.
  bool is_at(const std::string& name) {
    FileInfo now;
    return platform_.lookup(target_.dir(), name, &now) == 0 && now.same_file(made_);
  }
  // Gives the file made without a name a fresh one that starts with
  // prefix; gives the errno of the link, or 0.
  int name(const std::string& prefix) {
    SignalHold hold(platform_);
    int err = platform_.name_unnamed(fd(), target_.dir(), prefix, &name_);
    if (err == 0) platform_.remove_on_signal(target_.dir(), name_);
    return err;
  }
  // Renames the named file to name, which nothing may have; gives the
  // errno of the rename, or 0.
  int rename_to(const std::string& name) {
    SignalHold hold(platform_);
    int err = platform_.rename(target_.dir(), name_, name, false);
    if (err != 0) return err;
    name_ = name;
    platform_.remove_on_signal(target_.dir(), name_);
    return 0;
  }

  int fd() const { return file_.fd(); }
  bool named() const { return !name_.empty(); }
  const std::string& entry() const { return name_; }
  // Closes it; raises the close's RunError when that fails, since a close
  // may be the first to hear of a write that was lost.
  void close() { file_.close(); }

  // Closes and removes it, quietly: its name only where it still holds
  // it, since anyone who may rename in the directory may have put another
  // file there.
  void discard() {
    SignalHold hold(platform_);
    file_.reset();
    if (name_.empty()) return;
    platform_.remove_on_signal(-1, "");
    if (is_at(name_)) platform_.remove(target_.dir(), name_);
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
  // Describes the file just made into made_ and gives 0; where that fails,
  // closes and removes it again and raises the RunError.
  int describe() {
    int err = platform_.file_info(file_.fd(), &made_);
    if (err != 0) {
      file_.reset();
      if (!name_.empty()) {
        platform_.remove_on_signal(-1, "");
        platform_.remove(target_.dir(), name_);
        name_.clear();
      }
      raise_for(Stage::write, err);
    }
    return 0;
  }

  Platform& platform_;
  NamedFile& target_;
  OpenFile file_;
  std::string name_;
  FileInfo made_;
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

  // Makes it, still empty, with the loaded file's inode flags, its owner
  // and group, then its access control list and extended attributes. It has
  // no name where the file system can make one so; else it has a fresh name
  // and its user's rights alone until fill gives it the old file's mode, so
  // that nobody can ever open it with more access than the old file gives.
  // On success, gives whole. Gives directory_refuses (the errno in
  // refusal()) or cannot_carry, with nothing left, where that cannot be
  // done; raises the RunError of create_stage for another failed create,
  // and that of a write for the rest. With keep_links, a file system whose
  // link counts cannot be trusted gives cannot_carry too.
  Made prepare(Stage create_stage, bool keep_links) {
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
    // A directory gone since it was opened is a path not found, whatever
    // the file is made for.
    if (err != 0) raise_for(err == ENOENT ? Stage::create : create_stage, err);
    // Before anything else: a count that says one for every file would let
    // the rename cut the file's other names off.
    if (keep_links && temp_.named() && !counts_links()) return refused();

    int fd = temp_.fd();
    // First, while it is empty: a flag such as no copy on write takes only
    // on a file without data.
    err = carry_flags(platform_, target_.file().fd(), fd);
    if (cannot_carry(err)) return refused();
    if (err != 0) raise_for(Stage::write, err);
    const FileInfo& old = target_.info();
    const FileInfo& made = temp_.made();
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
    // The first write drops a capability again: it is set once more then.
    err = platform_.get_attribute(fd, capability_attribute, &capability_);
    has_capability_ = err == 0;
    if (err != 0 && !has_no_attribute(err)) raise_for(Stage::write, err);
    return Made::whole;
  }

  // Writes bytes into the prepared file, gives it back the capability that
  // the write took, then the old file's mode, and flushes it. On success,
  // it is whole. On failure, raises the RunError of the failed call.
  void fill(std::string_view bytes) {
    int fd = temp_.fd();
    if (int err = write_all(platform_, fd, bytes)) raise_for(Stage::write, err);
    if (has_capability_) {
      if (int err = platform_.set_attribute(fd, capability_attribute, capability_))
        raise_for(Stage::write, err);
    }
    // Last: a change of owner and a write clear the set-id bits.
    const FileInfo& old = target_.info();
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
    // A named file is closed before the last look; one without a name
    // needs its handle to be named, and is flushed already.
    if (temp_.named()) temp_.close();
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
    // Named only now, so that a kill leaves it beside the file only from
    // here to the swap, and then the old text under its name until the
    // removal.
    if (!temp_.named()) {
      if (int err = temp_.name(fresh_prefix(target_.leaf())))
        raise_for(Stage::write, err);
    }
    err = platform_.exchange(target_.dir(), temp_.entry(), target_.leaf());
    if (cannot_swap(err)) return rename_over_loaded();
    if (err == ENOENT) {
      put_in_empty_entry();
      return Replaced::done;
    }
    if (is_mount_point(err)) return Replaced::in_place;
    if (err != 0) raise_for(Stage::write, err);

    // Each name must now hold what the swap meant it to: the entry the
    // fresh file, the fresh name the loaded one. Anyone who may rename in
    // the directory may have put another file under either.
    FileInfo out, in;
    int out_err = platform_.lookup(target_.dir(), temp_.entry(), &out);
    int in_err = platform_.lookup(target_.dir(), target_.leaf(), &in);
    if ((out_err != 0 && out_err != ENOENT) || (in_err != 0 && in_err != ENOENT)) {
      // Nothing can be told: the swap is undone.
      swap_back();
      raise_for(Stage::write, out_err != 0 && out_err != ENOENT ? out_err : in_err);
    }
    bool placed = in_err == 0 && in.same_file(temp_.made());
    if (placed && out_err == ENOENT) {
      // Someone removed the loaded file's last name already.
      temp_.keep();
      flush_directory();
      return Replaced::done;
    }
    if (!placed || !out.same_version_as(target_.info())) {
      // Someone's version of the last instant goes back where it was. A
      // file that someone put in the entry stands; the loaded file then
      // waits under the fresh name. The fresh file goes only from a name
      // where it still is.
      if (placed) swap_back();
      // Where the entry names nothing, the loaded file goes back to it,
      // never over anything that appears there meanwhile.
      if (in_err == ENOENT && out_err == 0 && out.same_file(target_.info()) &&
          platform_.rename(target_.dir(), temp_.entry(), target_.leaf(), false) == 0) {
        temp_.keep();
      }
      raise_denied(Denial::entry_changed);
    }
    // The loaded file's last name goes, just where it still holds it;
    // should that fail, it stays with the rights it always had.
    FileInfo again;
    if (platform_.lookup(target_.dir(), temp_.entry(), &again) == 0 &&
        again.same_file(target_.info())) {
      platform_.remove(target_.dir(), temp_.entry());
    }
    temp_.keep();
    flush_directory();
    ends_new();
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
    ends_new();
    return Replaced::done;
  }

  // Swaps the two names back; where that fails, someone's version stays
  // under the fresh name, and the run fails with 57.
  void swap_back() {
    if (platform_.exchange(target_.dir(), temp_.entry(), target_.leaf()) != 0) {
      temp_.keep();
      raise_run_error(device_io_error);
    }
  }

  // The last look, once the new text is in place: the name must hold it,
  // or someone moved another file there, and the run fails with 70.
  void ends_new() {
    FileInfo now;
    int err = platform_.lookup(target_.dir(), target_.leaf(), &now);
    if (err == ENOENT || (err == 0 && !now.same_file(temp_.made()))) {
      raise_denied(Denial::entry_changed);
    }
    if (err != 0) raise_run_error(device_io_error);
  }

  // The new text is in place now: only its flush can still fail.
  void flush_directory() {
    if (platform_.sync_dir(target_.dir()) != 0) raise_run_error(device_io_error);
  }

  Platform& platform_;
  NamedFile& target_;
  TempFile temp_;
  int refusal_ = 0;
  std::string capability_;
  bool has_capability_ = false;
};

namespace {

// Makes the file anew where it has gone since the load, with everything it
// carried; where that cannot be done, nothing is made and the run fails
// with 70, so that no copy is easier to read than the file was.
void create_anew(Platform& platform, NamedFile& target, std::string_view bytes,
                 std::unique_ptr<FreshFile> fresh) {
  if (!fresh) {
    fresh = std::make_unique<FreshFile>(platform, target);
    switch (fresh->prepare(Stage::create, false)) {
      case FreshFile::Made::whole:
        break;
      case FreshFile::Made::directory_refuses:
        raise_for(Stage::create, fresh->refusal());
      case FreshFile::Made::cannot_carry:
        raise_denied(Denial::cannot_make_anew);
    }
  }
  fresh->fill(bytes);
  fresh->put_in_empty_entry();
}

// The backup of a rewrite in place: the old text, as loaded, in a file
// beside the loaded one. It is whole and flushed before it has a backup's
// name, so that a name of that form never holds less than the old text.
class Backup {
 public:
  Backup(Platform& platform, NamedFile& file)
      : platform_(platform), file_(file), temp_(platform, file) {}

  // Makes it without a name where the file system can, else under a fresh
  // file's name, which no look takes for a backup's; its user's alone but
  // for the file's owner and group, who may put it back; holding the loaded
  // bytes, flushed; then gives it a backup's name and flushes the
  // directory. On success, returns true. Returns false, with nothing left,
  // where the directory cannot be written or the disk is full; on any other
  // failure, raises its RunError with nothing left.
  bool make() {
    int err = temp_.create_unnamed(fresh_file_mode);
    if (cannot_make_unnamed(err)) {
      err = temp_.create(fresh_prefix(file_.leaf()), fresh_file_mode);
    }
    if (err != 0) return refused(err);
    int fd = temp_.fd();
    const FileInfo& info = file_.info();
    // Where the owner cannot be given, the backup stays the running user's.
    platform_.change_owner(fd, info.uid, info.gid);
    // A list it inherited from its directory's default names others, for
    // whom its mode leaves nothing; it goes all the same, quietly.
    platform_.remove_attribute(fd, acl_access_attribute);
    if (int err = write_all(platform_, fd, file_.loaded())) return refused(err);
    if (int err = platform_.sync(fd)) return refused(err);
    std::string prefix = backup_prefix(file_.leaf());
    if (temp_.named()) {
      // The same letters after the backup's start.
      std::string name = temp_.entry();
      err = temp_.rename_to(prefix +
                            name.substr(name.size() - Platform::temp_suffix_length));
    } else {
      err = temp_.name(prefix);
    }
    if (err != 0) return refused(err);
    // Its name too must outlast a crash before the file's first write.
    if (int err = platform_.sync_dir(file_.dir())) raise_for(Stage::write, err);
    return true;
  }

  const std::string& name() const { return temp_.entry(); }
  // Removes it, once the file holds a whole text again; a backup that
  // cannot be removed stays, whole.
  void remove() {
    temp_.discard();
    platform_.sync_dir(file_.dir());
  }
  // Leaves it beside the file: it alone holds all of the old text now.
  void keep() { temp_.keep(); }

 private:
  bool refused(int err) {
    if (!backup_refused(err)) raise_for(Stage::write, err);
    temp_.discard();
    return false;
  }

  Platform& platform_;
  NamedFile& file_;
  TempFile temp_;
};

// The mark of a rewrite in progress, on the file itself, so that a run
// through any of its names sees it: set and flushed before the first write,
// removed once the file holds a whole text again. Removed quietly if a
// failure unwinds past it before then.
class Mark {
 public:
  Mark(Platform& platform, int fd) : platform_(platform), fd_(fd), name_(rewrite_mark) {}
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;
  ~Mark() {
    if (set_) platform_.remove_attribute(fd_, name_);
  }

  // Marks the file as naming backup, and flushes it. On success, returns
  // true. Returns false, with nothing set, where the file system keeps no
  // marks; on any other failure, raises its RunError.
  bool set(const MarkedBackup& backup) {
    int err = platform_.set_attribute(fd_, name_, mark_value(backup));
    if (cannot_mark(err)) return false;
    if (err != 0) raise_for(Stage::write, err);
    set_ = true;
    if (int err = platform_.sync(fd_)) raise_for(Stage::write, err);
    return true;
  }
  // Removes the mark and flushes the file, so that the backup it names
  // never goes while the mark could come back. Gives the errno, or 0.
  int clear() {
    if (!set_) return 0;
    set_ = false;
    int err = platform_.remove_attribute(fd_, name_);
    return err != 0 ? err : platform_.sync(fd_);
  }
  // Leaves the mark on the file, for the next run to refuse it.
  void keep() { set_ = false; }

 private:
  Platform& platform_;
  int fd_;
  // Made before the file is written, so that nothing after the new text is
  // in place needs memory that may have run out.
  const std::string name_;
  bool set_ = false;
};

// The file's capability, which the system drops from a file that is
// written or whose room is reserved: read before, given back after.
class Capability {
 public:
  // Reads it from the loaded file; raises the read's RunError when that
  // fails for another reason than that the file has none.
  Capability(Platform& platform, NamedFile& file)
      : platform_(platform), name_(capability_attribute) {
    int err = platform.get_attribute(file.file().fd(), name_, &value_);
    held_ = err == 0;
    if (err != 0 && !has_no_attribute(err)) raise_for(Stage::read, err);
  }
  // Gives it back to the open file fd, if the file had one; gives the errno.
  int give_back(int fd) { return held_ ? platform_.set_attribute(fd, name_, value_) : 0; }

 private:
  Platform& platform_;
  // Made before the file is written, as the mark's name is.
  const std::string name_;
  std::string value_;
  bool held_ = false;
};

// Reserves room for the longer of the new text and the old one, so that a
// full disk fails before any byte changes. The reservation moves the file's
// times only: raises 70 when anything else has changed since the load.
void reserve_room(Platform& platform, NamedFile& file, OpenFile& out, std::int64_t size) {
  const FileInfo& loaded = file.info();
  int err = platform.allocate(out.fd(), std::max<std::int64_t>(size, loaded.size));
  // Without a way to reserve, the rewrite goes on and relies on the undo.
  if (err != 0 && !cannot_reserve(err)) raise_for(Stage::write, err);
  FileInfo reserved;
  if (int err = platform.file_info(out.fd(), &reserved)) raise_for(Stage::write, err);
  if (!reserved.same_but_times(loaded)) raise_denied(Denial::entry_changed);
}

// The last look before the first write: raises 70, with the file left as
// it is, unless the entry still names the loaded file and the file still
// holds the loaded bytes, read back. The reservation and the mark move the
// file's times, which so cannot tell an edit made meanwhile; its bytes can.
void check_still_loaded(Platform& platform, NamedFile& file) {
  FileInfo now;
  int err = platform.lookup(file.dir(), file.leaf(), &now);
  if (err != 0 && err != ENOENT) raise_for(Stage::open_write, err);
  if (err != 0 || !now.same_but_times(file.info())) raise_denied(Denial::entry_changed);
  // The look-up has seen the loaded size: its bytes are all there is.
  const std::string& old = file.loaded();
  std::string bytes(old.size(), '\0');
  bytes.resize(file.file().read_up_to(bytes.data(), bytes.size()));
  if (bytes != old) raise_denied(Denial::entry_changed);
}

// Puts all of the old text back through out, whatever the failed rewrite
// reported having written, cuts the file to it only where it is longer,
// and flushes it. Gives whether all of that was done.
bool undo(Platform& platform, OpenFile& out, const std::string& old,
          Capability& capability) {
  int fd = out.fd();
  if (write_all(platform, fd, old) != 0) return false;
  FileInfo now;
  // Where the size cannot be told, the cut is made all the same.
  if (platform.file_info(fd, &now) != 0 ||
      now.size > static_cast<std::int64_t>(old.size())) {
    if (platform.truncate(fd, static_cast<std::int64_t>(old.size())) != 0) return false;
  }
  return capability.give_back(fd) == 0 && platform.sync(fd) == 0;
}

// Writes the new text over the loaded file through out, cuts it only
// where it shrank (some file systems refuse a cut that does not shorten),
// gives the capability back and flushes it. Gives the errno of the first
// step that failed, or 0.
int write_new(Platform& platform, OpenFile& out, std::string_view bytes,
              std::size_t old_size, Capability& capability) {
  int fd = out.fd();
  std::size_t done = 0;
  if (int err = write_all(platform, fd, bytes, &done)) return err;
  if (bytes.size() < old_size) {
    if (int err = platform.truncate(fd, static_cast<std::int64_t>(bytes.size())))
      return err;
  }
  if (int err = capability.give_back(fd)) return err;
  return platform.sync(fd);
}

// Rewrites the loaded file itself through out, open for writing. Its room
// is reserved first, and its old bytes wait in a backup beside it, named
// by a mark on the file, until the new ones are on the disk. Just before
// the first write the entry must still name the loaded file, holding the
// loaded bytes, or the run fails with 70 and leaves it as it is. Should the
// rewrite fail, all of the old text is put back and the failure reported;
// should that fail too, the run reports 57, and the backup and the mark
// stay.
void rewrite_in_place(Platform& platform, NamedFile& file, OpenFile& out,
                      std::string_view bytes) {
  // A signal that ends the run waits until the file is whole again.
  SignalHold hold(platform);
  Capability capability(platform, file);
  reserve_room(platform, file, out, static_cast<std::int64_t>(bytes.size()));

  Backup backup(platform, file);
  bool backed_up = backup.make();
  Mark mark(platform, out.fd());
  if (backed_up) {
    FileInfo dir;
    if (int err = platform.file_info(file.dir(), &dir)) raise_for(Stage::write, err);
    mark.set(MarkedBackup{dir.device, dir.inode, backup.name()});
  }
  check_still_loaded(platform, file);

  const std::string& old = file.loaded();
  int err = write_new(platform, out, bytes, old.size(), capability);
  if (err != 0 && !undo(platform, out, old, capability)) {
    mark.keep();
    if (backed_up) backup.keep();
    raise_run_error(device_io_error);
  }
  // The file holds a whole text again, new or old: the mark goes, then the
  // backup it names. A mark that cannot go keeps its backup beside it.
  if (mark.clear() != 0) {
    if (backed_up) backup.keep();
    if (err == 0) raise_run_error(device_io_error);
  } else if (backed_up) {
    backup.remove();
  }
  if (err != 0) raise_for(Stage::write, err);
}

}  // namespace

WriteBack::WriteBack(Platform& platform, NamedFile& file)
    : platform_(platform), file_(file) {}

WriteBack::~WriteBack() = default;

bool WriteBack::needs_old_text() {
  const FileInfo& info = file_.info();
  // Another name, or a mount on the entry, which no rename can replace.
  FileInfo dir;
  if (int err = platform_.file_info(file_.dir(), &dir)) raise_for(Stage::size, err);
  in_place_ = info.links > 1 || (info.mount != 0 && info.mount != dir.mount);
  if (!in_place_) {
    fresh_ = std::make_unique<FreshFile>(platform_, file_);
    if (fresh_->prepare(Stage::write, true) != FreshFile::Made::whole) {
      fresh_.reset();
      in_place_ = true;
    }
  }
  // Where the system tells no mounts, the swap alone can: the old text is
  // kept for the rewrite in place that a mount point then needs.
  return in_place_ || info.mount == 0;
}

void WriteBack::finish(TextBuffer& text) {
  std::string_view bytes = text.with_line_end();
  if (!still_loaded(platform_, file_)) {
    create_anew(platform_, file_, bytes, std::move(fresh_));
    return;
  }

  // The open for writing asks the system whether we may write the file; a
  // file without any write bit is read-only for everyone, root included.
  OpenFile out(platform_);
  int err = platform_.open_write(file_.dir(), file_.leaf(), &out);
  if (err == ENOENT) {
    create_anew(platform_, file_, bytes, std::move(fresh_));
    return;
  }
  // A link took the entry's place since it was looked at.
  if (err == ELOOP) raise_denied(Denial::entry_changed);
  if (err != 0) raise_for(Stage::open_write, err);
  FileInfo opened;
  if (int err = platform_.file_info(out.fd(), &opened)) raise_for(Stage::size, err);
  if (!opened.unchanged_since(file_.info())) {
    // An overlay copies a file of its lower layer up at this open, which
    // gives it another inode, links and change time: the load's handle then
    // describes the copy too. Someone else's file in the entry would not.
    FileInfo through_load;
    if (int err = platform_.file_info(file_.file().fd(), &through_load)) {
      raise_for(Stage::size, err);
    }
    // A copy breaks links; only someone else adds one.
    if (!through_load.unchanged_since(opened) || opened.links > file_.info().links) {
      raise_denied(Denial::entry_changed);
    }
    file_.settle(opened);
  }
  if ((opened.mode & 0222) == 0) raise_run_error(path_file_access_error);

  if (!in_place_) {
    fresh_->fill(bytes);
    if (fresh_->put_over_loaded() == Replaced::done) return;
    // A mount on the entry that the look before the read could not see:
    // without the old text kept, nothing can be rewritten in place.
    if (file_.loaded().empty()) raise_for(Stage::write, EBUSY);
  }
  if (still_loaded(platform_, file_)) {
    rewrite_in_place(platform_, file_, out, bytes);
  } else {
    create_anew(platform_, file_, bytes, nullptr);
  }
  // Only written to in place, and flushed then: it closes quietly.
}

}  // namespace reflow
