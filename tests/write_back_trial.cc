#include "write_back_trial.h"

#include <dirent.h>

#include <map>
#include <regex>

#include "file_oracle.h"
#include "reflow/base/run_error.h"

namespace reflow::testing {

// "w00 w01 ... " for words from to to - 1, blank-separated.
std::string words(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += 'w';
    out += static_cast<char>('0' + i / 10);
    out += static_cast<char>('0' + i % 10);
  }
  return out;
}

// A kept quoted line, then a paragraph of short lines that joins into one
// and breaks again: the text shrinks a little, as typical prose does.
std::string old_text(const Tool& tool) {
  std::string text = std::string("> keep this line") + tool.line_end;
  for (int i = 0; i < 60; i += 5) text += words(i, i + 5) + tool.line_end;
  return text;
}

std::string one_line_page() {
  std::string page;
  for (int i = 0; i < 819; ++i) page += i ? " abcd" : "abcd";
  return page + "\r\n";
}

std::string reflowed(const Tool& tool, const std::string& text) {
  // The length of the name only charges the store, which these texts leave
  // ample room; that of the trials' names is taken all the same.
  constexpr int name_length = 64;
  ExpectedRun run = expected_run(text, *tool.variant, name_length);
  if (run.short_file || run.error != 0) {
    ADD_FAILURE() << "the model does not reflow the text: error " << run.error;
  }
  return run.text;
}

const std::string& new_text(const Tool& tool) {
  // The model is slow, and some tests judge thousands of states by it.
  static std::map<const Tool*, std::string> made;
  auto [at, fresh] = made.try_emplace(&tool);
  if (fresh) at->second = reflowed(tool, old_text(tool));
  return at->second;
}

// Checks that out is exactly one report line whose words are those of the
// exit status, for this tool's module name.
::testing::AssertionResult is_report_of(const std::string& out, int status,
                                        const Tool& tool) {
  static const std::regex form(
      "\r\n(.+) in module (.{8}) at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
  std::smatch m;
  if (!std::regex_match(out, m, form)) {
    return ::testing::AssertionFailure()
           << "not one report line: \"" << printable(out) << "\"";
  }
  std::string words = m[1];
  if (status < 1 || status > 255 ||
      words != run_error_text(static_cast<std::uint8_t>(status))) {
    return ::testing::AssertionFailure()
           << "exit status " << status << " but the report says \"" << words << "\"";
  }
  if (words == "Unprintable error") {
    return ::testing::AssertionFailure() << "status " << status << " has no words";
  }
  if (m[2] != tool.module) {
    return ::testing::AssertionFailure() << "module \"" << m[2] << "\"";
  }
  return ::testing::AssertionSuccess();
}

// How many descriptors this process holds open now. A run in this process
// must give back every one it opened, on every route and every failure.
int open_descriptors() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return -1;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(fds);
  return count;
}

const char* route_name(Route route) {
  switch (route) {
    case Route::by_rename:
      return "by_rename";
    case Route::hard_linked:
      return "hard_linked";
    case Route::dir_refuses:
      return "dir_refuses";
    case Route::owner_not_kept:
      return "owner_not_kept";
    case Route::vanished:
      return "vanished";
  }
  return "?";
}

void PrintTo(const Tool* tool, std::ostream* os) {
  *os << tool->name;
}

void PrintTo(Route route, std::ostream* os) {
  *os << route_name(route);
}

}  // namespace reflow::testing
