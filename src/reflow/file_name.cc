/*
 * Turns the command line into a file on disk in steps that build on each other. The arguments are
 * joined to one tail, the name is cut from it, its spelling is judged without touching the disk,
 * and only then are the directories walked through the Platform. The look-up indexes the first
 * character of the name, so the check that refuses an empty one has to come first. Spelling rules
 * read the raised copy, while the disk is searched with the name as typed. A refusal leaves as a
 * RunError, but a missing file is an ordinary result.
 */
#include "reflow/file_name.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace reflow {

namespace {

// Links followed before a name is taken for a loop.
constexpr int max_link_depth = 40;

// Works on ASCII alone, whatever the locale: 'a' (97) becomes 'A' (65), and the bytes of a
// multibyte character pass unchanged.
char raise_letter(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (raise_letter(a[i]) != raise_letter(b[i])) return false;
  }
  return true;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Expects the raised copy of a name: "c:" in lower case is no drive here.
bool is_drive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' && name[0] >= 'A' && name[0] <= 'Z';
}

// Leaves out "." and avoids a doubled slash at the root, so "." with "A.TXT" gives plain "A.TXT".
std::string join_path(const std::string& dir, const std::string& leaf) {
  if (dir == ".") return leaf;
  if (dir == "/") return "/" + leaf;
  return dir + "/" + leaf;
}

// Undoes join_path: "A.TXT" splits into "." and "A.TXT", "/a" into "/" and "a", "x/y/z" into "x/y"
// and "z".
void split_path(const std::string& path, std::string* dir, std::string* leaf) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->assign(1, '.');
    *leaf = path;
  } else {
    *dir = path.substr(0, slash == 0 ? 1 : slash);
    *leaf = path.substr(slash + 1);
  }
}

// The entry of dir that part names, or "" when there is none or the choice
// would be a guess.
std::string match_entry(Platform& platform, const std::string& dir,
                        const std::string& part, Stage stage, CallSite where) {
  // list_dir leaves these two out, so they could not be matched from a listing.
  if (part == "." || part == "..") return part;
  FileInfo info;
  int err = platform.lookup(join_path(dir, part), &info);
  // An exact spelling wins before the directory is listed, so "Readme" stays reachable beside
  // "README".
  if (err == 0) return part;
  if (err != ENOENT) raise_run_error(run_error_for(stage, err), where);
  std::vector<std::string> names;
  err = platform.list_dir(dir, &names);
  if (err != 0) raise_run_error(run_error_for(stage, err), where);
  std::string found;
  for (const std::string& entry : names) {
    if (!same_ignoring_case(entry, part)) continue;
    // A second match makes the choice a guess: "notes" typed where "Notes" and "NOTES" exist finds
    // neither.
    if (!found.empty()) return "";
    found = entry;
  }
  return found;
}

}  // namespace

std::string command_tail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

FileName take_file_name(const std::string& tail) {
  std::size_t start = tail.find_first_not_of(' ');
  if (start == std::string::npos) return FileName{};
  // The explicit length 2 keeps the NUL in the set; without it the string would end after the CR.
  std::size_t end = tail.find_first_of(std::string("\r\0", 2), start);
  FileName name;
  // With "  a.txt\rb", start is 2 and end is 7, which leaves the five characters "a.txt". Blanks
  // at the end of a name are kept.
  name.typed = tail.substr(start, end == std::string::npos ? end : end - start);
  name.upper = name.typed;
  for (char& c : name.upper) c = raise_letter(c);
  return name;
}

void check_file_name(const FileName& name, CallSite where) {
  const std::string& n = name.upper;
  if (n.empty()) raise_run_error(bad_file_name_or_number, where);

  // Device names come before the colon rule.
  std::size_t colon = n.find(':');
  // Only the text before the first colon is compared, so "COM1:9600" is a device while "COM1"
  // without a colon passes as a file name.
  if (colon != std::string::npos) {
    std::string device = n.substr(0, colon);
    for (const char* screen : {"KYBD", "SCRN", "CONS", "LPT1", "LPT2", "LPT3"}) {
      if (device == screen) raise_run_error(bad_file_mode, where);
    }
    for (const char* port : {"COM1", "COM2", "PIPE"}) {
      if (device == port) raise_run_error(device_unavailable, where);
    }
  }

  for (std::size_t i = 0; i < n.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and fail the test for control
    // characters.
    unsigned char c = static_cast<unsigned char>(n[i]);
    if (c < 0x20 || std::strchr("\"+,;<=>[]|", c)) raise_run_error(bad_file_name, where);
    if (c == ':' && !(i == 1 && is_drive(n))) raise_run_error(bad_file_name, where);
  }

  // Walks back to where the last part starts, so a wildcard in a directory part passes here: for
  // "A*\B.TXT" last stops at 3.
  std::size_t last = n.size();
  while (last > 0 && !is_separator(n[last - 1]) && !(last == 2 && is_drive(n))) --last;
  if (n.find_first_of("*?", last) != std::string::npos) {
    raise_run_error(bad_file_name, where);
  }

  // There are no drives here.
  if (is_drive(n)) {
    // "C:\X" raises path_not_found, "C:X" device_unavailable.
    bool rooted = n.size() > 2 && is_separator(n[2]);
    raise_run_error(rooted ? path_not_found : device_unavailable, where);
  }
}

FoundFile find_file(Platform& platform, const FileName& name, Stage stage,
                    CallSite where) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : name.typed) {
    // Empty parts are dropped, so "a//b\c" yields a, b and c.
    if (!is_separator(c)) {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  // A trailing separator names the directory itself.
  parts.push_back(part.empty() ? "." : part);

  std::string dir = is_separator(name.typed[0]) ? "/" : ".";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string entry = match_entry(platform, dir, parts[i], stage, where);
    // An empty entry means a missing directory or an ambiguous one; both end here.
    if (entry.empty()) raise_run_error(path_not_found, where);
    dir = join_path(dir, entry);
  }

  FoundFile found;
  std::string entry = match_entry(platform, dir, parts.back(), stage, where);
  // A name with no match keeps its typed spelling, so dir and leaf tell where it would be.
  std::string path = join_path(dir, entry.empty() ? parts.back() : entry);
  if (entry.empty()) {
    found.path = path;
    split_path(path, &found.dir, &found.leaf);
    return found;
  }

  // Follow symbolic links to the file itself, which is what gets rewritten.
  for (int depth = 0;; ++depth) {
    int err = platform.lookup(path, &found.info);
    // A link whose target is gone ends here with exists false and the path of the target.
    if (err == ENOENT) break;
    if (err != 0) raise_run_error(run_error_for(stage, err), where);
    if (found.info.kind != FileInfo::Kind::symlink) {
      found.exists = true;
      break;
    }
    // Forty links may be followed; a forty-first raises ELOOP.
    if (depth == max_link_depth) raise_run_error(run_error_for(stage, ELOOP), where);
    std::string target;
    err = platform.read_link(path, &target);
    if (err != 0) raise_run_error(run_error_for(stage, err), where);
    std::string link_dir, link_leaf;
    split_path(path, &link_dir, &link_leaf);
    // A relative target counts from the directory of the link: "a/b" pointing to "c" gives "a/c".
    path = (!target.empty() && target[0] == '/') ? target : join_path(link_dir, target);
  }
  found.path = path;
  split_path(path, &found.dir, &found.leaf);
  return found;
}

// load_text asks twice, on the entry found and on the open handle, since the entry can change
// between the two.
void check_text_file(const FileInfo& info, CallSite where) {
  if (info.kind == FileInfo::Kind::regular) return;
  raise_run_error(
      info.kind == FileInfo::Kind::directory ? path_file_access_error : bad_file_mode,
      where);
}

}  // namespace reflow
