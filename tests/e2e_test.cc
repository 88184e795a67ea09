// The built tools run on real files: the name rules, the load's size and
// end-of-file rules, the kinds of file that are refused, and what each run
// leaves on disk, on standard output and standard error, and as its status.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {
namespace {

namespace fs = std::filesystem;

// Two short lines that every run of korandel joins into one; strip does
// the same with the second form.
const std::string two_lines = "one two\r\nthree four\r\n";
const std::string two_strip_lines = "one two\r\r\nthree four\r\r\n";
const std::string joined = "one two three four\r\n";

// The same two lines in the tool's own line ends.
std::string two_lines_of(const Tool& tool) {
  return "one two" + tool.line_end + "three four" + tool.line_end;
}

class EndToEnd : public ::testing::Test {
 protected:
  RunResult run(const std::string& tool, const std::vector<std::string>& args,
                RunOptions options = {}) {
    if (options.cwd.empty()) options.cwd = dir_.path();
    return run_program(tool_path(tool), args, options);
  }

  // Runs a tool that must succeed and print nothing.
  void expect_success(const std::string& tool, const std::vector<std::string>& args) {
    RunResult r = run(tool, args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
  }

  // Runs a tool that must fail with number and words, changing nothing in
  // the scratch directory.
  RunResult expect_failure(const std::string& tool, const std::vector<std::string>& args,
                           int number, const std::string& words,
                           RunOptions options = {}) {
    auto before = snapshot(dir_.path());
    RunResult r = run(tool, args, options);
    EXPECT_EQ(r.exit_status, number);
    EXPECT_TRUE(is_report(r.out, words, tool));
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    EXPECT_EQ(snapshot(dir_.path()), before);
    return r;
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  ScratchDir dir_;
};

// ---------------------------------------------------------------------------
// The name from the command line.

struct NameFailure {
  std::vector<std::string> args;
  int number;
  const char* words;
};

TEST_F(EndToEnd, NamesThatAreRefusedOrNotFound) {
  write_file(path("notes.txt"), two_lines);
  fs::create_directory(path("sub"));
  write_file(path("sub/inner.txt"), two_lines);

  const NameFailure cases[] = {
      // Nothing but blanks is no name at all.
      {{}, 52, "Bad file name or number"},
      {{"   "}, 52, "Bad file name or number"},
      {{"", ""}, 52, "Bad file name or number"},
      // A tab is not skipped like a blank; it is a forbidden character.
      {{"\tnotes.txt"}, 64, "Bad file name"},
      {{"notes\x01.txt"}, 64, "Bad file name"},
      // Cut at its CR, the name would be another file's.
      {{"notes.txt\r"}, 64, "Bad file name"},
      {{"notes\r.txt"}, 64, "Bad file name"},
      {{"notes.txt\r.bak"}, 64, "Bad file name"},
      {{"no\"tes.txt"}, 64, "Bad file name"},
      {{"a+b"}, 64, "Bad file name"},
      {{"a,b"}, 64, "Bad file name"},
      {{"a;b"}, 64, "Bad file name"},
      {{"a<b"}, 64, "Bad file name"},
      {{"a=b"}, 64, "Bad file name"},
      {{"a>b"}, 64, "Bad file name"},
      {{"a[b"}, 64, "Bad file name"},
      {{"a]b"}, 64, "Bad file name"},
      {{"a|b"}, 64, "Bad file name"},
      // Wildcards are refused only in the last part of the path.
      {{"no*.txt"}, 64, "Bad file name"},
      {{"notes.tx?"}, 64, "Bad file name"},
      {{"sub/in*.txt"}, 64, "Bad file name"},
      {{"sub\\inner.?"}, 64, "Bad file name"},
      {{"s*b/inner.txt"}, 76, "Path not found"},
      // A colon belongs only after a drive letter.
      {{"ab:c"}, 64, "Bad file name"},
      {{"notes.txt:"}, 64, "Bad file name"},
      {{"sub/a:b"}, 64, "Bad file name"},
      {{"1:notes.txt"}, 64, "Bad file name"},
      // Device names, in any case, before the colon rule.
      {{"KYBD:"}, 54, "Bad file mode"},
      {{"scrn:"}, 54, "Bad file mode"},
      {{"CONS:"}, 54, "Bad file mode"},
      {{"lpt1:"}, 54, "Bad file mode"},
      {{"LPT2:"}, 54, "Bad file mode"},
      {{"LPT3:notes.txt"}, 54, "Bad file mode"},
      {{"COM1:"}, 68, "Device unavailable"},
      {{"com2:"}, 68, "Device unavailable"},
      {{"PIPE:"}, 68, "Device unavailable"},
      // Without the colon it is just a name that is not there.
      {{"KYBD"}, 53, "File not found"},
      // There are no drives.
      {{"X:notes.txt"}, 68, "Device unavailable"},
      {{"c:"}, 68, "Device unavailable"},
      {{"X:\\notes.txt"}, 76, "Path not found"},
      {{"x:/notes.txt"}, 76, "Path not found"},
      // Missing files and directories, with either separator.
      {{"missing.txt"}, 53, "File not found"},
      {{"sub/missing.txt"}, 53, "File not found"},
      {{"sub\\missing.txt"}, 53, "File not found"},
      {{"notes.txt "}, 53, "File not found"},
      {{"nodir/notes.txt"}, 76, "Path not found"},
      {{"nodir\\notes.txt"}, 76, "Path not found"},
      {{"sub/nodir/inner.txt"}, 76, "Path not found"},
      {{"notes.txt/inner.txt"}, 76, "Path not found"},
      // A directory is no text file.
      {{"sub"}, 75, "Path/File access error"},
      {{"sub/"}, 75, "Path/File access error"},
  };
  for (const Tool* tool : all_tools) {
    for (const NameFailure& c : cases) {
      std::string shown;
      for (const std::string& a : c.args) shown += ::testing::PrintToString(a) + " ";
      SCOPED_TRACE(std::string(tool->name) + " " + shown);
      expect_failure(tool->name, c.args, c.number, c.words);
    }
  }
}

TEST_F(EndToEnd, SameFailureReportsSameAddress) {
  for (const Tool* tool : all_tools) {
    RunResult first = expect_failure(tool->name, {"missing.txt"}, 53, "File not found");
    RunResult second = expect_failure(tool->name, {"missing.txt"}, 53, "File not found");
    EXPECT_EQ(first.out, second.out);
  }
}

// A report that nobody reads any more, as when the reader of a pipe has
// gone, is lost; the run still ends with its number, never by SIGPIPE, so
// that a script sees what went wrong. A failure at the load and one at the
// write-back, and a run that succeeds and writes nothing.
TEST_F(EndToEnd, ClosedOutputPipeLeavesTheExitStatus) {
  RunOptions closed;
  closed.stdout_closed = true;
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    const std::string own = two_lines_of(*tool);
    write_file(path("lf.txt"), "one two\nthree four\n");
    // Made anew for each tool: only root could write the last one's.
    std::filesystem::remove(path("ro.txt"));
    write_file(path("ro.txt"), own);
    ASSERT_EQ(chmod(path("ro.txt").c_str(), 0444), 0);
    const struct {
      const char* name;
      int number;
    } cases[] = {{"missing.txt", 53}, {"lf.txt", 54}, {"ro.txt", 75}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto before = snapshot(dir_.path());
      RunResult r = run(tool->name, {c.name}, closed);
      EXPECT_EQ(r.term_signal, 0) << "ended by a signal";
      EXPECT_EQ(r.exit_status, c.number);
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
      EXPECT_EQ(snapshot(dir_.path()), before);
    }
    write_file(path("ok.txt"), own);
    RunResult r = run(tool->name, {"ok.txt"}, closed);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    EXPECT_EQ(read_file(path("ok.txt")), joined);
  }
}

TEST_F(EndToEnd, ModuleNamesAreEightCharacters) {
  // strip pads its name, so four blanks stand before "at".
  RunResult s = run("strip", {"missing.txt"});
  EXPECT_NE(s.out.find(" in module STRIP    at address "), std::string::npos) << s.out;
  RunResult k = run("korandel", {"missing.txt"});
  EXPECT_NE(k.out.find(" in module KORANDEL at address "), std::string::npos) << k.out;
}

TEST_F(EndToEnd, LeadingBlanksSkippedAndCaseIgnored) {
  write_file(path("README.TXT"), two_lines);
  expect_success("korandel", {"   readme.txt"});
  EXPECT_EQ(read_file(path("README.TXT")), joined);

  write_file(path("Mixed.Txt"), two_lines);
  expect_success("korandel", {"", "", "mIXED.tXT"});
  EXPECT_EQ(read_file(path("Mixed.Txt")), joined);

  fs::create_directory(path("Sub"));
  write_file(path("Sub/Inner.txt"), two_lines);
  expect_success("korandel", {"SUB\\INNER.TXT"});
  EXPECT_EQ(read_file(path("Sub/Inner.txt")), joined);
}

TEST_F(EndToEnd, ExactSpellingWinsOverCaseInsensitiveMatch) {
  write_file(path("notes.txt"), two_lines);
  write_file(path("NOTES.TXT"), two_lines);

  expect_success("korandel", {"NOTES.TXT"});
  EXPECT_EQ(read_file(path("NOTES.TXT")), joined);
  EXPECT_EQ(read_file(path("notes.txt")), two_lines);

  write_file(path("NOTES.TXT"), two_lines);
  expect_success("korandel", {"notes.txt"});
  EXPECT_EQ(read_file(path("notes.txt")), joined);
  EXPECT_EQ(read_file(path("NOTES.TXT")), two_lines);
}

TEST_F(EndToEnd, SeveralCaseInsensitiveMatchesAreNotGuessed) {
  write_file(path("notes.txt"), two_lines);
  write_file(path("NOTES.TXT"), two_lines);
  expect_failure("korandel", {"Notes.Txt"}, 53, "File not found");

  fs::create_directory(path("sub"));
  fs::create_directory(path("SUB"));
  write_file(path("sub/inner.txt"), two_lines);
  write_file(path("SUB/inner.txt"), two_lines);
  expect_failure("korandel", {"Sub/inner.txt"}, 76, "Path not found");
}

TEST_F(EndToEnd, BothSeparatorsDivideDirectories) {
  fs::create_directories(path("a/b"));
  std::string absolute_backslashed = path("a/b/t.txt");
  for (char& c : absolute_backslashed) {
    if (c == '/') c = '\\';
  }
  const std::vector<std::string> names = {"a/b/t.txt", "a\\b\\t.txt", "a\\b/t.txt",
                                          ".\\a//b\\t.txt", absolute_backslashed};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    write_file(path("a/b/t.txt"), two_lines);
    expect_success("korandel", {name});
    EXPECT_EQ(read_file(path("a/b/t.txt")), joined);
  }
}

TEST_F(EndToEnd, ArgumentsJoinWithOneBlankIntoOneName) {
  write_file(path("a b.txt"), two_lines);
  expect_success("korandel", {"a", "b.txt"});
  EXPECT_EQ(read_file(path("a b.txt")), joined);
  // Two blanks typed are two blanks in the name, so one argument is needed.
  write_file(path("c  d.txt"), two_lines);
  expect_failure("korandel", {"c", "d.txt"}, 53, "File not found");
  expect_success("korandel", {"c  d.txt"});
  EXPECT_EQ(read_file(path("c  d.txt")), joined);
}

// Every name the file system can hold works, the longest included: the
// fresh file made beside it takes a shortened name.
TEST_F(EndToEnd, NamesUpToTheLongestAnEntryCanHave) {
  for (std::size_t length : {246, 247, 250, 255}) {
    SCOPED_TRACE(length);
    std::string name = std::string(length - 4, 'n') + ".txt";
    write_file(path(name), two_lines);
    expect_success("korandel", {name});
    EXPECT_EQ(read_file(path(name)), joined);
    EXPECT_EQ(snapshot(dir_.path()).size(), 1u) << "something was left beside the file";
    fs::remove(path(name));
  }
  expect_failure("korandel", {std::string(252, 'n') + ".txt"}, 64, "Bad file name");
}

TEST_F(EndToEnd, NamesReachedThroughParentDirectories) {
  fs::create_directories(path("a/b"));
  RunOptions below;
  below.cwd = path("a/b");
  for (const char* name :
       {"../../notes.txt", "..\\..\\NOTES.TXT", "../.././a/../notes.txt"}) {
    SCOPED_TRACE(name);
    write_file(path("notes.txt"), two_lines);
    RunResult r = run("korandel", {name}, below);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(path("notes.txt")), joined);
  }
}

// ---------------------------------------------------------------------------
// The bytes of the file.

struct ContentCase {
  const char* label;
  const char* tool;
  std::string before;
  std::string after;  // the bytes the file must hold afterwards
  int number;         // 0 for success
  const char* words;  // the report's words on failure
};

TEST_F(EndToEnd, FileBytesBeforeAndAfter) {
  using namespace std::string_literals;
  const ContentCase cases[] = {
      // Five bytes and fewer: ended at once, untouched, silent.
      {"empty", "korandel", "", "", 0, nullptr},
      {"1 byte", "korandel", "a", "a", 0, nullptr},
      {"2 bytes", "strip", "\r\n", "\r\n", 0, nullptr},
      {"3 bytes", "strip", "ab\x1a", "ab\x1a", 0, nullptr},
      {"4 bytes", "korandel", "\x1a\x1a\x1a\x1a", "\x1a\x1a\x1a\x1a", 0, nullptr},
      {"5 bytes", "korandel", "abc\r\n", "abc\r\n", 0, nullptr},
      {"5 bytes", "strip", "abcde", "abcde", 0, nullptr},
      // Six bytes are processed; no real character is cut.
      {"6 bytes", "korandel", "abcdef", "abcdef\r\n", 0, nullptr},
      {"6 bytes", "strip", "abcdef", "abcdef\r\n", 0, nullptr},
      {"6 bytes CR LF", "korandel", "abcd\r\n", "abcd\r\n", 0, nullptr},
      {"two lines", "korandel", two_lines, joined, 0, nullptr},
      {"two lines", "strip", two_strip_lines, joined, 0, nullptr},
      // A final 0x1A is an end mark and never reaches the output.
      {"final end mark", "korandel", two_lines + "\x1a", joined, 0, nullptr},
      {"final end mark", "korandel", "abcdefgh\r\n\x1a", "abcdefgh\r\n", 0, nullptr},
      {"final end mark", "strip", "abcdefgh\r\r\n\x1a", "abcdefgh\r\n", 0, nullptr},
      {"end mark alone", "korandel", "abcdefgh\x1a", "abcdefgh\r\n", 0, nullptr},
      // Any other 0x1A ends the text early.
      {"end mark inside", "korandel",
       "abc\x1a"
       "defgh\r\n",
       "abc\x1a"
       "defgh\r\n",
       62, "Input past end of file"},
      {"end mark inside", "strip",
       "abc\x1a"
       "defgh\r\r\n",
       "abc\x1a"
       "defgh\r\r\n",
       62, "Input past end of file"},
      {"end mark first", "korandel",
       "\x1a"
       "abcdefgh\r\n",
       "\x1a"
       "abcdefgh\r\n",
       62, "Input past end of file"},
      {"end mark before line end", "korandel", "abcdefgh\x1a\r\n", "abcdefgh\x1a\r\n", 62,
       "Input past end of file"},
      {"two end marks", "korandel", "abcdefgh\r\n\x1a\x1a", "abcdefgh\r\n\x1a\x1a", 62,
       "Input past end of file"},
      // No final LF: only line-end characters are cut, and CR LF always ends it.
      {"no line end", "korandel", "abcdefgh", "abcdefgh\r\n", 0, nullptr},
      {"no line end", "strip", "abcdefgh", "abcdefgh\r\n", 0, nullptr},
      {"ends in CR", "korandel", "abcdefgh\r", "abcdefgh\r\n", 0, nullptr},
      {"ends in CR", "strip", "abcdefgh\r", "abcdefgh\r\n", 0, nullptr},
      // A final LF counts only as the end of the tool's own line end.
      {"ends in LF", "korandel", "abcdefgh\n", "abcdefgh\n", 54, "Bad file mode"},
      {"CR LF in strip", "strip", "abcdefgh\r\n", "abcdefgh\r\n", 54, "Bad file mode"},
      {"last line open", "korandel", "one two\r\nthree four", joined, 0, nullptr},
      // Bytes pass untranslated: NUL, tab, bytes above 0x7F.
      {"raw bytes", "korandel", "a\0b\tc\xff\xe9z\r\n"s, "a\0b\tc\xff\xe9z\r\n"s, 0,
       nullptr},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " / " + c.tool + " / " +
                 ::testing::PrintToString(c.before));
    write_file(path("t.txt"), c.before);
    RunResult r = run(c.tool, {"t.txt"});
    EXPECT_EQ(r.exit_status, c.number);
    if (c.number == 0) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(is_report(r.out, c.words, c.tool));
    }
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    EXPECT_EQ(read_file(path("t.txt")), c.after);
    EXPECT_EQ(snapshot(dir_.path()).size(), 1u) << "a stray file was left";
  }
}

TEST_F(EndToEnd, SizeLimits) {
  // One byte more than the largest file that loads: refused before reading.
  std::string too_big(32769, 'a');
  write_file(path("t.txt"), too_big);
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    expect_failure(tool->name, {"t.txt"}, 6, "Overflow");
  }
  EXPECT_EQ(read_file(path("t.txt")), too_big);

  // The largest file loads; its text then has no room for the cut. A file
  // that surely loads and fails at the same cut shows where it failed.
  write_file(path("t.txt"), std::string(32766, 'a') + "\r\n");
  RunResult largest = expect_failure("korandel", {"t.txt"}, 14, "Out of string space");
  write_file(path("t.txt"), std::string(31000, 'a') + "\r\n");
  RunResult loaded = expect_failure("korandel", {"t.txt"}, 14, "Out of string space");
  EXPECT_EQ(largest.out, loaded.out)
      << "the largest file failed elsewhere than at the cut";

  // However the largest file ends, it loads but cannot be edited or cut:
  // the CRs that make its end a line end do not turn that into an overflow.
  for (const Tool* tool : all_tools) {
    const std::string& line_end = tool->line_end;
    for (const std::string& tail : {std::string("a"), line_end, std::string("\x1a")}) {
      std::string largest_other = std::string(32768 - tail.size(), 'a') + tail;
      write_file(path("t.txt"), largest_other);
      SCOPED_TRACE(std::string(tool->name) + " " + ::testing::PrintToString(tail));
      expect_failure(tool->name, {"t.txt"}, 14, "Out of string space");
      EXPECT_EQ(read_file(path("t.txt")), largest_other);
    }
  }

  // With line ends to join, the first edit fails for lack of room.
  std::string many_lines;
  while (many_lines.size() + 5 <= 32766) many_lines += "a b\r\n";
  many_lines.append(32768 - many_lines.size() - 2, 'a');
  many_lines += "\r\n";
  ASSERT_EQ(many_lines.size(), 32768u);
  write_file(path("t.txt"), many_lines);
  expect_failure("korandel", {"t.txt"}, 14, "Out of string space");
}

// ---------------------------------------------------------------------------
// Kinds of file that are not text files, and read-only files.

TEST_F(EndToEnd, NonRegularFilesFailWithoutHanging) {
  fs::create_directory(path("dir"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("loop-b", path("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", path("loop-b").c_str()), 0);
  ASSERT_EQ(symlink("dir", path("dir-link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", path("null-link").c_str()), 0);

  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string sock_path = path("sock");
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  sock_path.copy(address.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);

  const NameFailure cases[] = {
      {{"dir"}, 75, "Path/File access error"},
      {{"dir-link"}, 75, "Path/File access error"},
      {{"fifo"}, 54, "Bad file mode"},
      {{"sock"}, 54, "Bad file mode"},
      {{"/dev/null"}, 54, "Bad file mode"},
      {{"null-link"}, 54, "Bad file mode"},
      {{"loop-a"}, 53, "File not found"},
  };
  RunOptions quick;
  quick.timeout_ms = 5000;
  for (const Tool* tool : all_tools) {
    for (const NameFailure& c : cases) {
      SCOPED_TRACE(std::string(tool->name) + " " + c.args[0]);
      expect_failure(tool->name, c.args, c.number, c.words, quick);
    }
  }
  close(sock);
}

TEST_F(EndToEnd, FileWithoutWriteBitsIsReadOnlyEvenForRoot) {
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    const std::string name = std::string(tool->name) + ".txt";
    write_file(path(name), two_lines_of(*tool));
    ASSERT_EQ(chmod(path(name).c_str(), 0444), 0);
    expect_failure(tool->name, {name}, 75, "Path/File access error");
    struct stat st;
    ASSERT_EQ(stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
  }
}

TEST_F(EndToEnd, FileTheSystemWillNotLetUsWriteIsReadOnly) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run the tool as another user";
  uid_t uid;
  gid_t gid;
  if (!nobody_ids(&uid, &gid)) GTEST_SKIP() << "no user nobody";
  // Our file, readable by all, writable only by us; the tool runs as nobody.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  write_file(path("t.txt"), two_lines);
  ASSERT_EQ(chmod(path("t.txt").c_str(), 0644), 0);
  RunOptions as_nobody;
  as_nobody.as_nobody = true;
  expect_failure("korandel", {"t.txt"}, 75, "Path/File access error", as_nobody);
  // One that nobody may not even read fails at the load the same way.
  ASSERT_EQ(chmod(path("t.txt").c_str(), 0600), 0);
  expect_failure("korandel", {"t.txt"}, 75, "Path/File access error", as_nobody);
}

}  // namespace
}  // namespace reflow::testing
