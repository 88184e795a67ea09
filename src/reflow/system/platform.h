// The one seam between the tools and the operating system.
#ifndef REFLOW_SYSTEM_PLATFORM_H_
#define REFLOW_SYSTEM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reflow/system/mount_kind.h"

namespace reflow {

class OpenFile;

// What a look-up or an open file tells about a file.
struct FileInfo {
  enum class Kind { regular, directory, symlink, device, other };
  Kind kind = Kind::other;
  std::int64_t size = 0;
  unsigned mode = 0;  // permission bits, 07777
  unsigned uid = 0;
  unsigned gid = 0;
  std::uint64_t links = 1;
  // Which file this is: no two files on the system share both.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The mount it lies on, so that a file mounted on its entry can be told
  // from its directory's: 0 where the system does not say.
  std::uint64_t mount = 0;
  // When the file's bytes, and anything about it, last changed.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool same_file(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
  // The same file, and nobody has written to it or changed its mode, owner,
  // group or links since other was taken. Those are compared themselves:
  // where the clock moves in coarse ticks, a change made within one tick
  // leaves the change time as it was.
  bool unchanged_since(const FileInfo& other) const {
    return same_file(other) && same_size_mode_owner_links(other) && same_times(other);
  }
  // The same file, and nobody has changed its size, mode, owner, group or
  // links since other was taken, whatever moved its times: reserving room
  // and marking the file move them too, so its bytes must tell the rest.
  bool same_but_times(const FileInfo& other) const {
    return same_file(other) && same_size_mode_owner_links(other);
  }
  // A file on the same device that no look tells from other but by its
  // inode: the same kind, size, mode, owner, group, links and times. A FUSE
  // driver that gives each spelling of a name an inode of its own shows one
  // file so under each.
  bool same_but_number(const FileInfo& other) const {
    return device == other.device && kind == other.kind &&
           same_size_mode_owner_links(other) && same_times(other);
  }
  // The size, mode, owner, group and links of other.
  bool same_size_mode_owner_links(const FileInfo& other) const {
    return size == other.size && mode == other.mode && uid == other.uid &&
           gid == other.gid && links == other.links;
  }
  // The modification and change times of other.
  bool same_times(const FileInfo& other) const {
    return modified_ns == other.modified_ns && changed_ns == other.changed_ns;
  }
  // The same file with the same bytes, mode and owner as when other was
  // taken, whatever moved its entry since: a rename moves the change time.
  bool same_version_as(const FileInfo& other) const {
    return same_file(other) && size == other.size && modified_ns == other.modified_ns &&
           mode == other.mode && uid == other.uid && gid == other.gid;
  }
};

// Every file call below keeps one contract. On success, it returns 0. On
// failure, it returns an errno value; its out-parameters are then
// unspecified, and an OpenFile handed in to hold what it opens holds
// nothing new. Console and signal calls cannot fail.
//
// Files are reached through directory handles, never through path strings
// that could be looked up twice: a name is resolved once into a handle on
// the directory that holds the file's entry, and every later call works
// relative to that handle. A name given to the calls that take a dir is one
// entry of that directory, except where a call says otherwise. A call that
// opens something hands it back in an OpenFile, which closes it however the
// run goes on; calls lend open handles by their numbers.
//
// The seam comes in parts, so that each piece of the engine takes only the
// part it uses, and a test double implements only that part.

// Finding a file and reading it: all that the load needs.
class FileReader {
 public:
  // The handle of the process's working directory, for open_dir.
  static constexpr int working_dir = -100;

  virtual ~FileReader() = default;

  // Opens a handle on the directory at the entry path of dir, or on "/",
  // "." or "..", without following a symbolic link there: ENOTDIR where
  // the entry is a link or no directory. An absolute path ignores dir.
  virtual int open_dir(int dir, const std::string& path, OpenFile* handle) = 0;
  // Describes the entry itself, without following it if it is a link.
  virtual int lookup(int dir, const std::string& name, FileInfo* info) = 0;
  // Lists the names in a directory that start with prefix ("" for all),
  // "." and ".." left out.
  virtual int list_dir(int dir, const std::string& prefix,
                       std::vector<std::string>* names) = 0;
  // Gives the text of the symbolic link at the entry.
  virtual int read_link(int dir, const std::string& name, std::string* target) = 0;
  // Opens a handle that only names the file at the entry, following a link
  // there by the system's own rules; nothing is read or written through it,
  // so even a device is not woken. file_info describes what it names.
  virtual int open_path(int dir, const std::string& name, OpenFile* handle) = 0;
  // Opens the file at the entry for reading. With follow, a link there is
  // followed by the system's own rules; without, a link there fails with
  // ELOOP. Never blocks, whatever the file is.
  virtual int open_read(int dir, const std::string& name, bool follow,
                        OpenFile* file) = 0;
  // Takes an exclusive lock on the open file without waiting for it:
  // EWOULDBLOCK when another run, a writer or a reader holds a lock on it.
  virtual int lock(int fd) = 0;
  // Takes a shared lock on it, as readers take, without waiting for it:
  // EWOULDBLOCK when another holds an exclusive one.
  virtual int lock_shared(int fd) = 0;
  // Claims the open file for this run among the runs that hold it beside
  // readers, waiting no more than a few moments: EWOULDBLOCK when another
  // open of the file holds the claim, which then stands as it was. Of two
  // runs that claim at once, one gets it. The claim stands until the close.
  virtual int claim(int fd) = 0;
  // Takes a lease on the open file, so that the system marks it broken when
  // another process opens the file: on a file open for reading only, a read
  // lease, which an open for writing breaks; on one open for writing, a
  // write lease, which any other open breaks, and which the system grants
  // only where this open is the file's only one. An open that breaks a
  // lease waits until it is given up (or the system's time for that runs
  // out). On success the lease stands until end_lease or the close. On
  // failure: EAGAIN when another process holds the file open for writing
  // now (for a write lease, open at all); EINVAL, EACCES or EOPNOTSUPP where
  // no lease can be had (the file system, or another user's file without
  // the privilege).
  virtual int take_lease(int fd) = 0;
  // Gives the lease of take_lease up, so that the run's own open for writing
  // waits for nothing. On success *broken tells whether another process
  // opened the file so as to break it since the lease was taken; on failure
  // the lease may still stand until the close.
  virtual int end_lease(int fd, bool* broken) = 0;
  // Opens a second handle on the open file fd, which shares its position,
  // its lock and everything else the first holds, and keeps the file open
  // when the first is closed.
  virtual int duplicate(int fd, OpenFile* copy) = 0;
  // Describes an open file.
  virtual int file_info(int fd, FileInfo* info) = 0;
  // Tells what the mount that holds the open file says of itself: its
  // statfs magic and, for a FUSE mount, its type and source. On failure the
  // run takes the mount for a local one, whose abilities it finds by trying.
  virtual int describe_mount(int fd, MountFacts* facts) = 0;
  // Reads up to n bytes at offset; *got is 0 at the end.
  virtual int read(int fd, char* buf, std::size_t n, std::int64_t offset,
                   std::size_t* got) = 0;
  // Closes a handle. OpenFile calls it; nothing else needs to.
  virtual int close(int fd) = 0;
  // The user the run acts as (its effective user id).
  virtual unsigned user_id() = 0;
};

// Making files, writing them and putting them in place.
class FileWriter {
 public:
  // How many characters create_temp adds to a prefix to make a name fresh.
  static constexpr std::size_t temp_suffix_length = 7;

  virtual ~FileWriter() = default;

  // Opens the file at the entry for reading and writing without truncating
  // it; a link there fails with ELOOP. Never blocks.
  virtual int open_write(int dir, const std::string& name, OpenFile* file) = 0;
  // Creates a new file in dir, open for writing, with a fresh name that
  // starts with prefix (cut to leave room for what makes the name fresh);
  // gives that name.
  virtual int create_temp(int dir, const std::string& prefix, unsigned mode,
                          OpenFile* file, std::string* name) = 0;
  // Creates a file in dir that has no name yet, open for writing, so that
  // nobody else can open it until it is linked in: EOPNOTSUPP, EISDIR or
  // EINVAL where the file system cannot make one.
  virtual int create_unnamed(int dir, unsigned mode, OpenFile* file) = 0;
  // Gives the file of create_unnamed the entry name of dir: EEXIST, with
  // nothing changed, when something has that name.
  virtual int link_unnamed(int fd, int dir, const std::string& name) = 0;
  // Gives the file of create_unnamed a fresh name in dir that starts with
  // prefix, as create_temp names its files; gives that name.
  virtual int name_unnamed(int fd, int dir, const std::string& prefix,
                           std::string* name) = 0;
  // Writes up to n bytes at offset; *put may be less than n.
  virtual int write(int fd, const char* buf, std::size_t n, std::int64_t offset,
                    std::size_t* put) = 0;
  // Reserves disk room for the first size bytes of the file without
  // changing its size or its bytes.
  virtual int allocate(int fd, std::int64_t size) = 0;
  // The room left to the running user on the file system of the open file,
  // in bytes: UINT64_MAX where the file system tells none (it counts no
  // blocks at all).
  virtual int free_room(int fd, std::uint64_t* bytes) = 0;
  // Cuts or extends the file to size bytes.
  virtual int truncate(int fd, std::int64_t size) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual int sync(int fd) = 0;
  // Gives the open file the permission bits mode (07777).
  virtual int change_mode(int fd, unsigned mode) = 0;
  // Gives the open file an owner and a group.
  virtual int change_owner(int fd, unsigned uid, unsigned gid) = 0;
  // Whether a rename may replace an entry that has the new name.
  enum class Over { replace, nothing };
  // Renames entry from of dir to to, in the same directory, in one step.
  // Over::replace replaces an entry to; Over::nothing fails with EEXIST
  // when there is one. On failure, from still names the file and to names
  // nothing new.
  virtual int rename(int dir, const std::string& from, const std::string& to,
                     Over over) = 0;
  // Swaps the entries a and b of dir in one step: each then names the file
  // the other named. EINVAL or ENOSYS where the file system cannot;
  // ENOENT when either names nothing.
  virtual int exchange(int dir, const std::string& a, const std::string& b) = 0;
  // Removes the entry, which must not be a directory.
  virtual int remove(int dir, const std::string& name) = 0;
  // Flushes a directory's entries to the disk.
  virtual int sync_dir(int dir) = 0;
};

// What a file carries besides its bytes and mode: its access control lists
// and extended attributes, and the system's settings for copying them.
class AttributeStore {
 public:
  virtual ~AttributeStore() = default;

  // The names of the open file's extended attributes, its access control
  // lists (system.posix_acl_*) among them.
  virtual int list_attributes(int fd, std::vector<std::string>* names) = 0;
  // The value of one extended attribute: ENODATA when the file has none of
  // that name.
  virtual int get_attribute(int fd, const std::string& name, std::string* value) = 0;
  // Sets one extended attribute, creating or replacing it.
  virtual int set_attribute(int fd, const std::string& name,
                            const std::string& value) = 0;
  // Removes one extended attribute: ENODATA when there is none.
  virtual int remove_attribute(int fd, const std::string& name) = 0;
  // The text of the system's settings for copying attributes
  // (/etc/xattr.conf): ENOENT when there are none.
  virtual int read_attribute_settings(std::string* text) = 0;
  // The inode flags of the open file that its owner may set (no dump, no
  // access time, synchronous writes and the like; never immutable or append
  // only), as the system's bits. On failure: ENOTTY, EOPNOTSUPP or EINVAL
  // where the file system has no flags.
  virtual int get_flags(int fd, unsigned* flags) = 0;
  // Gives the open file exactly those of flags among the flags that
  // get_flags gives, keeping its others. On success the system took the
  // request, though a file system may still drop a flag it cannot keep;
  // on failure (EPERM, EACCES, EOPNOTSUPP or EINVAL where a flag cannot be
  // set here) nothing changed.
  virtual int set_flags(int fd, unsigned flags) = 0;
  // Whether the directory dir (a handle of open_dir) lets entries be added
  // but never removed or renamed (append only, or immutable). On success,
  // *fixed says so; a directory that cannot be read, or a file system
  // without flags, says no. On failure, the errno of the look.
  virtual int entries_fixed(int dir, bool* fixed) = 0;
};

// Standard output and the keyboard, for the report and its prompt.
class Console {
 public:
  virtual ~Console() = default;

  // Whether standard handle fd (0 or 1) is the run's terminal, with the run
  // in its foreground process group: true only then, false for anything
  // else (a file, a pipe, another terminal, a run in the background).
  virtual bool is_console(int fd) = 0;
  // Writes bytes to standard output; failures are ignored.
  virtual void write_console(const char* bytes, std::size_t n) = 0;
  // Writes bytes to standard error; failures are ignored.
  virtual void write_error(const char* bytes, std::size_t n) = 0;
  // Waits ms milliseconds; keys typed meanwhile wait to be read or
  // discarded. Cannot fail: an interrupted wait goes on for the rest.
  virtual void pause(int ms) = 0;
  // Discards the keys typed at the console and not yet read.
  virtual void discard_keys() = 0;
  // Waits for one key at the console and reads it without echo; the
  // interrupt key counts as a key. The console's settings are as they were
  // afterwards.
  virtual void read_key() = 0;
};

// The signals that could end a run part way.
class SignalControl {
 public:
  virtual ~SignalControl() = default;

  // Keeps the interrupt key, a closed output pipe and the break of a lease
  // (SIGIO) from ending the run, makes a write past the file size limit
  // fail with EFBIG instead of ending it, and lets every other signal whose
  // default action ends the process (SIGTERM, SIGHUP, SIGUSR1, SIGALRM, the
  // real-time ones and the rest; SIGKILL alone cannot be seen to) remove
  // the file named by remove_on_signal first, then end the process by the
  // same signal.
  virtual void set_up_signals() = 0;
  // Names the entry of dir that a signal ending the run removes: a fresh
  // file not yet in place. An empty name names none.
  virtual void remove_on_signal(int dir, const std::string& name) = 0;
  // Holds the signals that end a run back until the matching release, so
  // that nothing between the two is cut short: one that comes meanwhile
  // ends the run at the release. Holds nest.
  virtual void hold_signals() = 0;
  virtual void release_signals() = 0;
};

// The whole seam, as a run uses it.
class Platform : public FileReader,
                 public FileWriter,
                 public AttributeStore,
                 public Console,
                 public SignalControl {};

// The two file parts of the seam, for a step that finds, reads, makes and
// removes files but needs neither their attributes, the console nor the
// signals. A whole platform lends both.
struct FileAccess {
  FileAccess(FileReader& reader, FileWriter& writer) : reader(reader), writer(writer) {}
  FileAccess(Platform& platform) : FileAccess(platform, platform) {}
  FileReader& reader;
  FileWriter& writer;
};

}  // namespace reflow

#endif  // REFLOW_SYSTEM_PLATFORM_H_
