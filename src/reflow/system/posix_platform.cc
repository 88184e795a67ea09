#include "reflow/system/posix_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "reflow/system/errno_map.h"
#include "reflow/system/open_file.h"

namespace reflow {

static_assert(Platform::working_dir == AT_FDCWD,
              "the seam's working directory is the system's own handle for it");

namespace {

void describe(const struct statx& st, FileInfo* info) {
  mode_t mode = st.stx_mode;
  if (S_ISREG(mode)) {
    info->kind = FileInfo::Kind::regular;
  } else if (S_ISDIR(mode)) {
    info->kind = FileInfo::Kind::directory;
  } else if (S_ISLNK(mode)) {
    info->kind = FileInfo::Kind::symlink;
  } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
    info->kind = FileInfo::Kind::device;
  } else {
    info->kind = FileInfo::Kind::other;
  }
  info->size = static_cast<std::int64_t>(st.stx_size);
  info->mode = mode & 07777;
  info->uid = st.stx_uid;
  info->gid = st.stx_gid;
  info->links = st.stx_nlink;
  info->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  info->inode = st.stx_ino;
  info->mount = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
  info->modified_ns = st.stx_mtime.tv_sec * 1000000000LL + st.stx_mtime.tv_nsec;
  info->changed_ns = st.stx_ctime.tv_sec * 1000000000LL + st.stx_ctime.tv_nsec;
}

// Describes the entry name of dir, or with an empty name and AT_EMPTY_PATH
// the open file dir itself; gives the errno, or 0.
int describe_at(int dir, const char* name, int flags, FileInfo* info) {
  struct statx st;
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0) return errno;
  describe(st, info);
  return 0;
}

// Makes a system call again for as long as a signal interrupts it, and
// gives what the last one gave, errno as it left it.
template <typename Call>
auto retried(Call call) {
  decltype(call()) got;
  do {
    got = call();
  } while (got < 0 && errno == EINTR);
  return got;
}

// The errno of a system call that gives a negative number on failure, or 0.
template <typename Result>
int status_of(Result got) {
  return got < 0 ? errno : 0;
}

// Opens the entry without blocking on a FIFO and without taking a terminal
// over; gives the descriptor, or -1 with errno set.
int open_at(int dir, const std::string& name, int flags, unsigned mode = 0) {
  return retried([&] {
    return ::openat(dir, name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  });
}

// The same, into file.
int open_into(OpenFile* file, int dir, const std::string& name, int flags,
              unsigned mode = 0) {
  int fd = open_at(dir, name, flags, mode);
  if (fd < 0) return errno;
  file->reset(fd);
  return 0;
}

}  // namespace

int PosixPlatform::open_dir(int dir, const std::string& path, OpenFile* handle) {
  // A handle that can only name the directory: reading it needs a second
  // open, which the system checks on its own. A link is a link, never the
  // directory it leads to.
  return open_into(handle, dir, path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
}

int PosixPlatform::lookup(int dir, const std::string& name, FileInfo* info) {
  return describe_at(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, info);
}

int PosixPlatform::list_dir(int dir, const std::string& prefix,
                            std::vector<std::string>* names) {
  int fd = open_at(dir, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  names->clear();
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    // Names are copied only when they are wanted.
    const char* name = entry->d_name;
    std::size_t same = 0;
    while (same < prefix.size() && name[same] == prefix[same]) ++same;
    if (same < prefix.size()) continue;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
      names->emplace_back(name);
    }
  }
  ::closedir(stream);
  return err;
}

int PosixPlatform::read_link(int dir, const std::string& name, std::string* target) {
  char buf[4096];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) == sizeof buf) return ENAMETOOLONG;
  target->assign(buf, static_cast<std::size_t>(n));
  return 0;
}

int PosixPlatform::open_path(int dir, const std::string& name, OpenFile* handle) {
  return open_into(handle, dir, name, O_PATH);
}

int PosixPlatform::open_read(int dir, const std::string& name, bool follow,
                             OpenFile* file) {
  return open_into(file, dir, name, O_RDONLY | (follow ? 0 : O_NOFOLLOW));
}

int PosixPlatform::open_write(int dir, const std::string& name, OpenFile* file) {
  // Open to read too: some network clients (smbnetfs) cut a file only
  // through a handle that may read it. The load has read it already.
  return open_into(file, dir, name, O_RDWR | O_NOFOLLOW);
}

namespace {

// One step of a mix in which every bit of the result depends on every bit
// of the input, and no two inputs give the same result.
std::uint64_t mixed(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

constexpr std::uint64_t golden = 0x9e3779b97f4a7c15u;

std::uint64_t clock_ns(clockid_t clock) {
  struct timespec now = {};
  ::clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

const NameSeed& name_seed() {
  // One thread: a plain flag, without the guard of a local static, which
  // would bring its own imports.
  static NameSeed seed;
  static bool gathered = false;
  if (gathered) return seed;
  gathered = true;
  if (::getrandom(&seed.random, sizeof seed.random, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof seed.random)) {
    seed.random = 0;
  }
  if (auto at = ::getauxval(AT_RANDOM)) {
    std::memcpy(seed.at_start, reinterpret_cast<const void*>(at), sizeof seed.at_start);
  }
  seed.pid = static_cast<std::uint64_t>(::getpid());
  seed.time_ns = clock_ns(CLOCK_REALTIME);
  seed.uptime_ns = clock_ns(CLOCK_BOOTTIME);
  return seed;
}

std::string fresh_letters(const NameSeed& seed, std::uint64_t n) {
  std::uint64_t start[2];
  std::memcpy(start, seed.at_start, sizeof start);
  std::uint64_t state = 0;
  for (std::uint64_t part :
       {seed.random, start[0], start[1], seed.pid, seed.time_ns, seed.uptime_ns}) {
    state = mixed(state + golden + part);
  }
  std::uint64_t value = mixed(state + golden * (n + 1));
  std::string letters;
  for (std::size_t i = 0; i < Platform::temp_suffix_length; ++i) {
    letters += "abcdefghijklmnopqrstuvwxyz0123456789"[value % 36];
    value /= 36;
  }
  return letters;
}

namespace {

// Tries fresh names that start with prefix until make(name) gives anything
// but EEXIST, and gives that name.
template <typename Make>
int with_fresh_name(const std::string& prefix, std::string* name, Make make) {
  // A fresh name must still be a name the directory can hold.
  std::string stem = prefix.substr(0, NAME_MAX - Platform::temp_suffix_length);
  // Names nobody can foresee, so that none can be planted beforehand; a
  // clash is refused anyway, and the count keeps a process from drawing
  // one name twice.
  static std::uint64_t counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = stem + fresh_letters(name_seed(), counter++);
    int err = make(candidate);
    if (err == 0) {
      // A swap cannot fail, so the file made is never left unnamed.
      name->swap(candidate);
      return 0;
    }
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

}  // namespace

int PosixPlatform::create_temp(int dir, const std::string& prefix, unsigned mode,
                               OpenFile* file, std::string* name) {
  return with_fresh_name(prefix, name, [&](const std::string& candidate) {
    return open_into(file, dir, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                     mode);
  });
}

int PosixPlatform::create_unnamed(int dir, unsigned mode, OpenFile* file) {
  return open_into(file, dir, ".", O_WRONLY | O_TMPFILE, mode);
}

int PosixPlatform::link_unnamed(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // Linking a descriptor itself asks for a capability that only root has;
  // its entry in /proc, which stands for it, asks for none.
  if (!cannot_link_handle(errno)) return errno;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return status_of(
      ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW));
}

int PosixPlatform::name_unnamed(int fd, int dir, const std::string& prefix,
                                std::string* name) {
  return with_fresh_name(prefix, name, [&](const std::string& candidate) {
    return link_unnamed(fd, dir, candidate);
  });
}

int PosixPlatform::lock(int fd) {
  return status_of(retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }));
}

int PosixPlatform::lock_shared(int fd) {
  return status_of(retried([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }));
}

namespace {

// The byte the runs' claims lock, far past any text's end, so that a lock
// of a program that locks the bytes it reads does not meet it.
constexpr off_t claimed_byte = std::numeric_limits<off_t>::max() - 1;

}  // namespace

int PosixPlatform::claim(int fd) {
  // A lock of the open file itself, not of the process, as the run's other
  // lock is; a shared one, which needs no access for writing.
  struct flock mine = {};
  mine.l_whence = SEEK_SET;
  mine.l_start = claimed_byte;
  mine.l_len = 1;
  // Two runs that claim at the same instant see each other's claim: both
  // step back, and try again after moments that their process ids make
  // differ, so that one of them gets it. One that finds the claim held each
  // time gives up within a few milliseconds.
  auto pid = static_cast<unsigned long>(::getpid());
  for (unsigned long attempt = 1;; ++attempt) {
    mine.l_type = F_RDLCK;
    if (::fcntl(fd, F_OFD_SETLK, &mine) != 0)
      return lock_held(errno) ? EWOULDBLOCK : errno;
    // Asked as a writer would ask: any other claim stands in its way.
    struct flock other = mine;
    other.l_type = F_WRLCK;
    if (::fcntl(fd, F_OFD_GETLK, &other) != 0) return errno;
    if (other.l_type == F_UNLCK) return 0;
    mine.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &mine);
    if (attempt == 6) return EWOULDBLOCK;
    struct timespec pause = {0, static_cast<long>(1 + (pid * attempt) % 13) * 150000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
}

namespace {

// The lease that fits how fd is open: a read lease for reading only, else a
// write lease; -1 where that cannot be told.
int lease_for(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
}

}  // namespace

int PosixPlatform::take_lease(int fd) {
  int kind = lease_for(fd);
  if (kind < 0) return errno;
  return status_of(::fcntl(fd, F_SETLEASE, kind));
}

int PosixPlatform::end_lease(int fd, bool* broken) {
  int kind = lease_for(fd);
  if (kind < 0) return errno;
  int held = ::fcntl(fd, F_GETLEASE);
  if (held < 0) return errno;
  // A lease that another open breaks reads as what it is to become, and
  // one that the system took back after waiting reads as none.
  *broken = held != kind;
  int err = status_of(::fcntl(fd, F_SETLEASE, F_UNLCK));
  // One taken back is no lease to give up.
  return *broken ? 0 : err;
}

int PosixPlatform::duplicate(int fd, OpenFile* copy) {
  int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) return errno;
  copy->reset(second);
  return 0;
}

int PosixPlatform::file_info(int fd, FileInfo* info) {
  return describe_at(fd, "", AT_EMPTY_PATH, info);
}

namespace {

// The type and source of the mount of /proc/self/mountinfo's line that
// starts with id, or else of the one whose device is dev ("MAJOR:MINOR").
// Each line: id, parent, device, root, mount point, options, optional
// fields, "-", type, source, options.
bool find_mount(const std::string& table, const std::string& id, const std::string& dev,
                MountFacts* facts) {
  bool found = false;
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    std::string_view line(table.data() + at, end - at);
    at = end + 1;
    std::size_t first = line.find(' ');
    std::size_t second = line.find(' ', first + 1);
    std::size_t third = line.find(' ', second + 1);
    if (third == std::string_view::npos) continue;
    bool by_id = !id.empty() && line.substr(0, first) == id;
    bool by_dev = line.substr(second + 1, third - second - 1) == dev;
    if (!by_id && !(id.empty() && by_dev)) continue;
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view rest = line.substr(dash + 3);
    std::size_t type_end = rest.find(' ');
    std::size_t source_end = rest.find(' ', type_end + 1);
    if (type_end == std::string_view::npos) continue;
    facts->type.assign(rest.substr(0, type_end));
    facts->source.assign(rest.substr(type_end + 1, source_end - type_end - 1));
    found = true;
    if (by_id) break;
  }
  return found;
}

}  // namespace

int PosixPlatform::describe_mount(int fd, MountFacts* facts) {
  struct statfs fs;
  if (retried([&] { return ::fstatfs(fd, &fs); }) != 0) return errno;
  facts->magic = static_cast<std::uint64_t>(fs.f_type);
  facts->type.clear();
  facts->source.clear();
  // Only a FUSE mount needs its table row: the kernel's own file systems
  // are told by their magic alone, and a run on them reads no table.
  if (facts->magic != fuse_magic) return 0;
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0) return errno;
  std::string id =
      (st.stx_mask & STATX_MNT_ID) != 0 ? std::to_string(st.stx_mnt_id) : std::string();
  std::string dev =
      std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor);
  int table = ::openat(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (table < 0) return errno;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = retried([&] { return ::read(table, buf, sizeof buf); });
    if (n < 0) {
      int err = errno;
      ::close(table);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(table);
  return find_mount(text, id, dev, facts) ? 0 : ENOENT;
}

int PosixPlatform::read(int fd, char* buf, std::size_t n, std::int64_t offset,
                        std::size_t* got) {
  ssize_t r = retried([&] { return ::pread(fd, buf, n, static_cast<off_t>(offset)); });
  if (r < 0) return errno;
  *got = static_cast<std::size_t>(r);
  return 0;
}

namespace {

// err, or ENOSPC where err is one that a FUSE driver gives for a full disk
// (EPERM for a write, EIO for a flush) and the file system has less room
// left than need bytes.
int full_or(int err, int fd, std::size_t need) {
  if (!may_mean_full(err)) return err;
  struct statfs room;
  if (::fstatfs(fd, &room) != 0) return err;
  unsigned long long left =
      static_cast<unsigned long long>(room.f_bavail) * room.f_frsize;
  return room.f_bavail == 0 || left < need ? ENOSPC : err;
}

}  // namespace

int PosixPlatform::write(int fd, const char* buf, std::size_t n, std::int64_t offset,
                         std::size_t* put) {
  ssize_t r = retried([&] { return ::pwrite(fd, buf, n, static_cast<off_t>(offset)); });
  if (r < 0) return full_or(errno, fd, n);
  *put = static_cast<std::size_t>(r);
  return 0;
}

int PosixPlatform::allocate(int fd, std::int64_t size) {
  // Linux can reserve room past the end without moving the end, so that a
  // run killed before its first write leaves the file as it was.
  return status_of(retried(
      [&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); }));
}

int PosixPlatform::free_room(int fd, std::uint64_t* bytes) {
  // The same call as the mount's description, so that the program imports
  // one: each import costs every start its look-up.
  struct statfs room;
  if (::fstatfs(fd, &room) != 0) return errno;
  *bytes = room.f_blocks == 0 ? UINT64_MAX
                              : static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
  return 0;
}

int PosixPlatform::truncate(int fd, std::int64_t size) {
  return status_of(::ftruncate(fd, static_cast<off_t>(size)));
}

int PosixPlatform::sync(int fd) {
  // A driver that writes at the flush learns only then that the disk is
  // full.
  return full_or(status_of(::fsync(fd)), fd, 1);
}

int PosixPlatform::change_mode(int fd, unsigned mode) {
  return status_of(::fchmod(fd, mode));
}

int PosixPlatform::change_owner(int fd, unsigned uid, unsigned gid) {
  return status_of(::fchown(fd, uid, gid));
}

int PosixPlatform::list_attributes(int fd, std::vector<std::string>* names) {
  names->clear();
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno;
    std::string all(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(fd, all.data(), all.size());
    // The list grew since it was measured: measure again.
    if (size < 0 && errno == ERANGE) continue;
    if (size < 0) return errno;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
      std::size_t end = all.find('\0', at);
      if (end == std::string::npos) end = static_cast<std::size_t>(size);
      names->push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return 0;
  }
}

int PosixPlatform::get_attribute(int fd, const std::string& name, std::string* value) {
  for (;;) {
    ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return errno;
    value->assign(static_cast<std::size_t>(size), '\0');
    size = ::fgetxattr(fd, name.c_str(), value->data(), value->size());
    if (size < 0 && errno == ERANGE) continue;
    if (size < 0) return errno;
    value->resize(static_cast<std::size_t>(size));
    return 0;
  }
}

int PosixPlatform::set_attribute(int fd, const std::string& name,
                                 const std::string& value) {
  return status_of(::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0));
}

int PosixPlatform::remove_attribute(int fd, const std::string& name) {
  return status_of(::fremovexattr(fd, name.c_str()));
}

int PosixPlatform::read_attribute_settings(std::string* text) {
  int fd = open_at(AT_FDCWD, "/etc/xattr.conf", O_RDONLY);
  if (fd < 0) return errno;
  text->clear();
  char buf[4096];
  int err = 0;
  for (;;) {
    ssize_t n = retried([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) {
      err = status_of(n);
      break;
    }
    text->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

namespace {

// The inode flags a file's owner may set, which a fresh file can take on.
// Immutable and append only are not among them: either would have refused
// the open for writing before any fresh file is made.
constexpr unsigned owner_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                                 FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL |
                                 FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL |
                                 FS_NOCOW_FL | FS_DAX_FL;

// All the inode flags of the open file, in the int that the system reads.
int all_flags(int fd, int* flags) {
  return status_of(::ioctl(fd, FS_IOC_GETFLAGS, flags));
}

}  // namespace

int PosixPlatform::get_flags(int fd, unsigned* flags) {
  int all = 0;
  if (int err = all_flags(fd, &all)) return err;
  *flags = static_cast<unsigned>(all) & owner_flags;
  return 0;
}

int PosixPlatform::set_flags(int fd, unsigned flags) {
  int all = 0;
  if (int err = all_flags(fd, &all)) return err;
  unsigned want = (static_cast<unsigned>(all) & ~owner_flags) | (flags & owner_flags);
  if (want == static_cast<unsigned>(all)) return 0;
  int value = static_cast<int>(want);
  return status_of(::ioctl(fd, FS_IOC_SETFLAGS, &value));
}

int PosixPlatform::entries_fixed(int dir, bool* fixed) {
  *fixed = false;
  // The handle only names the directory: its flags need one that reads it.
  int fd = open_at(dir, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return cannot_list(errno) ? 0 : errno;
  int all = 0;
  int err = status_of(::ioctl(fd, FS_IOC_GETFLAGS, &all));
  ::close(fd);
  if (has_no_flags(err)) return 0;
  if (err != 0) return err;
  *fixed = (static_cast<unsigned>(all) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  return 0;
}

int PosixPlatform::rename(int dir, const std::string& from, const std::string& to,
                          Over over) {
  if (over == Over::replace)
    return status_of(::renameat(dir, from.c_str(), dir, to.c_str()));
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!cannot_refuse_replace(errno)) return errno;
  // Where the file system cannot refuse to replace in a rename, a second
  // link refuses an existing name just as surely.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    if (::unlinkat(dir, from.c_str(), 0) != 0) {
      // No rename, then: the second name goes again, so that from alone
      // names the file, as before.
      int err = errno;
      ::unlinkat(dir, to.c_str(), 0);
      return err;
    }
    return 0;
  }
  int err = errno;
  if (!cannot_link(err)) return err;
  // A file system that gives no file a second name either (network
  // clients such as davfs2 and smbnetfs) gets the name checked just before
  // a plain rename, as a swap that it cannot make is.
  FileInfo there;
  int look = describe_at(dir, to.c_str(), AT_SYMLINK_NOFOLLOW, &there);
  if (look == 0) return EEXIST;
  if (look != ENOENT) return look;
  return status_of(::renameat(dir, from.c_str(), dir, to.c_str()));
}

int PosixPlatform::exchange(int dir, const std::string& a, const std::string& b) {
  return status_of(::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE));
}

int PosixPlatform::remove(int dir, const std::string& name) {
  return status_of(::unlinkat(dir, name.c_str(), 0));
}

int PosixPlatform::sync_dir(int dir) {
  int fd = open_at(dir, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    // A directory we may write but not read cannot be opened to be flushed.
    return cannot_list(errno) ? 0 : errno;
  }
  int err = status_of(::fsync(fd));
  // Some file systems cannot flush a directory; the rename stands anyway.
  if (cannot_flush_directory(err)) err = 0;
  ::close(fd);
  return err;
}

int PosixPlatform::close(int fd) {
  // Linux releases the descriptor even when close fails: never retry it.
  return status_of(::close(fd));
}

unsigned PosixPlatform::user_id() {
  return ::geteuid();
}

bool PosixPlatform::is_console(int fd) {
  // Only a terminal at which the run is in the foreground: there a person
  // is waiting for it. In the background, the terminal stops a process
  // that changes its settings or reads a key from it. The call fails on
  // anything but the run's own terminal, and a group is never -1.
  return ::tcgetpgrp(fd) == ::getpgrp();
}

namespace {

// Writes all of bytes to fd, ignoring failures.
void write_all_to(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    ssize_t r = retried([&] { return ::write(fd, bytes, n); });
    if (r <= 0) return;
    bytes += r;
    n -= static_cast<std::size_t>(r);
  }
}

}  // namespace

void PosixPlatform::write_console(const char* bytes, std::size_t n) {
  write_all_to(STDOUT_FILENO, bytes, n);
}

void PosixPlatform::write_error(const char* bytes, std::size_t n) {
  write_all_to(STDERR_FILENO, bytes, n);
}

void PosixPlatform::pause(int ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000L * 1000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void PosixPlatform::discard_keys() {
  ::tcflush(STDIN_FILENO, TCIFLUSH);
}

void PosixPlatform::read_key() {
  struct termios saved;
  bool have_saved = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_saved) {
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char key;
  retried([&] { return ::read(STDIN_FILENO, &key, 1); });
  if (have_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

namespace {

// The signals whose default action ends the process, all but these: the
// ones that stop the process, go on or are ignored by default, SIGKILL,
// which cannot be held, and SIGINT, SIGPIPE, SIGXFSZ and SIGIO, which
// set_up_signals ignores. The real-time signals end it too.
constexpr int other_signals[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN,  SIGTTOU,
                                 SIGCONT, SIGCHLD, SIGURG,  SIGWINCH, SIGINT,
                                 SIGPIPE, SIGXFSZ, SIGIO};

// What the signal handler removes; written only while the signals are held,
// so that the handler never sees half of it.
volatile sig_atomic_t doomed_dir = -1;
char doomed_name[NAME_MAX + 1];

int hold_depth = 0;
bool handlers_set = false;

void end_by_signal(int sig) {
  int saved = errno;
  if (doomed_dir != -1) ::unlinkat(doomed_dir, doomed_name, 0);
  // Ended by the same signal, so that the caller sees what happened.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
  errno = saved;
}

// Every signal that ends a run. Gathered once: one thread, a plain flag.
const sigset_t& ending_set() {
  static sigset_t set;
  static bool gathered = false;
  if (gathered) return set;
  gathered = true;
  sigfillset(&set);
  for (int sig : other_signals) sigdelset(&set, sig);
  return set;
}

// Lets every signal that ends a run remove the doomed entry first. Only
// once an entry is doomed while the signals are let through: until then
// their own action ends the run just as well, at no cost to the start.
void set_handlers() {
  if (handlers_set) return;
  handlers_set = true;
  struct sigaction action = {};
  action.sa_handler = end_by_signal;
  action.sa_mask = ending_set();
  for (int sig = 1; sig < NSIG; ++sig) {
    bool other = false;
    for (int not_ending : other_signals) other = other || sig == not_ending;
    // The C library's own real-time signals, which it never lets a handler
    // take, fail the sigaction below and are left alone.
    if (other) continue;
    struct sigaction old;
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(sig, &action, &old) == 0 && old.sa_handler == SIG_IGN)
      ::sigaction(sig, &old, nullptr);
  }
}

}  // namespace

void PosixPlatform::set_up_signals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  // The system signals the break of a lease, which the run looks at itself.
  for (int sig : {SIGINT, SIGPIPE, SIGXFSZ, SIGIO}) ::sigaction(sig, &ignore, nullptr);
}

void PosixPlatform::remove_on_signal(int dir, const std::string& name) {
  hold_signals();
  doomed_dir = -1;
  if (!name.empty() && name.size() < sizeof doomed_name) {
    name.copy(doomed_name, name.size());
    doomed_name[name.size()] = '\0';
    doomed_dir = dir;
  }
  release_signals();
}

void PosixPlatform::hold_signals() {
  if (hold_depth++ > 0) return;
  ::sigprocmask(SIG_BLOCK, &ending_set(), nullptr);
}

void PosixPlatform::release_signals() {
  if (hold_depth == 0 || --hold_depth > 0) return;
  if (doomed_dir != -1) set_handlers();
  ::sigprocmask(SIG_UNBLOCK, &ending_set(), nullptr);
}

}  // namespace reflow
