// Both tools end to end on network shares that the test serves itself on
// 127.0.0.1 and mounts with the clients Debian ships: sshd with sshfs,
// smbd (a plain share and a Windows-like one) with smbnetfs, rclone's
// WebDAV server with davfs2, and rclone's mount of a local directory
// without and with its cache. Each case is judged by what the server's own
// directory holds once the client has sent everything (the share is
// unmounted, which makes every client send what it holds): either the
// model's text after a run that ends 0, or the old text, whole, after a
// refusal with a status of README's table; and nothing left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "file_oracle.h"
#include "fiu_harness.h"
#include "program_runner.h"
#include "readme_statuses.h"
#include "scratch_dir.h"
#include "share_servers.h"
#include "tools.h"

namespace reflow::testing {
namespace {

struct Kind {
  ShareKind share;
  bool links;   // the client shows the server's hard links, which a run keeps
  bool modes;   // the client shows the server's modes
  bool owners;  // the server acts as its own user, which decides who may write
  // Why a full share cannot be judged through this kind, or nullptr.
  const char* full_share;
  // The client's caches may hide another client's edit from the run, as
  // README says for this kind.
  bool may_miss_edits;
  // With the options that README gives, the caches hide no edit.
  bool sees_edits_uncached;
};

void PrintTo(const Kind& k, std::ostream* os) {
  *os << share_label(k.share);
}

// WebDAV tells the client no modes; rclone's mount serves as root, shows
// every file with one mode and no second name. A full share is judged where
// the server takes an upload whole or not at all: rclone's WebDAV server
// (1.60) writes an upload over the file itself, so that one cut short by a
// full disk leaves it cut short, and rclone's mount leaves on the server
// what it sent of a file it could not send whole, or sends it again later.
// smbnetfs keeps no attributes of its own: it shows every edit. sshfs,
// davfs2 and rclone keep what they last heard for a while; davfs2 works on
// its own copy of a file from its open to its close, whatever its options.
const Kind kinds[] = {
    {ShareKind::sshfs, true, true, true, nullptr, true, true},
    {ShareKind::smb_plain, true, true, true, nullptr, false, true},
    {ShareKind::smb_windows, true, true, true, nullptr, false, true},
    {ShareKind::davfs, true, false, true,
     "rclone's WebDAV server writes an upload over the file", true, false},
    {ShareKind::rclone_off, false, false, false,
     "rclone leaves a failed upload's part on the server", true, true},
    {ShareKind::rclone_writes, false, false, false,
     "rclone sends a failed upload again later", true, true},
};

// Serves the share, or ends the test where serve() skipped or failed.
#define SERVE(...)                               \
  do {                                           \
    ASSERT_NO_FATAL_FAILURE(serve(__VA_ARGS__)); \
    if (::testing::Test::IsSkipped()) return;    \
  } while (0)

class NetworkShare : public ::testing::TestWithParam<Kind> {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "serving and mounting shares needs root";
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  }
  void TearDown() override {
    // What the client and the server said, where a case failed.
    if (HasFailure() && share_) {
      for (const char* log : {"/client/log", "/server/log"}) {
        std::string path = base_ + log;
        if (std::filesystem::exists(path)) {
          std::string text = read_file(path);
          if (text.size() > 2000) text = text.substr(text.size() - 2000);
          std::printf("[  log     ] %s:\n%s\n", log, text.c_str());
        }
      }
    }
    share_.reset();
  }

  // Starts the server and mounts the share; skips with the reason where
  // the machine cannot.
  void serve(int small_disk_kib = 0, bool uncached = false) {
    // A directory of its own for each share: a server's keys and state
    // are made anew.
    share_.reset();
    base_ = scratch_.path() + "/share-" + std::to_string(++shares_);
    std::filesystem::create_directories(base_);
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    share_ = std::make_unique<Share>(GetParam().share, base_, small_disk_kib, uncached);
    if (!share_->refusal().empty()) {
      GTEST_SKIP() << "no " << share_label(GetParam().share)
                   << " share on this machine: " << share_->refusal();
    }
  }

  // Puts bytes on the server under name (in dir, relative to the share),
  // owned by the user that the server acts as.
  void put(const std::string& name, const std::string& bytes, unsigned mode = 0644) {
    std::string path = share_->served() + "/" + name;
    write_file(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), share_->server_uid(), share_->server_gid()), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  RunResult run(const Tool& tool, const std::string& name, RunOptions options = {}) {
    options.cwd = share_->root();
    options.timeout_ms = 120000;
    sanitizer_options(&options);
    return run_program(tool_path(tool.name), {name}, options);
  }

  // Makes the client send all it holds, and look afresh at the server.
  void settle() { ASSERT_EQ(share_->remount(), ""); }

  // The run must have given the model's text with status 0, or refused
  // with a status of README's table and left the old text: judged on the
  // server, once the client has sent everything; dir (relative to the
  // share) must hold nothing but names afterwards.
  void expect_whole(const Tool& tool, const RunResult& r, const std::string& name,
                    const std::string& old, const std::string& dir = "",
                    const std::vector<std::string>& names = {}) {
    ASSERT_FALSE(r.timed_out);
    ASSERT_NO_FATAL_FAILURE(settle());
    std::string served = read_file(share_->served() + "/" + name);
    ExpectedRun e = expected_run(old, *tool.variant, static_cast<int>(name.size()));
    if (r.exit_status == 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(served == (e.error == 0 ? e.text : old))
          << "status 0, and the server holds " << printable(served, 120)
          << (served == old ? ": the old text" : "");
    } else {
      static const std::map<int, StatusRow> statuses = readme_statuses();
      EXPECT_EQ(statuses.count(r.exit_status), 1u) << "status " << r.exit_status;
      EXPECT_TRUE(is_report(r.out, statuses.at(r.exit_status).words, tool.name)) << r.out;
      EXPECT_TRUE(served == old) << "refused with " << r.exit_status
                                 << ", and the server holds " << printable(served, 120);
    }
    EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
    std::vector<std::string> want =
        names.empty() ? std::vector<std::string>{name} : names;
    std::sort(want.begin(), want.end());
    std::string where = share_->served() + (dir.empty() ? "" : "/" + dir);
    EXPECT_EQ(entry_names(where), want) << "left on the server beside the file, or gone";
  }

  ScratchDir scratch_;
  std::string base_;  // the share's directory
  int shares_ = 0;
  std::unique_ptr<Share> share_;
};

TEST_P(NetworkShare, PlainFile) {
  SERVE();
  for (const Tool* tool : all_tools) {
    SCOPED_TRACE(tool->name);
    std::string name = std::string("notes-") + tool->name + ".txt";
    std::string old = prose(6000, tool->line_end);
    ASSERT_NO_FATAL_FAILURE(put(name, old));
    ASSERT_NO_FATAL_FAILURE(settle());
    RunResult r = run(*tool, name);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    std::vector<std::string> names = {"notes-korandel.txt"};
    if (tool == &strip) names.push_back("notes-strip.txt");
    ASSERT_NO_FATAL_FAILURE(expect_whole(*tool, r, name, old, "", names));
    // A second run reflows the file again: nothing of the first stands in
    // its way. strip's output has the other tool's line ends.
    std::string once = read_file(share_->served() + "/" + name);
    RunResult again = run(*tool, name);
    ExpectedRun e = expected_run(once, *tool->variant, static_cast<int>(name.size()));
    EXPECT_EQ(again.exit_status, e.error) << again.out;
    ASSERT_NO_FATAL_FAILURE(expect_whole(*tool, again, name, once, "", names));
  }
}

TEST_P(NetworkShare, HardLinkMadeOnTheServer) {
  if (!GetParam().links) GTEST_SKIP() << "the client shows no second name of a file";
  SERVE();
  const Tool& tool = korandel;
  std::string old = prose(6000, tool.line_end);
  ASSERT_NO_FATAL_FAILURE(put("notes.txt", old));
  std::string served = share_->served();
  ASSERT_EQ(::link((served + "/notes.txt").c_str(), (served + "/link.txt").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(settle());
  RunResult r = run(tool, "notes.txt");
  EXPECT_EQ(r.exit_status, 0) << r.out;
  ASSERT_NO_FATAL_FAILURE(
      expect_whole(tool, r, "notes.txt", old, "", {"notes.txt", "link.txt"}));
  EXPECT_EQ(read_file(served + "/link.txt"), read_file(served + "/notes.txt"))
      << "the names no longer share the file";
  struct stat a, b;
  ASSERT_EQ(::stat((served + "/notes.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((served + "/link.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_P(NetworkShare, ReadOnlyFile) {
  if (!GetParam().modes) GTEST_SKIP() << "the client shows every file writable";
  if (!GetParam().owners) GTEST_SKIP() << "the server writes every file";
  SERVE();
  const Tool& tool = korandel;
  std::string old = prose(6000, tool.line_end);
  ASSERT_NO_FATAL_FAILURE(put("notes.txt", old, 0444));
  ASSERT_NO_FATAL_FAILURE(settle());
  RunResult r = run(tool, "notes.txt");
  ASSERT_NO_FATAL_FAILURE(expect_whole(tool, r, "notes.txt", old));
  EXPECT_NE(r.exit_status, 0) << "the server's read-only file was written";
}

TEST_P(NetworkShare, DirectoryThatCannotBeWritten) {
  if (!GetParam().owners) GTEST_SKIP() << "the server writes every directory";
  SERVE();
  const Tool& tool = korandel;
  std::string old = prose(6000, tool.line_end);
  std::string locked = share_->served() + "/locked";
  // The server's user may write the file, but not its directory.
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(put("locked/notes.txt", old));
  ASSERT_NO_FATAL_FAILURE(settle());
  RunResult r = run(tool, "locked/notes.txt");
  EXPECT_EQ(r.exit_status, 0) << r.out;
  ASSERT_NO_FATAL_FAILURE(
      expect_whole(tool, r, "locked/notes.txt", old, "locked", {"notes.txt"}));
}

TEST_P(NetworkShare, LongText) {
  SERVE();
  for (std::size_t size : {std::size_t{18000}, std::size_t{30000}}) {
    const Tool& tool = korandel;
    SCOPED_TRACE(size);
    std::string old = prose(size, tool.line_end);
    ASSERT_NO_FATAL_FAILURE(put("notes.txt", old));
    ASSERT_NO_FATAL_FAILURE(settle());
    RunResult r = run(tool, "notes.txt");
    ExpectedRun e = expected_run(old, *tool.variant, 9);
    EXPECT_EQ(r.exit_status, e.error) << r.out;
    ASSERT_NO_FATAL_FAILURE(expect_whole(tool, r, "notes.txt", old));
  }
}

TEST_P(NetworkShare, FullShare) {
  if (GetParam().full_share != nullptr) GTEST_SKIP() << GetParam().full_share;
  SERVE(512);
  const Tool& tool = korandel;
  // One line of words, which the reflow breaks: the new text is longer.
  std::string old;
  for (int i = 0; i < 1600; ++i) old += i ? " word" : "word";
  old += tool.line_end;
  ASSERT_NO_FATAL_FAILURE(put("notes.txt", old));
  std::string filler = share_->served() + "/filler";
  {
    // Filled on the server itself, to the last block.
    FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    f = std::fopen(filler.c_str(), "ab");
    while (std::fputc('x', f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  RunResult r = run(tool, "notes.txt");
  ASSERT_NO_FATAL_FAILURE(
      expect_whole(tool, r, "notes.txt", old, "", {"filler", "notes.txt"}));
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(settle());
  std::string now = read_file(share_->served() + "/notes.txt");
  RunResult again = run(tool, "notes.txt");
  EXPECT_EQ(again.exit_status, 0) << again.out;
  ASSERT_NO_FATAL_FAILURE(expect_whole(tool, again, "notes.txt", now));
}

std::string expected_text_or_fail(const Tool& tool, const std::string& bytes) {
  ExpectedRun e = expected_run(bytes, *tool.variant, 9);
  EXPECT_EQ(e.error, 0) << "the model refuses the text";
  return e.text;
}

long long now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Killed at moments drawn over a whole run: the server holds the old text
// or the new one, whole, and beside it at most the side files that README
// names, each whole; the next run, once they are gone, reflows the file.
TEST_P(NetworkShare, KilledAtRandomMoments) {
  SERVE();
  const Tool& tool = korandel;
  std::string old = prose(6000, tool.line_end);
  std::string fresh = expected_text_or_fail(tool, old);
  long long run_us = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(put("notes.txt", old));
    ASSERT_NO_FATAL_FAILURE(settle());
    long long start = now_us();
    RunResult r = run(tool, "notes.txt");
    long long took = now_us() - start;
    ASSERT_EQ(r.exit_status, 0) << r.out;
    // Sent before the next old text is put on the server: a client that
    // sends later would send it over that.
    ASSERT_NO_FATAL_FAILURE(settle());
    if (i == 0 || took < run_us) run_us = took;
  }
  std::mt19937 draw(
      static_cast<unsigned>(std::hash<std::string>()(share_label(GetParam().share))));
  std::uniform_int_distribution<long long> moment(0, run_us * 3 / 2);
  int olds = 0, news = 0, mixed = 0, left = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_NO_FATAL_FAILURE(put("notes.txt", old));
    ASSERT_NO_FATAL_FAILURE(settle());
    RunOptions options;
    options.kill_after_us = moment(draw);
    SCOPED_TRACE("killed " + std::to_string(options.kill_after_us) +
                 " us after the fork");
    RunResult r = run(tool, "notes.txt", options);
    ASSERT_FALSE(r.timed_out);
    ASSERT_NO_FATAL_FAILURE(settle());
    std::string served = share_->served();
    std::string bytes = read_file(served + "/notes.txt");
    bool whole_backup = false;
    for (const std::string& name : entry_names(served)) {
      if (name == "notes.txt") continue;
      ++left;
      bool side =
          name.rfind(".notes.txt.new.", 0) == 0 || name.rfind(".notes.txt.bak.", 0) == 0;
      EXPECT_TRUE(side) << "left beside the file: " << name;
      if (name.rfind(".notes.txt.bak.", 0) == 0) {
        EXPECT_EQ(read_file(served + "/" + name), old) << "a backup that is not whole";
        whole_backup = whole_backup || read_file(served + "/" + name) == old;
      }
      std::filesystem::remove(served + "/" + name);
    }
    // Part new only in the middle of a rewrite in place, and then the old
    // text waits whole in the backup beside it, on the server too.
    if (bytes == old) {
      ++olds;
    } else if (bytes == fresh) {
      ++news;
    } else if (whole_backup) {
      ++mixed;
    } else {
      ADD_FAILURE() << "the server holds neither text whole, and no whole backup: "
                    << printable(bytes, 120);
    }
  }
  std::printf(
      "[  kills   ] %s: 8 kills: %d old, %d new, %d part new over a whole backup, %d "
      "side "
      "files left\n",
      share_label(GetParam().share), olds, news, mixed, left);
}

// Another client saves an edit on the server (written straight into the
// server's directory) while the run is held after its load, before its
// first write, or just before the run, once the client has read the file.
// The run sees the edit, and refuses with a status of README's table (or
// reflows the edit, when it came before the run); or, where README says
// that the kind's caches can hide it, it may miss it, and with status 0
// rewrite the text it loaded or leave the edit as it is.
// Mounted with the options that README gives to turn the caches off, no
// edit is missed on the kinds where README says so.
TEST_P(NetworkShare, AnotherClientsEdit) {
  if (std::string why = fiu_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const Tool& tool = korandel;
  std::string old = prose(6000, tool.line_end);
  std::string fresh = expected_text_or_fail(tool, old);
  std::string edited = "an edit by another client" + tool.line_end + old;
  std::string reflowed = expected_text_or_fail(tool, edited);
  std::string record = scratch_.path() + "/record";
  for (bool uncached : {false, true}) {
    const char* mode = uncached ? "caches off" : "defaults";
    SCOPED_TRACE(uncached ? uncached_options(GetParam().share) : "the client's defaults");
    SERVE(0, uncached);
    bool may_miss =
        GetParam().may_miss_edits && !(uncached && GetParam().sees_edits_uncached);
    std::string file = share_->served() + "/notes.txt";
    // The run's outcome, judged on the server once the client has sent
    // everything: "seen", "reflowed" or "lost".
    auto judge = [&](const RunResult& r) {
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(error_line_wrong(r.exit_status, r.err), "");
      share_->remount();
      std::string served = read_file(file);
      EXPECT_EQ(entry_names(share_->served()), std::vector<std::string>{"notes.txt"});
      if (r.exit_status != 0) {
        static const std::map<int, StatusRow> statuses = readme_statuses();
        EXPECT_EQ(statuses.count(r.exit_status), 1u) << "status " << r.exit_status;
        EXPECT_TRUE(served == edited)
            << "refused with " << r.exit_status << ", and the server holds "
            << printable(served, 120);
        return "seen";
      }
      if (served == reflowed) return "reflowed";
      // rclone, with a listing it kept, may put the run's file where the
      // edit no longer is: the edit stands, not reflowed.
      if (served == edited) {
        EXPECT_TRUE(may_miss) << "status 0, and the edit is not reflowed";
        return "kept, not reflowed";
      }
      EXPECT_TRUE(served == fresh)
          << "status 0, and the server holds " << printable(served, 120);
      EXPECT_TRUE(may_miss) << "the edit was lost";
      return "lost";
    };

    ASSERT_NO_FATAL_FAILURE(put("notes.txt", old));
    ASSERT_NO_FATAL_FAILURE(settle());
    RunOptions base;
    base.timeout_ms = 120000;
    sanitizer_options(&base);
    FiuRun clean =
        run_under_fiu(tool.name, {"notes.txt"}, share_->root(), {}, record, base);
    ASSERT_EQ(clean.result.exit_status, 0) << clean.result.out;
    // Held at the call after the load's last read before the first write.
    std::vector<FiuCall> calls = clean.calls();
    auto first_write = std::find_if(calls.begin(), calls.end(), [](const FiuCall& c) {
      return c.point == "posix/io/rw/pwrite" || c.point == "posix/io/rw/write";
    });
    ASSERT_NE(first_write, calls.end());
    auto read =
        std::find_if(std::make_reverse_iterator(first_write), calls.rend(),
                     [](const FiuCall& c) { return c.point == "posix/io/rw/pread"; });
    ASSERT_NE(read, calls.rend());
    const FiuCall hold = *read.base();
    // Sent before the old text is put back: a client that sends later
    // would send it over that.
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(put("notes.txt", old));
    ASSERT_NO_FATAL_FAILURE(settle());
    FiuSetup setup;
    setup.rules = {{hold.point, hold.k, "stop"}};
    bool held = false;
    base.on_stop = [&] {
      held = true;
      write_file(file, edited);
      return true;
    };
    FiuRun during =
        run_under_fiu(tool.name, {"notes.txt"}, share_->root(), setup, record, base);
    ASSERT_TRUE(held) << "the run never stopped at " << hold.point << " #" << hold.k;
    std::string outcome = judge(during.result);
    EXPECT_NE(outcome, "reflowed") << "the run came after the edit";
    std::printf("[  edit    ] %s, %s: an edit during the run %s\n",
                share_label(GetParam().share), mode, outcome.c_str());

    ASSERT_NO_FATAL_FAILURE(put("notes.txt", old));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(read_file(share_->root() + "/notes.txt"), old);
    write_file(file, edited);
    std::printf("[  edit    ] %s, %s: an edit just before the run %s\n",
                share_label(GetParam().share), mode, judge(run(tool, "notes.txt")));
  }
}

// A process, known by its id and its start time, which no later process
// with the same id shares.
struct Process {
  pid_t pid;
  unsigned long long start;
  bool operator<(const Process& o) const { return pid < o.pid; }
};

// The start time and parent of process pid, from /proc; false when it is
// gone.
bool process_facts(pid_t pid, unsigned long long* start, pid_t* parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // The fields after the name, from the state (3) on; the start time is 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 4) *parent = static_cast<pid_t>(std::stol(field));
    if (i == 22) *start = std::stoull(field);
  }
  return static_cast<bool>(fields);
}

// Every process that descends from root, root too.
std::vector<Process> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, unsigned long long> starts;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    unsigned long long start = 0;
    pid_t parent = 0;
    if (!process_facts(pid, &start, &parent)) continue;
    children[parent].push_back(pid);
    starts[pid] = start;
  }
  std::vector<Process> tree;
  std::vector<pid_t> next = {root};
  while (!next.empty()) {
    pid_t pid = next.back();
    next.pop_back();
    if (starts.count(pid)) tree.push_back({pid, starts[pid]});
    for (pid_t child : children[pid]) next.push_back(child);
  }
  return tree;
}

// Those of the processes that still run.
std::vector<Process> still_running(const std::vector<Process>& processes) {
  std::vector<Process> left;
  for (const Process& p : processes) {
    unsigned long long start = 0;
    pid_t parent = 0;
    if (process_facts(p.pid, &start, &parent) && start == p.start) left.push_back(p);
  }
  return left;
}

// The mounts, in any process's namespace, whose point lies under dir.
int mounts_under(const std::string& dir) {
  int found = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream in(entry.path() / "mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (point.rfind(dir + "/", 0) == 0) ++found;
    }
  }
  return found;
}

// A test's process that holds a share is killed (SIGKILL) with its server
// and client up: the server, the client and every process they started
// end with it, and no mount of the share stays in any namespace.
TEST_P(NetworkShare, NothingIsLeftWhenTheTestIsKilled) {
  std::string base = scratch_.path() + "/killed";
  std::filesystem::create_directories(base);
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  int up[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // It goes with the test, whatever ends the test.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(1);
    ::close(up[0]);
    Share share(GetParam().share, base);
    // One line: the share's processes hold the pipe too, so that its end
    // tells nothing.
    std::string word = (share.refusal().empty() ? "up" : share.refusal()) + "\n";
    ssize_t ignored = ::write(up[1], word.data(), word.size());
    (void)ignored;
    ::close(up[1]);
    for (;;) ::pause();
  }
  ::close(up[1]);
  std::string word;
  char buf[512];
  ssize_t n;
  while (word.find('\n') == std::string::npos && (n = ::read(up[0], buf, sizeof buf)) > 0)
    word.append(buf, static_cast<std::size_t>(n));
  ::close(up[0]);
  if (!word.empty() && word.back() == '\n') word.pop_back();
  if (word != "up") {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "no " << share_label(GetParam().share)
                 << " share on this machine: " << word;
  }
  std::vector<Process> started = tree_of(holder);
  // The holder, the keepers, the server and the client at least.
  EXPECT_GE(started.size(), 4u);
  EXPECT_GT(mounts_under(base), 0) << "the share is not mounted";
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  // The kernel ends what is left as each keeper goes: waited for, with a
  // deadline for a fault alone.
  long long deadline = now_us() + 30 * 1000 * 1000LL;
  while ((!still_running(started).empty() || mounts_under(base) > 0) &&
         now_us() < deadline) {
    struct timespec pause = {0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  for (const Process& p : still_running(started)) {
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::string command((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
    std::replace(command.begin(), command.end(), '\0', ' ');
    ADD_FAILURE() << "still running: " << p.pid << " " << command;
  }
  EXPECT_EQ(mounts_under(base), 0) << "a mount of the share is left";
  std::printf("[  killed  ] %s: %zu processes ended with the test, no mount left\n",
              share_label(GetParam().share), started.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetworkShare, ::testing::ValuesIn(kinds),
                         [](const auto& info) {
                           return std::string(share_label(info.param.share));
                         });

}  // namespace
}  // namespace reflow::testing
