// Odd input end to end: every byte value, end marks and NULs anywhere, lines
// and files on each side of every limit, files that cannot be read, and a
// file that vanishes or changes between the load and the write-back. Each
// run gives its RunError with the file as it was, or exactly the bytes the
// literal model makes of it, and leaves nothing else behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "file_oracle.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/run.h"
#include "scratch_dir.h"
#include "tools.h"

namespace reflow::testing {
namespace {

namespace fs = std::filesystem;

// Twelve characters, so that the store's room is the one the limits in the
// README are given for.
const std::string file_name = "abcdefgh.txt";

std::string rep(const std::string& s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

// Shows a byte string briefly in a failure message.
std::string brief(const std::string& s) {
  std::string shown = ::testing::PrintToString(s.substr(0, 40));
  if (s.size() > 40) shown += "... (" + std::to_string(s.size()) + " bytes)";
  return shown;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class BadInput : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }

  // Runs tool on a file of the given bytes and checks the run against the
  // literal model: the status and the report line, nothing on standard
  // error, the model's new bytes or else the old ones, and no other file.
  // Gives the status.
  int run_against_model(const Tool& tool, const std::string& bytes) {
    write_file(path(file_name), bytes);
    RunOptions options;
    options.cwd = dir_.path();
    RunResult r = run_program(tool_path(tool.name), {file_name}, options);
    ExpectedRun want =
        expected_run(bytes, *tool.variant, static_cast<int>(file_name.size()));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    std::string now = read_file(path(file_name));
    if (want.short_file || want.error != 0) {
      EXPECT_EQ(r.exit_status, want.error);
      if (want.error != 0) {
        EXPECT_TRUE(is_report(
            r.out, run_error_text(static_cast<std::uint8_t>(want.error)), tool.name));
      } else {
        EXPECT_EQ(r.out, "");
      }
      EXPECT_TRUE(now == bytes) << "the file changed to " << brief(now);
    } else {
      EXPECT_EQ(r.exit_status, 0) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(now == want.text)
          << "got " << brief(now) << ", the model gives " << brief(want.text);
    }
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{file_name})
        << "a stray file was left";
    return r.exit_status;
  }

  ScratchDir dir_;
};

// ---------------------------------------------------------------------------
// The bytes of the text.

// Each byte value in the middle of a line that is joined to the next and
// broken again, so that it passes through a join and a wrap. The end mark
// fails, and so do CR and LF, which make a line end that is not the tool's.
// The blank and the quote mark steer the reflow; every other byte is plain
// text, which comes out just where an X would.
TEST_F(BadInput, EveryByteValueInTheMiddleOfALine) {
  for (const Tool* tool : all_tools) {
    auto file_with = [&](char c) {
      return "The first line holds the byte " + std::string(1, c) +
             " in its middle, and" + tool->line_end +
             "goes on in a second line, which the first takes in." + tool->line_end;
    };
    ExpectedRun plain =
        expected_run(file_with('X'), *tool->variant, static_cast<int>(file_name.size()));
    ASSERT_EQ(plain.error, 0);
    std::size_t x_at = plain.text.find('X');
    ASSERT_NE(x_at, std::string::npos);
    for (int value = 0; value <= 0xff; ++value) {
      SCOPED_TRACE(std::string(tool->name) + ", byte " + std::to_string(value));
      char c = static_cast<char>(value);
      int status = run_against_model(*tool, file_with(c));
      EXPECT_EQ(status, c == '\x1a'              ? input_past_end_of_file
                        : c == '\r' || c == '\n' ? bad_file_mode
                                                 : 0);
      if (status == 0 && c != ' ' && c != '>') {
        std::string as_plain = plain.text;
        as_plain[x_at] = c;
        EXPECT_TRUE(read_file(path(file_name)) == as_plain);
      }
    }
  }
}

// A NUL and an end mark at each position of a short text: before the first
// byte, inside, inside each line end, and after the last. A NUL is text
// wherever it stands, but splits the line end it stands in, and the file is
// refused; an end mark is dropped as the last byte and refused anywhere else.
TEST_F(BadInput, NulAndEndMarkAtEveryPosition) {
  for (const Tool* tool : all_tools) {
    const std::string text =
        "one two three" + tool->line_end + "four five" + tool->line_end;
    for (char odd : {'\0', '\x1a'}) {
      for (std::size_t at = 0; at <= text.size(); ++at) {
        SCOPED_TRACE(std::string(tool->name) + ", byte " + std::to_string(int(odd)) +
                     " at " + std::to_string(at) + " of " + std::to_string(text.size()));
        std::string bytes = text;
        bytes.insert(at, 1, odd);
        bool in_line_end = at > 0 && bytes[at - 1] == '\r';
        int status = odd == '\x1a' && at != text.size() ? input_past_end_of_file
                     : odd == '\0' && in_line_end       ? bad_file_mode
                                                        : 0;
        EXPECT_EQ(run_against_model(*tool, bytes), status);
      }
    }
  }
}

// Line ends of every kind, for both tools. A file with a CR or LF outside
// the tool's own line ends (CR CR LF for strip, CR LF for korandel) is
// refused as it is; its last line end may be cut short, since the load
// mends the end, and a file of five bytes is left alone whatever it holds.
TEST_F(BadInput, LineEndsOtherThanTheToolsAreRefused) {
  // The status for a tool, by the line end of the files it is for.
  using Statuses = std::map<std::string, int>;
  struct Case {
    const char* label;
    std::string bytes;  // each $ stands for the tool's own line end
    Statuses status;
  };
  const int ok = 0;
  const int bad = bad_file_mode;
  const std::string crcrlf = "\r\r\n";
  const std::string crlf = "\r\n";
  // The same for every tool.
  auto all = [&](int status) { return Statuses{{crcrlf, status}, {crlf, status}}; };
  const Case cases[] = {
      {"LF", "one two\nthree four\n", all(bad)},
      {"CR", "one two\rthree four\r", all(bad)},
      {"CR LF", "one two\r\nthree four\r\n", {{crcrlf, bad}, {crlf, ok}}},
      {"CR CR LF", "one two\r\r\nthree four\r\r\n", {{crcrlf, ok}, {crlf, bad}}},
      {"CR CR CR LF", "one two\r\r\r\nthree four\r\r\r\n", all(bad)},
      {"CR LF and one LF", "one two\r\nthree four\nfive\r\n", all(bad)},
      {"CR LF and one CR CR LF", "one two\r\nthree\r\r\nfour\r\n", all(bad)},
      {"CR CR LF and one CR LF", "one two\r\r\nthree\r\nfour\r\r\n", all(bad)},
      {"own", "one two$three four$", all(ok)},
      {"own, lone CR in a line", "one\rtwo$three four$", all(bad)},
      {"own, lone LF in a line", "one\ntwo$three four$", all(bad)},
      {"own, LF first", "\none two$three four$", all(bad)},
      {"own, LF after a line end", "one two$\nthree four$", all(bad)},
      {"own, CR before the last line end", "one two$three four\r$", all(bad)},
      {"own, lone LF at the end", "one two$three four\n", all(bad)},
      {"own, cut short to CR at the end", "one two$three four\r", all(ok)},
      {"own, cut short to CR CR at the end",
       "one two$three four\r\r",
       {{crcrlf, ok}, {crlf, bad}}},
      {"own, CR CR CR at the end", "one two$three four\r\r\r", all(bad)},
      {"own, and a final end mark", "one two$three four$\x1a", all(ok)},
      {"LF, and a final end mark", "one two\nthree four\n\x1a", all(bad)},
      {"no line end", "one two three four", all(ok)},
      {"line ends only", "$$$", all(ok)},
      {"five LFs", "\n\n\n\n\n", all(ok)},
      {"six LFs", "\n\n\n\n\n\n", all(bad)},
  };
  for (const Tool* tool : all_tools) {
    for (const Case& c : cases) {
      std::string bytes;
      for (char b : c.bytes) bytes += b == '$' ? tool->line_end : std::string(1, b);
      SCOPED_TRACE(std::string(tool->name) + ", " + c.label + ": " + brief(bytes));
      EXPECT_EQ(run_against_model(*tool, bytes), c.status.at(tool->line_end));
    }
  }
}

// ---------------------------------------------------------------------------
// Lines and files on each side of the limits.

// A line of n characters, of words or of one word, between two short lines.
// The window's reach is 77 (78 on the first line); a line of 20,000 words
// outgrows the room as its breaks lengthen it; the longer ones make a file
// too large to load.
TEST_F(BadInput, LinesOfEveryLength) {
  const std::size_t lengths[] = {0,   1,   76,   77,    78,    79,   80,
                                 255, 256, 1000, 20000, 32766, 40000};
  for (const Tool* tool : all_tools) {
    for (std::size_t n : lengths) {
      for (bool one_word : {false, true}) {
        SCOPED_TRACE(std::string(tool->name) + ", a line of " + std::to_string(n) +
                     (one_word ? " letters" : " characters of words"));
        std::string line = one_word ? std::string(n, 'x') : rep("abcd ", n / 5 + 1);
        line.resize(n);
        std::string bytes =
            "ab cd" + tool->line_end + line + tool->line_end + "ef gh" + tool->line_end;
        int status = run_against_model(*tool, bytes);
        if (bytes.size() > static_cast<std::size_t>(max_read_count) + 1) {
          EXPECT_EQ(status, overflow);
        } else {
          EXPECT_EQ(status, n == 20000 && !one_word ? out_of_string_space : 0);
        }
      }
    }
  }
}

enum class Shape {
  line_ends,  // nothing but line ends
  one_break,  // one break after the 77th character, then a kept line
  kept,       // one kept line: no edit at all, only the cut
};

// A file of exactly size bytes of the given shape, in the tool's line ends.
std::string shaped_file(Shape shape, const Tool& tool, std::size_t size) {
  std::string head;
  switch (shape) {
    case Shape::line_ends:
      return rep(tool.line_end, size).substr(0, size);
    case Shape::one_break:
      head = std::string(76, 'x') + " y>";
      break;
    case Shape::kept:
      head = "> ";
      break;
  }
  return head + std::string(size - head.size() - tool.line_end.size(), 'q') +
         tool.line_end;
}

// Files around each limit, for both tools and a twelve-character name:
// - 5 bytes end the run at once, 6 are processed;
// - a file of n bytes loads a text of n - 1 characters, and the edit that
//   breaks its first line holds the old text, its pieces and the new text:
//   it fits up to a text of 20,500;
// - a text that needs no edit is only cut, which holds it twice: that fits
//   while 14 + 2 * (n - 1 + 2) <= 61,530, so up to a file of 30,757 bytes;
// - 32,768 bytes load but cannot be edited; 32,769 and more are refused.
TEST_F(BadInput, FilesOnEachSideOfEachLimit) {
  struct Case {
    Shape shape;
    std::size_t size;
    int status;
  } cases[] = {
      {Shape::line_ends, 5, 0},
      {Shape::line_ends, 6, 0},
      {Shape::line_ends, 7, 0},
      {Shape::one_break, 20500, 0},
      {Shape::one_break, 20501, 0},
      {Shape::one_break, 20502, out_of_string_space},
      {Shape::one_break, 20503, out_of_string_space},
      {Shape::kept, 30756, 0},
      {Shape::kept, 30757, 0},
      {Shape::kept, 30758, out_of_string_space},
      {Shape::kept, 30759, out_of_string_space},
      {Shape::one_break, 32767, out_of_string_space},
      {Shape::kept, 32768, out_of_string_space},
      {Shape::kept, 32769, overflow},
      {Shape::kept, 40000, overflow},
  };
  for (const Tool* tool : all_tools) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool->name) + ", a file of " + std::to_string(c.size) +
                   " bytes, shape " + std::to_string(static_cast<int>(c.shape)));
      std::string bytes = shaped_file(c.shape, *tool, c.size);
      ASSERT_EQ(bytes.size(), c.size);
      EXPECT_EQ(run_against_model(*tool, bytes), c.status);
    }
  }
}

// ---------------------------------------------------------------------------
// Files that cannot be read.

// With no permission bits at all the file cannot be read by its user, and
// it is read-only for everyone. Root reads it all the same and is refused at
// the write-back; another user is refused at the open. Either way 75, and
// the file stays as it was.
TEST_F(BadInput, FileWithoutAnyPermissionBitsIsRefused) {
  const std::string bytes = "one two\r\nthree four\r\n";
  write_file(path("t.txt"), bytes);
  ASSERT_EQ(chmod(path("t.txt").c_str(), 0), 0);
  auto check = [&](const RunOptions& options) {
    RunOptions o = options;
    o.cwd = dir_.path();
    RunResult r = run_program(tool_path("korandel"), {"t.txt"}, o);
    EXPECT_EQ(r.exit_status, path_file_access_error);
    EXPECT_TRUE(is_report(r.out, "Path/File access error", "korandel"));
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    struct stat st;
    EXPECT_EQ(stat(path("t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t.txt"});
    return r.out;
  };
  std::string own = check({});
  ASSERT_EQ(chmod(path("t.txt").c_str(), 0400), 0);
  EXPECT_EQ(read_file(path("t.txt")), bytes);
  ASSERT_EQ(chmod(path("t.txt").c_str(), 0), 0);

  uid_t uid;
  gid_t gid;
  if (!running_as_root() || !nobody_ids(&uid, &gid)) {
    GTEST_SKIP() << "needs root and user nobody to be refused at the open as well";
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  RunOptions as_nobody;
  as_nobody.as_nobody = true;
  std::string nobody = check(as_nobody);
  // Also when nobody owns it: the owner has no bits either.
  ASSERT_EQ(chown(path("t.txt").c_str(), uid, gid), 0);
  EXPECT_EQ(check(as_nobody), nobody);
  // Root got past the load; nobody did not.
  EXPECT_NE(own, nobody) << "root and nobody were refused at the same place";
  ASSERT_EQ(chmod(path("t.txt").c_str(), 0400), 0);
  EXPECT_EQ(read_file(path("t.txt")), bytes);
}

// A directory on the path that may not be searched hides the file: 75, and
// nothing changes.
TEST_F(BadInput, FileInDirectoryThatCannotBeSearched) {
  RunOptions options;
  if (running_as_root()) {
    uid_t uid;
    gid_t gid;
    if (!nobody_ids(&uid, &gid)) GTEST_SKIP() << "root searches any directory";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    options.as_nobody = true;
  }
  const std::string bytes = "one two\r\nthree four\r\n";
  fs::create_directory(path("closed"));
  write_file(path("closed/t.txt"), bytes);
  ASSERT_EQ(chmod(path("closed/t.txt").c_str(), 0666), 0);
  ASSERT_EQ(chmod(path("closed").c_str(), 0700), 0);
  if (!running_as_root()) {
    ASSERT_EQ(chmod(path("closed").c_str(), 0), 0);
  }
  options.cwd = dir_.path();
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    RunResult r = run_program(tool_path(tool->name), {"closed/t.txt"}, options);
    EXPECT_EQ(r.exit_status, path_file_access_error);
    EXPECT_TRUE(is_report(r.out, "Path/File access error", tool->name));
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
  }
  ASSERT_EQ(chmod(path("closed").c_str(), 0755), 0);
  EXPECT_EQ(read_file(path("closed/t.txt")), bytes);
  EXPECT_EQ(names_in(path("closed")), std::vector<std::string>{"t.txt"});
}

// Devices that would never end a read, or fill memory, are refused before
// any byte is read, directly or through a link.
TEST_F(BadInput, EndlessDevicesAreNeverRead) {
  ASSERT_EQ(symlink("/dev/zero", path("zero-link").c_str()), 0);
  RunOptions quick;
  quick.cwd = dir_.path();
  quick.timeout_ms = 5000;
  for (const char* name : {"/dev/zero", "/dev/urandom", "/dev/full", "zero-link"}) {
    if (!fs::exists(name) && name[0] == '/') continue;
    for (const Tool* tool : all_tools) {
      SCOPED_TRACE(std::string(tool->name) + " " + name);
      RunResult r = run_program(tool_path(tool->name), {name}, quick);
      EXPECT_EQ(r.exit_status, bad_file_mode);
      EXPECT_TRUE(is_report(r.out, "Bad file mode", tool->name));
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    }
  }
}

// ---------------------------------------------------------------------------
// A file that gets shorter while it is read: its size was taken first, so
// the text ends early. The room for the bytes that never came holds nothing
// of the file, and none of it may reach the file: the run fails with 62 and
// leaves the file as the cut left it. Cut in this process, just before the
// load's first read.

TEST(ShortenedWhileReadTest, EndsEarlyAndLeavesTheFileAsItIs) {
  for (const Tool* tool : all_tools) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "a line of the letter" + tool->line_end;
    const struct {
      const char* label;
      std::size_t keep;  // bytes left after the cut
    } cuts[] = {
        {"by one byte", text.size() - 1},
        {"by one line end", text.size() - tool->line_end.size()},
        {"to half", text.size() / 2},
        {"to the fewest bytes a run changes", 6},
        {"to nothing", 0},
    };
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string(tool->name) + ", cut " + cut.label);
      ScratchDir dir;
      std::string t = dir.file("t.txt");
      write_file(t, text);
      ASSERT_EQ(chmod(t.c_str(), 0640), 0);
      FakePlatform platform;
      platform.before(Call::read, 1, [&] {
        ASSERT_EQ(truncate(t.c_str(), static_cast<off_t>(cut.keep)), 0);
      });
      int status = run_in_process(*tool, t, platform);
      EXPECT_EQ(status, input_past_end_of_file);
      EXPECT_TRUE(
          is_report(platform.console_output(), "Input past end of file", tool->name));
      std::string now = read_file(t);
      EXPECT_TRUE(now == text.substr(0, cut.keep)) << "the file holds " << brief(now);
      struct stat st;
      ASSERT_EQ(stat(t.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.txt"});
    }
  }
}

// ---------------------------------------------------------------------------
// A file that vanishes or changes between the load and the write-back. The
// real tools give no moment to step in, so this runs in this process with
// the change made just after the load's last read. Whatever took the file's
// place, or changed it, is somebody's newer work: the run refuses to write
// over it. Only an entry that names nothing gets the new text.

const std::string two_lines = "one two\r\nthree four\r\n";
const std::string joined = "one two three four\r\n";

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

struct ChangeCase {
  const char* label;
  // Run before the tool, and just after the load; t is the file.
  std::function<void(const ScratchDir& dir, const std::string& t)> setup;
  std::function<void(const ScratchDir& dir, const std::string& t)> change;
  int status;
  std::string bytes;               // what the file holds afterwards
  unsigned mode;                   // its permission bits afterwards
  std::vector<std::string> names;  // what the directory holds afterwards
};

TEST(ChangedUnderfootTest, VanishedOrChangedFileGetsTheReflowOfWhatWasLoaded) {
  const std::string other = "some other text\r\nof two lines\r\n";
  const unsigned created_mode = 0666 & ~current_umask();
  auto no_setup = [](const ScratchDir&, const std::string&) {};
  const ChangeCase cases[] = {
      {"vanished: created anew",
       no_setup,
       [](const ScratchDir&, const std::string& t) { fs::remove(t); },
       0,
       joined,
       created_mode,
       {"t.txt"}},
      {"changed in place to a shorter text: refused, the change kept",
       no_setup,
       [](const ScratchDir&, const std::string& t) { write_file(t, "short\r\n"); },
       permission_denied,
       "short\r\n",
       0644,
       {"t.txt"}},
      {"changed in place to a longer text: refused, the change kept",
       no_setup,
       [&](const ScratchDir&, const std::string& t) { write_file(t, rep(other, 50)); },
       permission_denied,
       rep(other, 50),
       0644,
       {"t.txt"}},
      {"its mode changed: refused, the new mode kept",
       no_setup,
       [](const ScratchDir&, const std::string& t) { chmod(t.c_str(), 0600); },
       permission_denied,
       two_lines,
       0600,
       {"t.txt"}},
      {"replaced by another file: refused, that file kept",
       no_setup,
       [&](const ScratchDir& d, const std::string& t) {
         write_file(d.file("new"), other);
         chmod(d.file("new").c_str(), 0640);
         fs::rename(d.file("new"), t);
       },
       permission_denied,
       other,
       0640,
       {"t.txt"}},
      {"replaced by a read-only file: refused, that file kept",
       no_setup,
       [&](const ScratchDir& d, const std::string& t) {
         write_file(d.file("new"), other);
         chmod(d.file("new").c_str(), 0444);
         fs::rename(d.file("new"), t);
       },
       permission_denied,
       other,
       0444,
       {"t.txt"}},
      {"replaced by a link to another file: refused, both kept",
       [&](const ScratchDir& d, const std::string&) {
         write_file(d.file("u.txt"), other);
       },
       [&](const ScratchDir&, const std::string& t) {
         fs::remove(t);
         fs::create_symlink("u.txt", t);
       },
       permission_denied,
       other,
       0644,
       {"t.txt", "u.txt"}},
      {"one of two hard links changed: refused, both names keep the change",
       [](const ScratchDir& d, const std::string& t) {
         ASSERT_EQ(link(t.c_str(), d.file("u.txt").c_str()), 0);
       },
       [&](const ScratchDir&, const std::string& t) { write_file(t, other); },
       permission_denied,
       other,
       0644,
       {"t.txt", "u.txt"}},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    std::string t = dir.file("t.txt");
    write_file(t, two_lines);
    ASSERT_EQ(chmod(t.c_str(), 0644), 0);
    c.setup(dir, t);

    FakePlatform platform;
    platform.after_load([&] { c.change(dir, t); });
    int status = run_in_process(korandel, t, platform);

    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(platform.console_output(), "");
    } else {
      EXPECT_TRUE(is_report(platform.console_output(),
                            run_error_text(static_cast<std::uint8_t>(c.status)),
                            "korandel"));
    }
    EXPECT_EQ(read_file(t), c.bytes);
    struct stat st;
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    std::vector<std::string> names = names_in(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    for (const std::string& name : c.names) {
      if (name != "t.txt") {
        EXPECT_EQ(read_file(dir.file(name)), c.bytes);
      }
    }
  }
}

// A change of the file's mode, owner, group or links after the load is
// someone's decision about the file, and the run refuses to write over it,
// even where the file's change time does not move: on a kernel whose clock
// moves in coarse ticks, a change made within the tick of the load leaves
// the times as they were. The fake holds them still, and the change comes
// just after the load, or between the write-back's look at the entry and
// its open.
TEST(ChangedUnderfootTest, ModeOwnerOrLinksChangedAreSeenThoughTheTimesStandStill) {
  const struct {
    const char* label;
    unsigned mode;  // what the change leaves
    unsigned uid, gid;
    bool linked;  // whether it makes a second link, u.txt
  } changes[] = {
      {"its mode", 0600, 0, 0, false},
      {"its owner", 0644, 1, 0, false},
      {"its group", 0644, 0, 1, false},
      {"a second link", 0644, 0, 0, true},
  };
  bool skipped = false;
  for (const auto& change : changes) {
    if ((change.uid != 0 || change.gid != 0) && geteuid() != 0) {
      skipped = true;
      continue;
    }
    for (bool before_open : {false, true}) {
      SCOPED_TRACE(std::string(change.label) +
                   (before_open ? ", before the open for writing" : ", after the load"));
      ScratchDir dir;
      std::string t = dir.file("t.txt");
      write_file(t, two_lines);
      ASSERT_EQ(chmod(t.c_str(), 0644), 0);
      struct stat was;
      ASSERT_EQ(stat(t.c_str(), &was), 0);
      auto make_change = [&] {
        ASSERT_EQ(chmod(t.c_str(), change.mode), 0);
        ASSERT_EQ(chown(t.c_str(), was.st_uid + change.uid, was.st_gid + change.gid), 0);
        if (change.linked) {
          ASSERT_EQ(link(t.c_str(), dir.file("u.txt").c_str()), 0);
        }
      };
      FakePlatform platform;
      platform.stand_times_still(true);
      if (before_open) {
        platform.before(Call::open_write, 1, make_change);
      } else {
        platform.after_load(make_change);
      }
      int status = run_in_process(korandel, t, platform);
      EXPECT_EQ(status, permission_denied);
      EXPECT_TRUE(is_report(platform.console_output(), "Permission denied", "korandel"));
      EXPECT_EQ(read_file(t), two_lines);
      struct stat st;
      ASSERT_EQ(stat(t.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, change.mode);
      EXPECT_EQ(st.st_uid, was.st_uid + change.uid);
      EXPECT_EQ(st.st_gid, was.st_gid + change.gid);
      std::vector<std::string> names = names_in(dir.path());
      std::sort(names.begin(), names.end());
      std::vector<std::string> left = {"t.txt"};
      if (change.linked) left.push_back("u.txt");
      EXPECT_EQ(names, left);
    }
  }
  if (skipped) GTEST_SKIP() << "giving a file another owner or group needs root";
}

// The times standing still hide nothing else: a file nobody touched gets
// its new text on every route.
TEST(ChangedUnderfootTest, TimesStandingStillStopNoRun) {
  for (bool hard_linked : {false, true}) {
    SCOPED_TRACE(hard_linked ? "in place" : "by a fresh file");
    ScratchDir dir;
    std::string t = dir.file("t.txt");
    write_file(t, two_lines);
    if (hard_linked) {
      ASSERT_EQ(link(t.c_str(), dir.file("u.txt").c_str()), 0);
    }
    FakePlatform platform;
    platform.stand_times_still(true);
    EXPECT_EQ(run_in_process(korandel, t, platform), 0);
    EXPECT_EQ(platform.console_output(), "");
    EXPECT_EQ(read_file(t), joined);
  }
}

// When the directory goes too, there is nowhere to put the new text: 76,
// and nothing is made.
TEST(ChangedUnderfootTest, VanishedWithItsDirectory) {
  ScratchDir dir;
  fs::create_directory(dir.file("sub"));
  std::string t = dir.file("sub/t.txt");
  write_file(t, "one two\r\r\nthree four\r\r\n");
  FakePlatform platform;
  platform.after_load([&] { fs::remove_all(dir.file("sub")); });
  int status = run_in_process(strip, t, platform);
  EXPECT_EQ(status, path_not_found);
  EXPECT_TRUE(is_report(platform.console_output(), "Path not found", "strip"));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// When a directory takes the file's place, the write-back refuses it and
// leaves the directory as it is.
TEST(ChangedUnderfootTest, ReplacedByADirectory) {
  ScratchDir dir;
  std::string t = dir.file("t.txt");
  write_file(t, two_lines);
  FakePlatform platform;
  platform.after_load([&] {
    fs::remove(t);
    fs::create_directory(t);
  });
  int status = run_in_process(korandel, t, platform);
  EXPECT_EQ(status, permission_denied);
  EXPECT_TRUE(is_report(platform.console_output(), "Permission denied", "korandel"));
  EXPECT_TRUE(fs::is_directory(t));
  EXPECT_TRUE(fs::is_empty(t));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.txt"});
}

// A FIFO that takes the file's place is never read: when it comes between
// the look-up and the open, the open itself finds it out (54); after the
// load, it is something else at the entry (70). Either way it stays.
TEST(ChangedUnderfootTest, ReplacedByAFifo) {
  struct {
    const char* label;
    bool after_load;
    int status;
    const char* words;
  } cases[] = {
      {"between the look-up and the open", false, bad_file_mode, "Bad file mode"},
      {"after the load", true, permission_denied, "Permission denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    std::string t = dir.file("t.txt");
    write_file(t, two_lines);
    auto to_fifo = [&] {
      fs::remove(t);
      ASSERT_EQ(mkfifo(t.c_str(), 0644), 0);
    };
    FakePlatform platform;
    if (c.after_load) {
      platform.after_load(to_fifo);
    } else {
      platform.before(Call::open_read, 1, to_fifo);
    }
    int status = run_in_process(korandel, t, platform);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(is_report(platform.console_output(), c.words, "korandel"));
    EXPECT_TRUE(fs::is_fifo(t));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.txt"});
  }
}

}  // namespace
}  // namespace reflow::testing
