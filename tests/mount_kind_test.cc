// The kind of a mount is told by what the mount says of itself, and the
// way of the write-back follows the kind's row: through the fake, on real
// files, with the answers that each network client gives.
#include "reflow/system/mount_kind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "reflow/base/constants.h"
#include "reflow/run.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

TEST(MountKind, ToldByTypeAndSourceOfFuseMountsOnly) {
  const struct {
    std::uint64_t magic;
    const char* type;
    const char* source;
    const char* kind;
  } cases[] = {
      {fuse_magic, "fuse.sshfs", "u@127.0.0.1:/srv", "sshfs"},
      {fuse_magic, "fuse.smbnetfs", "smbnetfs", "smbnetfs"},
      {fuse_magic, "fuse", "http://127.0.0.1:8080/", "davfs"},
      {fuse_magic, "fuse", "https://cloud.example.org/dav/", "davfs"},
      {fuse_magic, "fuse.rclone", "remote:", "rclone"},
      // A FUSE mount of another kind, and one whose source only looks like
      // an address: what they can do is found by trying.
      {fuse_magic, "fuse", "/dev/loop0", "local"},
      {fuse_magic, "fuse.bindfs", "http://x", "local"},
      // The kernel's own file systems are told by their magic alone.
      {0xEF53, "fuse.sshfs", "u@host:/", "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.source);
    EXPECT_STREQ(mount_kind_of(MountFacts{c.magic, c.type, c.source}).name, c.kind);
  }
}

const std::string two_lines = "one two\r\nthree four\r\n";
const std::string joined = "one two three four\r\n";

ino_t inode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// Fails every call of this kind with err, as a client that answers each
// one so does.
void fail_every(FakePlatform& platform, Call call, int err) {
  for (int nth = 1; nth <= 32; ++nth) platform.fail(call, err, nth);
}

TEST(MountKind, EachClientsAnswersLeadTheRunItsWay) {
  const struct {
    const char* label;
    MountFacts facts;
    std::vector<std::pair<Call, int>> answers;  // every such call gives that
    int status;
    bool in_place;
  } cases[] = {
      // rclone answers every attribute call, and every link, with EIO.
      {"rclone",
       {fuse_magic, "fuse.rclone", "/srv"},
       {{Call::get_attribute, EIO},
        {Call::list_attributes, EIO},
        {Call::set_attribute, EIO},
        {Call::remove_attribute, EIO},
        {Call::name_unnamed, EIO},
        {Call::create_unnamed, EOPNOTSUPP},
        {Call::exchange, EIO}},
       0,
       false},
      // smbnetfs fails a listing of attributes with EIO, after a wait;
      // it says one link for every file, so the file is kept in place.
      {"smbnetfs",
       {fuse_magic, "fuse.smbnetfs", "smbnetfs"},
       {{Call::list_attributes, EIO},
        {Call::set_attribute, EIO},
        {Call::create_unnamed, EOPNOTSUPP}},
       0,
       true},
      // davfs2's flush sends nothing: the file is rewritten in place, so
      // that the server's file stays whole until the client sends it.
      {"davfs", {fuse_magic, "fuse", "http://127.0.0.1:8080/"}, {}, 0, true},
      {"sshfs", {fuse_magic, "fuse.sshfs", "u@h:/srv"}, {}, 0, true},
      // The same answers where the mount does not say it is such a client
      // are what they say: a device error.
      {"an unknown mount that answers with EIO",
       {fuse_magic, "fuse", "/dev/loop0"},
       {{Call::get_attribute, EIO}},
       57,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    std::string file = dir.file("notes.txt");
    write_file(file, two_lines);
    ino_t was = inode_of(file);
    FakePlatform platform;
    platform.pretend_mount(c.facts);
    for (const auto& [call, err] : c.answers) fail_every(platform, call, err);
    std::string program = "korandel";
    std::vector<char*> argv{program.data(), file.data(), nullptr};
    EXPECT_EQ(run_tool(korandel_variant, korandel_module_name, 2, argv.data(), platform),
              c.status)
        << platform.console_output();
    EXPECT_EQ(read_file(file), c.status == 0 ? joined : two_lines);
    if (c.status == 0) {
      EXPECT_EQ(inode_of(file) == was, c.in_place);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"}) << "left beside the file";
  }
}

}  // namespace
}  // namespace reflow::testing
