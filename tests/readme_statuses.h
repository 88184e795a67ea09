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
  std::string file;   // what the table says the file holds after it
};

// The rows of README's status table by their status. Fails the current test
// where README cannot be read.
std::map<int, StatusRow> readme_statuses();

// The status of the row whose cause says `said`, or -1, failing the current
// test, where none does.
int status_for(const std::map<int, StatusRow>& rows, const std::string& said);

// What is wrong with what a run that ended with status wrote on standard
// error, held against README's table; "" where nothing is. A run that
// succeeded (0) or did not exit (-1) writes nothing there; a failed one
// writes one line, "PROGRAM: NAME: CAUSE; HOLDS" and LF, where PROGRAM is
// a tool's installed name or the restore's, NAME the name typed (left out, with its
// colon, where none was given; checked against typed unless typed is empty), CAUSE one of
// the row's causes, and HOLDS, with what is kept beside the file ("; the old text is in
// PATH", PATH's last part written as the table writes it), one of the row's ends.
std::string error_line_wrong(int status, const std::string& err,
                             const std::string& typed = "");

// README's command for what a cut-short run left beside a file: for the
// entry leftover in the file's directory, beside the file named file
// there, the command of the row whose first cell names leftover's kind
// (".NAME.bak.XXXXXXX", ".NAME.new.XXXXXXX"), with both names put in, for
// a shell in that directory. Fails the current test, giving "", where
// README has no such row.
std::string readme_way_back(const std::string& leftover, const std::string& file);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_README_STATUSES_H_
