/*
 * Makes a uniquely named directory for a test and deletes the whole tree when the object goes,
 * with helpers to read, write and print file contents. Errors in setup and file access are
 * recorded as non-fatal test failures, so the calling code runs on; errors in cleanup are dropped.
 */
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace reflow::testing {

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in this buffer,
  // so path_ is copied only afterwards.
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/reflow-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Give back write rights that a test took away, so that removal works;
  // an entry that cannot be read (a mount whose driver is gone) is passed
  // over, never thrown at.
  namespace fs = std::filesystem;
  fs::recursive_directory_iterator entry(
      path_, fs::directory_options::skip_permission_denied, ignored);
  for (; !ignored && entry != fs::recursive_directory_iterator();
       entry.increment(ignored)) {
    // A directory is visited before the walk descends into it, so the rights added here let the
    // next increment open it. Links are left out because permissions() follows them and would
    // change a target outside the tree.
    if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
      fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
    }
  }
  ignored.clear();
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream bytes;
  // An empty file sets failbit on bytes here, yet str() still gives "".
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string printable(const std::string& bytes, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Without the cast, a signed char 0xE9 would be sign-extended and print as FFFFFFE9 instead of
    // \xE9.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  // limit counts input bytes, not escaped characters: 6000 bytes with limit 120 end in "... (6000
  // bytes)".
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace reflow::testing
