/*
 * Reads the tables in README and holds what a run reports or leaves behind against them. The
 * status table becomes a map, which status_for searches by cause and error_line_wrong uses to
 * check a line from left to right, cutting off each part once it is checked. readme_way_back scans
 * README again for rows of another form, keyed by the kind of leftover file. A failed lookup in
 * status_for or readme_way_back fails the running test, while error_line_wrong returns its
 * complaint as text for the caller.
 */
#include "readme_statuses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace reflow::testing {

namespace {

// A cell as a reader takes it: without the backticks of code.
std::string plain(std::string cell) {
  cell.erase(std::remove(cell.begin(), cell.end(), '`'), cell.end());
  // Padding before the closing bar is still in the cell; a cell of nothing but blanks gives "".
  std::size_t end = cell.find_last_not_of(' ');
  return end == std::string::npos ? "" : cell.substr(0, end + 1);
}

}  // namespace

std::map<int, StatusRow> readme_statuses() {
  // Static, so README is parsed at the first call and later calls copy the same map.
  static const std::map<int, StatusRow> rows = [] {
    std::ifstream readme(REFLOW_README);
    EXPECT_TRUE(readme.good()) << "cannot read " << REFLOW_README;
    // Digits in the first cell pick out the status rows; a heading or a rule of dashes does not
    // match.
    const std::regex row(R"(^\| (\d+) \| ([^|]+) \| ([^|]+) \| ([^|]+) \|)");
    std::map<int, StatusRow> found;
    for (std::string line; std::getline(readme, line);) {
      std::smatch m;
      if (std::regex_search(line, m, row)) {
        found[std::stoi(m[1])] = {plain(m[2]), plain(m[3]), plain(m[4])};
      }
    }
    return found;
  }();
  return rows;
}

int status_for(const std::map<int, StatusRow>& rows, const std::string& said) {
  for (const auto& [status, row] : rows) {
    // A part of the cause is enough. The map is in ascending order, so the lowest status wins
    // where several rows match.
    if (row.cause.find(said) != std::string::npos) return status;
  }
  ADD_FAILURE() << "README's status table gives no cause \"" << said << "\"";
  return -1;
}

std::string readme_way_back(const std::string& leftover, const std::string& file) {
  // The first group is greedy, so a name may itself hold dots: ".a.bak.new.abc1234" is of kind
  // "new".
  static const std::regex kind(R"(^\.(.*)\.(bak|new)\.[a-z0-9]{7}$)");
  std::smatch m;
  if (!std::regex_match(leftover, m, kind)) {
    ADD_FAILURE() << leftover << " is no name of a file that a run leaves";
    return "";
  }
  std::string cell = "| `.NAME." + m[2].str() + ".XXXXXXX` |";
  std::ifstream readme(REFLOW_README);
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind(cell, 0) != 0) continue;
    // The last cell, a command in backticks.
    std::size_t end = line.rfind("` |"), start = line.rfind("| `", end);
    if (end == std::string::npos || start == std::string::npos) break;
    // Skips the three characters of the opening bar, blank and backtick, and stops before the
    // closing backtick.
    std::string command = line.substr(start + 3, end - start - 3);
    std::string form = ".NAME." + m[2].str() + ".XXXXXXX";
    for (std::size_t at; (at = command.find(form)) != std::string::npos;) {
      command.replace(at, form.size(), leftover);
    }
    // NAME alone, as a word.
    std::regex name(R"((^| )NAME( |$))");
    // The groups put back the blanks around NAME. With ".a.txt.bak.abc1234" and "a.txt", a command
    // "mv .NAME.bak.XXXXXXX NAME" becomes "mv .a.txt.bak.abc1234 a.txt".
    return std::regex_replace(command, name, "$1" + file + "$2");
  }
  ADD_FAILURE() << "README has no way back for " << cell;
  return "";
}

std::string error_line_wrong(int status, const std::string& err,
                             const std::string& typed) {
  if (status == 0 || status == -1) {
    return err.empty() ? "" : "a run that did not fail wrote on standard error: " + err;
  }
  std::string why = "standard error \"" + err + "\": ";
  if (err.empty() || err.back() != '\n' ||
      std::count(err.begin(), err.end(), '\n') != 1) {
    return why + "not one line";
  }
  std::string rest = err.substr(0, err.size() - 1);
  bool known = false;
  for (const char* program : {"korandel: ", "dos-strip: ", "reflow-restore: "}) {
    if (rest.rfind(program, 0) == 0) {
      rest.erase(0, std::string(program).size());
      known = true;
    }
  }
  if (!known) return why + "no tool's name at its start";
  // A named copy, since the iterator row must not outlive its map.
  auto rows = readme_statuses();
  auto row = rows.find(status);
  if (row == rows.end())
    return why + "status " + std::to_string(status) + " is not in README";
  // The name, but where none was given.
  if (row->second.file != "no file was touched") {
    std::size_t colon = rest.find(": ");
    if (colon == std::string::npos) return why + "no file name";
    if (!typed.empty() && rest.substr(0, colon) != typed) {
      return why + "names \"" + rest.substr(0, colon) + "\", not \"" + typed + "\"";
    }
    rest.erase(0, colon + 2);
  }
  // What the file holds starts after the cause, at the first of its words.
  std::size_t ends = std::string::npos;
  for (const char* start : {"; it ", "; the other change", "; no file was touched"}) {
    // The earliest start wins; npos is the largest value, so a start that is absent never lowers
    // ends.
    ends = std::min(ends, rest.find(start));
  }
  if (ends == std::string::npos) return why + "does not say what the file holds";
  std::string cause = rest.substr(0, ends), holds = rest.substr(ends + 2);
  if (row->second.cause.find(cause) == std::string::npos) {
    return why + "the cause \"" + cause + "\" is not in README's row of " +
           std::to_string(status);
  }
  // A path kept beside the file, as the table writes it.
  holds = std::regex_replace(
      holds, std::regex(R"((\S*/)?\.\S+\.(bak|new)\.[a-z0-9]{7}$)"), ".NAME.$2.XXXXXXX");
  // By now "in /tmp/d/.notes.txt.bak.abc1234" at the end reads "in .NAME.bak.XXXXXXX", directory
  // dropped, so it can be found in the cell.
  if (row->second.file.find(holds) == std::string::npos) {
    return why + "\"" + holds + "\" is not in README's row of " + std::to_string(status);
  }
  return "";
}

}  // namespace reflow::testing
