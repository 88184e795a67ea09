// README's table of exit statuses, as the user reads it.
#ifndef REFLOW_TESTS_README_STATUSES_H_
#define REFLOW_TESTS_README_STATUSES_H_

#include <map>
#include <string>

namespace reflow::testing {

// A row of README's status table.
struct StatusRow {
  std::string words;  // the report's message words
  std::string cause;  // what the table says brings it about
};

// The rows of README's status table by their status. Fails the current test
// where README cannot be read.
std::map<int, StatusRow> readme_statuses();

// The status of the row whose cause says `said`, or -1, failing the current
// test, where none does.
int status_for(const std::map<int, StatusRow>& rows, const std::string& said);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_README_STATUSES_H_
