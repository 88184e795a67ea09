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
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {
namespace {

// How a kind is made and mounted.
enum class Maker {
  loop,
  tmpfs,
  overlay_lower,
  overlay_copied_up,
  fusefat,
  exfat,
  ntfs,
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
  bool xattrs;          // each file keeps user attributes
};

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
};
// clang-format on

bool overlay(const Kind& k) {
  return k.maker == Maker::overlay_lower || k.maker == Maker::overlay_copied_up;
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
        mounted = kind.options.empty()
                      ? guard_.mount_driver("ntfs-3g", {image, root_}, root_)
                      : guard_.mount_driver("ntfs-3g", {"-o", kind.options, image, root_},
                                            root_);
        break;
      case Maker::bindfs:
        // Its own small tmpfs beneath, so that the disk can be filled.
        layers_ = base + "/source";
        std::filesystem::create_directories(layers_);
        mounted = guard_.mount("tmpfs", layers_, "tmpfs", "size=16m") &&
                  guard_.mount_driver("bindfs", {layers_, root_}, root_);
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

  const Kind& kind_;
  // Declared last of what it holds: the scratch directory outlives it.
  MountGuard guard_;
  std::string root_, layers_;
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

// The entries of dir but . and .., by name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // mkfs.ext4's own.
    if (entry.path().filename() != "lost+found") names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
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
    EXPECT_EQ(entries(dir), names_of(names)) << "left in the directory, or gone";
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
      : test_(test), mount_(mount), kind_(kind), tool_(tool), linked_(linked) {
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
        "as the model gives, %d refused with 70\n",
        kind_.label, tool_.name, linked_ ? "hard-linked" : "plain", kills, old_text_,
        new_text_, mixed_, finished_, strays_, backups_, next_ok_, next_refused_);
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
    for (const std::string& name : entries(mount_.root())) {
      if (name == "notes.txt" || (linked_ && name == "link.txt")) continue;
      std::string path = mount_.root() + "/" + name;
      if (std::regex_match(name, backup)) {
        ++backups_;
        EXPECT_TRUE(linked_) << "a backup beside a file rewritten by rename";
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
    }
    if (linked_ && !overlay(kind_)) {
      EXPECT_EQ(read_file(mount_.beneath(mount_.root() + "/link.txt")), bytes)
          << "the names parted";
    }
    bool mixed = false;
    if (bytes == old_) {
      ++old_text_;
    } else if (bytes == new_) {
      ++new_text_;
    } else if (linked_ && whole_backup) {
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
    bool refused = kind_.xattrs ? mark.has_value() : backup_left;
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
    for (const std::string& name : left)
      std::filesystem::remove(mount_.root() + "/" + name);
    if (kind_.xattrs) clear_rewrite_mark(file());
  }

  RealFileSystem& test_;
  Mount& mount_;
  const Kind& kind_;
  const Tool& tool_;
  bool linked_;
  std::string old_, new_;
  int old_text_ = 0, new_text_ = 0, mixed_ = 0, finished_ = 0, strays_ = 0, backups_ = 0;
  int next_ok_ = 0, next_refused_ = 0;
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

INSTANTIATE_TEST_SUITE_P(Kinds, RealFileSystem, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace reflow::testing
