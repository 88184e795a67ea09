// The names of the files a run makes beside the file it rewrites.
#ifndef REFLOW_FILE_SIDE_FILES_H_
#define REFLOW_FILE_SIDE_FILES_H_

#include <string>

namespace reflow {

// The start of the name of a fresh file for the file named leaf: ".LEAF.",
// with LEAF cut so that the letters that make the name unique still fit.
std::string fresh_prefix(const std::string& leaf);

// The start of the name of the backup of a rewrite in place of the file
// named leaf: ".LEAF.bak.", cut in the same way.
std::string backup_prefix(const std::string& leaf);

// Whether name is that of a backup: start, which is backup_prefix of the
// file's name, and the letters that a run adds to make it unique.
bool is_backup_name(const std::string& name, const std::string& start);

}  // namespace reflow

#endif  // REFLOW_FILE_SIDE_FILES_H_
