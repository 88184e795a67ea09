#include "reflow/write_back.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "reflow/open_file.h"
#include "reflow/run_error.h"

namespace reflow {

namespace {

constexpr unsigned new_file_mode = 0666;  // narrowed by the umask
constexpr unsigned temp_file_mode = 0600;

void raise_for(Stage stage, int err, CallSite where = CallSite::here()) {
  raise_run_error(run_error_for(stage, err), where);
}

// Writes all of bytes at the start of the file. Gives the errno of the
// first failed write, or 0.
int write_all(Platform& platform, int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t put = 0;
    int err = platform.write(fd, bytes.data() + done, bytes.size() - done,
                             static_cast<std::int64_t>(done), &put);
    if (err == 0 && put == 0) err = ENOSPC;
    if (err != 0) return err;
    done += put;
  }
  return 0;
}

// The whole file at path as it is now.
std::string read_current(Platform& platform, const std::string& path) {
  int fd = -1;
  if (int err = platform.open_read(path, &fd)) raise_for(Stage::open_write, err);
  OpenFile in(platform, fd);
  FileInfo info;
  if (int err = platform.file_info(fd, &info)) raise_for(Stage::size, err);
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  bytes.resize(in.read_up_to(bytes.data(), bytes.size()));
  in.close();
  return bytes;
}

// A fresh file beside the target, removed again unless it is put in place.
class TempFile {
 public:
  explicit TempFile(Platform& platform) : platform_(platform) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) platform_.close(fd_);
    if (!path_.empty()) platform_.remove(path_);
  }

  // Creates it; gives the errno of the create, or 0.
  int create(const FoundFile& target, unsigned mode) {
    return platform_.create_temp(target.dir, "." + target.leaf + ".", mode, &fd_, &path_);
  }
  int fd() const { return fd_; }

  // Flushes and closes it, then renames it over the target.
  void put_in_place(const FoundFile& target) {
    if (int err = platform_.sync(fd_)) raise_for(Stage::write, err);
    int err = platform_.close(fd_);
    fd_ = -1;
    if (err != 0) raise_for(Stage::close, err);
    if (int err = platform_.rename(path_, target.path)) raise_for(Stage::write, err);
    path_.clear();
    // The new text is in place now: only its flush can still fail.
    if (platform_.sync_dir(target.dir) != 0) raise_run_error(device_io_error);
  }

 private:
  Platform& platform_;
  int fd_ = -1;
  std::string path_;
};

// Creates a file that has gone since the load.
void create_anew(Platform& platform, const FoundFile& target, std::string_view bytes) {
  TempFile temp(platform);
  if (int err = temp.create(target, new_file_mode)) raise_for(Stage::create, err);
  if (int err = write_all(platform, temp.fd(), bytes)) raise_for(Stage::write, err);
  temp.put_in_place(target);
}

// Rewrites the open file itself. Its room is reserved first, so that a full
// disk fails before any byte changes; should the rewrite fail all the same,
// the old bytes are put back.
void rewrite_in_place(Platform& platform, OpenFile& file, const std::string& path,
                      std::string_view bytes) {
  std::string old = read_current(platform, path);
  int fd = file.fd();
  auto size = static_cast<std::int64_t>(bytes.size());
  int err = platform.allocate(fd, std::max<std::int64_t>(size, old.size()));
  // Without a way to reserve, the rewrite goes on and relies on the undo.
  if (err != 0 && err != EOPNOTSUPP && err != ENOSYS) raise_for(Stage::write, err);
  err = write_all(platform, fd, bytes);
  if (err == 0) err = platform.truncate(fd, size);
  if (err == 0) err = platform.sync(fd);
  if (err != 0) {
    if (write_all(platform, fd, old) == 0) {
      platform.truncate(fd, static_cast<std::int64_t>(old.size()));
      platform.sync(fd);
    }
    raise_for(Stage::write, err);
  }
  // The new text is on the disk; closing the file quietly cannot change that.
}

// Puts the new text in place of the old by renaming a fresh file over it.
// Returns false, having changed nothing, when that would lose the file's
// owner or group or the directory cannot take the fresh file.
bool replace_by_rename(Platform& platform, const FoundFile& target,
                       std::string_view bytes) {
  TempFile temp(platform);
  int err = temp.create(target, temp_file_mode);
  if (err == EACCES || err == EPERM) return false;
  if (err != 0) raise_for(Stage::write, err);

  FileInfo made;
  if (int err = platform.file_info(temp.fd(), &made)) raise_for(Stage::write, err);
  if (made.uid != target.info.uid || made.gid != target.info.gid) {
    int err = platform.change_owner(temp.fd(), target.info.uid, target.info.gid);
    if (err == EPERM || err == EINVAL) return false;
    if (err != 0) raise_for(Stage::write, err);
  }
  if (int err = write_all(platform, temp.fd(), bytes)) raise_for(Stage::write, err);
  // After the owner: a change of owner may clear the set-id bits.
  if (int err = platform.change_mode(temp.fd(), target.info.mode)) {
    raise_for(Stage::write, err);
  }
  temp.put_in_place(target);
  return true;
}

}  // namespace

void write_back(Platform& platform, const FileName& name, TextBuffer& text) {
  std::string_view bytes = text.with_line_end();

  check_file_name(name);
  FoundFile target = find_file(platform, name, Stage::open_write);
  if (!target.exists) {
    create_anew(platform, target, bytes);
    return;
  }
  check_text_file(target.info);

  // The open for writing asks the system whether we may write the file; a
  // file without any write bit is read-only for everyone, root included.
  int fd = -1;
  if (int err = platform.open_write(target.path, &fd)) raise_for(Stage::open_write, err);
  OpenFile file(platform, fd);
  if ((target.info.mode & 0222) == 0) raise_run_error(path_file_access_error);

  if (target.info.links > 1 || !replace_by_rename(platform, target, bytes)) {
    rewrite_in_place(platform, file, target.path, bytes);
  }
  // Only written to in place, and flushed then: it closes quietly.
}

}  // namespace reflow
