#include "reflow/file/in_place.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "reflow/base/run_error.h"
#include "reflow/file/digest.h"
#include "reflow/file/entry_look.h"
#include "reflow/file/side_names.h"
#include "reflow/file/signal_hold.h"
#include "reflow/file/temp_file.h"
#include "reflow/file/write_all.h"

namespace reflow {

namespace {

// The access control list of a file, which a new file may inherit from its
// directory's default.
constexpr char acl_access_attribute[] = "system.posix_acl_access";

// Whether a backup was made: up, or refused where the directory cannot be
// written or the disk is full.
enum class Backed { up, refused };

// The backup of a rewrite in place: the old text, as loaded, in a file
// beside the loaded one. It is whole and flushed before it has a backup's
// name, so that a name of that form never holds less than the old text.
class Backup {
 public:
  Backup(Platform& platform, NamedFile& file)
      : platform_(platform), file_(file), temp_(platform, platform, file) {}

  // Makes it without a name where the file system can, else under a fresh
  // file's name, which no look takes for a backup's; its user's alone but
  // for the file's owner and group, who may put it back; holding the loaded
  // bytes, flushed; then gives it a backup's name and flushes the
  // directory. On success, gives up. Gives refused, with nothing left,
  // where the directory cannot be written; on any other failure (61 for a
  // full disk, where no undo could be counted on either), raises its
  // RunError with nothing left.
  Backed make(std::string_view old) {
    int err = temp_.create_unnamed(fresh_file_mode);
    if (cannot_make_unnamed(err)) {
      err = temp_.create(fresh_prefix(file_.leaf()), fresh_file_mode);
    }
    if (err != 0) return refused(err);
    int fd = temp_.fd();
    // Locked for as long as the run lives, so that a later run tells a
    // backup left by a kill from one still being made.
    platform_.lock(fd);
    const FileInfo& info = file_.info();
    // Where the owner cannot be given, the backup stays the running user's.
    platform_.change_owner(fd, info.uid, info.gid);
    // A list it inherited from its directory's default names others, for
    // whom its mode leaves nothing; it goes all the same, quietly.
    if (file_.mount_kind().attributes)
      platform_.remove_attribute(fd, acl_access_attribute);
    if (int err = write_all(platform_, fd, old)) return refused(err);
    if (int err = platform_.sync(fd)) return refused(err);
    std::string prefix = backup_prefix(file_.leaf());
    if (temp_.named()) {
      // Closed before its rename, which a share with Windows' rules
      // (smbnetfs) refuses for an open file; nothing is read from it again.
      temp_.close();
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
    return Backed::up;
  }

  const std::string& name() const { return temp_.entry(); }
  // Removes it, once the file holds a whole text again, or where it is not
  // to be; a backup that cannot be removed stays, whole.
  void remove() {
    temp_.discard();
    platform_.sync_dir(file_.dir());
  }
  // Leaves it beside the file: it alone holds all of the old text now.
  void keep() { temp_.keep(); }

 private:
  Backed refused(int err) {
    if (!backup_refused(err)) raise_for(Stage::write, err);
    temp_.discard();
    return Backed::refused;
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
  // true. Returns false, with nothing set, where the file cannot carry it
  // (a file system without marks, its room for attributes full, its
  // attributes read-only): that is no fault of the file. On failure of the
  // flush, raises its RunError.
  bool set(const MarkedBackup& backup) {
    if (platform_.set_attribute(fd_, name_, mark_value(backup)) != 0) return false;
    set_ = true;
    if (int err = platform_.sync(fd_)) raise_for(Stage::write, err);
    return true;
  }
  // Removes the mark and flushes the file, so that the backup it names
  // never goes while the mark could come back; one that someone else
  // removed meanwhile is gone all the same. Gives the errno, or 0.
  int clear() {
    if (!set_) return 0;
    set_ = false;
    int err = platform_.remove_attribute(fd_, name_);
    if (err != 0 && err != ENODATA) return err;
    return platform_.sync(fd_);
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
  Capability(AttributeStore& attributes, NamedFile& file)
      : attributes_(attributes), name_(capability_attribute) {
    // A kind that keeps no attributes keeps no capability either.
    if (!file.mount_kind().attributes) return;
    int err = attributes.get_attribute(file.file().fd(), name_, &value_);
    held_ = err == 0;
    if (err != 0 && !has_no_attribute(err)) raise_for(Stage::read, err);
  }
  // Gives it back to the open file fd, if the file had one; gives the errno.
  int give_back(int fd) {
    return held_ ? attributes_.set_attribute(fd, name_, value_) : 0;
  }

 private:
  AttributeStore& attributes_;
  // Made before the file is written, as the mark's name is.
  const std::string name_;
  std::string value_;
  bool held_ = false;
};

// Reserves room for the longer of the new text and the old one, so that a
// full disk fails before any byte changes. The reservation moves the file's
// times only: raises 70 when anything else has changed since the load.
void reserve_room(FileAccess files, NamedFile& file, OpenFile& out, std::int64_t size) {
  const FileInfo& loaded = file.info();
  int err = files.writer.allocate(out.fd(), std::max<std::int64_t>(size, loaded.size));
  // Without a way to reserve, the rewrite goes on and relies on the undo.
  if (err != 0 && !cannot_reserve(err)) raise_for(Stage::write, err);
  FileInfo reserved;
  if (int err = files.reader.file_info(out.fd(), &reserved)) raise_for(Stage::write, err);
  if (!reserved.same_but_times(loaded)) raise_denied(Denial::entry_changed);
}

// A file system that copies on write (btrfs, or shared blocks on xfs) needs
// new room to overwrite even the blocks a file has, which no reservation
// holds: the rewrite starts only where the room left would take the new
// text and then the old one again, so that the undo of a write that fails
// part way can still put all of it back. Raises 61 where it would not, with
// the file as it was.
void check_room_for_undo(FileWriter& platform, OpenFile& out, std::size_t need) {
  std::uint64_t room = 0;
  if (int err = platform.free_room(out.fd(), &room)) raise_for(Stage::write, err);
  if (room < need) raise_for(Stage::write, ENOSPC);
}

// Holds the file for the rewrite from the last look on: the load's handle
// gives way to out, which takes the run's lock over and, where the system
// grants it, a write lease, which every other open of the file breaks and
// keeps waiting until the new text is written and flushed (or the old one
// put back), so that an append or an edit comes after it (renames and
// removals of a name break none: the entry is looked at again once the new
// text is written).
// Where no lease is granted (another process has the file open, or the file
// system or the user cannot lease), the look's read back past the loaded
// size stands alone. Raises 70 where another run takes the lock in between,
// with the file as it was.
class WriteLease {
 public:
  WriteLease(FileReader& platform, NamedFile& file, OpenFile& out)
      : platform_(platform), fd_(out.fd()) {
    // A write lease is granted only to the file's one open.
    file.file().reset();
    int err = platform.lock(fd_);
    if (err == EWOULDBLOCK) raise_denied(Denial::file_in_use);
    if (err != 0 && !cannot_lock(err)) raise_for(Stage::write, err);
    err = platform.take_lease(fd_);
    if (err != 0 && err != EAGAIN && !cannot_lease(err)) raise_for(Stage::write, err);
    held_ = err == 0;
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  ~WriteLease() { end(); }
  // Gives it up, so that an open that waits for it goes on.
  void end() {
    bool broken = false;
    if (held_) platform_.end_lease(fd_, &broken);
    held_ = false;
  }

 private:
  FileReader& platform_;
  int fd_;
  bool held_ = false;
};

// The last look before the first write: raises 70, with the file left as
// it is, unless the entry still names the loaded file and the file still
// holds the loaded bytes and nothing after them, read back through out. The
// reservation and the mark move the file's times, which so cannot tell an
// edit made meanwhile; its bytes can.
void check_still_loaded(FileReader& platform, NamedFile& file, OpenFile& out,
                        std::string_view old) {
  // Gone, too, is a change: nothing may be made where the file was.
  if (entry_now(platform, file, TimesMay::move) != EntryNow::loaded) {
    raise_denied(Denial::entry_changed);
  }
  // One byte more than the loaded ones: what was added since shows too.
  std::string bytes(old.size() + 1, '\0');
  bytes.resize(out.read_up_to(bytes.data(), bytes.size()));
  if (bytes != old) raise_denied(Denial::entry_changed);
}

// Whether the entry still names the loaded file once the new text is
// written: a rename or a removal made since the last look takes the file
// from the name, and only a look tells it. Gives 0 where it does, EEXIST
// where it names another file or nothing, or the errno of a look that
// fails, which tells nothing.
int still_named(FileReader& platform, NamedFile& file) {
  FileInfo now;
  int err = platform.lookup(file.dir(), file.leaf(), &now);
  if (err == ENOENT || (err == 0 && !now.same_file(file.info()))) return EEXIST;
  return err;
}

// Whether the backup, where the file cannot carry a mark, can still be
// found by the look by name that a later run makes: only for the file's
// one name, and only in a directory that nobody but its owner may write,
// where nobody else can plant a name of its form (nor rename one there).
bool found_by_name(FileReader& platform, NamedFile& file) {
  if (file.keeps_marks() || file.info().links > 1) return false;
  FileInfo dir;
  return platform.file_info(file.dir(), &dir) == 0 && (dir.mode & 0022) == 0;
}

// How an undo ended: the old text whole in the file again, or not.
enum class Undone { whole, not_put_back };

// Puts all of the old text back through out, whatever the failed rewrite
// reported having written, cuts the file to it only where it is longer,
// and flushes it. On success, gives whole; where a step fails, not_put_back.
Undone undo(FileAccess files, OpenFile& out, std::string_view old,
            Capability& capability) {
  int fd = out.fd();
  if (write_all(files.writer, fd, old) != 0) return Undone::not_put_back;
  FileInfo now;
  // Where the size cannot be told, the cut is made all the same.
  if (files.reader.file_info(fd, &now) != 0 ||
      now.size > static_cast<std::int64_t>(old.size())) {
    if (files.writer.truncate(fd, static_cast<std::int64_t>(old.size())) != 0)
      return Undone::not_put_back;
  }
  bool done = capability.give_back(fd) == 0 && files.writer.sync(fd) == 0;
  return done ? Undone::whole : Undone::not_put_back;
}

// Writes the new text over the loaded file through out, cuts it only
// where it shrank (some file systems refuse a cut that does not shorten),
// gives the capability back and flushes it. Gives the errno of the first
// step that failed, or 0.
int write_new(FileWriter& platform, OpenFile& out, std::string_view bytes,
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

}  // namespace

// Without may_back_up, no backup is made: one that could not be removed
// again would stay.
InPlace rewrite_in_place(Platform& platform, NamedFile& file, OpenFile& out,
                         std::string_view old, std::string_view bytes, bool may_back_up) {
  // A signal that ends the run waits until the file is whole again.
  SignalHold hold(platform);
  Capability capability(platform, file);

  Backup backup(platform, file);
  bool backed_up = may_back_up && backup.make(old) == Backed::up;
  Mark mark(platform, out.fd());
  // A kind that keeps no attributes keeps no mark: the backup's name tells.
  if (backed_up && file.mount_kind().attributes) {
    FileInfo dir;
    if (int err = platform.file_info(file.dir(), &dir)) raise_for(Stage::write, err);
    bool guarded = file.keeps_marks()
                       ? mark.set(MarkedBackup{dir.inode, sha256_hex(old), backup.name()})
                       : found_by_name(platform, file);
    // A backup that no run through another name of the file would see: a
    // cut-short rewrite would pass there for a whole text. Nothing changed
    // the file yet.
    if (!guarded && file.info().links > 1) {
      backup.remove();
      return InPlace::unguarded;
    }
  }
  reserve_room(platform, file, out, static_cast<std::int64_t>(bytes.size()));
  check_room_for_undo(platform, out, bytes.size() + old.size());
  WriteLease lease(platform, file, out);
  check_still_loaded(platform, file, out, old);

  int err = write_new(platform, out, bytes, old.size(), capability);
  // The new text stays only where the name still holds the file.
  bool moved = false;
  if (err == 0) {
    err = still_named(platform, file);
    moved = err == EEXIST;
  }
  if (err != 0 && undo(platform, out, old, capability) != Undone::whole) {
    mark.keep();
    std::string kept = backed_up ? file.side_path(backup.name()) : "";
    if (backed_up) backup.keep();
    raise_device_error(Aftermath::not_put_back, kept);
  }
  // The file holds a whole text: an open that waited goes on.
  lease.end();
  // The file holds a whole text again, new or old: the mark goes, then the
  // backup it names. A mark that cannot go keeps its backup beside it.
  if (mark.clear() != 0) {
    std::string kept = backed_up ? file.side_path(backup.name()) : "";
    if (backed_up) backup.keep();
    if (err == 0) raise_device_error(Aftermath::mark_kept, kept);
  } else if (backed_up) {
    backup.remove();
  }
  if (moved) raise_denied(Denial::entry_changed);
  if (err != 0) raise_for(Stage::write, err);
  return InPlace::done;
}

}  // namespace reflow
