#include "reflow/file_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reflow/posix_platform.h"
#include "scratch_dir.h"

namespace reflow {
namespace {

int check_error(const std::string& tail) {
  try {
    check_file_name(take_file_name(tail));
  } catch (const RunError& e) {
    return e.number;
  }
  return 0;
}

TEST(FileNameTest, TakesTheTailAfterItsLeadingBlanks) {
  struct Case {
    const char* tail;
    const char* typed;
    const char* upper;
  } cases[] = {
      {"   readme.txt", "readme.txt", "README.TXT"},
      {"notes.txt  ", "notes.txt  ", "NOTES.TXT  "},
      {"a b.txt", "a b.txt", "A B.TXT"},
      {"\tx", "\tx", "\tX"},
      {"cut\rhere", "cut", "CUT"},
      {"\xe9t\xe9.txt", "\xe9t\xe9.txt", "\xe9T\xe9.TXT"},
      {"", "", ""},
      {"    ", "", ""},
  };
  for (const Case& c : cases) {
    FileName name = take_file_name(c.tail);
    EXPECT_EQ(name.typed, c.typed) << c.tail;
    EXPECT_EQ(name.upper, c.upper) << c.tail;
  }
}

TEST(FileNameTest, CommandTailJoinsArgumentsWithOneBlank) {
  char prog[] = "korandel", a[] = "my", b[] = "notes.txt";
  char* argv[] = {prog, a, b, nullptr};
  EXPECT_EQ(command_tail(3, argv), "my notes.txt");
  EXPECT_EQ(command_tail(1, argv), "");
}

TEST(FileNameTest, RefusesNamesBeforeAnyOpen) {
  struct Case {
    const char* tail;
    int error;
  } cases[] = {
      {"", bad_file_name_or_number},
      {"   ", bad_file_name_or_number},
      {"\tnotes.txt", bad_file_name},
      {"a\"b", bad_file_name},
      {"a+b", bad_file_name},
      {"a,b", bad_file_name},
      {"a;b", bad_file_name},
      {"a<b", bad_file_name},
      {"a=b", bad_file_name},
      {"a>b", bad_file_name},
      {"a[b", bad_file_name},
      {"a]b", bad_file_name},
      {"a|b", bad_file_name},
      {"ab:c", bad_file_name},
      {"a:b:c", bad_file_name},
      {"*.txt", bad_file_name},
      {"dir/no?.txt", bad_file_name},
      {"dir\\*", bad_file_name},
      {"a:*.txt", bad_file_name},
      {"kybd:", bad_file_mode},
      {"SCRN:", bad_file_mode},
      {"cons:", bad_file_mode},
      {"lpt1:", bad_file_mode},
      {"lpt3:x", bad_file_mode},
      {"com1:", device_unavailable},
      {"COM2:", device_unavailable},
      {"pipe:", device_unavailable},
      {"lpt4:", bad_file_name},
      {"c:notes.txt", device_unavailable},
      {"c:", device_unavailable},
      {"c:\\notes.txt", path_not_found},
      {"c:/notes.txt", path_not_found},
      {"w*/notes.txt", 0},
      {"notes.txt", 0},
      {"dir/sub\\notes.txt", 0},
      {"/abs/notes.txt", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(check_error(c.tail), c.error) << c.tail;
}

class FindFileTest : public ::testing::Test {
 protected:
  FoundFile find(const std::string& typed) {
    return find_file(platform_, take_file_name(typed), Stage::open_read);
  }
  int find_error(const std::string& typed) {
    try {
      find(typed);
    } catch (const RunError& e) {
      return e.number;
    }
    return 0;
  }

  testing::ScratchDir dir_;
  PosixPlatform platform_;
};

TEST_F(FindFileTest, MatchesEachPartIgnoringCaseUnlessSpelledExactly) {
  ASSERT_EQ(mkdir(dir_.file("Docs").c_str(), 0755), 0);
  testing::write_file(dir_.file("Docs/Notes.TXT"), "x");
  testing::write_file(dir_.file("Docs/both.txt"), "lower");
  testing::write_file(dir_.file("Docs/BOTH.TXT"), "upper");
  testing::write_file(dir_.file("Docs/Two.txt"), "1");
  testing::write_file(dir_.file("Docs/tWO.txt"), "2");

  FoundFile found = find(dir_.path() + "/docs\\notes.txt");
  EXPECT_TRUE(found.exists);
  EXPECT_EQ(found.path, dir_.path() + "/Docs/Notes.TXT");
  EXPECT_EQ(found.dir, dir_.path() + "/Docs");
  EXPECT_EQ(found.leaf, "Notes.TXT");

  EXPECT_EQ(find(dir_.path() + "/DOCS/both.txt").path, dir_.path() + "/Docs/both.txt");
  EXPECT_EQ(find(dir_.path() + "/DOCS/BOTH.TXT").path, dir_.path() + "/Docs/BOTH.TXT");
  // Two entries match and neither is spelled as typed: no guess.
  EXPECT_FALSE(find(dir_.path() + "/docs/two.txt").exists);
  EXPECT_TRUE(find(dir_.path() + "/docs/Two.txt").exists);

  EXPECT_FALSE(find(dir_.path() + "/docs/none.txt").exists);
  EXPECT_EQ(find_error(dir_.path() + "/nodir/notes.txt"), path_not_found);
  EXPECT_EQ(find_error(dir_.path() + "/docs/notes.txt/x"), path_not_found);
}

TEST_F(FindFileTest, FollowsLinksToTheFileItself) {
  ASSERT_EQ(mkdir(dir_.file("real").c_str(), 0755), 0);
  testing::write_file(dir_.file("real/target.txt"), "x");
  ASSERT_EQ(symlink("real/target.txt", dir_.file("rel").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("rel").c_str(), dir_.file("abs").c_str()), 0);
  ASSERT_EQ(symlink("gone.txt", dir_.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", dir_.file("loop").c_str()), 0);

  FoundFile found = find(dir_.file("ABS"));
  EXPECT_TRUE(found.exists);
  EXPECT_EQ(found.path, dir_.path() + "/real/target.txt");
  EXPECT_EQ(found.dir, dir_.path() + "/real");

  FoundFile dangling = find(dir_.file("dangling"));
  EXPECT_FALSE(dangling.exists);
  EXPECT_EQ(dangling.path, dir_.path() + "/gone.txt");

  EXPECT_EQ(find_error(dir_.file("loop")), file_not_found);
}

}  // namespace
}  // namespace reflow
