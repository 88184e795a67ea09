#include "reflow/write_back.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "reflow/attributes.h"
#include "reflow/open_file.h"
#include "reflow/run_error.h"

namespace reflow {

namespace {

constexpr unsigned new_file_mode = 0666;  // narrowed by the umask
constexpr unsigned temp_file_mode = 0600;

// The fresh file is named ".NAME." and the backup of a rewrite in place
// ".NAME.bak.", each followed by letters that make the name unique.
constexpr char fresh_marker[] = ".";
constexpr char backup_marker[] = ".bak.";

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
  if (!now.unchanged_since(file.info())) raise_run_error(permission_denied, where);
  return true;
}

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

// A file made beside the loaded one, removed again, also by a signal that
// ends the run, unless it is kept.
class TempFile {
 public:
  TempFile(Platform& platform, NamedFile& target)
      : platform_(platform), target_(target), file_(platform) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Creates it, named after the target with marker; gives the errno of the
  // create, or 0.
  int create(const char* marker, unsigned mode) {
    std::size_t room = NAME_MAX - Platform::temp_suffix_length - 1 - std::strlen(marker);
    std::string prefix = "." + target_.leaf().substr(0, room) + marker;
    // Doomed from its first moment: no signal can leave it unnamed.
    SignalHold hold(platform_);
    int fd = -1;
    int err = platform_.create_temp(target_.dir(), prefix, mode, &fd, &name_);
    if (err == 0) {
      file_.reset(fd);
      platform_.remove_on_signal(target_.dir(), name_);
    }
    return err;
  }
  int fd() const { return file_.fd(); }

  // Closes and removes it, quietly.
  void discard() {
    SignalHold hold(platform_);
    file_.reset();
    if (name_.empty()) return;
    platform_.remove_on_signal(-1, "");
    platform_.remove(target_.dir(), name_);
    name_.clear();
  }
  // Leaves it where it is, for good.
  void keep() {
    platform_.remove_on_signal(-1, "");
    name_.clear();
  }

  // Flushes and closes it, then renames it to the target's entry: with
  // over_loaded, over the loaded file when that is still there, unchanged;
  // otherwise, or when the entry names nothing, into the empty entry without
  // ever replacing what appears there meanwhile. Returns false, having
  // changed nothing, when the entry cannot be replaced because it is a
  // mount point.
  bool put_in_place(bool over_loaded) {
    if (int err = platform_.sync(fd())) raise_for(Stage::write, err);
    file_.close();
    // No signal cuts the run between the rename and the flush.
    SignalHold hold(platform_);
    bool replace = over_loaded && still_loaded(platform_, target_);
    int err = platform_.rename(target_.dir(), name_, target_.leaf(), replace);
    if (err == EBUSY && replace) return false;
    // Something took the empty entry since it was looked at.
    if (err == EEXIST && !replace) raise_run_error(permission_denied);
    if (err != 0) raise_for(Stage::write, err);
    keep();
    // The new text is in place now: only its flush can still fail.
    if (platform_.sync_dir(target_.dir()) != 0) raise_run_error(device_io_error);
    return true;
  }

 private:
  Platform& platform_;
  NamedFile& target_;
  OpenFile file_;
  std::string name_;
};

// Creates the file anew where it has gone since the load.
void create_anew(Platform& platform, NamedFile& target, std::string_view bytes) {
  TempFile temp(platform, target);
  if (int err = temp.create(fresh_marker, new_file_mode)) raise_for(Stage::create, err);
  if (int err = write_all(platform, temp.fd(), bytes)) raise_for(Stage::write, err);
  temp.put_in_place(false);
}

// Puts the old bytes in a backup beside the file, flushed to the disk.
// Returns false, with nothing made, where the directory cannot take one.
bool make_backup(Platform& platform, NamedFile& file, TempFile& backup,
                 std::string_view old) {
  if (backup.create(backup_marker, temp_file_mode) != 0) return false;
  if (write_all(platform, backup.fd(), old) != 0 || platform.sync(backup.fd()) != 0) {
    backup.discard();
    return false;
  }
  // Its name too must outlast a crash; the bytes are safe from a kill anyway.
  platform.sync_dir(file.dir());
  return true;
}

// Rewrites the loaded file itself through out, open for writing; the entry
// must still name it. Its room is reserved first, so that a full disk fails
// before any byte changes, and its old bytes wait in a backup beside it
// until the new ones are on the disk. Should the rewrite fail, the bytes it
// changed are put back; should that fail too, the run reports a device
// error and the backup keeps the old bytes.
void rewrite_in_place(Platform& platform, NamedFile& file, OpenFile& out,
                      std::string_view bytes) {
  // A signal that ends the run waits until the file is whole again.
  SignalHold hold(platform);
  std::string old(static_cast<std::size_t>(file.info().size), '\0');
  old.resize(file.file().read_up_to(old.data(), old.size()));
  TempFile backup(platform, file);
  bool backed_up = make_backup(platform, file, backup, old);

  int fd = out.fd();
  auto size = static_cast<std::int64_t>(bytes.size());
  int err = platform.allocate(fd, std::max<std::int64_t>(size, old.size()));
  // Without a way to reserve, the rewrite goes on and relies on the undo.
  if (err != 0 && err != EOPNOTSUPP && err != ENOSYS) raise_for(Stage::write, err);
  std::size_t done = 0;
  err = write_all(platform, fd, bytes, &done);
  bool written = err == 0;
  if (written) err = platform.truncate(fd, size);
  if (err == 0) err = platform.sync(fd);
  if (err == 0) return;

  // Once all of it is written, and perhaps cut, all of the old text goes
  // back; before, only what the writes reached.
  std::size_t changed = written ? old.size() : std::min(done, old.size());
  bool undone = write_all(platform, fd, std::string_view(old).substr(0, changed)) == 0 &&
                platform.truncate(fd, static_cast<std::int64_t>(old.size())) == 0 &&
                platform.sync(fd) == 0;
  if (!undone) {
    if (backed_up) backup.keep();
    raise_run_error(device_io_error);
  }
  raise_for(Stage::write, err);
}

// Whether a failure to carry something over to the fresh file means that
// it cannot be done there: the rewrite in place keeps it instead.
bool cannot_carry(int err) {
  return err == EPERM || err == EACCES || err == EOPNOTSUPP;
}

// Puts the new text in place of the old by renaming a fresh file over it,
// with the old file's owner, group, mode, access control lists and extended
// attributes. Returns false, having changed nothing, when the fresh file
// cannot take all of those on, the directory cannot take the fresh file, or
// the file is a mount point that no rename can replace.
bool replace_by_rename(Platform& platform, NamedFile& target, std::string_view bytes) {
  TempFile temp(platform, target);
  int err = temp.create(fresh_marker, temp_file_mode);
  if (err == EACCES || err == EPERM) return false;
  if (err != 0) raise_for(Stage::write, err);

  const FileInfo& old = target.info();
  FileInfo made;
  if (int err = platform.file_info(temp.fd(), &made)) raise_for(Stage::write, err);
  if (made.uid != old.uid || made.gid != old.gid) {
    int err = platform.change_owner(temp.fd(), old.uid, old.gid);
    if (err == EPERM || err == EINVAL) return false;
    if (err != 0) raise_for(Stage::write, err);
  }
  if (int err = write_all(platform, temp.fd(), bytes)) raise_for(Stage::write, err);
  // After the owner: a change of owner may clear the set-id bits.
  if (int err = platform.change_mode(temp.fd(), old.mode)) raise_for(Stage::write, err);
  err = carry_attributes(platform, target.file().fd(), temp.fd());
  if (cannot_carry(err)) return false;
  if (err != 0) raise_for(Stage::write, err);
  return temp.put_in_place(true);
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
  int fd = -1;
  int err = platform.open_write(file.dir(), file.leaf(), &fd);
  if (err == ENOENT) {
    create_anew(platform, file, bytes);
    return;
  }
  // A link took the entry's place since it was looked at.
  if (err == ELOOP) raise_run_error(permission_denied);
  if (err != 0) raise_for(Stage::open_write, err);
  OpenFile out(platform, fd);
  FileInfo opened;
  if (int err = platform.file_info(fd, &opened)) raise_for(Stage::size, err);
  if (!opened.unchanged_since(file.info())) raise_run_error(permission_denied);
  if ((opened.mode & 0222) == 0) raise_run_error(path_file_access_error);

  if (opened.links > 1 || !replace_by_rename(platform, file, bytes)) {
    if (still_loaded(platform, file)) {
      rewrite_in_place(platform, file, out, bytes);
    } else {
      create_anew(platform, file, bytes);
    }
  }
  // Only written to in place, and flushed then: it closes quietly.
}

}  // namespace reflow
