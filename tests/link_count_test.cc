// Where the fresh file has to be named, as on FUSE mounts, the run trusts
// the file system's count of links only once a second name given to the
// fresh file shows as its second link, or is refused. Through the fake, on
// real files: a file system that counts truly, one that says one link for
// every file (as sshfs does), and one that gives no file a second name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

const std::string two_lines = "one two\r\nthree four\r\n";
const std::string joined = "one two three four\r\n";

// Says one link for every file, whatever the file has.
class OneLinkEach : public FakePlatform {
 public:
  int lookup(int dir, const std::string& name, FileInfo* info) override {
    int err = FakePlatform::lookup(dir, name, info);
    if (err == 0) info->links = 1;
    return err;
  }
  int file_info(int fd, FileInfo* info) override {
    int err = FakePlatform::file_info(fd, info);
    if (err == 0) info->links = 1;
    return err;
  }
};

ino_t inode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(LinkCount, TrustedOnlyWhereASecondNameShows) {
  const struct {
    const char* label;
    bool one_link_each;  // the count says one whatever the file has
    bool refuses_links;  // no file can have a second name
    bool linked;         // the file has a second name, other.txt
    bool in_place;       // what the run must do
  } cases[] = {
      {"counts truly, one name", false, false, false, false},
      {"counts truly, two names", false, false, true, true},
      {"one link for every file, one name", true, false, false, true},
      {"one link for every file, two names", true, false, true, true},
      {"no second names", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    std::string file = dir.file("notes.txt");
    std::string other = dir.file("other.txt");
    write_file(file, two_lines);
    if (c.linked) {
      ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
    }
    ino_t was = inode_of(file);

    OneLinkEach one_link;
    FakePlatform truthful;
    FakePlatform& platform = c.one_link_each ? one_link : truthful;
    // No file without a name here, as on FUSE mounts.
    platform.fail(Call::create_unnamed, EOPNOTSUPP);
    if (c.refuses_links) platform.fail(Call::name_unnamed, EPERM);
    std::string program = "korandel";
    std::vector<char*> argv{program.data(), file.data(), nullptr};
    EXPECT_EQ(run_tool(korandel_variant, korandel_module_name, 2, argv.data(), platform),
              0);
    EXPECT_EQ(platform.console_output(), "");
    EXPECT_EQ(read_file(file), joined);
    EXPECT_EQ(inode_of(file) == was, c.in_place);
    if (c.linked) {
      EXPECT_EQ(read_file(other), joined) << "the other name was cut off";
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names.size(), c.linked ? 2u : 1u) << "something was left beside the file";
  }
}

}  // namespace
}  // namespace reflow::testing
