// The built tools run as root on a file in a directory that another user can
// write, as they do on a shared machine: that user swaps the file's entry
// for links and other files while the tool runs, plants a link the system
// would not let root follow, or one in a group's directory, or runs the tool
// on the same file at the same moment. Root's own files must never receive a byte, and
// the file must end up holding one whole text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fiu_harness.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"

extern char** environ;

namespace reflow::testing {
namespace {

constexpr char protected_symlinks[] = "/proc/sys/fs/protected_symlinks";

std::string read_setting(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[16];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

bool write_setting(const char* path, const std::string& value) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return ok;
}

// Turns the system's protection of links in shared directories on for the
// test's length (Debian's own default), and puts the old setting back.
// Tests that change it take turns through a lock file.
class ProtectedSymlinks {
 public:
  ProtectedSymlinks() {
    lock_ = ::open("/tmp/.reflow-tests-protected-symlinks.lock",
                   O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    old_ = read_setting(protected_symlinks);
    on_ =
        old_.rfind('1', 0) == 0 || (write_setting(protected_symlinks, "1") &&
                                    read_setting(protected_symlinks).rfind('1', 0) == 0);
  }
  ~ProtectedSymlinks() {
    if (on_ && old_.rfind('1', 0) != 0) write_setting(protected_symlinks, old_);
    if (lock_ >= 0) ::close(lock_);
  }
  ProtectedSymlinks(const ProtectedSymlinks&) = delete;
  ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;

  bool on() const { return on_; }

 private:
  int lock_ = -1;
  std::string old_;
  bool on_ = false;
};

// A directory like /tmp, sticky and open to everyone, inside a scratch
// directory that other users may pass through but not write; root's own
// file victim.txt lies beside it, out of the other user's reach.
class SharedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root, and a second user to race it";
    if (!nobody_ids(&uid_, &gid_)) GTEST_SKIP() << "no user nobody to race as";
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0711), 0);
    shared_ = scratch_.file("shared");
    ASSERT_EQ(::mkdir(shared_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    file_ = shared_ + "/notes.txt";
    victim_ = scratch_.file("victim.txt");
    planted_ = scratch_.file("planted.txt");
    write_file(victim_, victim_text);
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
  }

  // Puts text in notes.txt as the other user's file.
  void put_file(const std::string& text) {
    write_file(file_, text);
    ASSERT_EQ(::chown(file_.c_str(), uid_, gid_), 0);
  }

  // Makes a link at path, owned by the other user, in a child that becomes
  // that user.
  void link_as_other_user(const std::string& target, const std::string& path) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      _exit(become_nobody(uid_, gid_) && ::symlink(target.c_str(), path.c_str()) == 0
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "symlink " << path;
  }

  void expect_root_files_untouched() {
    EXPECT_EQ(read_file(victim_), victim_text) << "root's file was written";
    EXPECT_NE(::access(planted_.c_str(), F_OK), 0) << "a file was planted for root";
  }

  const std::string victim_text = "root's own file\r\n";
  ScratchDir scratch_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string shared_, file_, victim_, planted_;
};

// Starts the other user's loop: the file's entry becomes, over and over, a
// link to root's file, a link to a name where nothing is yet, and the
// user's own file again, each put in place by one rename. Gives its pid.
pid_t start_swapper(uid_t uid, gid_t gid, const std::string& shared,
                    const std::string& victim, const std::string& planted,
                    const std::string& text) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!become_nobody(uid, gid)) _exit(1);
  std::string file = shared + "/notes.txt";
  std::string staged = shared + "/.staged";
  for (unsigned round = 0;; ++round) {
    // A failed step is simply tried again in the next round.
    ::unlink(staged.c_str());
    switch (round % 3) {
      case 0:
        if (::symlink(victim.c_str(), staged.c_str()) != 0) continue;
        break;
      case 1:
        if (::symlink(planted.c_str(), staged.c_str()) != 0) continue;
        break;
      default: {
        int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          if (::write(fd, text.data(), text.size()) < 0) _exit(1);
          ::close(fd);
        }
      }
    }
    ::rename(staged.c_str(), file.c_str());
    // Long enough for some runs to find the file itself and start on it.
    struct timespec pause = {0, (round % 3 == 2 ? 900 : 100) * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(SharedDirectory, SwapsWhileTheToolRunsNeverReachRootsFiles) {
  ProtectedSymlinks protection;
  if (!protection.on()) {
    GTEST_SKIP() << "fs.protected_symlinks cannot be turned on here, and without it root "
                    "may follow any link the other user plants before a run begins";
  }
  const int runs = 300;
  std::string text = prose(3000, "\r\n");
  ASSERT_NO_FATAL_FAILURE(put_file(text));
  pid_t swapper = start_swapper(uid_, gid_, shared_, victim_, planted_, text);
  ASSERT_GT(swapper, 0);
  std::map<int, int> statuses;
  for (int i = 0; i < runs; ++i) {
    RunResult r = run_program(tool_path("korandel"), {file_});
    ++statuses[r.exit_status];
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    if (read_file(victim_) != victim_text) break;
  }
  stop(swapper);
  expect_root_files_untouched();
  std::string tally;
  for (auto [status, count] : statuses) {
    tally += " " + std::to_string(count) + " x status " + std::to_string(status) + ";";
  }
  std::printf("[  races   ] %d runs against a swapping user:%s 0 victims written\n", runs,
              tally.c_str());
  // The swaps must really have met the runs: refusals for links the
  // system will not follow, and for entries changed under a run.
  EXPECT_GT(statuses[75] + statuses[70], 0);
}

// The system refuses to let root follow another user's link in a sticky
// directory; the tools are refused in the same way as cat.
TEST_F(SharedDirectory, AnotherUsersLinkIsRefusedAsCatIsRefused) {
  ProtectedSymlinks protection;
  if (!protection.on()) GTEST_SKIP() << "fs.protected_symlinks cannot be turned on here";
  ASSERT_NO_FATAL_FAILURE(link_as_other_user(victim_, file_));
  ASSERT_NO_FATAL_FAILURE(link_as_other_user(planted_, shared_ + "/dangling.txt"));

  RunResult cat = run_program("/bin/cat", {file_});
  ASSERT_NE(cat.exit_status, 0) << "cat followed the link: the protection is not on";
  EXPECT_NE(cat.err.find("Permission denied"), std::string::npos) << cat.err;

  auto before = snapshot(shared_);
  for (const Tool* tool : all_tools) {
    for (const std::string& name : {file_, shared_ + "/dangling.txt"}) {
      SCOPED_TRACE(std::string(tool->name) + " " + name);
      RunResult r = run_program(tool_path(tool->name), {name});
      EXPECT_EQ(r.exit_status, 75);
      EXPECT_TRUE(is_report(r.out, "Path/File access error", tool->name));
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    }
  }
  EXPECT_EQ(snapshot(shared_), before);
  expect_root_files_untouched();
}

// A project directory that its group may write, with or without the sticky
// bit, where the system guards no link as it guards /tmp: a member's link
// to root's file behind a directory of root's alone is refused as the
// system refuses such a link (75), at whichever step of a chain it stands,
// and the file is left as it was. Root's own links, a member's link to the
// member's own file, and a link in a directory that only root may write
// are followed.
TEST_F(SharedDirectory, InAGroupsDirectoryOnlyATrustedLinkIsFollowed) {
  std::string hidden = scratch_.file("private");
  ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
  std::string secret = hidden + "/minutes.txt";
  std::string roots = scratch_.file("roots");
  ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
  const std::string text = "root's own\r\nminutes\r\n";
  std::string copy = scratch_.file("copy.txt");
  write_file(copy, text);
  ASSERT_EQ(run_program(tool_path("korandel"), {copy}).exit_status, 0);
  const std::string reflowed = read_file(copy);
  ASSERT_NE(reflowed, text);

  struct Case {
    const char* label;
    unsigned mode;  // of the group's directory
    bool followed;
    // Makes the links in the group's directory dir; gives the name to run
    // the tool on and the file it leads to.
    std::function<std::pair<std::string, std::string>(const std::string& dir)> plant;
  };
  const Case cases[] = {
      {"a member's link", 02770, false,
       [&](const std::string& dir) {
         link_as_other_user(secret, dir + "/report.txt");
         return std::pair{dir + "/report.txt", secret};
       }},
      {"a member's link, sticky", 03770, false,
       [&](const std::string& dir) {
         link_as_other_user(secret, dir + "/report.txt");
         return std::pair{dir + "/report.txt", secret};
       }},
      {"root's link to a member's link", 02770, false,
       [&](const std::string& dir) {
         link_as_other_user(secret, dir + "/report.txt");
         EXPECT_EQ(::symlink((dir + "/report.txt").c_str(), (roots + "/r.txt").c_str()),
                   0);
         return std::pair{roots + "/r.txt", secret};
       }},
      {"root's link through a member's link at a directory part", 02770, false,
       [&](const std::string& dir) {
         link_as_other_user(hidden, dir + "/sub");
         EXPECT_EQ(
             ::symlink((dir + "/sub/minutes.txt").c_str(), (roots + "/r.txt").c_str()),
             0);
         return std::pair{roots + "/r.txt", secret};
       }},
      {"root's own link, sticky", 03770, true,
       [&](const std::string& dir) {
         EXPECT_EQ(::symlink(secret.c_str(), (dir + "/report.txt").c_str()), 0);
         return std::pair{dir + "/report.txt", secret};
       }},
      {"a member's link to the member's file", 02770, true,
       [&](const std::string& dir) {
         std::string own = dir + "/own.txt";
         write_file(own, text);
         EXPECT_EQ(::chown(own.c_str(), uid_, gid_), 0);
         link_as_other_user(own, dir + "/report.txt");
         return std::pair{dir + "/report.txt", own};
       }},
      {"a member's link where only root may write", 02770, true,
       [&](const std::string&) {
         std::string link = roots + "/theirs.txt";
         EXPECT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
         EXPECT_EQ(::lchown(link.c_str(), uid_, gid_), 0);
         return std::pair{link, secret};
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string dir = scratch_.file("project" + std::to_string(++n));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 0, gid_), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ::unlink((roots + "/r.txt").c_str());
    ::unlink((roots + "/theirs.txt").c_str());
    write_file(secret, text);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    auto [name, target] = c.plant(dir);
    char text_before[256] = {};
    ASSERT_GT(::readlink(name.c_str(), text_before, sizeof text_before - 1), 0);
    for (const Tool* tool : all_tools) {
      if (c.followed && tool->line_end != "\r\n") continue;
      SCOPED_TRACE(tool->name);
      RunResult r = run_program(tool_path(tool->name), {name});
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
      if (c.followed) {
        EXPECT_EQ(r.exit_status, 0) << r.out;
        EXPECT_EQ(read_file(target), reflowed);
      } else {
        EXPECT_EQ(r.exit_status, 75);
        EXPECT_TRUE(is_report(r.out, "Path/File access error", tool->name));
        EXPECT_EQ(read_file(target), text) << "the file the link leads to was written";
      }
    }
    char text_after[256] = {};
    EXPECT_GT(::readlink(name.c_str(), text_after, sizeof text_after - 1), 0)
        << "the link is a link no more";
    EXPECT_STREQ(text_after, text_before);
  }
  expect_root_files_untouched();
}

// A link at any directory part of the name, in a group's project directory
// of mode 2770 or 3770: a member replaces the part with a link to a
// directory of root's alone (in 2770 by renaming root's directory away; in
// 3770, where the sticky bit keeps root's names root's, by a link spelled
// as root types the part, in another case than the entry's own). The run
// is refused as for a link at the last part (75), and neither the file the
// link leads to nor the group's file is touched. Root's own link at a part
// is followed, and so is a member's link to a directory of the member's.
TEST_F(SharedDirectory, InAGroupsDirectoryALinkAtAnyDirectoryPartFollowsTheRule) {
  const std::vector<std::string> parts = {"a", "b", "c"};
  const std::string text = "the group's\r\nminutes\r\n";
  std::string copy = scratch_.file("copy.txt");
  write_file(copy, text);
  ASSERT_EQ(run_program(tool_path("korandel"), {copy}).exit_status, 0);
  const std::string reflowed = read_file(copy);
  // Makes base/a/b/c/minutes.txt holding text, each directory of mode,
  // owned by uid and the group; gives the file's path.
  auto tree = [&](const std::string& base, unsigned mode, uid_t uid) {
    std::string path = base;
    for (const std::string& p : parts) {
      path += "/" + p;
      EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      EXPECT_EQ(::chown(path.c_str(), uid, gid_), 0);
      EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    }
    path += "/minutes.txt";
    write_file(path, text);
    EXPECT_EQ(::chown(path.c_str(), uid, gid_), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0660), 0);
    return path;
  };
  enum class Who { member, root, member_to_own };
  int n = 0;
  for (unsigned mode : {02770u, 03770u}) {
    for (Who who : {Who::member, Who::root, Who::member_to_own}) {
      for (std::size_t at = 0; at < parts.size(); ++at) {
        std::string label = std::string(mode == 02770u ? "2770" : "3770") +
                            (who == Who::member ? ", a member's link"
                             : who == Who::root ? ", root's link"
                                                : ", a member's link to its own") +
                            " at part " + std::to_string(at + 1);
        SCOPED_TRACE(label);
        std::string root_dir = scratch_.file("project" + std::to_string(++n));
        ASSERT_EQ(::mkdir(root_dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(root_dir.c_str(), 0, gid_), 0);
        ASSERT_EQ(::chmod(root_dir.c_str(), mode), 0);
        std::string file = tree(root_dir, mode, 0);
        // Where the link leads: root's alone, or the member's own.
        std::string away = scratch_.file("away" + std::to_string(n));
        ASSERT_EQ(::mkdir(away.c_str(), 0700), 0);
        bool own = who == Who::member_to_own;
        std::string target = tree(away, own ? 0755 : 0700, own ? uid_ : 0);
        if (own) {
          ASSERT_EQ(::chown(away.c_str(), uid_, gid_), 0);
        } else {
          ASSERT_EQ(::chmod(away.c_str(), 0711), 0);
        }
        // The part's entry and what the link there leads to.
        std::string parent = root_dir, typed = root_dir, led = away;
        for (std::size_t i = 0; i < at; ++i) {
          parent += "/" + parts[i];
          led += "/" + parts[i];
        }
        std::string part = parts[at];
        led += "/" + part;
        // In 3770 the link takes the part's name in capitals, as root types it.
        std::string link_name =
            mode == 03770u ? std::string(1, part[0] - 'a' + 'A') : part;
        if (mode == 02770u && who != Who::root) {
          pid_t pid = ::fork();
          if (pid == 0) {
            _exit(become_nobody(uid_, gid_) &&
                          ::rename((parent + "/" + part).c_str(),
                                   (parent + "/" + part + ".old").c_str()) == 0
                      ? 0
                      : 1);
          }
          int status = 0;
          ASSERT_EQ(::waitpid(pid, &status, 0), pid);
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
              << "rename as member";
        } else if (mode == 02770u) {
          ASSERT_EQ(::rename((parent + "/" + part).c_str(),
                             (parent + "/" + part + ".old").c_str()),
                    0);
        }
        if (who == Who::root) {
          ASSERT_EQ(::symlink(led.c_str(), (parent + "/" + link_name).c_str()), 0);
        } else {
          ASSERT_NO_FATAL_FAILURE(link_as_other_user(led, parent + "/" + link_name));
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
          typed += "/" + (i == at ? link_name : parts[i]);
        }
        typed += "/minutes.txt";
        // Where the original part was renamed away, the group's file is there.
        std::string group_file = file;
        if (mode == 02770u) {
          group_file = root_dir;
          for (std::size_t i = 0; i < parts.size(); ++i) {
            group_file += "/" + parts[i] + (i == at ? ".old" : "");
          }
          group_file += "/minutes.txt";
        }
        bool followed = who != Who::member;
        for (const Tool* tool : all_tools) {
          if (followed && tool->line_end != "\r\n") continue;
          SCOPED_TRACE(tool->name);
          RunResult r = run_program(tool_path(tool->name), {typed});
          EXPECT_EQ(error_line_wrong(r.exit_status, r.err, typed), "");
          if (followed) {
            EXPECT_EQ(r.exit_status, 0) << r.out;
            EXPECT_EQ(read_file(target), reflowed);
          } else {
            EXPECT_EQ(r.exit_status, 75) << r.out;
            EXPECT_TRUE(is_report(r.out, "Path/File access error", tool->name));
            EXPECT_EQ(read_file(target), text)
                << "the file the link leads to was written";
          }
          EXPECT_EQ(read_file(group_file), text) << "the group's file was written";
        }
      }
    }
  }
  expect_root_files_untouched();
}

// Starts a tool on name with its output thrown away; gives its pid.
pid_t spawn_tool(const std::string& tool, const std::string& name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = tool_path(tool);
  std::vector<char*> argv{program.data(), const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two runs started together on one file: one gives the new text and the
// other is refused, or the second reflows the first one's text; the file is
// never torn between them, on either way of writing back, and nothing is
// ever left beside it. Pairs run in several directories at once, so that
// the machine is loaded as a shared one is. In every other round a reader
// holds a shared lock on the file while the pair runs: by rename the runs
// go on beside it (the reader's open file keeps the old text whole), in
// place both are refused, since the rewrite would change the bytes it
// reads. strip writes CR LF line ends, so its second run refuses the first
// one's text as it is.
class ConcurrentRuns : public ScenarioTest {};

TEST_P(ConcurrentRuns, TwoRunsAtOnceNeverTearTheFileNorLeaveAnything) {
  const Scenario& s = GetParam();
  const int second_status = tool_named(s.tool).line_end == "\r\n" ? 0 : 54;
  ASSERT_NO_FATAL_FAILURE(prepare(12000));
  ASSERT_EQ(run_program(tool_path(s.tool), {file_}).exit_status, 0);
  std::string once = read_file(file_);
  ASSERT_EQ(run_program(tool_path(s.tool), {file_}).exit_status, second_status);
  std::string twice = read_file(file_);
  if (second_status != 0) {
    ASSERT_EQ(twice, once);
  }

  // The pair's directories: the file, and in place its second link.
  const int at_once = 6, rounds = 100;
  std::vector<std::string> dirs;
  for (int d = 0; d < at_once; ++d) {
    dirs.push_back(scratch_.file("pair" + std::to_string(d)));
    ASSERT_EQ(::mkdir(dirs.back().c_str(), 0755), 0);
  }
  auto put = [&](const std::string& dir) {
    ::unlink((dir + "/notes.txt").c_str());
    ::unlink((dir + "/link.txt").c_str());
    write_file(dir + "/notes.txt", old_);
    if (s.in_place) {
      ASSERT_EQ(::link((dir + "/notes.txt").c_str(), (dir + "/link.txt").c_str()), 0);
    }
  };

  std::map<std::string, int> outcomes;
  std::vector<std::string> bad;
  for (int round = 0; round < rounds; ++round) {
    bool reader = round % 2 == 1;
    std::vector<int> held;
    std::vector<pid_t> pids;
    for (const std::string& dir : dirs) {
      ASSERT_NO_FATAL_FAILURE(put(dir));
      if (reader) {
        held.push_back(::open((dir + "/notes.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0);
        ASSERT_EQ(::flock(held.back(), LOCK_SH | LOCK_NB), 0);
      }
    }
    for (const std::string& dir : dirs) {
      pids.push_back(spawn_tool(s.tool, dir + "/notes.txt"));
      pids.push_back(spawn_tool(s.tool, dir + "/notes.txt"));
    }
    std::vector<int> statuses;
    for (pid_t pid : pids) {
      ASSERT_GT(pid, 0);
      statuses.push_back(wait_status(pid));
    }
    for (std::size_t d = 0; d < dirs.size(); ++d) {
      std::string at = "round " + std::to_string(round) +
                       (reader ? ", beside a reader" : "") + ", " + dirs[d] + ": ";
      if (reader) {
        // The reader's open file is the one it opened, whole, whatever came.
        std::string seen(old_.size() + 1, '\0');
        ssize_t n = ::pread(held[d], seen.data(), seen.size(), 0);
        seen.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (seen != old_) bad.push_back(at + "the reader's file changed under it");
        ::close(held[d]);
      }
      std::string bytes = read_file(dirs[d] + "/notes.txt");
      bool whole = bytes == once || bytes == twice || bytes == old_;
      if (!whole) bad.push_back(at + "torn, " + printable(bytes, 120));
      if (s.in_place && read_file(dirs[d] + "/link.txt") != bytes) {
        bad.push_back(at + "the links differ");
      }
      int sa = statuses[2 * d], sb = statuses[2 * d + 1];
      for (int st : {sa, sb}) {
        if (st != 0 && st != 70 && st != second_status) {
          bad.push_back(at + "status " + std::to_string(st));
        }
      }
      // The file is old only where both were refused, and in place beside
      // a reader both are.
      bool both_refused = sa == 70 && sb == 70;
      if ((bytes == old_) != both_refused) {
        bad.push_back(at + "statuses " + std::to_string(sa) + " and " +
                      std::to_string(sb) + " for the " + (bytes == old_ ? "old" : "new") +
                      " text");
      }
      if (reader && s.in_place && !both_refused) {
        bad.push_back(at + "rewritten in place under a reader's lock");
      }
      if (reader && !s.in_place && both_refused) {
        bad.push_back(at + "a reader's lock refused both runs");
      }
      std::size_t names = snapshot(dirs[d]).size();
      if (names != (s.in_place ? 2u : 1u)) {
        bad.push_back(at + "left " + std::to_string(names) + " names");
        for (const auto& [name, what] : snapshot(dirs[d])) {
          if (name != "notes.txt" && name != "link.txt")
            ::unlink((dirs[d] + "/" + name).c_str());
        }
      }
      ++outcomes[bytes == old_ ? "refused" : bytes == once ? "once" : "twice"];
    }
  }
  std::string all;
  for (std::size_t i = 0; i < bad.size() && i < 30; ++i) all += "\n  " + bad[i];
  EXPECT_TRUE(bad.empty()) << bad.size() << " pairs went wrong:" << all;
  std::printf(
      "[  races   ] %s: %d pairs of runs, %d at once, half beside a reader: %d reflowed "
      "once, %d twice, %d refused both; 0 torn, nothing left\n",
      s.label.c_str(), at_once * rounds, at_once * 2, outcomes["once"], outcomes["twice"],
      outcomes["refused"]);
}

INSTANTIATE_TEST_SUITE_P(Runs, ConcurrentRuns, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return info.param.label; });

// A file that another run holds is refused, and left as it is.
TEST(FileInUse, IsRefusedWithPermissionDenied) {
  ScratchDir dir;
  std::string file = dir.file("notes.txt");
  std::string text = prose(600, "\r\n");
  write_file(file, text);
  int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (const Tool* tool : all_tools) {
    RunResult r = run_program(tool_path(tool->name), {file});
    EXPECT_EQ(r.exit_status, 70) << tool->name;
    EXPECT_TRUE(is_report(r.out, "Permission denied", tool->name));
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
  }
  ::close(held);
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
  EXPECT_EQ(run_program(tool_path("korandel"), {file}).exit_status, 0)
      << "the lock outlived its holder";
}

// A reader's shared lock (flock -s) stops no run that replaces the file by
// rename: the reader's open file keeps the old text, whole, and the name
// gets the new one. A file that must be rewritten in place (a hard link) is
// refused with 70 while the lock stands, since the rewrite would change the
// bytes the reader holds, and is left as it was.
TEST(FileInUse, AReadersSharedLockStopsOnlyARewriteInPlace) {
  for (bool in_place : {false, true}) {
    for (const Tool* tool : all_tools) {
      SCOPED_TRACE(std::string(tool->name) + (in_place ? ", a hard link" : ""));
      ScratchDir dir;
      std::string file = dir.file("notes.txt");
      std::string text = prose(600, tool->line_end);
      write_file(file, text);
      if (in_place) {
        ASSERT_EQ(::link(file.c_str(), dir.file("link.txt").c_str()), 0);
      }
      int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
      RunResult r = run_program(tool_path(tool->name), {file});
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err, file), "");
      std::string seen(text.size() + 1, '\0');
      seen.resize(static_cast<std::size_t>(
          std::max<ssize_t>(::pread(reader, seen.data(), seen.size(), 0), 0)));
      EXPECT_EQ(seen, text) << "the reader's file changed under its lock";
      if (in_place) {
        EXPECT_EQ(r.exit_status, 70);
        EXPECT_TRUE(is_report(r.out, "Permission denied", tool->name));
        EXPECT_EQ(read_file(file), text);
      } else {
        EXPECT_EQ(r.exit_status, 0) << r.out;
        EXPECT_NE(read_file(file), text);
      }
      ::close(reader);
      EXPECT_EQ(snapshot(dir.path()).size(), in_place ? 2u : 1u);
      if (in_place) {
        EXPECT_EQ(run_program(tool_path(tool->name), {file}).exit_status, 0)
            << "refused once the reader let go";
      }
    }
  }
}

// A file that another process holds open for writing, which could write
// into it after the new text is in place, is refused, and left as it is.
TEST(FileOpenForWriting, IsRefusedWithPermissionDenied) {
  ScratchDir dir;
  std::string file = dir.file("notes.txt");
  std::string text = prose(600, "\r\n");
  write_file(file, text);
  int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  for (const Tool* tool : all_tools) {
    RunResult r = run_program(tool_path(tool->name), {file});
    EXPECT_EQ(r.exit_status, 70) << tool->name;
    EXPECT_TRUE(is_report(r.out, "Permission denied", tool->name));
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
  }
  ::close(writer);
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
  EXPECT_EQ(run_program(tool_path("korandel"), {file}).exit_status, 0)
      << "refused with nobody writing";
}

}  // namespace
}  // namespace reflow::testing
