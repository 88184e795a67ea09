// Both tools end to end on real file systems that the test mounts itself:
// loop images of ext4, xfs, btrfs, FAT16, FAT32, exFAT and NTFS, a tmpfs,
// kernel overlays, and bindfs, through the kernel's drivers or the FUSE
// drivers that Debian ships. On each: a plain file, a hard link, a
// directory that cannot be written, the name typed in another case, a full
// disk and kills at random moments, with the bytes against the tests' own
// model and the owner, mode, access control list and attributes as before,
// where the kind keeps them. Needs root, or a user namespace for the kinds
// that one may mount; a mount that this machine refuses is skipped with
// its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "file_oracle.h"
#include "fiu_harness.h"
#include "metadata.h"
#include "mount_guard.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "reflow/system/posix_platform.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {
namespace {

// How a kind is made and mounted.
enum class Maker {
  loop,
  tmpfs,
  ramfs,
  overlay_lower,
  overlay_copied_up,
  fusefat,
  exfat,
  ntfs,
  lowntfs,  // NTFS by lowntfs-3g, whose options may fold the case of names
  bindfs
};

struct Kind {
  const char* label;  // also the type of a loop image's kernel mount
  Maker maker;
  std::vector<std::string> mkfs;  // the program and its options, the image last
  int image_mb;
  std::string options;  // mount options
  bool links;           // a file can have a second name
  bool owners;          // each file keeps its owner, group and mode
  bool acl;             // each file keeps an access control list
  bool xattrs;          // each file keeps user attributes, and a run may set them
};

// Whether the kind has no size limit, so that no disk can be filled.
bool unlimited(const Kind& k) {
  return k.maker == Maker::ramfs;
}

void PrintTo(const Kind& k, std::ostream* os) {
  *os << k.label;
}

// The kinds, with what each keeps as its driver documents it: links,
// owners (and so modes), access control lists, user attributes.
// clang-format off
const Kind kinds[] = {
    {"ext4",   Maker::loop, {"mkfs.ext4", "-q", "-F"},  32, "",         true,  true,  true,  true},
    {"xfs",    Maker::loop, {"mkfs.xfs", "-q", "-f"},  300, "",         true,  true,  true,  true},
    {"btrfs",  Maker::loop, {"mkfs.btrfs", "-q", "-f"}, 128, "",        true,  true,  true,  true},
    {"tmpfs",  Maker::tmpfs, {},                        16, "size=16m", true,  true,  true,  true},
    // The upper layer is a small tmpfs of its own, so that it can be filled.
    {"overlay_lower",     Maker::overlay_lower,     {}, 16, "",         true,  true,  true,  true},
    {"overlay_copied_up", Maker::overlay_copied_up, {}, 16, "",         true,  true,  true,  true},
    // 32 KB clusters: FAT16 takes no fewer than 4,085 of them.
    {"fat16",  Maker::fusefat, {"mkfs.fat", "-F", "16", "-s", "64"}, 130, "rw+", false, false, false, false},
    {"fat32",  Maker::fusefat, {"mkfs.fat", "-F", "32", "-s", "64"},  16, "rw+", false, false, false, false},
    {"exfat",  Maker::exfat, {"mkfs.exfat"},            16, "",         false, false, false, false},
    {"ntfs",   Maker::ntfs, {"mkfs.ntfs", "-q", "-F", "-f"}, 16, "",    true,  false, false, true},
    {"ntfs_acl", Maker::ntfs, {"mkfs.ntfs", "-q", "-F", "-f"}, 16, "permissions,acl",
                                                                        true,  true,  true,  true},
    {"bindfs", Maker::bindfs, {},                       16, "",         true,  true,  true,  true},
    {"lowntfs_ignore_case", Maker::lowntfs, {"mkfs.ntfs", "-q", "-F", "-f"}, 16, "ignore_case",
                                                                        true,  false, false, true},
    // The same without user attributes: no mark, so a plain file goes by
    // rename, named as listed.
    {"lowntfs_ignore_case_no_marks", Maker::lowntfs, {"mkfs.ntfs", "-q", "-F", "-f"}, 16,
     "ignore_case,streams_interface=none",                              true,  false, false, false},
    // Hard links, but no attributes of users.
    {"ramfs",  Maker::ramfs, {},                        0, "",          true,  true,  false, false},
};
// clang-format on

bool overlay(const Kind& k) {
  return k.maker == Maker::overlay_lower || k.maker == Maker::overlay_copied_up;
}

// Whether the kind lists every name in lower case, whatever the medium
// holds, so that a run rewrites even a plain file in place to keep its
// spelling there.
bool hides_spelling(const Kind& k) {
  return k.maker == Maker::lowntfs && k.options == "ignore_case";
}

// The driver that mounts a kind, or "" for the kernel's own.
std::string driver_of(const Kind& k) {
  switch (k.maker) {
    case Maker::fusefat:
      return "fusefat";
    case Maker::exfat:
      return "mount.exfat-fuse";
    case Maker::ntfs:
      return "ntfs-3g";
    case Maker::lowntfs:
      return "lowntfs-3g";
    case Maker::bindfs:
      return "bindfs";
    default:
      return "";
  }
}

// Room in TMPDIR for a kind's image beyond its own size: the scratch files
// of the cases beside it.
constexpr long long scratch_room = 8LL << 20;

// A mounted file system of one kind, made in a scratch directory and taken
// down, with its driver and loop device, however the test ends. Nothing is
// written before every program it needs is found and the room for its
// image is there.
class Mount {
 public:
  Mount(const Kind& kind, const std::string& base) : kind_(kind) {
    for (const std::string& program :
         {kind.mkfs.empty() ? "" : kind.mkfs[0], driver_of(kind)}) {
      if (program.empty()) continue;
      find_helper(program, &refusal_);
      if (refusal_) return;
    }
    if (Refusal r = private_mounts()) {
      refusal_ = r;
      return;
    }
    base_ = base;
    root_ = base + "/mnt";
    std::filesystem::create_directories(root_);
    if (overlay(kind)) {
      layers_ = base + "/layers";
      std::filesystem::create_directories(layers_);
      if (!guard_.mount("tmpfs", layers_, "tmpfs", "size=16m")) {
        refusal_ = guard_.refusal();
        return;
      }
      std::filesystem::create_directories(layers_ + "/lower");
      refusal_ = mount_overlay();
      return;
    }
    std::string image = base + "/image";
    if (!kind.mkfs.empty()) {
      if (std::string why = room_for(
              base, (static_cast<long long>(kind.image_mb) << 20) + scratch_room);
          !why.empty()) {
        refusal_ = {"the image " + why};
        return;
      }
      int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kind.image_mb) << 20) != 0) {
        refusal_ = {"cannot make the image: " + std::string(std::strerror(errno))};
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      std::vector<std::string> args(kind.mkfs.begin() + 1, kind.mkfs.end());
      args.push_back(image);
      refusal_ = run_helper(kind.mkfs[0], args);
      if (refusal_) return;
    }
    bool mounted = false;
    switch (kind.maker) {
      case Maker::loop:
        mounted = guard_.mount_image(image, root_, kind.label);
        break;
      case Maker::tmpfs:
        mounted = guard_.mount("tmpfs", root_, "tmpfs", kind.options);
        break;
      case Maker::ramfs:
        mounted = guard_.mount("ramfs", root_, "ramfs");
        break;
      case Maker::fusefat:
        mounted =
            guard_.mount_driver("fusefat", {"-o", kind.options, image, root_}, root_);
        break;
      case Maker::exfat: {
        // The driver takes a block device only.
        std::string device = guard_.attach_loop(image);
        mounted = !device.empty() &&
                  guard_.mount_driver("mount.exfat-fuse", {device, root_}, root_);
        break;
      }
      case Maker::ntfs:
        mounted = guard_.mount_driver("ntfs-3g", ntfs_args(), root_);
        break;
      case Maker::lowntfs:
        mounted = guard_.mount_driver("lowntfs-3g", ntfs_args(), root_);
        break;
      case Maker::bindfs:
        // Its own small tmpfs beneath, so that the disk can be filled.
        layers_ = base + "/source";
        std::filesystem::create_directories(layers_);
        mounted = guard_.mount("tmpfs", layers_, "tmpfs", "size=16m") &&
                  guard_.mount_driver("bindfs", bindfs_args(), root_);
        break;
      default:
        break;
    }
    if (!mounted) refusal_ = guard_.refusal();
  }

  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Why the mount could not be made, or nothing.
  const Refusal& refusal() const { return refusal_; }
  // What holds the mounts.
  const MountGuard& guard() const { return guard_; }
  // Where the tools run.
  const std::string& root() const { return root_; }
  // Where the files of a case are put before ready(): the lower layer of
  // an overlay, else the root.
  std::string prep() const { return overlay(kind_) ? layers_ + "/lower" : root_; }
  // The path under the root as the file system beneath bindfs has it, or
  // the path itself: bindfs gives each name a node of its own in the
  // kernel's cache, so that another name of a file rewritten in place may
  // show its old size and bytes for a while.
  std::string beneath(const std::string& path) const {
    if (kind_.maker != Maker::bindfs) return path;
    return layers_ + path.substr(root_.size());
  }
  // Unmounts the file system and mounts the same medium again at the root,
  // on another device number: another loop device for an image, another
  // anonymous number for a FUSE mount, as when a stick is plugged in again.
  // Gives "" on success, or why it cannot be done for this kind.
  bool can_remount() const {
    return kind_.maker == Maker::loop || kind_.maker == Maker::ntfs ||
           kind_.maker == Maker::lowntfs || kind_.maker == Maker::bindfs;
  }
  std::string remount() {
    if (!can_remount()) return std::string(kind_.label) + " keeps nothing over a remount";
    struct stat was;
    if (::stat(root_.c_str(), &was) != 0) return "the root is gone";
    // Other mounts take the numbers that come free, until the medium comes
    // back on another one; their guards take them down at the end.
    std::vector<std::unique_ptr<MountGuard>> holders;
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (!guard_.unmount(root_)) return "cannot take the mount down";
      auto& holder = holders.emplace_back(std::make_unique<MountGuard>());
      std::string n = std::to_string(attempt);
      if (kind_.maker == Maker::loop) {
        // A loop device of its own takes the number the image's had.
        std::string spare = base_ + "/spare" + n;
        int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        bool made = fd >= 0 && ::ftruncate(fd, 1 << 20) == 0;
        if (fd >= 0) ::close(fd);
        if (!made) return "cannot make a spare image";
        if (holder->attach_loop(spare).empty()) return holder->refusal().why;
      }
      // Some take a number of their own beside the device's (btrfs), as FUSE
      // mounts do.
      std::string dir = base_ + "/holder" + n;
      std::filesystem::create_directories(dir);
      if (!holder->mount("tmpfs", dir, "tmpfs", "size=1m")) return holder->refusal().why;
      bool mounted = false;
      if (kind_.maker == Maker::loop) {
        mounted = guard_.mount_image(base_ + "/image", root_, kind_.label);
      } else if (kind_.maker == Maker::ntfs) {
        mounted = guard_.mount_driver("ntfs-3g", ntfs_args(), root_);
      } else if (kind_.maker == Maker::lowntfs) {
        mounted = guard_.mount_driver("lowntfs-3g", ntfs_args(), root_);
      } else {
        mounted = guard_.mount_driver("bindfs", bindfs_args(), root_);
      }
      if (!mounted) return guard_.refusal().why;
      struct stat now;
      if (::stat(root_.c_str(), &now) == 0 && now.st_dev != was.st_dev) return "";
    }
    return "the medium came back on the same device number each time";
  }

  // Mounts an NTFS medium again at the root by plain ntfs-3g, which shows
  // every name as the medium spells it. Gives "" on success, or why not.
  std::string show_as_stored() {
    if (kind_.maker != Maker::ntfs && kind_.maker != Maker::lowntfs)
      return std::string(kind_.label) + " is no NTFS image";
    if (!guard_.unmount(root_)) return "cannot take the mount down";
    if (!guard_.mount_driver("ntfs-3g", {base_ + "/image", root_}, root_))
      return guard_.refusal().why;
    return "";
  }

  // Makes what prep() holds what the root shows: an overlay is mounted anew
  // on an empty upper layer, and its files copied up where the kind asks.
  void ready() {
    if (!overlay(kind_)) return;
    ASSERT_TRUE(guard_.unmount(root_));
    std::filesystem::remove_all(layers_ + "/upper");
    std::filesystem::remove_all(layers_ + "/work");
    Refusal again = mount_overlay();
    ASSERT_FALSE(again) << again.why;
    if (kind_.maker != Maker::overlay_copied_up) return;
    // An open for writing copies a file up, as any change would.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      int fd = ::open(entry.path().c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << entry.path();
      ::close(fd);
    }
  }

 private:
  Refusal mount_overlay() {
    std::filesystem::create_directories(layers_ + "/upper");
    std::filesystem::create_directories(layers_ + "/work");
    std::string options = "lowerdir=" + layers_ + "/lower,upperdir=" + layers_ +
                          "/upper,workdir=" + layers_ + "/work";
    if (!guard_.mount("overlay", root_, "overlay", options)) return guard_.refusal();
    return {};
  }

  // The driver's arguments for the image or source at the root.
  std::vector<std::string> ntfs_args() const {
    std::string image = base_ + "/image";
    if (kind_.options.empty()) return {image, root_};
    return {"-o", kind_.options, image, root_};
  }
  std::vector<std::string> bindfs_args() const {
    if (kind_.options.empty()) return {layers_, root_};
    return {"-o", kind_.options, layers_, root_};
  }

  const Kind& kind_;
  // Declared last of what it holds: the scratch directory outlives it.
  MountGuard guard_;
  std::string base_, root_, layers_;
  Refusal refusal_;
};

// What a file carries, as the tests compare it.
struct Carried {
  unsigned mode;
  uid_t uid;
  gid_t gid;
  std::string acl;  // the access list, asked for by name: some lists leave it out
  std::map<std::string, std::string> attributes;
};

Carried carried(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  Carried c{st.st_mode & 07777u, st.st_uid, st.st_gid, "", extended_attributes(path)};
  char value[1024];
  ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
  if (n > 0) c.acl.assign(value, static_cast<std::size_t>(n));
  c.attributes.erase("system.posix_acl_access");
  return c;
}

bool operator==(const Carried& a, const Carried& b) {
  return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.acl == b.acl &&
         a.attributes == b.attributes;
}

std::ostream& operator<<(std::ostream& os, const Carried& c) {
  os << "mode " << std::oct << c.mode << std::dec << ", owner " << c.uid << ":" << c.gid
     << ", access list of " << c.acl.size() << " bytes, attributes";
  for (const auto& [name, value] : c.attributes) os << " " << name << "=" << value;
  return os;
}

// What the tool must make of a file that holds bytes, named by name.
std::string expected_text(const Tool& tool, const std::string& bytes,
                          const std::string& name) {
  ExpectedRun e = expected_run(bytes, *tool.variant, static_cast<int>(name.size()));
  EXPECT_EQ(e.error, 0) << "the model refuses the text";
  return e.text;
}

std::vector<std::string> names_of(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

long long now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

class RealFileSystem : public ::testing::TestWithParam<Kind> {
 public:
  void SetUp() override {
    // User nobody must reach the mount.
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    mount_ = std::make_unique<Mount>(GetParam(), scratch_.path());
    if (mount_->refusal()) {
      Refusal r = mount_->refusal();
      r.why = std::string("no ") + GetParam().label + " mount here: " + r.why;
      REFLOW_SKIP_ON(r);
    }
  }
  void TearDown() override { mount_.reset(); }

  // Runs tool on name in dir (the root when empty).
  RunResult run(const Tool& tool, const std::string& name, RunOptions options = {}) {
    if (options.cwd.empty()) options.cwd = mount_->root();
    sanitizer_options(&options);
    return run_program(tool_path(tool.name), {name}, options);
  }

  // Whether the mount keeps access control lists: the kind does, and it is
  // not a FUSE mount in a user namespace, where the kernel refuses them to
  // a driver that does not take them on itself.
  bool keeps_acl() const {
    return GetParam().acl && (driver_of(GetParam()).empty() || !in_user_namespace());
  }

  // Gives the file the owner, mode, access list and attribute that the
  // mount keeps, unlike any that a fresh file would get by itself. Root of
  // a user namespace has no other user to give it to, or to name.
  void dress(const std::string& path) {
    const Kind& k = GetParam();
    const bool others = running_as_root();
    if (k.owners) {
      if (others) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
      }
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    if (keeps_acl()) {
      ASSERT_TRUE(set_acl(path, others ? "u::rw-,u:1:r--,g::---,m::r--,o::---"
                                       : "u::rw-,u:0:r--,g::---,m::r--,o::---"))
          << std::strerror(errno);
    }
    if (k.xattrs) {
      ASSERT_TRUE(set_attribute(path, "user.note", "kept")) << std::strerror(errno);
    }
  }

  // Runs tool on the prepared file under typed; it must succeed with the
  // model's bytes in the file at file, nothing else left in the directory
  // but names, and keep all the file carried.
  void expect_reflowed(const Tool& tool, const std::string& typed,
                       const std::string& file, const std::string& old,
                       const std::vector<std::string>& names, RunOptions options = {}) {
    std::string dir = std::filesystem::path(file).parent_path();
    Carried before = carried(file);
    RunResult r = run(tool, typed, options);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    EXPECT_EQ(read_file(file), expected_text(tool, old, typed));
    EXPECT_EQ(entry_names(dir), names_of(names)) << "left in the directory, or gone";
    EXPECT_EQ(carried(file), before) << "what the file carried changed";
  }

  // Puts text in a notes.txt of its own where the kind is prepared (for an
  // overlay, its lower layer), and gives that path.
  std::string put_notes(const std::string& text) {
    std::string prepared = mount_->prep() + "/notes.txt";
    std::filesystem::remove(prepared);
    write_file(prepared, text);
    return prepared;
  }

  ScratchDir scratch_;
  std::unique_ptr<Mount> mount_;
};

TEST_P(RealFileSystem, PlainFile) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = prose(6000, tool->line_end);
    std::string prepared = put_notes(old);
    ASSERT_NO_FATAL_FAILURE(dress(prepared));
    ASSERT_NO_FATAL_FAILURE(mount_->ready());
    std::string file = mount_->root() + "/notes.txt";
    ino_t was = inode_of(file);
    expect_reflowed(*tool, "notes.txt", file, old, {"notes.txt"});
    std::printf("[  route   ] %s, %s: a plain file %s\n", GetParam().label, tool->name,
                inode_of(file) == was ? "kept its inode" : "is a new file");
  }
}

TEST_P(RealFileSystem, HardLink) {
  const Kind& k = GetParam();
  if (!k.links) GTEST_SKIP() << k.label << " gives no file a second name";
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = prose(6000, tool->line_end);
    std::filesystem::remove(mount_->prep() + "/link.txt");
    std::string prepared = put_notes(old);
    ASSERT_NO_FATAL_FAILURE(dress(prepared));
    std::string file = mount_->root() + "/notes.txt";
    std::string link = mount_->root() + "/link.txt";
    if (overlay(k)) {
      ASSERT_EQ(::link(prepared.c_str(), (mount_->prep() + "/link.txt").c_str()), 0);
      ASSERT_NO_FATAL_FAILURE(mount_->ready());
    } else {
      // Looked at just before the link is made, as `ls -l` would: a FUSE
      // mount keeps what it said for a while.
      struct stat seen;
      ASSERT_EQ(::stat(file.c_str(), &seen), 0);
      ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    }
    expect_reflowed(*tool, "notes.txt", file, old, {"notes.txt", "link.txt"});
    if (overlay(k)) {
      // The copy to the upper layer made the name a file of its own; the
      // other name shows the lower layer's, untouched.
      EXPECT_EQ(read_file(link), old);
    } else if (!k.xattrs) {
      // No mark can tell a run through the other name of a rewrite in
      // place cut short: the new text goes in by rename, and the other
      // name keeps the old text.
      EXPECT_EQ(read_file(mount_->beneath(link)), old);
      EXPECT_NE(inode_of(link), inode_of(file));
    } else {
      EXPECT_EQ(read_file(mount_->beneath(link)), read_file(file))
          << "the names no longer share the file";
      EXPECT_EQ(inode_of(link), inode_of(file));
    }
  }
}

TEST_P(RealFileSystem, DirectoryThatCannotBeWritten) {
  const Kind& k = GetParam();
  if (!k.owners) GTEST_SKIP() << k.label << " keeps no owner or mode for each file";
  uid_t uid;
  gid_t gid;
  if (!running_as_root()) GTEST_SKIP() << "acting as another user needs root";
  if (!nobody_ids(&uid, &gid)) GTEST_SKIP() << "no user nobody";
  std::string prepared_dir = mount_->prep() + "/locked";
  ASSERT_EQ(::mkdir(prepared_dir.c_str(), 0755), 0);
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = prose(6000, tool->line_end);
    std::string prepared = prepared_dir + "/notes.txt";
    write_file(prepared, old);
    ASSERT_EQ(::chown(prepared.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(prepared.c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(mount_->ready());
    std::string file = mount_->root() + "/locked/notes.txt";
    RunOptions options;
    options.as_nobody = true;
    options.cwd = mount_->root() + "/locked";
    ino_t was = inode_of(file);
    expect_reflowed(*tool, "notes.txt", file, old, {"notes.txt"}, options);
    EXPECT_EQ(inode_of(file), was) << "only a rewrite in place can work here";
  }
}

TEST_P(RealFileSystem, NameInAnotherCase) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = prose(6000, tool->line_end);
    std::string prepared = put_notes(old);
    ASSERT_NO_FATAL_FAILURE(mount_->ready());
    expect_reflowed(*tool, "NOTES.TXT", mount_->root() + "/notes.txt", old,
                    {"notes.txt"});
  }
}

// One line of words that the reflow breaks into lines, so that the new text
// is longer than the old.
std::string one_line(const Tool& tool) {
  std::string text;
  for (int i = 0; i < 1600; ++i) text += i ? " word" : "word";
  return text + tool.line_end;
}

TEST_P(RealFileSystem, FullDisk) {
  if (unlimited(GetParam())) GTEST_SKIP() << GetParam().label << " has no size to fill";
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = one_line(*tool);
    std::string prepared = put_notes(old);
    ASSERT_NO_FATAL_FAILURE(mount_->ready());
    std::string file = mount_->root() + "/notes.txt";
    std::string filler = mount_->root() + "/filler";
    ASSERT_GT(fill_up(mount_->guard(), filler), 0);
    std::map<std::string, std::string> before = snapshot(mount_->root());

    RunResult full = run(*tool, "notes.txt");
    EXPECT_EQ(full.exit_status, 61) << full.out;
    EXPECT_TRUE(is_report(full.out, "Disk full", tool->name));
    EXPECT_EQ(error_line_wrong(full.exit_status, full.err), "");
    EXPECT_EQ(read_file(file), old);
    EXPECT_EQ(snapshot(mount_->root()), before) << "something changed or was left behind";

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    expect_reflowed(*tool, "notes.txt", file, old, {"notes.txt"});
  }
}

// A file rewritten by a fresh file that takes its name, or in place beside
// its backup, killed at moments drawn at random over a whole run.
class Kills {
 public:
  Kills(RealFileSystem& test, Mount& mount, const Kind& kind, const Tool& tool,
        bool linked)
      : test_(test),
        mount_(mount),
        kind_(kind),
        tool_(tool),
        linked_(linked),
        in_place_(linked || hides_spelling(kind)) {
    old_ = prose(6000, tool.line_end);
    new_ = expected_text(tool, old_, "notes.txt");
  }

  void put_old() {
    std::string prepared = mount_.prep() + "/notes.txt";
    std::filesystem::remove(prepared);
    if (linked_) std::filesystem::remove(mount_.prep() + "/link.txt");
    write_file(prepared, old_);
    if (linked_) {
      ASSERT_EQ(::link(prepared.c_str(), (mount_.prep() + "/link.txt").c_str()), 0);
    }
    ASSERT_NO_FATAL_FAILURE(mount_.ready());
  }

  void run_all(int kills) {
    // How long a whole run takes: the shortest of a few.
    long long run_us = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_NO_FATAL_FAILURE(put_old());
      long long start = now_us();
      RunResult r = test_.run(tool_, "notes.txt");
      long long took = now_us() - start;
      ASSERT_EQ(r.exit_status, 0) << r.out;
      ASSERT_EQ(read_file(file()), new_);
      if (i == 0 || took < run_us) run_us = took;
    }
    // The same moments on every machine for a kind and tool.
    std::mt19937 draw(static_cast<unsigned>(std::hash<std::string>()(
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
        tool_.name)));
    std::uniform_int_distribution<long long> moment(0, run_us * 3 / 2);
    for (int i = 0; i < kills; ++i) {
      ASSERT_NO_FATAL_FAILURE(put_old());
      RunOptions options;
      options.kill_after_us = moment(draw);
      RunResult r = test_.run(tool_, "notes.txt", options);
      SCOPED_TRACE("killed " + std::to_string(options.kill_after_us) +
                   " us after the fork");
      ASSERT_NO_FATAL_FAILURE(check(r));
    }
    std::printf(
        "[  kills   ] %s, %s, %s: %d kills: %d old, %d new, %d part new over a whole "
        "backup, %d ended first; %d fresh files and %d backups left; next runs: %d "
        "as the model gives, %d refused with 70; %d left files removed by the next run\n",
        kind_.label, tool_.name, linked_ ? "hard-linked" : "plain", kills, old_text_,
        new_text_, mixed_, finished_, strays_, backups_, next_ok_, next_refused_, swept_);
  }

 private:
  std::string file() const { return mount_.root() + "/notes.txt"; }

  void check(const RunResult& r) {
    ASSERT_FALSE(r.timed_out);
    if (r.term_signal != SIGKILL) {
      ++finished_;
      EXPECT_EQ(r.exit_status, 0) << r.out;
    }
    std::string bytes = read_file(file());
    struct stat loaded;
    ASSERT_EQ(::stat(file().c_str(), &loaded), 0);
    static const std::regex fresh(R"(\.notes\.txt\.new\.[a-z0-9]{7})");
    static const std::regex backup(R"(\.notes\.txt\.bak\.[a-z0-9]{7})");
    bool whole_backup = false;
    std::vector<std::string> left;
    std::map<std::string, std::string> left_bytes;
    for (const std::string& name : entry_names(mount_.root())) {
      if (name == "notes.txt" || (linked_ && name == "link.txt")) continue;
      std::string path = mount_.root() + "/" + name;
      if (std::regex_match(name, backup)) {
        ++backups_;
        EXPECT_TRUE(in_place_) << "a backup beside a file rewritten by rename";
        EXPECT_EQ(read_file(path), old_) << "a backup that does not hold the old text";
        whole_backup = whole_backup || read_file(path) == old_;
      } else if (std::regex_match(name, fresh)) {
        ++strays_;
        // It gives nobody more than the file did: its group and others no
        // more than the file's, and its owner's bits are the file's owner's,
        // or the running user's own (a backup still being made).
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077 & ~loaded.st_mode, 0u) << name;
        EXPECT_TRUE(st.st_uid == loaded.st_uid || st.st_uid == ::geteuid()) << name;
      } else {
        ADD_FAILURE() << "left beside the file: " << name;
      }
      left.push_back(name);
      left_bytes[name] = read_file(path);
    }
    if (linked_ && !overlay(kind_) && kind_.xattrs) {
      EXPECT_EQ(read_file(mount_.beneath(mount_.root() + "/link.txt")), bytes)
          << "the names parted";
    } else if (linked_ && !overlay(kind_)) {
      // Without a mark, by rename: the other name keeps the old text.
      EXPECT_EQ(read_file(mount_.beneath(mount_.root() + "/link.txt")), old_)
          << "the other name changed";
    }
    bool mixed = false;
    if (bytes == old_) {
      ++old_text_;
    } else if (bytes == new_) {
      ++new_text_;
    } else if (in_place_ && whole_backup) {
      mixed = true;
      ++mixed_;
    } else {
      ADD_FAILURE() << "the file holds neither text whole: " << printable(bytes, 200);
    }

    // The next run: refused while the file carries the mark of a rewrite
    // cut short, or where the kind keeps no marks while a backup shows it;
    // else it reflows what the file holds.
    bool backup_left = std::any_of(left.begin(), left.end(), [&](const std::string& n) {
      return std::regex_match(n, backup);
    });
    std::optional<RewriteMark> mark;
    if (kind_.xattrs) mark = rewrite_mark_of(file());
    if (mixed && kind_.xattrs) {
      EXPECT_TRUE(mark) << "a file left part new without the mark";
    }
    if (mark) {
      EXPECT_NE(std::find(left.begin(), left.end(), mark->backup), left.end())
          << "the mark names no backup beside the file";
    }
    // Where the file system keeps no attributes at all, a backup is looked
    // for by its name.
    bool by_name = ::getxattr(file().c_str(), "user.probe", nullptr, 0) < 0 &&
                   (errno == EOPNOTSUPP || errno == ENOTSUP);
    bool refused = mark.has_value() || (by_name && backup_left);
    RunResult next = test_.run(tool_, "notes.txt");
    if (refused) {
      ++next_refused_;
      EXPECT_EQ(next.exit_status, 70) << next.out;
      EXPECT_TRUE(is_report(next.out, "Permission denied", tool_.name));
      EXPECT_EQ(read_file(file()), bytes) << "the refused run changed the file";
    } else {
      ++next_ok_;
      EXPECT_FALSE(mixed);
      // The new text is not the tool's input any more for strip, whose
      // output has the other tool's line ends: the model says so too.
      ExpectedRun e = expected_run(bytes, *tool_.variant, 9);
      EXPECT_EQ(next.exit_status, e.error) << next.out;
      EXPECT_EQ(next.out.empty(), e.error == 0) << next.out;
      EXPECT_EQ(read_file(file()), e.error == 0 ? e.text : bytes);
    }
    EXPECT_EQ(error_line_wrong(next.exit_status, next.err), "");
    // Where a run leaves names beside the file for longer than an instant
    // (a fresh file named from its create on, as on every FUSE kind here; a
    // backup), the next run that succeeds removes what the killed one left
    // and the file's name no longer needs: whatever holds only the start of
    // the text the name held, or of the text the next run put there, or the
    // old text where the name held the new one. The rest stays.
    bool swept =
        !driver_of(kind_).empty() || (linked_ && kind_.xattrs && !overlay(kind_));
    if (swept && next.exit_status == 0) {
      std::string now = read_file(file());
      for (const std::string& name : left) {
        std::string path = mount_.root() + "/" + name;
        const std::string& held = left_bytes[name];
        // The old text beside the new one: a backup whose rewrite went
        // through, or the file that a swap took out.
        bool unneeded = bytes.compare(0, held.size(), held) == 0 ||
                        now.compare(0, held.size(), held) == 0 ||
                        (held == old_ && bytes == new_);
        if (unneeded) {
          ++swept_;
          EXPECT_FALSE(std::filesystem::exists(path))
              << "the next run left what a dead run left: " << name;
        }
      }
    }
    for (const std::string& name : left)
      std::filesystem::remove(mount_.root() + "/" + name);
    if (kind_.xattrs) clear_rewrite_mark(file());
  }

  RealFileSystem& test_;
  Mount& mount_;
  const Kind& kind_;
  const Tool& tool_;
  bool linked_;
  bool in_place_;  // the route that leaves a backup beside the file
  std::string old_, new_;
  int old_text_ = 0, new_text_ = 0, mixed_ = 0, finished_ = 0, strays_ = 0, backups_ = 0;
  int next_ok_ = 0, next_refused_ = 0, swept_ = 0;
};

constexpr int kills_per_tool = 24;

TEST_P(RealFileSystem, KilledAtRandomMoments) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    Kills kills(*this, *mount_, GetParam(), *tool, false);
    ASSERT_NO_FATAL_FAILURE(kills.run_all(kills_per_tool));
  }
}

TEST_P(RealFileSystem, HardLinkKilledAtRandomMoments) {
  const Kind& k = GetParam();
  if (!k.links) GTEST_SKIP() << k.label << " gives no file a second name";
  if (overlay(k)) {
    GTEST_SKIP() << "the copy to the upper layer breaks the link: a plain file";
  }
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    Kills kills(*this, *mount_, k, *tool, true);
    ASSERT_NO_FATAL_FAILURE(kills.run_all(kills_per_tool));
  }
}

// The calls of a clean run of tool on the file, as libfiu records them,
// and where in them the rewrite in place stands: the first read after the
// reservation of room reads the file back for the last look, and the first
// write after it is the new text's.
struct InPlaceRun {
  std::vector<FiuCall> calls;
  std::size_t read_back = 0, first_write = 0;
};

// Puts text in notes.txt with a second name, link.txt, so that the file is
// rewritten in place; gives notes.txt's path.
std::string put_linked(const std::string& root, const std::string& text) {
  std::string file = root + "/notes.txt";
  std::filesystem::remove(root + "/link.txt");
  std::filesystem::remove(file);
  write_file(file, text);
  EXPECT_EQ(::link(file.c_str(), (root + "/link.txt").c_str()), 0)
      << std::strerror(errno);
  return file;
}

// The entries of dir that a run may have left beside notes.txt and link.txt.
std::vector<std::string> left_beside(const std::string& dir,
                                     const std::vector<std::string>& also = {}) {
  std::vector<std::string> left;
  for (const std::string& name : entry_names(dir)) {
    if (name == "notes.txt" || name == "link.txt") continue;
    if (std::find(also.begin(), also.end(), name) != also.end()) continue;
    left.push_back(name);
  }
  return left;
}

// Whether a kind rewrites a file with a second name in place, marked.
std::string in_place_refusal(const Kind& k) {
  if (!k.links) return std::string(k.label) + " gives no file a second name";
  if (overlay(k)) return "the copy to the upper layer parts the names";
  if (!k.xattrs)
    return std::string(k.label) + " takes no mark: a second name goes by rename";
  return "";
}

InPlaceRun clean_in_place_run(RealFileSystem& test, const Tool& tool,
                              const std::string& root, const std::string& old,
                              const std::string& record) {
  InPlaceRun run;
  put_linked(root, old);
  FiuSetup watch;
  watch.watch = "posix/io/*";
  RunOptions base;
  sanitizer_options(&base);
  FiuRun clean = run_under_fiu(tool.name, {"notes.txt"}, root, watch, record, base);
  EXPECT_EQ(clean.result.exit_status, 0) << clean.result.out;
  run.calls = clean.calls();
  auto at = [&](std::size_t from, const char* point) {
    while (from < run.calls.size() && run.calls[from].point != point) ++from;
    return from;
  };
  std::size_t reserve = at(0, "posix/io/rw/fallocate");
  run.read_back = at(reserve, "posix/io/rw/pread");
  run.first_write = at(run.read_back, "posix/io/rw/pwrite");
  EXPECT_LT(run.first_write, run.calls.size()) << "no rewrite in place was seen";
  (void)test;
  return run;
}

// Someone changes the file or its name in the last moments before a
// rewrite in place writes: while the run reads the file back for its last
// look, or just before its first write. Where the run holds a write lease
// from its last look on, an append waits for it and comes after the new
// text (0); elsewhere the read back, which reads past the loaded size, sees
// it (70). A rename or a removal of the name takes the file from it, which
// the look once the new text is written sees: the old text goes back and
// the run fails with 70. No change is ever lost, and no run that lost one
// ends with 0.
TEST_P(RealFileSystem, AChangeJustBeforeTheRewriteStands) {
  if (std::string why = in_place_refusal(GetParam()); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  enum class Change { append, rename, removal };
  const struct {
    const char* label;
    Change change;
  } changes[] = {{"an append", Change::append},
                 {"a rename", Change::rename},
                 {"a removal", Change::removal}};
  std::string root = mount_->root();
  std::string file = root + "/notes.txt", link = root + "/link.txt";
  std::string moved = root + "/renamed.txt";
  std::string record = scratch_.file("record");
  int leased = 0, read_back_seen = 0, unleased_windows = 0;
  for (const Tool* tool : all_tools) {
    std::string old = prose(6000, tool->line_end);
    std::string reflowed = expected_text(*tool, old, "notes.txt");
    std::string line = "one more line" + tool->line_end;
    InPlaceRun clean = clean_in_place_run(*this, *tool, root, old, record);
    ASSERT_FALSE(HasFailure());
    for (const auto& c : changes) {
      for (std::size_t at : {clean.read_back, clean.first_write}) {
        bool at_write = at == clean.first_write;
        SCOPED_TRACE(std::string(tool->name) + ", " + c.label +
                     (at_write ? " just before the first write" : " at the read back"));
        std::filesystem::remove(moved);
        put_linked(root, old);
        pid_t appender = -1;
        bool skipped = false;
        FiuSetup setup;
        setup.watch = "posix/io/*";
        setup.rules = {{clean.calls[at].point, clean.calls[at].k, "stop"}};
        RunOptions base;
        sanitizer_options(&base);
        base.on_stop = [&] {
          if (c.change == Change::rename) {
            EXPECT_EQ(::rename(file.c_str(), moved.c_str()), 0);
          } else if (c.change == Change::removal) {
            EXPECT_EQ(::unlink(file.c_str()), 0);
          } else {
            int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == EWOULDBLOCK) {
              // Leased: the append waits for the run, in a process of its own.
              ++leased;
              appender = ::fork();
              if (appender == 0) {
                int w = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                bool done = w >= 0 && ::write(w, line.data(), line.size()) ==
                                          static_cast<ssize_t>(line.size());
                _exit(done ? 0 : 1);
              }
            } else if (fd >= 0 && at_write) {
              // No lease here: nothing can hold an append back once the file
              // is read back, as nothing can after the run's end.
              ++unleased_windows;
              skipped = true;
              ::close(fd);
            } else {
              EXPECT_GE(fd, 0) << std::strerror(errno);
              if (!at_write) ++read_back_seen;
              EXPECT_EQ(::write(fd, line.data(), line.size()),
                        static_cast<ssize_t>(line.size()));
              ::close(fd);
            }
          }
          return true;
        };
        FiuRun run = run_under_fiu(tool->name, {"notes.txt"}, root, setup, record, base);
        if (appender > 0) {
          int how = 0;
          EXPECT_EQ(::waitpid(appender, &how, 0), appender);
          EXPECT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0) << "the append failed";
        }
        const RunResult& r = run.result;
        EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
        if (skipped) continue;
        std::string holder = c.change == Change::rename ? moved : link;
        switch (c.change) {
          case Change::append:
            if (r.exit_status == 0) {
              EXPECT_EQ(read_file(file), reflowed + line) << "the append was lost";
            } else {
              EXPECT_EQ(r.exit_status, 70) << r.out;
              EXPECT_EQ(read_file(file), old + line) << "the append was lost";
            }
            EXPECT_EQ(read_file(mount_->beneath(link)), read_file(file));
            EXPECT_EQ(left_beside(root), std::vector<std::string>{});
            break;
          case Change::rename:
          case Change::removal:
            EXPECT_EQ(r.exit_status, 70) << "the run lost the change: " << r.out;
            EXPECT_TRUE(is_report(r.out, "Permission denied", tool->name));
            EXPECT_FALSE(std::filesystem::exists(file)) << "the change was undone";
            EXPECT_EQ(read_file(mount_->beneath(holder)), old);
            EXPECT_EQ(read_file(mount_->beneath(link)), old);
            EXPECT_EQ(left_beside(root, {"renamed.txt"}), std::vector<std::string>{});
            break;
        }
        if (GetParam().xattrs && std::filesystem::exists(holder)) {
          EXPECT_FALSE(rewrite_mark_of(holder)) << "the mark stayed";
        }
      }
    }
  }
  // Without a lease, the read back must have seen every append.
  EXPECT_EQ(unleased_windows, read_back_seen);
  std::printf(
      "[ changes  ] %s: %d appends waited for the run's lease, %d were seen by "
      "the read back, %d came between the read back and the first write\n",
      GetParam().label, leased, read_back_seen, unleased_windows);
}

// Fills the disk but for a little room, at several levels, and rewrites a
// file with two names in place there: the run leaves the file as it was
// with 61, or writes all of the new text; a mix stands only beside a whole
// backup, with the file marked (57). A file system that copies on write
// (btrfs) needs new room to overwrite the file and to put the old text
// back, which no reservation holds.
TEST_P(RealFileSystem, AFullDiskNeverLeavesAMixWithoutABackup) {
  const Kind& k = GetParam();
  if (unlimited(k)) GTEST_SKIP() << k.label << " has no size to fill";
  if (std::string why = in_place_refusal(k); !why.empty()) GTEST_SKIP() << why;
  std::string root = mount_->root();
  std::string file = root + "/notes.txt", link = root + "/link.txt";
  // Most of the disk, once; then the rest for each level.
  std::string base = root + "/filler", top = root + "/top";
  ASSERT_NO_FATAL_FAILURE(fill_up(mount_->guard(), base));
  struct stat st;
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  ASSERT_EQ(::truncate(base.c_str(), std::max<off_t>(0, st.st_size - (4 << 20))), 0);
  ::sync();
  const int pad_kib = 16;
  std::map<int, int> statuses;
  for (const Tool* tool : all_tools) {
    std::string old = prose(20000, tool->line_end);
    std::string reflowed = expected_text(*tool, old, "notes.txt");
    for (int pads : {0, 1, 2, 3, 4, 6, 8, 12}) {
      SCOPED_TRACE(std::string(tool->name) + ", " + std::to_string(pads * pad_kib) +
                   " KiB left");
      for (const std::string& name : left_beside(root, {"filler"})) {
        std::filesystem::remove(root + "/" + name);
      }
      ::sync();
      put_linked(root, old);
      ASSERT_EQ(read_file(file), old) << "no room for the file itself";
      for (int i = 0; i < 12; ++i) {
        write_file(root + "/pad" + std::to_string(i), std::string(pad_kib << 10, 'p'));
      }
      ASSERT_NO_FATAL_FAILURE(fill_up(mount_->guard(), top));
      for (int i = 0; i < pads; ++i)
        std::filesystem::remove(root + "/pad" + std::to_string(i));
      ::sync();
      std::vector<std::string> others = {"filler", "top"};
      for (int i = pads; i < 12; ++i) others.push_back("pad" + std::to_string(i));

      RunResult r = run(*tool, "notes.txt");
      ++statuses[r.exit_status];
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
      std::string bytes = read_file(file);
      std::string other = read_file(mount_->beneath(link));
      std::vector<std::string> left = left_beside(root, others);
      if (r.exit_status == 0) {
        EXPECT_EQ(bytes, reflowed);
        // Where the full disk left no room for the mark, by rename: the
        // other name keeps the old text.
        if (other != bytes) {
          EXPECT_EQ(other, old) << "the other name holds neither text";
          EXPECT_NE(inode_of(link), inode_of(file));
        }
        EXPECT_EQ(left, std::vector<std::string>{});
      } else if (r.exit_status == 61) {
        EXPECT_EQ(bytes, old) << "a full disk changed the file";
        EXPECT_EQ(other, old) << "the names parted";
        EXPECT_EQ(left, std::vector<std::string>{});
        EXPECT_FALSE(rewrite_mark_of(file));
      } else {
        EXPECT_EQ(r.exit_status, 57) << r.out;
        EXPECT_EQ(other, bytes) << "the names parted";
        std::optional<RewriteMark> mark = rewrite_mark_of(file);
        ASSERT_TRUE(mark) << "the file was left without the mark";
        ASSERT_EQ(left, std::vector<std::string>{mark->backup}) << "no backup beside";
        EXPECT_EQ(read_file(root + "/" + mark->backup), old) << "the backup is not whole";
        clear_rewrite_mark(file);
      }
    }
  }
  std::string tally;
  for (auto [status, count] : statuses)
    tally += " " + std::to_string(count) + " x " + std::to_string(status);
  std::printf("[ full     ] %s: rewrites in place on a nearly full disk:%s\n", k.label,
              tally.c_str());
}

// A rewrite in place cut short (its write, and then the undo's, refused)
// leaves the file marked, with its backup beside it. The medium mounted
// again, on another device number: the run still refuses the file; once
// the user has put the old text back by README's way and removed the
// backup, the run reflows it.
TEST_P(RealFileSystem, TheMarkOutlastsARemount) {
  if (std::string why = in_place_refusal(GetParam()); !why.empty()) GTEST_SKIP() << why;
  if (!mount_->can_remount()) GTEST_SKIP() << GetParam().label << " is not mounted again";
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string root = mount_->root();
  std::string file = root + "/notes.txt";
  std::string record = scratch_.file("record");
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = prose(6000, tool->line_end);
    InPlaceRun clean = clean_in_place_run(*this, *tool, root, old, record);
    ASSERT_FALSE(HasFailure());
    put_linked(root, old);
    // The new text's write, and the undo's after it (a rule counts the
    // calls that an earlier rule does not fail).
    FiuSetup setup;
    const FiuCall& write = clean.calls[clean.first_write];
    setup.rules = {{write.point, write.k, std::to_string(ENOSPC)},
                   {write.point, write.k, std::to_string(EIO)}};
    RunOptions base;
    sanitizer_options(&base);
    FiuRun cut = run_under_fiu(tool->name, {"notes.txt"}, root, setup, record, base);
    ASSERT_EQ(cut.result.exit_status, 57) << cut.result.out;
    std::optional<RewriteMark> mark = rewrite_mark_of(file);
    ASSERT_TRUE(mark) << "the cut-short rewrite left no mark";
    std::string backup = root + "/" + mark->backup;
    ASSERT_EQ(read_file(backup), old);

    struct stat before, after;
    ASSERT_EQ(::stat(root.c_str(), &before), 0);
    std::string why = mount_->remount();
    ASSERT_EQ(why, "");
    ASSERT_EQ(::stat(root.c_str(), &after), 0);
    ASSERT_NE(before.st_dev, after.st_dev) << "the medium came back on the same device";

    RunResult refused = run(*tool, "notes.txt");
    EXPECT_EQ(refused.exit_status, 70) << refused.out;
    EXPECT_TRUE(std::filesystem::exists(backup));
    // README's way back.
    RunResult back = run_program("/bin/sh", {"-c", "cat '" + backup + "' > '" + file +
                                                       "' && rm '" + backup + "'"});
    ASSERT_EQ(back.exit_status, 0) << back.err;
    RunResult again = run(*tool, "notes.txt");
    EXPECT_EQ(again.exit_status, 0) << again.out;
    EXPECT_EQ(read_file(file), expected_text(*tool, old, "notes.txt"));
    EXPECT_FALSE(rewrite_mark_of(file)) << "the settled mark stayed";
    EXPECT_EQ(left_beside(root), std::vector<std::string>{});
  }
}

// Only a mark that names an existing backup of this file, one that holds
// exactly the old text, refuses the run: a mark that anyone who may write
// the file set (naming garbage, the file itself, a name too long for any
// file), or one whose backup the owner removed and someone else then made
// a file of that name for, refuses nothing. The run goes on, and the
// planted file stays as it was.
TEST_P(RealFileSystem, OnlyAMarkThatNamesItsBackupRefusesTheRun) {
  const Kind& k = GetParam();
  if (!k.xattrs) GTEST_SKIP() << k.label << " takes no mark";
  std::string root = mount_->root();
  std::string file = root + "/notes.txt";
  const std::string name = ".notes.txt.bak.abc1234";
  for (const Tool* tool : all_tools) {
    std::string old = prose(3000, tool->line_end);
    const struct {
      const char* label;
      std::string backup_holds;  // empty: no file of the backup's name
      std::string mark;          // the mark's value
      bool refused;
    } cases[] = {
        {"its backup, holding the old text", old, "", true},
        {"a planted file under its backup's name", "someone else's text" + tool->line_end,
         "", false},
        {"a value of no run's form", "", "garbage", false},
        {"the file itself", "", "", false},
        {"a name too long for any file", "", "", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool->name) + ", a mark naming " + c.label);
      for (const std::string& n : entry_names(root))
        std::filesystem::remove_all(root + "/" + n);
      std::string prepared = put_notes(old);
      ASSERT_NO_FATAL_FAILURE(mount_->ready());
      RewriteMark mark = rewrite_mark_for(root, name, old);
      std::string label = c.label;
      if (label == "the file itself") mark.backup = "notes.txt";
      if (label == "a name too long for any file") mark.backup = std::string(300, 'b');
      if (!c.backup_holds.empty()) write_file(root + "/" + name, c.backup_holds);
      std::string value = c.mark.empty() ? mark.value() : c.mark;
      ASSERT_TRUE(set_attribute(file, rewrite_mark, value)) << std::strerror(errno);
      auto before = snapshot(root);

      RunResult r = run(*tool, "notes.txt");
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
      if (c.refused) {
        EXPECT_EQ(r.exit_status, 70) << r.out;
        EXPECT_EQ(snapshot(root), before) << "a refused run changed something";
      } else {
        EXPECT_EQ(r.exit_status, 0) << r.out;
        EXPECT_EQ(read_file(file), expected_text(*tool, old, "notes.txt"));
        if (!c.backup_holds.empty()) {
          EXPECT_EQ(read_file(root + "/" + name), c.backup_holds) << "the planted file";
        }
        EXPECT_EQ(snapshot(root).size(), before.size()) << "something was left";
        EXPECT_LT(::getxattr(file.c_str(), rewrite_mark, nullptr, 0), 0)
            << "the mark stayed";
      }
    }
  }
}

// The rename that names a side file, where the file system cannot refuse
// to replace in a rename (FUSE), is a second link and the removal of the
// first: a removal that fails (a nearly full NTFS refuses it with ENOSPC)
// is no rename, and the run ends with its failure, the file as it was and
// nothing beside it; never with 0 and the side file's first name left.
TEST_P(RealFileSystem, AFailedRemovalAfterTheSecondLinkIsNoRename) {
  if (std::string why = in_place_refusal(GetParam()); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string root = mount_->root();
  std::string file = root + "/notes.txt";
  std::string record = scratch_.file("record");
  int tried = 0;
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = prose(6000, tool->line_end);
    InPlaceRun clean = clean_in_place_run(*this, *tool, root, old, record);
    ASSERT_FALSE(HasFailure());
    // The removal right after a second link of the same run.
    std::size_t removal = clean.calls.size();
    for (std::size_t i = 1; i < clean.calls.size(); ++i) {
      if (clean.calls[i].point == "posix/io/dir/unlinkat" &&
          clean.calls[i - 1].point == "posix/io/dir/linkat") {
        removal = i;
        break;
      }
    }
    if (removal == clean.calls.size()) continue;
    ++tried;
    put_linked(root, old);
    FiuSetup setup;
    setup.rules = {
        {clean.calls[removal].point, clean.calls[removal].k, std::to_string(ENOSPC)}};
    RunOptions base;
    sanitizer_options(&base);
    FiuRun run = run_under_fiu(tool->name, {"notes.txt"}, root, setup, record, base);
    EXPECT_EQ(run.result.exit_status, 61) << run.result.out;
    EXPECT_EQ(read_file(file), old);
    EXPECT_EQ(left_beside(root), std::vector<std::string>{});
  }
  if (tried == 0) GTEST_SKIP() << GetParam().label << " refuses to replace in a rename";
}

// A name typed with letters beyond ASCII in another case, where the file
// system folds them too (exFAT folds every letter): the file is found, and
// its entry keeps its own spelling.
TEST_P(RealFileSystem, ANameInAnotherCaseBeyondAsciiKeepsItsSpelling) {
  const std::string own = "Caf\xc3\xa9.txt", typed = "CAF\xc3\x89.TXT";
  std::string root = mount_->root();
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    for (const std::string& n : entry_names(root))
      std::filesystem::remove_all(root + "/" + n);
    std::string old = prose(6000, tool->line_end);
    int fd = ::open((mount_->prep() + "/" + own).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                    0644);
    if (fd < 0) GTEST_SKIP() << GetParam().label << " takes no name beyond ASCII";
    ::close(fd);
    write_file(mount_->prep() + "/" + own, old);
    ASSERT_NO_FATAL_FAILURE(mount_->ready());
    struct stat st;
    if (::stat((root + "/" + typed).c_str(), &st) != 0) {
      GTEST_SKIP() << GetParam().label << " tells the letters beyond ASCII apart by case";
    }
    // As the listing shows it (in lower case where the kind hides the
    // spelling the medium holds).
    expect_reflowed(*tool, typed, root + "/" + own, old, entry_names(root));
  }
}

// Beside the file, a name that differs from its own only beyond ASCII
// (Cafè.txt by Café.txt): the file system takes only one of them for the
// typed CAFÉ.TXT, though a look at the bytes alone cannot tell which. The
// run rewrites the file the typed name finds, whose entry keeps its own
// spelling, and leaves the other as it was, in whichever order the two were
// made. Where nothing a look shows tells the two apart (the same size,
// times and mode, on a driver that gives each spelling an inode of its
// own), the run cannot know the file's spelling: its entry may then read as
// typed, but the other is still never touched.
TEST_P(RealFileSystem, ANameThatDiffersOnlyBeyondAsciiBesideIsLeftAlone) {
  const std::string own = "Caf\xc3\xa9.txt", other = "Caf\xc3\xa8.txt";
  const std::string typed = "CAF\xc3\x89.TXT";
  int fd =
      ::open((mount_->prep() + "/" + own).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) GTEST_SKIP() << GetParam().label << " takes no name beyond ASCII";
  ::close(fd);
  int n = 0;
  for (const Tool* tool : all_tools) {
    for (bool alike : {false, true}) {
      for (bool other_first : {false, true}) {
        SCOPED_TRACE(std::string(tool->name) + (alike ? ", alike" : ", of another size") +
                     (other_first ? ", the other made first" : ", the file made first"));
        // A directory of its own for each case: a driver may remember for a
        // while each spelling it was asked for.
        const std::string sub = "/" + std::to_string(n++);
        std::filesystem::create_directory(mount_->prep() + sub);
        const std::string old = prose(6000, tool->line_end);
        std::string theirs = "someone else's text" + tool->line_end;
        if (alike) {
          theirs = old;
          theirs[0] = theirs[0] == 'a' ? 'b' : 'a';
        }
        for (int i = 0; i < 2; ++i) {
          bool theirs_now = (i == 0) == other_first;
          std::string path = mount_->prep() + sub + "/" + (theirs_now ? other : own);
          write_file(path, theirs_now ? theirs : old);
          // One time for both, as a copy that keeps times gives them.
          const struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
          ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0)
              << std::strerror(errno);
        }
        ASSERT_NO_FATAL_FAILURE(mount_->ready());
        const std::string dir = mount_->root() + sub;
        struct stat st;
        if (::stat((dir + "/" + typed).c_str(), &st) != 0) {
          GTEST_SKIP() << GetParam().label
                       << " tells the letters beyond ASCII apart by case";
        }
        // The two entries as the listing shows them (in lower case where the
        // kind hides the spelling the medium holds).
        const std::vector<std::string> before = entry_names(dir);
        ASSERT_EQ(before.size(), 2u);
        const bool own_listed_first = read_file(dir + "/" + before[0]) == old;
        const std::string listed_own = before[own_listed_first ? 0 : 1];
        const std::string listed_other = before[own_listed_first ? 1 : 0];
        ASSERT_EQ(read_file(dir + "/" + listed_other), theirs);
        RunOptions options;
        options.cwd = dir;
        RunResult r = run(*tool, typed, options);
        EXPECT_EQ(r.exit_status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
        // Read by the names listed: a driver that gives each spelling a node
        // of its own may show the typed one's old size for a while.
        std::string now_own = listed_own;
        if (alike && entry_names(dir) == names_of({listed_other, typed})) now_own = typed;
        EXPECT_EQ(entry_names(dir), names_of({listed_other, now_own}))
            << "the file's spelling changed, or a name came or went";
        EXPECT_EQ(read_file(dir + "/" + now_own), expected_text(*tool, old, typed));
        EXPECT_EQ(read_file(dir + "/" + listed_other), theirs)
            << "the other file changed";
      }
    }
  }
}

// A file whose room for attributes is full (ext4 keeps them in one block)
// can take no mark: the rewrite in place of a file with a second name,
// which a run cut short would leave part new through that name, goes by
// rename instead, the other name keeping the old text; never a refusal of
// the file for a full disk.
TEST_P(RealFileSystem, NoRoomForTheMarkIsNoRefusal) {
  if (std::string why = in_place_refusal(GetParam()); !why.empty()) GTEST_SKIP() << why;
  std::string root = mount_->root();
  std::string file = root + "/notes.txt", link = root + "/link.txt";
  int tried = 0;
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string old = prose(6000, tool->line_end);
    put_linked(root, old);
    // As many attributes as the file takes; then one short of that, so that
    // the fresh file can take them all but the mark finds no room.
    const std::string pad(200, 'p');
    int taken = 0;
    while (taken < 4000 && set_attribute(file, "user.pad" + std::to_string(taken), pad))
      ++taken;
    if (taken == 4000 || (errno != ENOSPC && errno != E2BIG)) continue;
    ++tried;
    auto before = extended_attributes(file);
    RunResult r = run(*tool, "notes.txt");
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(read_file(file), expected_text(*tool, old, "notes.txt"));
    EXPECT_EQ(read_file(mount_->beneath(link)), old) << "the other name changed";
    EXPECT_EQ(extended_attributes(file), before) << "the attributes were not carried";
    EXPECT_EQ(left_beside(root), std::vector<std::string>{});
  }
  if (tried == 0) GTEST_SKIP() << GetParam().label << " takes any number of attributes";
}

// Attributes that may be read but not set (bindfs -o xattr-ro): no mark can
// be set, and no fresh file can take off the access list it inherits. A
// file of one name is rewritten in place all the same, and nothing is left
// beside it; a file of two names, which a rewrite in place cut short would
// leave part new through its other name, is refused with 70, as it was.
// Neither is refused as a file that cannot be written (75).
TEST(ReadOnlyAttributes, ANameIsRewrittenAndTwoNamesAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting file systems needs root";
  static const Kind kind = {
      "bindfs_xattr_ro", Maker::bindfs, {}, 16, "xattr-ro", true, true, false, false};
  ScratchDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  Mount mount(kind, scratch.path());
  if (mount.refusal()) GTEST_SKIP() << "no bindfs here: " << mount.refusal().why;
  std::string root = mount.root();
  std::string file = root + "/notes.txt";
  for (const Tool* tool : all_tools) {
    for (bool linked : {false, true}) {
      SCOPED_TRACE(std::string(tool->name) + (linked ? ", two names" : ", one name"));
      std::string old = prose(6000, tool->line_end);
      std::filesystem::remove(root + "/link.txt");
      std::filesystem::remove(file);
      write_file(file, old);
      if (linked) {
        ASSERT_EQ(::link(file.c_str(), (root + "/link.txt").c_str()), 0);
      }
      RunOptions options;
      options.cwd = root;
      sanitizer_options(&options);
      RunResult r = run_program(tool_path(tool->name), {"notes.txt"}, options);
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
      if (linked) {
        EXPECT_EQ(r.exit_status, 70) << r.out;
        EXPECT_TRUE(is_report(r.out, "Permission denied", tool->name));
        EXPECT_EQ(read_file(file), old);
        EXPECT_EQ(read_file(mount.beneath(root + "/link.txt")), old);
        EXPECT_EQ(left_beside(root), std::vector<std::string>{});
      } else {
        EXPECT_EQ(r.exit_status, 0) << r.out;
        EXPECT_EQ(read_file(file), expected_text(*tool, old, "notes.txt"));
        EXPECT_EQ(left_beside(root), std::vector<std::string>{});
      }
    }
  }
}

// lowntfs-3g with ignore_case finds a name whatever its case, and lists
// every name in lower case: the listing hides the spelling the medium
// holds. Typed in any case, the file keeps that spelling on the medium, as
// a mount that shows it then tells; a dead run's backup beside it, spelled
// in capitals, is seen as the file system matches names: a whole one goes,
// someone's file of such a name stays, and a mark that names one in lower
// case refuses the run.
TEST(NtfsIgnoringCase, TheMediumKeepsTheSpellingAndLeftoversAreSeenInAnyCase) {
  const Kind& kind = *std::find_if(std::begin(kinds), std::end(kinds), hides_spelling);
  const std::string own = "Notes.TXT";
  const std::string dead = ".NOTES.TXT.bak.ABC1234", others = ".NOTES.TXT.bak.XYZ9876";
  ScratchDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  int n = 0;
  for (const Tool* tool : all_tools) {
    for (const std::string typed : {"Notes.TXT", "notes.txt", "NOTES.TXT"}) {
      for (bool cut_short : {false, true}) {
        SCOPED_TRACE(std::string(tool->name) + ", typed " + typed +
                     (cut_short ? ", a rewrite cut short" : ""));
        std::string base = scratch.path() + "/" + std::to_string(n++);
        std::filesystem::create_directories(base);
        Mount mount(kind, base);
        REFLOW_SKIP_ON(mount.refusal());
        std::string root = mount.root();
        std::string old = prose(6000, tool->line_end);
        const std::string theirs = "someone else's text" + tool->line_end;
        // Made through this mount, each name is kept on the medium as given.
        write_file(root + "/" + own, cut_short ? "part of a new text" + old : old);
        write_file(root + "/" + dead, old);
        write_file(root + "/" + others, theirs);
        ASSERT_EQ(entry_names(root), names_of({"notes.txt", ".notes.txt.bak.abc1234",
                                               ".notes.txt.bak.xyz9876"}))
            << "ignore_case no longer lists names in lower case";
        if (cut_short) {
          RewriteMark mark = rewrite_mark_for(root, ".notes.txt.bak.abc1234", old);
          ASSERT_TRUE(set_attribute(root + "/" + own, rewrite_mark, mark.value()))
              << std::strerror(errno);
        }
        RunOptions options;
        options.cwd = root;
        sanitizer_options(&options);
        RunResult r = run_program(tool_path(tool->name), {typed}, options);
        EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
        std::string why = mount.show_as_stored();
        ASSERT_EQ(why, "");
        if (cut_short) {
          EXPECT_EQ(r.exit_status, 70) << r.out;
          EXPECT_EQ(read_file(root + "/" + own), "part of a new text" + old);
          EXPECT_EQ(entry_names(root), names_of({own, dead, others}));
          EXPECT_EQ(read_file(root + "/" + dead), old);
        } else {
          EXPECT_EQ(r.exit_status, 0) << r.out;
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(entry_names(root), names_of({own, others}))
              << "the spelling changed, or the dead run's backup stayed";
          EXPECT_EQ(read_file(root + "/" + own), expected_text(*tool, old, typed));
        }
        EXPECT_EQ(read_file(root + "/" + others), theirs);
      }
    }
  }
}

// A FUSE mount tells its kind by its row of the mount table, which takes a
// handle to read. Where none is left, the look fails with that cause, never
// with a later call's; the run then goes on as on a mount of a kind it does
// not know, whose abilities it finds by trying them.
TEST(MountTable, ThatCannotBeOpenedFailsTheLookWithItsOwnCause) {
  const Kind& kind = *std::find_if(std::begin(kinds), std::end(kinds), [](const Kind& k) {
    return k.maker == Maker::bindfs;
  });
  ScratchDir scratch;
  Mount mount(kind, scratch.path());
  REFLOW_SKIP_ON(mount.refusal());
  write_file(mount.root() + "/notes.txt", "a line\r\n");
  int fd = ::open((mount.root() + "/notes.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  PosixPlatform platform;
  MountFacts facts;
  EXPECT_EQ(platform.describe_mount(fd, &facts), 0);
  EXPECT_EQ(facts.magic, fuse_magic);
  // bindfs names no type of its own, and its source is the directory bound.
  EXPECT_EQ(facts.type, "fuse") << "another row of the table";
  EXPECT_EQ(facts.source, scratch.path() + "/source") << "another row of the table";
  // No handle left: the limit at the lowest number that is free.
  int lowest = ::dup(fd);
  ASSERT_GE(lowest, 0) << std::strerror(errno);
  ::close(lowest);
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0) << std::strerror(errno);
  int err = platform.describe_mount(fd, &facts);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(err, EMFILE) << std::strerror(err);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealFileSystem, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace reflow::testing
