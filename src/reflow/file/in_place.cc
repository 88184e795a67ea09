#include "reflow/file/in_place.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "reflow/base/run_error.h"
#include "reflow/file/side_file.h"
#include "reflow/file/side_files.h"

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
      : platform_(platform), file_(file), temp_(platform, file) {}

  // Makes it without a name where the file system can, else under a fresh
  // file's name, which no look takes for a backup's; its user's alone but
  // for the file's owner and group, who may put it back; holding the loaded
  // bytes, flushed; then gives it a backup's name and flushes the
  // directory. On success, gives up. Gives refused, with nothing left,
  // where the directory cannot be written or the disk is full; on any other
  // failure, raises its RunError with nothing left.
  Backed make() {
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
    if (file_.mount_kind().attributes)
      platform_.remove_attribute(fd, acl_access_attribute);
    if (int err = write_all(platform_, fd, file_.loaded())) return refused(err);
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
  // Removes it, once the file holds a whole text again; a backup that
  // cannot be removed stays, whole.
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
    // A kind that keeps no attributes keeps no capability either.
    if (!file.mount_kind().attributes) return;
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
  // Gone, too, is a change: nothing may be made where the file was.
  if (entry_now(platform, file, TimesMay::move) != EntryNow::loaded) {
    raise_denied(Denial::entry_changed);
  }
  // The look-up has seen the loaded size: its bytes are all there is.
  const std::string& old = file.loaded();
  std::string bytes(old.size(), '\0');
  bytes.resize(file.file().read_up_to(bytes.data(), bytes.size()));
  if (bytes != old) raise_denied(Denial::entry_changed);
}

// How an undo ended: the old text whole in the file again, or not.
enum class Undone { whole, not_put_back };

// Puts all of the old text back through out, whatever the failed rewrite
// reported having written, cuts the file to it only where it is longer,
// and flushes it. On success, gives whole; where a step fails, not_put_back.
Undone undo(Platform& platform, OpenFile& out, const std::string& old,
            Capability& capability) {
  int fd = out.fd();
  if (write_all(platform, fd, old) != 0) return Undone::not_put_back;
  FileInfo now;
  // Where the size cannot be told, the cut is made all the same.
  if (platform.file_info(fd, &now) != 0 ||
      now.size > static_cast<std::int64_t>(old.size())) {
    if (platform.truncate(fd, static_cast<std::int64_t>(old.size())) != 0)
      return Undone::not_put_back;
  }
  bool done = capability.give_back(fd) == 0 && platform.sync(fd) == 0;
  return done ? Undone::whole : Undone::not_put_back;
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

}  // namespace

// Rewrites the loaded file itself through out, open for writing. Its room
// is reserved first, and its old bytes wait in a backup beside it, named
// by a mark on the file, until the new ones are on the disk. Just before
// the first write the entry must still name the loaded file, holding the
// loaded bytes, or the run fails with 70 and leaves it as it is. Should the
// rewrite fail, all of the old text is put back and the failure reported;
// should that fail too, the run reports 57, and the backup and the mark
// stay. Without may_back_up, no backup is made: one that could not be
// removed again would stay.
void rewrite_in_place(Platform& platform, NamedFile& file, OpenFile& out,
                      std::string_view bytes, bool may_back_up) {
  // A signal that ends the run waits until the file is whole again.
  SignalHold hold(platform);
  Capability capability(platform, file);
  reserve_room(platform, file, out, static_cast<std::int64_t>(bytes.size()));

  Backup backup(platform, file);
  bool backed_up = may_back_up && backup.make() == Backed::up;
  Mark mark(platform, out.fd());
  // A kind that keeps no attributes keeps no mark: the backup's name tells.
  if (backed_up && file.mount_kind().attributes) {
    FileInfo dir;
    if (int err = platform.file_info(file.dir(), &dir)) raise_for(Stage::write, err);
    mark.set(MarkedBackup{dir.device, dir.inode, backup.name()});
  }
  check_still_loaded(platform, file);

  const std::string& old = file.loaded();
  int err = write_new(platform, out, bytes, old.size(), capability);
  if (err != 0 && undo(platform, out, old, capability) != Undone::whole) {
    mark.keep();
    if (backed_up) backup.keep();
    raise_device_error(Aftermath::not_put_back);
  }
  // The file holds a whole text again, new or old: the mark goes, then the
  // backup it names. A mark that cannot go keeps its backup beside it.
  if (mark.clear() != 0) {
    if (backed_up) backup.keep();
    if (err == 0) raise_device_error(Aftermath::mark_kept);
  } else if (backed_up) {
    backup.remove();
  }
  if (err != 0) raise_for(Stage::write, err);
}

}  // namespace reflow
