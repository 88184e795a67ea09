/*
 * Checks how a command tail becomes an open file. The first tests work on text alone: a tail goes
 * through take_file_name and check_file_name, and the number of the RunError raised is compared.
 * The NamedFileTest ones build real files and links in a scratch directory, open a typed name
 * through NamedFile and compare the result with the disk by inode, so that different spellings and
 * links can be seen to reach one file. The last test swaps in a FakePlatform that changes a link
 * in the middle of the look-up.
 */
#include "reflow/file/file_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "reflow/file/named_file.h"
#include "reflow/system/posix_platform.h"
#include "scratch_dir.h"

namespace reflow {
namespace {

using testing::Call;

// Both steps stand inside the try, so an error from either counts. 0 means that neither raised a
// RunError, not that such a file exists.
int check_error(const std::string& tail) {
  try {
    check_file_name(take_file_name(tail));
  } catch (const RunError& e) {
    return e.number;
  }
  return 0;
}

// Blanks go from the front alone: trailing ones stay part of the name, and a tab does not count as
// a blank. The upper form changes the letters a to z and leaves bytes such as 0xe9 as they are.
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
      {"cut\rhere", "cut\rhere", "CUT\rHERE"},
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
  // Built like main's argv, with writable strings and a null pointer at the end. The count
  // includes the program, so 3 joins argv[1] and argv[2], and 1 leaves nothing to join.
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
      // Cut at the CR, the name would be another file's.
      {"notes\r.bak", bad_file_name},
      {"notes.txt\r", bad_file_name},
      {"a\x1f"
       "b",
       bad_file_name},
      {"a\x7f b", 0},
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

// Every character below the blank, wherever it stands in the name.
TEST(FileNameTest, RefusesEveryControlCharacter) {
  // The loop begins at 1 because a command argument ends at its first zero byte and so cannot hold
  // one.
  for (char c = 1; c < 0x20; ++c) {
    for (std::string name :
         {std::string(1, c) + "b.txt", "a" + std::string(1, c) + ".txt",
          "dir/ab.tx" + std::string(1, c)}) {
      EXPECT_EQ(check_error(name), bad_file_name) << "character " << int{c};
    }
  }
}

// What a name resolves to: the directory that holds the file's entry, the
// entry's name there, and the file opened.
struct Resolved {
  int error = 0;  // the RunError raised, or 0
  ino_t dir = 0;
  std::string leaf;
  ino_t file = 0;
};

class NamedFileTest : public ::testing::Test {
 protected:
  Resolved open(const std::string& typed) { return open(typed, platform_); }
  // After a RunError the other fields keep their zero or empty defaults, so a caller must look at
  // error first.
  Resolved open(const std::string& typed, Platform& platform) {
    Resolved r;
    NamedFile file(platform, platform);
    try {
      file.open(take_file_name(typed));
    } catch (const RunError& e) {
      r.error = e.number;
      return r;
    }
    struct stat st;
    EXPECT_EQ(fstat(file.dir(), &st), 0);
    r.dir = st.st_ino;
    r.leaf = file.leaf();
    r.file = file.info().inode;
    EXPECT_TRUE(file.file().is_open());
    return r;
  }
  // stat follows links, so for a link this is the inode of the file it leads to.
  ino_t inode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  // Expects typed to resolve to the entry leaf of directory dir.
  void expect_resolves(const std::string& typed, const std::string& dir,
                       const std::string& leaf) {
    SCOPED_TRACE(typed);
    Resolved r = open(typed);
    // A failed ASSERT leaves this helper alone; the calling test goes on with its next name.
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.dir, inode(dir));
    // The leaf has to be spelled as on disk, not as typed.
    EXPECT_EQ(r.leaf, leaf);
    EXPECT_EQ(r.file, inode(dir + "/" + leaf));
  }

  testing::ScratchDir dir_;
  PosixPlatform platform_;
};

TEST_F(NamedFileTest, MatchesEachPartIgnoringCaseUnlessSpelledExactly) {
  ASSERT_EQ(mkdir(dir_.file("Docs").c_str(), 0755), 0);
  testing::write_file(dir_.file("Docs/Notes.TXT"), "x");
  testing::write_file(dir_.file("Docs/both.txt"), "lower");
  testing::write_file(dir_.file("Docs/BOTH.TXT"), "upper");
  testing::write_file(dir_.file("Docs/Two.txt"), "1");
  testing::write_file(dir_.file("Docs/tWO.txt"), "2");

  // Here docs finds Docs, the backslash separates like a slash, and notes.txt finds Notes.TXT. In
  // the next two, both.txt and BOTH.TXT each match two entries ignoring case, so the exact
  // spelling decides.
  expect_resolves(dir_.path() + "/docs\\notes.txt", dir_.file("Docs"), "Notes.TXT");
  expect_resolves(dir_.path() + "/DOCS/both.txt", dir_.file("Docs"), "both.txt");
  expect_resolves(dir_.path() + "/DOCS/BOTH.TXT", dir_.file("Docs"), "BOTH.TXT");
  expect_resolves(dir_.path() + "/Docs/../docs/./Two.txt", dir_.file("Docs"), "Two.txt");
  // Two entries match and neither is spelled as typed: no guess.
  EXPECT_EQ(open(dir_.path() + "/docs/two.txt").error, file_not_found);

  // A missing last part is a missing file. A missing earlier part, or a file where a directory has
  // to be, is a missing path. A name ending in a separator reaches the directory itself, which
  // cannot be opened as a file.
  EXPECT_EQ(open(dir_.path() + "/docs/none.txt").error, file_not_found);
  EXPECT_EQ(open(dir_.path() + "/nodir/notes.txt").error, path_not_found);
  EXPECT_EQ(open(dir_.path() + "/docs/notes.txt/x").error, path_not_found);
  EXPECT_EQ(open(dir_.path() + "/docs/").error, path_file_access_error);
}

// A directory whose listing takes many reads of the system's entries: every
// entry is listed once, and one spelled in another case is found wherever it
// comes in the listing.
TEST_F(NamedFileTest, ListsABigDirectoryWhole) {
  ASSERT_EQ(mkdir(dir_.file("big").c_str(), 0755), 0);
  std::vector<std::string> made;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "Entry-" + std::to_string(i) + "-" + std::string(100, 'x');
    testing::write_file(dir_.file("big/" + name), "x");
    made.push_back(name);
  }
  // An O_PATH descriptor marks a place and cannot itself be read for entries, so list_dir has to
  // get at the listing some other way than by reading fd directly.
  int fd = ::open(dir_.file("big").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<std::string> listed;
  EXPECT_EQ(platform_.list_dir(fd, "", &listed), 0);
  ::close(fd);
  // A directory lists its entries in no fixed order, so both sides are sorted. Equality then also
  // rules out duplicates and the entries . and .. in the listing.
  std::sort(made.begin(), made.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, made);

  for (int i : {0, 333, 999}) {
    std::string name = "Entry-" + std::to_string(i) + "-" + std::string(100, 'x');
    std::string typed = "ENTRY-" + std::to_string(i) + "-" + std::string(100, 'X');
    expect_resolves(dir_.file("big/" + typed), dir_.file("big"), name);
  }
}

TEST_F(NamedFileTest, FollowsLinksToTheFileItself) {
  ASSERT_EQ(mkdir(dir_.file("real").c_str(), 0755), 0);
  testing::write_file(dir_.file("real/target.txt"), "x");
  ASSERT_EQ(symlink("real/target.txt", dir_.file("rel").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("rel").c_str(), dir_.file("abs").c_str()), 0);
  ASSERT_EQ(symlink("gone.txt", dir_.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink("nodir/gone.txt", dir_.file("dangling-dir").c_str()), 0);
  ASSERT_EQ(symlink("loop", dir_.file("loop").c_str()), 0);
  ASSERT_EQ(symlink("real", dir_.file("dirlink").c_str()), 0);

  // ABS finds abs, whose absolute text leads to rel, whose relative text is taken from the
  // directory rel stands in. The entry reported is the one at the end, target.txt in real.
  expect_resolves(dir_.file("ABS"), dir_.file("real"), "target.txt");
  expect_resolves(dir_.file("dirlink/target.txt"), dir_.file("real"), "target.txt");
  // When the last part is a link that leads nowhere, the file is what is missing, even if the
  // link's text fails at a directory, as nodir does.
  EXPECT_EQ(open(dir_.file("dangling")).error, file_not_found);
  EXPECT_EQ(open(dir_.file("dangling-dir")).error, file_not_found);
  // A link that leads nowhere, where a directory is wanted: that directory
  // does not exist.
  EXPECT_EQ(open(dir_.file("dangling/target.txt")).error, path_not_found);
  EXPECT_EQ(open(dir_.file("loop")).error, file_not_found);
  EXPECT_EQ(open(dir_.file("dirlink")).error, path_file_access_error);
}

// The system follows at most 40 links in a row; the look-up agrees with it
// on both sides of that limit.
TEST_F(NamedFileTest, ChainOfLinksUpToTheSystemsLimit) {
  testing::write_file(dir_.file("file.txt"), "x");
  std::string next = "file.txt";
  // l1 points at file.txt and each later link at the one before, so lN takes N links: l40 needs
  // exactly 40, l41 one too many.
  for (int i = 1; i <= 41; ++i) {
    std::string name = "l" + std::to_string(i);
    ASSERT_EQ(symlink(next.c_str(), dir_.file(name).c_str()), 0);
    next = name;
  }
  expect_resolves(dir_.file("l40"), dir_.path(), "file.txt");
  EXPECT_EQ(open(dir_.file("l41")).error, file_not_found);
}

// A link's text may be as long as a path can be.
TEST_F(NamedFileTest, LinkOfTheLongestTarget) {
  testing::write_file(dir_.file("x.txt"), "x");
  std::string target;
  // 2045 times two characters plus the five of x.txt make 4095, which with the closing zero byte
  // fills the 4096 of Linux's PATH_MAX.
  for (int i = 0; i < 2045; ++i) target += "./";
  target += "x.txt";
  ASSERT_EQ(target.size(), 4095u);
  ASSERT_EQ(symlink(target.c_str(), dir_.file("long").c_str()), 0);
  expect_resolves(dir_.file("long"), dir_.path(), "x.txt");
}

// A link that changes between its look-up and the reading of its text is
// someone changing the name under the run: 70, whatever took its place, and
// nothing is opened.
TEST_F(NamedFileTest, LinkChangedBetweenItsLookUpAndItsReading) {
  testing::write_file(dir_.file("x.txt"), "x");
  testing::write_file(dir_.file("y.txt"), "y");
  std::string link = dir_.file("link");
  const struct {
    const char* label;
    std::function<void()> change;
  } cases[] = {
      {"gone", [&] { ASSERT_EQ(unlink(link.c_str()), 0); }},
      {"a file now",
       [&] {
         ASSERT_EQ(unlink(link.c_str()), 0);
         testing::write_file(link, "z");
       }},
      {"a link to another file now",
       [&] {
         ASSERT_EQ(unlink(link.c_str()), 0);
         ASSERT_EQ(symlink("y.txt", link.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The result is ignored because the link may not be there: the first case has not made it yet.
    // A leftover from the case before would make symlink fail.
    unlink(link.c_str());
    ASSERT_EQ(symlink("x.txt", link.c_str()), 0);
    testing::FakePlatform fake;
    // The change runs just before the first read_link call, when the look-up has already seen a
    // link under this name.
    fake.before(Call::read_link, 1, c.change);
    EXPECT_EQ(open(link, fake).error, permission_denied);
    const std::vector<Call>& calls = fake.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call::open_read), 0)
        << testing::call_list(calls);
  }
}

}  // namespace
}  // namespace reflow
