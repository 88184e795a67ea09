/*
 * Reads the table rows of README into a map by status, in which a cause's wording then finds its
 * status.
 */
#include "readme_statuses.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace reflow::testing {

std::map<int, StatusRow> readme_statuses() {
  std::ifstream readme(REFLOW_README);
  EXPECT_TRUE(readme.good()) << "cannot read " << REFLOW_README;
  // The first cell must be a bare number, so a heading row is passed over.
  const std::regex row(R"(^\| (\d+) \| ([^|]+) \| ([^|]+) \|)");
  std::map<int, StatusRow> rows;
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      std::string words = m[2], cause = m[3];
      // Padding that aligns the column is cut from the words but stays in the cause; a repeated
      // status keeps its last row.
      rows[std::stoi(m[1])] = {words.substr(0, words.find_last_not_of(' ') + 1), cause};
    }
  }
  return rows;
}

int status_for(const std::map<int, StatusRow>& rows, const std::string& said) {
  for (const auto& [status, row] : rows) {
    // Rows come in rising status, so the lowest match wins.
    if (row.cause.find(said) != std::string::npos) return status;
  }
  ADD_FAILURE() << "README's status table gives no cause \"" << said << "\"";
  return -1;
}

}  // namespace reflow::testing
