/*
 * Runs a tool under libfiu with chosen calls failing or the process killed, and reads back what
 * happened. fiu_options turns a FiuSetup into environment entries, run_under_fiu starts the tool
 * with them, and read_record parses the record file into the events that the FiuRun methods
 * search. ScenarioTest supplies the sample file: prepare sets the paths and the old text, and must
 * come before put_old, which restores that state between runs.
 */
#include "fiu_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "metadata.h"

namespace reflow::testing {

namespace {

#if REFLOW_HAVE_FIU
// fiu-run's own set-up: its run library, which starts libfiu, then the
// POSIX wrappers; ours comes last and decides.
const char* const preloads[] = {REFLOW_FIU_RUN_PRELOAD, REFLOW_FIU_POSIX_PRELOAD,
                                REFLOW_FIU_NTH};
#endif

}  // namespace

std::string fiu_unavailable() {
#if REFLOW_HAVE_FIU
  for (const char* path : preloads) {
    // The loader merely warns about a preload it cannot open and starts the program anyway, so a
    // missing library would give runs without any faults.
    if (access(path, R_OK) != 0) return std::string(path) + " is missing";
  }
  return "";
#else
  return "libfiu was not found when the build was configured (Debian: apt-get "
         "install fiu-utils libfiu-dev)";
#endif
}

// Settings are appended because the sanitizer lets a later one override an earlier. With a=1
// inherited and b=2 passed in, the entry becomes ASAN_OPTIONS=a=1:detect_leaks=0:b=2.
void sanitizer_options(RunOptions* options, const std::string& settings) {
#ifdef REFLOW_SANITIZE
  // Leaks are not looked for: a close of a directory that libfiu fails never
  // frees it, as the real call always does, and the search at each exit
  // would double the time of the many short runs. The rest of the suite
  // looks for leaks.
  std::string value = "detect_leaks=0";
  if (!settings.empty()) value += ":" + settings;
  for (std::string& entry : options->env) {
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      // An entry the caller has already put in env is extended in place, and the inherited
      // variable is then not consulted.
      entry += ":" + value;
      return;
    }
  }
  const char* inherited = getenv("ASAN_OPTIONS");
  if (inherited && *inherited) value = std::string(inherited) + ":" + value;
  options->env.push_back("ASAN_OPTIONS=" + value);
#else
  (void)options;
  (void)settings;
#endif
}

// base is a copy, so the caller's options stay unchanged. Its own env entries are kept and these
// follow them; without libfiu it comes back as it was.
RunOptions fiu_options(const FiuSetup& setup, const std::string& record_path,
                       RunOptions base) {
#if REFLOW_HAVE_FIU
  std::string preload;
  for (const char* path : preloads) {
    if (!preload.empty()) preload += ' ';
    preload += path;
  }
  // Two rules p,1,x and q,2,y become "p,1,x;q,2,y"; no rules give an empty string.
  std::string rules;
  for (const FiuRule& rule : setup.rules) {
    if (!rules.empty()) rules += ';';
    rules += rule.pattern + "," + std::to_string(rule.n) + "," + rule.action;
  }
  base.env.push_back("LD_PRELOAD=" + preload);
  // No remote control pipe, and nothing enabled but by our rules.
  base.env.push_back("FIU_CTRL_FIFO=");
  base.env.push_back("FIU_ENABLE=");
  base.env.push_back("FIU_NTH_RULES=" + rules);
  base.env.push_back("FIU_NTH_RECORD=" + record_path);
  if (!setup.watch.empty()) base.env.push_back("FIU_NTH_WATCH=" + setup.watch);
  if (setup.no_unnamed_files) base.env.push_back("FIU_NTH_NO_TMPFILE=1");
  // A negative time means no timed kill; 0 is a real setting and is passed on.
  if (setup.kill_after_ns >= 0) {
    base.env.push_back("FIU_NTH_KILL_AFTER_NS=" + std::to_string(setup.kill_after_ns));
  }
  // A sanitizer runtime that is a shared library wants to be loaded first.
  sanitizer_options(&base, "verify_asan_link_order=0");
#else
  (void)setup;
  (void)record_path;
#endif
  return base;
}

FiuRun run_under_fiu(const std::string& tool, const std::vector<std::string>& args,
                     const std::string& cwd, const FiuSetup& setup,
                     const std::string& record_path, RunOptions base) {
  // A record left by an earlier run would otherwise be read as this one's if the tool never got as
  // far as writing its own.
  unlink(record_path.c_str());
  base.cwd = cwd;
  FiuRun run;
  run.result = run_program(tool_path(tool), args, fiu_options(setup, record_path, base));
  run.events = read_record(record_path);
  return run;
}

// A record that cannot be opened gives no events rather than an error. Kinds without a branch
// below, such as main, are kept with their kind alone.
std::vector<FiuEvent> read_record(const std::string& path) {
  std::vector<FiuEvent> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    FiuEvent event;
    fields >> event.kind;
    if (event.kind == "call" || event.kind == "fail" || event.kind == "kill" ||
        event.kind == "stop") {
      fields >> event.point >> event.a;
      // A failed extraction would write 0: a call without flags keeps -1.
      long long b = -1;
      if ((event.kind == "fail" || event.kind == "call") && fields >> b) event.b = b;
    } else if (event.kind == "end") {
      fields >> event.a >> event.b;
    } else if (event.kind == "timer") {
      fields >> event.a;
    }
    events.push_back(event);
  }
  return events;
}

std::vector<FiuCall> FiuRun::calls() const {
  std::vector<FiuCall> out;
  for (const FiuEvent& e : events) {
    if (e.kind == "call") {
      out.push_back({e.point, static_cast<long>(e.a), static_cast<int>(e.b)});
    }
  }
  return out;
}

// Stop events are left out: a fail or a kill counts as injected.
std::vector<FiuEvent> FiuRun::injected() const {
  std::vector<FiuEvent> out;
  for (const FiuEvent& e : events) {
    if (e.kind == "fail" || e.kind == "kill") out.push_back(e);
  }
  return out;
}

bool FiuRun::reached_main() const {
  for (const FiuEvent& e : events) {
    if (e.kind == "main") return true;
  }
  return false;
}

// The second number of the first end line, or -1 when the record has none.
long long FiuRun::main_ns() const {
  for (const FiuEvent& e : events) {
    if (e.kind == "end") return e.b;
  }
  return -1;
}

// The seed is fixed, so the same arguments give the same text on every run. Whole lines are added
// until length is reached, so the text may run past it; a length of 0 gives an empty text.
std::string prose(std::size_t length, const std::string& line_end) {
  static const char* const words[] = {
      "the",   "minutes", "of",        "a",        "meeting", "were",      "read",
      "and",   "agreed",  "treasurer", "reported", "that",    "roof",      "repairs",
      "came",  "in",      "under",     "budget",   "hall",    "can",       "now",
      "be",    "let",     "for",       "evening",  "classes", "again",     "members",
      "asked", "who",     "pays",      "new",      "locks",   "fund",      "as",
      "last",  "year",    "secretary", "sent",     "her",     "apologies", "chair"};
  const std::size_t word_count = sizeof words / sizeof words[0];
  unsigned state = 12345;
  auto next = [&state](unsigned range) {
    // Unsigned arithmetic wraps by definition. The high half is used because the low bits of such
    // a generator repeat after short periods. The first draw gives 54236, and 54236 % 41 is 34, so
    // the first line aims at 64 characters.
    state = state * 1103515245u + 12345u;
    return (state >> 16) % range;
  };
  std::string text;
  int line_in_paragraph = 0;
  int paragraph = 0;
  while (text.size() < length) {
    std::string line;
    if (line_in_paragraph == 2 && paragraph % 4 == 3) line = "> ";
    // The target is 30 to 70 characters and the word that reaches it is kept whole. With words of
    // at most nine letters, a line ends at 79 characters or fewer.
    std::size_t width = 30 + next(41);
    while (line.size() < width) {
      if (!line.empty() && line != "> ") line += ' ';
      line += words[next(word_count)];
    }
    text += line + line_end;
    if (++line_in_paragraph == 3 + static_cast<int>(next(6))) {
      text += line_end;  // an empty line between paragraphs
      line_in_paragraph = 0;
      ++paragraph;
    }
  }
  return text;
}

std::string errno_name(int err) {
  switch (err) {
    case ENOSPC:
      return "ENOSPC";
    case EIO:
      return "EIO";
    case EACCES:
      return "EACCES";
    case EPERM:
      return "EPERM";
    case EROFS:
      return "EROFS";
    case EXDEV:
      return "EXDEV";
    case ENOMEM:
      return "ENOMEM";
    case EINTR:
      return "EINTR";
    case EDQUOT:
      return "EDQUOT";
    case EMFILE:
      return "EMFILE";
  }
  return "errno " + std::to_string(err);
}

void ScenarioTest::prepare(std::size_t length) {
  tool_ = GetParam().tool;
  dir_ = scratch_.file("work");
  file_ = dir_ + "/notes.txt";
  link_ = dir_ + "/link.txt";
  // The record lies outside the work directory, so it never appears beside the file under test.
  record_ = scratch_.file("record");
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  old_ = prose(length, tool_named(tool_).line_end);
  put_old();
}

void ScenarioTest::prepare_with_new_text(std::size_t length) {
  // An ASSERT that fails in prepare returns from prepare alone; this wrapper stops here too.
  ASSERT_NO_FATAL_FAILURE(prepare(length));
  RunOptions plain;
  plain.cwd = dir_;
  sanitizer_options(&plain);
  // One run without faults shows what the tool makes of the sample. The name in capitals is found
  // ignoring case.
  RunResult r = run_program(tool_path(tool_), {"NOTES.TXT"}, plain);
  ASSERT_EQ(r.exit_status, 0) << r.out;
  new_ = read_file(file_);
  // With equal texts no later check could tell an untouched file from a rewritten one.
  ASSERT_NE(new_, old_) << "the sample must change";
  put_old();
}

void ScenarioTest::put_old() {
  write_file(file_, old_);
  // A run cut short in place leaves its mark on the file, which the
  // rewrite of its bytes keeps.
  clear_rewrite_mark(file_);
  // A run that went by rename after all left the other name a file of
  // its own.
  struct stat file {
  }, link{};
  // Different inodes mean that the names no longer share a file. The stale name is removed here so
  // that the step below can link it afresh.
  if (GetParam().in_place && ::stat(link_.c_str(), &link) == 0 &&
      (::stat(file_.c_str(), &file) != 0 || file.st_ino != link.st_ino)) {
    ::unlink(link_.c_str());
  }
  // In-place scenarios need the file to have a second hard link; an intact one is left alone.
  if (GetParam().in_place && ::access(link_.c_str(), F_OK) != 0) {
    ASSERT_EQ(::link(file_.c_str(), link_.c_str()), 0);
  }
}

}  // namespace reflow::testing
