// Preloaded into a tool beside libfiu's POSIX wrappers, for the robustness
// tests: it decides which call of which point fails, and records every call
// the tool's main makes, so that a test can tell that a failure really was
// injected.
//
// Environment:
//   FIU_NTH_RULES   rules separated by ';', each "PATTERN,N,ACTION":
//                   PATTERN is a point name or a glob ("posix/io/*"); the
//                   Nth call counted over the points it matches (1-based;
//                   0 means every call) fails with errno ACTION, or with
//                   "kill" the process kills itself with SIGKILL just
//                   before that call is made, or with "stop" it stops
//                   itself with SIGSTOP there and makes the call once it
//                   is continued. A "/reduce" or "/nothing" point is
//                   matched only by a pattern that names it. A "/reduce"
//                   failure makes the call read or write fewer bytes
//                   (always at least one fewer, see random() below); a
//                   "/nothing" one makes a write put nothing and report
//                   success, giving 0, as a device may. The points
//                   "linux/io/xattr/*" count and fail only the reads of an
//                   attribute or of the list of them into a buffer, where
//                   ERANGE says that it grew since it was measured. The
//                   point "linux/io/meta/statx" counts every look at a name
//                   or an open file, which only a pattern of its own (or
//                   "*io/*") watches. A "/overstate" failure of
//                   "linux/io/xattr/fgetxattr" or "linux/io/xattr/flistxattr"
//                   makes a measure (a call without a buffer) give more
//                   room than the value or list takes, as a file system
//                   may that gives only a bound; the read into the buffer
//                   then gives the true length.
//   FIU_NTH_WATCH   globs of points to record besides the rules' own
//                   (default "posix/io/*").
//   FIU_NTH_RECORD  the file that receives one line per event:
//                     main                      main has started
//                     call POINT K [FLAGS]      the Kth call of POINT; an
//                                               openat's flags follow
//                     fail POINT K ERRNO        ... was made to fail
//                     kill POINT K              ... is about to be killed
//                     stop POINT K              ... is about to stop
//                     timer NS                  a kill is due NS after main
//                     end STATUS NS             main returned after NS
//   FIU_NTH_KILL_AFTER_NS  SIGKILL the process this long after main starts.
//   FIU_NTH_NO_TMPFILE  when set and not empty, every openat with O_TMPFILE
//                   fails with EOPNOTSUPP, as on a file system that cannot
//                   make a file without a name; such a call is not counted.
//
// Only calls made while main runs are counted: whatever the loader, the
// libraries' constructors or the exit handlers do is not the tool's. The
// record is written with raw system calls, which no wrapper sees.
#define _GNU_SOURCE
#define FIU_ENABLE 1
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fiu-control.h>
#include <fiu.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

// Every point libfiu's POSIX preload library offers for files, the memory
// ones, and those of the directory-relative calls and the reservation of
// room that this library wraps itself, since libfiu's preload does not.
// clang-format off
static const char* const known_points[] = {
    "posix/io/oc/openat",     "posix/io/dir/renameat",
    "posix/io/dir/renameat2", "posix/io/dir/unlinkat",
    "posix/io/oc/open",       "posix/io/oc/close",
    "posix/io/rw/read",       "posix/io/rw/read/reduce",
    "posix/io/rw/pread",      "posix/io/rw/pread/reduce",
    "posix/io/rw/readv",      "posix/io/rw/readv/reduce",
    "posix/io/rw/preadv",     "posix/io/rw/preadv/reduce",
    "posix/io/rw/write",      "posix/io/rw/write/reduce",
    "posix/io/rw/pwrite",     "posix/io/rw/pwrite/reduce",
    "posix/io/rw/writev",     "posix/io/rw/writev/reduce",
    "posix/io/rw/pwritev",    "posix/io/rw/pwritev/reduce",
    "posix/io/rw/truncate",   "posix/io/rw/ftruncate",
    "posix/io/sync/fsync",    "posix/io/sync/fdatasync",
    "posix/io/dir/opendir",   "posix/io/dir/fdopendir",
    "posix/io/dir/readdir",   "posix/io/dir/readdir_r",
    "posix/io/dir/closedir",  "posix/io/dir/rename",
    "posix/io/dir/unlink",    "linux/io/sync_file_range",
    "libc/mm/malloc",         "libc/mm/calloc",
    "libc/mm/realloc",        "posix/io/rw/fallocate",
    "posix/io/dir/linkat",    "posix/io/meta/fchown",
    "posix/io/meta/fchmod",   "posix/io/meta/fsetxattr",
    "posix/io/meta/fremovexattr",
    "posix/io/rw/write/nothing", "posix/io/rw/pwrite/nothing",
    "linux/io/xattr/fgetxattr",  "linux/io/xattr/flistxattr",
    "linux/io/meta/statx",
    "linux/io/xattr/fgetxattr/overstate",
    "linux/io/xattr/flistxattr/overstate",
};
// clang-format on
enum { point_count = sizeof known_points / sizeof known_points[0] };

enum { max_rules = 8, max_text = 4096 };

struct rule {
  char pattern[128];
  long n;
  int kill;
  int stop;
  int err;
  long seen;
};

static struct rule rules[max_rules];
static int rule_count;
static long point_calls[point_count];
static unsigned point_rules[point_count];  // bit i: rule i matches the point
static int record_fd = -1;
static volatile int armed;
static long long kill_after_ns = -1;
static int no_tmpfile;
// The flags of the openat being made, for its record; -1 for other calls.
static int opening_flags = -1;
static struct timespec main_start;
static int (*real_main)(int, char**, char**);

static void put(char* line, size_t* len, const char* s) {
  while (*s && *len < 255) line[(*len)++] = *s++;
}

static void put_number(char* line, size_t* len, long long value) {  // value >= 0
  char digits[24];
  int n = 0;
  unsigned long long v = (unsigned long long)value;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0 && *len < 255) line[(*len)++] = digits[--n];
}

// Writes "WORD [POINT] [A] [B]\n"; a negative number is left out.
static void record(const char* word, const char* point, long long a, long long b) {
  if (record_fd < 0) return;
  char line[256];
  size_t len = 0;
  put(line, &len, word);
  if (point) {
    put(line, &len, " ");
    put(line, &len, point);
  }
  if (a >= 0) {
    put(line, &len, " ");
    put_number(line, &len, a);
  }
  if (b >= 0) {
    put(line, &len, " ");
    put_number(line, &len, b);
  }
  line[len++] = '\n';
  syscall(SYS_write, record_fd, line, len);
}

static long long since_main_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - main_start.tv_sec) * 1000000000LL +
         (now.tv_nsec - main_start.tv_nsec);
}

// The last part of a point that changes what a call does instead of
// failing it ("reduce", "nothing", "overstate"), or NULL.
static const char* variant_of(const char* name) {
  static const char* const variants[] = {"/reduce", "/nothing", "/overstate"};
  size_t len = strlen(name);
  for (size_t i = 0; i < sizeof variants / sizeof variants[0]; ++i) {
    size_t tail = strlen(variants[i]);
    if (len >= tail && strcmp(name + len - tail, variants[i]) == 0) {
      return variants[i] + 1;
    }
  }
  return NULL;
}

static int matches(const char* pattern, const char* name) {
  const char* variant = variant_of(name);
  if (variant && strstr(pattern, variant) == NULL) return 0;
  return fnmatch(pattern, name, 0) == 0;
}

static int point_index(const char* name) {
  for (int i = 0; i < point_count; ++i) {
    if (strcmp(known_points[i], name) == 0) return i;
  }
  return -1;
}

// Called by libfiu for each call of a watched point; name is the point's
// own, since every point is enabled by its full name.
static int decide(const char* name, int* failnum, void** failinfo, unsigned* flags) {
  (void)flags;
  if (!armed) return 0;
  int point = point_index(name);
  if (point < 0) return 0;
  long k = ++point_calls[point];
  record("call", name, k, opening_flags);
  for (int i = 0; i < rule_count; ++i) {
    struct rule* r = &rules[i];
    if (!(point_rules[point] & (1u << i))) continue;
    long seen = ++r->seen;
    if (r->n != 0 && seen != r->n) continue;
    if (r->kill) {
      record("kill", name, k, -1);
      syscall(SYS_kill, getpid(), SIGKILL);
    }
    if (r->stop) {
      record("stop", name, k, -1);
      syscall(SYS_kill, getpid(), SIGSTOP);
      return 0;
    }
    record("fail", name, k, r->err);
    *failnum = 1;
    *failinfo = (void*)(long)r->err;
    return 1;
  }
  return 0;
}

// libfiu shortens a reduced call by random() % count bytes, which cuts
// nothing once in count calls, so a test that cuts a write short would
// now and then see it whole. The tool makes no use of random(); with this
// one a reduced call of 2 or more bytes is always cut, by an amount that
// varies with its length (2^31 - 1 is prime, so no smaller count divides
// it).
long random(void) {
  return 2147483647L;
}

static void parse_rules(const char* text) {
  char copy[max_text];
  strncpy(copy, text, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  char* state = NULL;
  for (char* item = strtok_r(copy, ";", &state); item && rule_count < max_rules;
       item = strtok_r(NULL, ";", &state)) {
    char* inner = NULL;
    char* pattern = strtok_r(item, ",", &inner);
    char* n = strtok_r(NULL, ",", &inner);
    char* action = strtok_r(NULL, ",", &inner);
    if (!pattern || !n || !action) continue;
    struct rule* r = &rules[rule_count++];
    strncpy(r->pattern, pattern, sizeof r->pattern - 1);
    r->n = strtol(n, NULL, 10);
    r->kill = strcmp(action, "kill") == 0;
    r->stop = strcmp(action, "stop") == 0;
    r->err = r->kill || r->stop ? 0 : (int)strtol(action, NULL, 10);
    // A failure without an errno would let libfiu pick one at random.
    if (!r->kill && !r->stop && r->err <= 0) r->err = EIO;
  }
}

static int watched(const char* name, const char* watch) {
  for (int i = 0; i < rule_count; ++i) {
    if (matches(rules[i].pattern, name)) return 1;
  }
  char copy[max_text];
  strncpy(copy, watch, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  char* state = NULL;
  for (char* item = strtok_r(copy, ";", &state); item;
       item = strtok_r(NULL, ";", &state)) {
    if (matches(item, name)) return 1;
  }
  return 0;
}

static void __attribute__((constructor)) fiu_nth_init(void) {
  const char* path = getenv("FIU_NTH_RECORD");
  if (path && *path) {
    record_fd = (int)syscall(SYS_openat, AT_FDCWD, path,
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  const char* text = getenv("FIU_NTH_RULES");
  if (text) parse_rules(text);
  const char* after = getenv("FIU_NTH_KILL_AFTER_NS");
  if (after && *after) kill_after_ns = strtoll(after, NULL, 10);
  const char* tmpfile = getenv("FIU_NTH_NO_TMPFILE");
  no_tmpfile = tmpfile && *tmpfile;
}

// The points are enabled only once main is reached: libfiu allocates as it
// enables them, and its wrappers of the memory calls are not ready before
// their own constructors have run, which may come after this library's.
static void enable_points(void) {
  const char* watch = getenv("FIU_NTH_WATCH");
  if (!watch) watch = "posix/io/*";
  fiu_init(0);
  for (int i = 0; i < point_count; ++i) {
    for (int j = 0; j < rule_count; ++j) {
      if (matches(rules[j].pattern, known_points[i])) point_rules[i] |= 1u << j;
    }
    if (watched(known_points[i], watch)) {
      fiu_enable_external(known_points[i], 1, NULL, 0, decide);
    }
  }
}

static void arm_kill_timer(void) {
  if (kill_after_ns < 0) return;
  if (kill_after_ns == 0) {
    record("timer", NULL, 0, -1);
    syscall(SYS_kill, getpid(), SIGKILL);
  }
  struct sigevent event;
  memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGKILL;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return;
  struct itimerspec when;
  memset(&when, 0, sizeof when);
  when.it_value.tv_sec = kill_after_ns / 1000000000LL;
  when.it_value.tv_nsec = kill_after_ns % 1000000000LL;
  // Recorded first: a short delay may end the process within the call.
  record("timer", NULL, kill_after_ns, -1);
  timer_settime(timer, 0, &when, NULL);
}

static int wrapped_main(int argc, char** argv, char** envp) {
  enable_points();
  clock_gettime(CLOCK_MONOTONIC, &main_start);
  record("main", NULL, -1, -1);
  arm_kill_timer();
  armed = 1;
  int status = real_main(argc, argv, envp);
  armed = 0;
  record("end", NULL, status, since_main_ns());
  return status;
}

typedef int start_main_fn(int (*)(int, char**, char**), int, char**, void (*)(void),
                          void (*)(void), void (*)(void), void*);

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv,
                      void (*init)(void), void (*fini)(void), void (*rtld_fini)(void),
                      void* stack_end) {
  start_main_fn* next = (start_main_fn*)dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return next(wrapped_main, argc, argv, init, fini, rtld_fini, stack_end);
}

// The directory-relative calls and the reservation of room, failed through
// points of their own as libfiu's preload fails the path-based ones.
#define FAIL_IF_POINT(point)             \
  do {                                   \
    if (fiu_fail(point)) {               \
      errno = (int)(long)fiu_failinfo(); \
      return -1;                         \
    }                                    \
  } while (0)

static void* next(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

int openat(int dir, const char* path, int flags, ...) {
  static int (*real)(int, const char*, int, ...);
  if (!real) real = (int (*)(int, const char*, int, ...))next("openat");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (no_tmpfile && armed && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  opening_flags = flags;
  int failed = fiu_fail("posix/io/oc/openat");
  opening_flags = -1;
  if (failed) {
    errno = (int)(long)fiu_failinfo();
    return -1;
  }
  return real(dir, path, flags, mode);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) real = (int (*)(int, const char*, int, const char*))next("renameat");
  FAIL_IF_POINT("posix/io/dir/renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  if (!real) {
    real = (int (*)(int, const char*, int, const char*, unsigned))next("renameat2");
  }
  FAIL_IF_POINT("posix/io/dir/renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char* path, int flags) {
  static int (*real)(int, const char*, int);
  if (!real) real = (int (*)(int, const char*, int))next("unlinkat");
  FAIL_IF_POINT("posix/io/dir/unlinkat");
  return real(dir, path, flags);
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  static int (*real)(int, int, off_t, off_t);
  if (!real) real = (int (*)(int, int, off_t, off_t))next("fallocate");
  FAIL_IF_POINT("posix/io/rw/fallocate");
  return real(fd, mode, offset, len);
}

// The same call, under the name a build with 64-bit offsets on a 32-bit
// system links to.
int fallocate64(int fd, int mode, off64_t offset, off64_t len) {
  static int (*real)(int, int, off64_t, off64_t);
  if (!real) real = (int (*)(int, int, off64_t, off64_t))next("fallocate64");
  FAIL_IF_POINT("posix/io/rw/fallocate");
  return real(fd, mode, offset, len);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (!real) real = (int (*)(int, const char*, int, const char*, int))next("linkat");
  FAIL_IF_POINT("posix/io/dir/linkat");
  return real(from_dir, from, to_dir, to, flags);
}

// The calls that give a fresh file its owner, mode and attributes: a test
// can hold a run between any two of them.
int fchown(int fd, uid_t uid, gid_t gid) {
  static int (*real)(int, uid_t, gid_t);
  if (!real) real = (int (*)(int, uid_t, gid_t))next("fchown");
  FAIL_IF_POINT("posix/io/meta/fchown");
  return real(fd, uid, gid);
}

int fchmod(int fd, mode_t mode) {
  static int (*real)(int, mode_t);
  if (!real) real = (int (*)(int, mode_t))next("fchmod");
  FAIL_IF_POINT("posix/io/meta/fchmod");
  return real(fd, mode);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static int (*real)(int, const char*, const void*, size_t, int);
  if (!real)
    real = (int (*)(int, const char*, const void*, size_t, int))next("fsetxattr");
  FAIL_IF_POINT("posix/io/meta/fsetxattr");
  return real(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
  static int (*real)(int, const char*);
  if (!real) real = (int (*)(int, const char*))next("fremovexattr");
  FAIL_IF_POINT("posix/io/meta/fremovexattr");
  return real(fd, name);
}

// A write that puts nothing and reports success, through the "/nothing"
// points; libfiu's own wrappers of these calls come first and call these.
ssize_t write(int fd, const void* buf, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t))next("write");
  if (fiu_fail("posix/io/rw/write/nothing")) return 0;
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))next("pwrite");
  if (fiu_fail("posix/io/rw/pwrite/nothing")) return 0;
  return real(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off64_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t, off64_t))next("pwrite64");
  if (fiu_fail("posix/io/rw/pwrite/nothing")) return 0;
  return real(fd, buf, n, offset);
}

// The reads of an attribute's value and of the list of names, which may
// find that it grew since it was measured; a measure (size 0) is neither
// counted nor failed, but may be overstated.
enum { overstated_by = 16 };

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  static ssize_t (*real)(int, const char*, void*, size_t);
  if (!real) real = (ssize_t(*)(int, const char*, void*, size_t))next("fgetxattr");
  if (size > 0) FAIL_IF_POINT("linux/io/xattr/fgetxattr");
  ssize_t got = real(fd, name, value, size);
  if (size == 0 && got >= 0 && fiu_fail("linux/io/xattr/fgetxattr/overstate"))
    got += overstated_by;
  return got;
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  static ssize_t (*real)(int, char*, size_t);
  if (!real) real = (ssize_t(*)(int, char*, size_t))next("flistxattr");
  if (size > 0) FAIL_IF_POINT("linux/io/xattr/flistxattr");
  ssize_t got = real(fd, list, size);
  if (size == 0 && got >= 0 && fiu_fail("linux/io/xattr/flistxattr/overstate"))
    got += overstated_by;
  return got;
}

// Every look at a name or an open file, so that a kill can come between
// two looks too.
int statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
  static int (*real)(int, const char*, int, unsigned, struct statx*);
  if (!real)
    real = (int (*)(int, const char*, int, unsigned, struct statx*))next("statx");
  FAIL_IF_POINT("linux/io/meta/statx");
  return real(dir, path, flags, mask, out);
}
