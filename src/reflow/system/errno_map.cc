#include "reflow/system/errno_map.h"

#include <cerrno>

#include "reflow/base/run_error.h"

namespace reflow {

namespace {

// The RunError an errno gives at each stage.
struct Numbers {
  std::uint8_t open_read, open_write, create, size, read, write, close, beside;

  std::uint8_t at(Stage stage) const {
    switch (stage) {
      case Stage::open_read:
        return open_read;
      case Stage::open_write:
        return open_write;
      case Stage::create:
        return create;
      case Stage::size:
      case Stage::look:
        return size;
      case Stage::read:
        return read;
      case Stage::write:
        return write;
      case Stage::close:
        return close;
      case Stage::beside:
        return beside;
    }
    return write;
  }
};

struct ErrnoEntry {
  int err;
  Numbers numbers;
};

// The same number at every stage.
constexpr Numbers everywhere(ErrorNumber n) {
  return {n, n, n, n, n, n, n, n};
}

// Each row in the order of Numbers: open_read, open_write, create, size,
// read, write, close, beside.
constexpr ErrnoEntry errno_table[] = {
    // A missing file is "File not found" at the load; elsewhere it is a part
    // of the path that went away.
    {ENOENT,
     {file_not_found, path_not_found, path_not_found, bad_record_number,
      path_file_access_error, path_file_access_error, path_file_access_error,
      path_not_found}},
    {ELOOP,
     {file_not_found, path_not_found, path_not_found, bad_record_number,
      path_file_access_error, path_file_access_error, path_file_access_error,
      path_not_found}},
    {ENOTDIR, everywhere(path_not_found)},
    {ENAMETOOLONG, everywhere(bad_file_name)},
    // Refusals: the file's own rights or the system's.
    {EACCES, everywhere(path_file_access_error)},
    {EPERM, everywhere(path_file_access_error)},
    {EISDIR, everywhere(path_file_access_error)},
    {EXDEV, everywhere(path_file_access_error)},
    {EEXIST, everywhere(path_file_access_error)},
    // A write-protected medium, and files held by someone else.
    {EROFS, everywhere(permission_denied)},
    {ETXTBSY, everywhere(permission_denied)},
    {EBUSY, everywhere(permission_denied)},
    {EAGAIN, everywhere(permission_denied)},
    // Room: a full directory cannot take a new entry.
    {ENOSPC,
     {disk_full, disk_full, too_many_files, disk_full, disk_full, disk_full, disk_full,
      disk_full}},
    {EDQUOT,
     {disk_full, disk_full, too_many_files, disk_full, disk_full, disk_full, disk_full,
      disk_full}},
    {EFBIG, everywhere(disk_full)},
    {ENOMEM, everywhere(out_of_memory)},
    // The load's open gives "File not found" for any refusal it does not
    // name, a lack of handles included; once the file is open, a lack of
    // handles is one.
    {EMFILE,
     {file_not_found, too_many_files, too_many_files, too_many_files, too_many_files,
      too_many_files, too_many_files, too_many_files}},
    {ENFILE,
     {file_not_found, too_many_files, too_many_files, too_many_files, too_many_files,
      too_many_files, too_many_files, too_many_files}},
    // Device-level conditions.
    {EIO, everywhere(device_io_error)},
    {ENXIO, everywhere(device_unavailable)},
    {ENODEV, everywhere(device_unavailable)},
    {ENOMEDIUM, everywhere(disk_not_ready)},
    {EMEDIUMTYPE, everywhere(disk_media_error)},
    {ESPIPE,
     {bad_record_number, bad_record_number, bad_record_number, bad_record_number,
      path_file_access_error, path_file_access_error, path_file_access_error,
      path_file_access_error}},
};

// Anything else: the open for reading cannot find the file, the size cannot
// be taken, the rest is an access error. None of them claims a cause that
// the errno does not name, such as a lack of handles.
constexpr Numbers unnamed_errno = {file_not_found,         path_file_access_error,
                                   path_file_access_error, bad_record_number,
                                   path_file_access_error, path_file_access_error,
                                   path_file_access_error, path_file_access_error};

}  // namespace

const char* errno_cause(Stage stage, int err) {
  // Words of the load's side where the file is being read, else of the
  // write-back's.
  bool loading = stage == Stage::open_read || stage == Stage::size ||
                 stage == Stage::look || stage == Stage::read;
  switch (run_error_for(stage, err)) {
    case file_not_found:
      if (err == ENOENT) return "the file does not exist";
      if (err == ELOOP) return "its symbolic links loop";
      if (err == EMFILE || err == ENFILE) return "no file handle is left to open it";
      return nullptr;
    case path_not_found:
      if (err == ELOOP) return "its symbolic links loop";
      if (err == ENOTDIR) return "a part of the path is not a directory";
      return nullptr;
    case bad_file_name:
      return "a part of the name is longer than the system allows";
    case path_file_access_error:
      if (err == EISDIR) return "the name is a directory";
      if (err == EACCES || err == EPERM) {
        return loading ? "there is no right to read it" : "there is no right to write it";
      }
      return nullptr;
    case permission_denied:
      return err == EROFS ? "the file system is read-only" : "the file is in use";
    case disk_full:
      if (err == EFBIG) return "the new text is larger than the file size limit";
      return nullptr;
    case too_many_files:
      if (err == ENOSPC || err == EDQUOT)
        return "the directory has no room for a new entry";
      return nullptr;
    default:
      return nullptr;
  }
}

void raise_for(Stage stage, int err, CallSite where) {
  RunError error{run_error_for(stage, err), where};
  error.err = err;
  error.cause = errno_cause(stage, err);
  throw error;
}

bool cannot_lock(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

bool cannot_reserve(int err) {
  return err == EOPNOTSUPP || err == ENOSYS;
}

bool cannot_make_unnamed(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

bool directory_refuses(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

bool cannot_give_owner(int err) {
  return err == EPERM || err == EINVAL;
}

bool cannot_carry(int err) {
  return err == EPERM || err == EACCES || err == EOPNOTSUPP;
}

bool has_no_attribute(int err) {
  return err == ENODATA || err == EOPNOTSUPP;
}

bool cannot_swap(int err) {
  return err == EINVAL || err == ENOSYS;
}

bool is_mount_point(int err) {
  return err == EBUSY;
}

bool cannot_replace(int err) {
  return is_mount_point(err) || err == EPERM;
}

bool cannot_list(int err) {
  return err == EACCES || err == EPERM;
}

bool backup_refused(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

bool cannot_mark(int err) {
  return err == EOPNOTSUPP;
}

bool cannot_lease(int err) {
  // EACCES: another user's file, and no privilege to lease it.
  return err == EINVAL || err == EACCES || err == EOPNOTSUPP;
}

bool has_no_flags(int err) {
  return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL;
}

bool cannot_set_flags(int err) {
  return err == EPERM || err == EACCES || err == EOPNOTSUPP || err == EINVAL ||
         err == ENOTTY;
}

bool keeps_no_attributes(int err) {
  return err == EOPNOTSUPP;
}

bool cannot_link(int err) {
  return err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS;
}

bool cannot_link_handle(int err) {
  return err == ENOENT || err == EPERM;
}

bool cannot_refuse_replace(int err) {
  return err == EINVAL || err == ENOSYS;
}

bool lock_held(int err) {
  return err == EACCES || err == EAGAIN;
}

bool cannot_flush_directory(int err) {
  return err == EINVAL || err == EROFS;
}

bool refuses_default_list(int err) {
  return err == EACCES;
}

bool may_be_link(int err) {
  return err == ENOTDIR || err == ELOOP;
}

bool link_gone(int err) {
  return err == EINVAL || err == ENOENT;
}

bool names_no_backup(int err) {
  return err == ENOENT || err == ELOOP || err == ENAMETOOLONG;
}

bool may_not_read(int err) {
  return err == EACCES || err == EPERM;
}

bool keeps_no_modes(int err) {
  return err == ENOSYS || err == EPERM || err == EOPNOTSUPP;
}

bool may_mean_full(int err) {
  return err == EPERM || err == EIO;
}

std::uint8_t run_error_for(Stage stage, int err) {
  for (const ErrnoEntry& entry : errno_table) {
    if (entry.err == err) return entry.numbers.at(stage);
  }
  return unnamed_errno.at(stage);
}

}  // namespace reflow
