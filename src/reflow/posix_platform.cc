/*
 * Carries out the platform seam with direct system calls, turning each failed file call into the
 * errno value it returns. Look-ups and open handles share one translation of stat results, and the
 * plain opens share one set of flags. Reads, writes, opens and reservations start over when a
 * signal interrupts them, so callers do not see EINTR from those. The console calls act on the
 * whole process: one sets signal handling for good, another borrows the terminal modes and puts
 * them back.
 */
#include "reflow/posix_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace reflow {

namespace {

// Serves both lstat and fstat; a symlink can turn up only from lstat, since the opens here follow
// links.
void describe(const struct stat& st, FileInfo* info) {
  if (S_ISREG(st.st_mode)) {
    info->kind = FileInfo::Kind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info->kind = FileInfo::Kind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info->kind = FileInfo::Kind::symlink;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    info->kind = FileInfo::Kind::device;
  } else {
    // FIFOs and sockets land here.
    info->kind = FileInfo::Kind::other;
  }
  info->size = st.st_size;
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
  info->mode = st.st_mode & 07777;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->links = st.st_nlink;
}

// Opens without blocking on a FIFO and without taking a terminal over.
int open_file(const std::string& path, int flags, int* fd) {
  int got;
  do {
    // With O_NONBLOCK, opening a FIFO for writing that has no reader fails at once with ENXIO
    // instead of waiting.
    got = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;
  *fd = got;
  return 0;
}

}  // namespace

int PosixPlatform::lookup(const std::string& path, FileInfo* info) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  describe(st, info);
  return 0;
}

int PosixPlatform::list_dir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  names->clear();
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (struct dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  // Taken before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  return err;
}

int PosixPlatform::read_link(const std::string& path, std::string* target) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return errno;
  // readlink cuts a long target silently, so a full buffer may be a cut one. The longest target
  // accepted is 4095 bytes.
  if (static_cast<std::size_t>(n) == sizeof buf) return ENAMETOOLONG;
  target->assign(buf, static_cast<std::size_t>(n));
  return 0;
}

int PosixPlatform::open_read(const std::string& path, int* fd) {
  return open_file(path, O_RDONLY, fd);
}

int PosixPlatform::open_write(const std::string& path, int* fd) {
  return open_file(path, O_WRONLY, fd);
}

// Tries up to 100 names and gives EEXIST if all are taken. The umask narrows mode, so exact
// permission bits need change_mode afterwards.
int PosixPlatform::create_temp(const std::string& dir, const std::string& prefix,
                               unsigned mode, int* fd, std::string* path) {
  // The pid and the clock make a clash unlikely; O_EXCL makes it harmless.
  static unsigned counter = 0;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^
                  static_cast<unsigned>(now.tv_nsec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter outlives the call, so calls that get the same seed still try different names.
    unsigned value = seed + 40503u * ++counter;
    char suffix[8];
    for (int i = 0; i < 7; ++i) {
      // Writes value in base 36, lowest digit first: 37 gives "bbaaaaa". Seven digits hold any
      // 32-bit value, so different values never share a suffix.
      suffix[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[value % 36];
      value /= 36;
    }
    suffix[7] = '\0';
    std::string candidate = dir + "/" + prefix + suffix;
    int got;
    do {
      got = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) {
      // A swap cannot fail, so the file made is never left unnamed.
      *fd = got;
      path->swap(candidate);
      return 0;
    }
    // Only a name clash is worth another try; a full disk or a refused directory would fail again.
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int PosixPlatform::file_info(int fd, FileInfo* info) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  describe(st, info);
  return 0;
}

int PosixPlatform::read(int fd, char* buf, std::size_t n, std::size_t* got) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  *got = static_cast<std::size_t>(r);
  return 0;
}

int PosixPlatform::write(int fd, const char* buf, std::size_t n, std::int64_t offset,
                         std::size_t* put) {
  ssize_t r;
  do {
    // pwrite takes its own offset and leaves the file position alone, so after a short write the
    // caller goes on at offset plus *put.
    r = ::pwrite(fd, buf, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  *put = static_cast<std::size_t>(r);
  return 0;
}

int PosixPlatform::allocate(int fd, std::int64_t size) {
  // Linux can reserve room past the end without moving the end, so that a
  // run killed before its first write leaves the file as it was.
  int err;
  do {
    // A file system without this call reports EOPNOTSUPP, and a size of 0 gives EINVAL; both go to
    // the caller.
    err = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ? 0
                                                                                 : errno;
  } while (err == EINTR);
  return err;
}

int PosixPlatform::truncate(int fd, std::int64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

// Covers the file but not necessarily its directory entry, which is why sync_dir exists beside it.
int PosixPlatform::sync(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

int PosixPlatform::change_mode(int fd, unsigned mode) {
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

// A change of owner can clear the setuid and setgid bits, so mode bits meant to last are set after
// it.
int PosixPlatform::change_owner(int fd, unsigned uid, unsigned gid) {
  return ::fchown(fd, uid, gid) == 0 ? 0 : errno;
}

// Both paths must lie on one file system, or the call fails with EXDEV.
int PosixPlatform::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixPlatform::remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int PosixPlatform::sync_dir(const std::string& dir) {
  int fd = -1;
  if (int err = open_file(dir, O_RDONLY | O_DIRECTORY, &fd)) {
    // A directory we may write but not read cannot be opened to be flushed.
    return err == EACCES || err == EPERM ? 0 : err;
  }
  // Kept before close can overwrite errno.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  // Some file systems cannot flush a directory; the rename stands anyway.
  if (err == EINVAL || err == EROFS) err = 0;
  ::close(fd);
  return err;
}

int PosixPlatform::close(int fd) {
  // Linux releases the descriptor even when close fails: never retry it.
  return ::close(fd) == 0 ? 0 : errno;
}

bool PosixPlatform::is_console(int fd) {
  return ::isatty(fd) == 1;
}

void PosixPlatform::write_console(const char* bytes, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::write(STDOUT_FILENO, bytes, n);
    if (r < 0 && errno == EINTR) continue;
    // Stopping on 0 as well as on an error keeps the loop from spinning without progress.
    if (r <= 0) return;
    bytes += r;
    n -= static_cast<std::size_t>(r);
  }
}

void PosixPlatform::wait_for_key() {
  // The pause lets a key that is still held down be discarded with the rest.
  struct timespec pause = {0, 100 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  struct termios saved;
  // Fails when standard input is no terminal; the modes are then left alone, and the read below
  // takes a byte or meets the end.
  bool have_saved = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_saved) {
    struct termios raw = saved;
    // Without ICANON a key arrives before Enter is pressed; without ISIG, Ctrl-C is read as a byte
    // instead of raising a signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    // Blocks until one byte is there, with no time limit.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char key;
  // Only an interrupted read is repeated; end of input or another error ends the wait.
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  // The modes belong to the terminal, not the process, so the shell would otherwise be left
  // without echo.
  if (have_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

// With SIGPIPE ignored, a write to a closed pipe returns EPIPE, on which write_console gives up
// quietly.
void PosixPlatform::ignore_interrupt() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace reflow
