// The names of the files a run makes beside the one it rewrites: what the
// user sees in the directory, and what the next run looks for.
#include "reflow/file/side_names.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <cctype>
#include <optional>
#include <string>

#include "reflow/system/platform.h"
#include "scratch_dir.h"

namespace reflow::testing {
namespace {

// A fresh file's name and a backup's start with a dot and the file's name,
// then ".new." or ".bak.", and take seven letters more; a name too long
// for an entry to hold all that is cut, keeps as much of its start as
// fits, and ends in "~" and sixteen hex digits of a hash of the whole name,
// which ignores case, so that two long names never share one and a name
// typed in another case finds the same.
TEST(SideFileNames, AreTheFilesNameCutToFitWithAHashOfTheWhole) {
  const std::size_t letters = FileWriter::temp_suffix_length;
  for (auto [marker, make] :
       {std::pair{".new.", &fresh_prefix}, std::pair{".bak.", &backup_prefix}}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(make("notes.txt"), std::string(".notes.txt") + marker);
    int cut = 0;
    for (std::size_t length : {200, 240, 241, 242, 243, 250, 255}) {
      SCOPED_TRACE(std::to_string(length) + " characters");
      std::string leaf = std::string(length - 4, 'n') + ".txt";
      std::string start = make(leaf);
      ASSERT_LE(start.size() + letters, std::size_t{NAME_MAX});
      ASSERT_EQ(start.substr(start.size() - 5), marker);
      // A cut name fills the entry, and a whole one never does, so that
      // the two cannot be taken one for the other.
      std::size_t whole = 1 + leaf.size() + 5 + letters;
      if (start == "." + leaf + marker) {
        EXPECT_LT(whole, std::size_t{NAME_MAX});
        continue;
      }
      ++cut;
      EXPECT_GE(whole, std::size_t{NAME_MAX}) << "cut, yet it would fit whole";
      EXPECT_EQ(start.size() + letters, std::size_t{NAME_MAX});
      std::string kept = start.substr(1, start.size() - 1 - 5 - 17);
      EXPECT_FALSE(kept.empty());
      EXPECT_EQ(start.substr(0, 1 + kept.size()), "." + leaf.substr(0, kept.size()));
      std::string hash = start.substr(1 + kept.size(), 17);
      ASSERT_EQ(hash[0], '~');
      for (char c : hash.substr(1)) {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c))
            << hash;
      }
      // The whole name counts, its last letter too, but not its case.
      std::string other = leaf;
      other[other.size() - 5] = 'm';
      EXPECT_NE(make(other), start);
      std::string upper = leaf;
      for (char& c : upper) c = static_cast<char>(std::toupper(c));
      EXPECT_EQ(make(upper).substr(1 + kept.size()), start.substr(1 + kept.size()));
    }
    EXPECT_GT(cut, 0);
  }
}

// The mark names its backup as the directory's inode, the digest of the
// old text and the backup's name, blanks in the name included; a value that
// no run writes names none: a number missing or not followed by one blank,
// a digest not of 64 lower-case hexadecimal digits, an empty name, or one
// that no entry can have, holding a slash or a NUL, or "." and "..".
TEST(RewriteMark, NamesItsBackupAndNothingThatNoRunWrites) {
  const std::string digest(64, 'a');
  const std::string d =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (const char* name : {".notes.txt.bak.abc1234", ".my notes.txt.bak.abc1234"}) {
    MarkedBackup backup{131, d, name};
    std::optional<MarkedBackup> back = parse_mark(mark_value(backup));
    ASSERT_TRUE(back.has_value()) << mark_value(backup);
    EXPECT_EQ(back->dir_inode, 131u);
    EXPECT_EQ(back->digest, d);
    EXPECT_EQ(back->name, name);
  }
  using namespace std::string_literals;
  const std::string upper(64, 'A'), short_one(63, 'a');
  for (const std::string& value :
       {""s, "131"s, "131 "s + digest, "131 "s + digest + " "s,
        "x "s + digest + " .n.bak.abc1234"s, "-1 "s + digest + " .n.bak.abc1234"s,
        "131  "s + digest + " .n.bak.abc1234"s, "131 "s + upper + " .n.bak.abc1234"s,
        "131 "s + short_one + " .n.bak.abc1234"s, "131 "s + digest + "a .n.bak.abc1234"s,
        "131 "s + digest + " a/b"s, "131 "s + digest + " ../.n.bak.abc1234"s,
        "131 "s + digest + " .."s, "131 "s + digest + " .n\0.bak"s,
        "2049 131 .n.bak.abc1234"s}) {
    SCOPED_TRACE(printable(value));
    EXPECT_FALSE(parse_mark(value).has_value());
  }
}

}  // namespace
}  // namespace reflow::testing
