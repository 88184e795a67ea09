// The report line byte for byte, the words of every error number, and the
// numbers that the system's errors become.
#include "reflow/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/system/errno_map.h"

namespace reflow {
namespace {

// The message words of every number the tools raise.
const std::map<int, std::string> words_of = {
    {5, "Illegal function call"},   {6, "Overflow"},
    {7, "Out of memory"},           {14, "Out of string space"},
    {25, "Device fault"},           {52, "Bad file name or number"},
    {53, "File not found"},         {54, "Bad file mode"},
    {57, "Device I/O error"},       {61, "Disk full"},
    {62, "Input past end of file"}, {63, "Bad record number"},
    {64, "Bad file name"},          {67, "Too many files"},
    {68, "Device unavailable"},     {70, "Permission denied"},
    {71, "Disk not ready"},         {72, "Disk-media error"},
    {75, "Path/File access error"}, {76, "Path not found"},
};

// The report line: CR LF, the number's words, the module name and the
// address as two groups of four upper-case hex digits, CR LF.
TEST(ReportTest, LineHoldsTheWordsTheModuleAndTheAddress) {
  const std::regex form(
      "\r\n(.+) in module (.{8}) at address ([0-9A-F]{4}):([0-9A-F]{4})\r\n");
  const struct {
    std::uint8_t number;
    const char* module;
    const char* words;
  } cases[] = {
      {file_not_found, korandel_module_name, "File not found"},
      {out_of_string_space, strip_module_name, "Out of string space"},
      {1, strip_module_name, "Unprintable error"},
  };
  for (const auto& c : cases) {
    std::string line =
        format_report(RunError{c.number, {"src/reflow/load.cc", 46}}, c.module);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m[1], c.words);
    EXPECT_EQ(m[2], c.module);
    EXPECT_EQ(m[4], "002E");
  }
}

// The address's offset is the line of the call, in four upper-case hex
// digits with their leading zeros; every digit prints in every place.
TEST(ReportTest, OffsetIsTheLineInFourHexDigits) {
  const struct {
    int line;
    const char* shown;
  } cases[] = {
      {171, "00AB"},    {0, "0000"},      {9, "0009"},      {0x0123, "0123"},
      {0x4567, "4567"}, {0x89AB, "89AB"}, {0xCDEF, "CDEF"}, {0xFEDC, "FEDC"},
      {0xBA98, "BA98"}, {0x7654, "7654"}, {0x3210, "3210"}, {0xFFFF, "FFFF"},
  };
  for (const auto& c : cases) {
    std::string line = format_report(RunError{file_not_found, {"load.cc", c.line}},
                                     korandel_module_name);
    std::string tail = std::string(":") + c.shown + "\r\n";
    EXPECT_TRUE(line.ends_with(tail)) << line << " for line " << c.line;
  }
}

// The segment stands for the source file, by its base name alone: the
// directory the build ran in does not count, so every build of the same
// source reports the same address. Each of the engine's own files has a
// segment of its own, so that the address tells which file failed.
TEST(ReportTest, SegmentStandsForTheSourceFilesBaseName) {
  auto segment = [](const char* file) {
    std::string line =
        format_report(RunError{file_not_found, {file, 171}}, strip_module_name);
    std::size_t colon = line.rfind(':');
    return line.substr(colon - 4, 4);
  };
  for (const char* base : {"text_buffer.cc", "load.cc", "run.cc", "open_file.h"}) {
    SCOPED_TRACE(base);
    std::string alone = segment(base);
    for (const char* dir :
         {"/home/me/src/reflow/", "/tmp/b/src/reflow/", "src/reflow/", "../../", "/"}) {
      EXPECT_EQ(segment((std::string(dir) + base).c_str()), alone) << dir;
    }
  }

  std::map<std::string, std::string> by_segment;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(REFLOW_ENGINE_SOURCE_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::string base = entry.path().filename().string();
    auto [at, fresh] = by_segment.emplace(segment(base.c_str()), base);
    EXPECT_TRUE(fresh) << base << " and " << at->second << " share segment " << at->first;
  }
  EXPECT_GT(by_segment.size(), 20u);
}

TEST(ReportTest, EveryNumberHasItsOwnWords) {
  for (const auto& [number, words] : words_of) {
    EXPECT_EQ(run_error_text(static_cast<std::uint8_t>(number)), words) << number;
  }
  for (int number : {1, 8, 60, 255}) {
    EXPECT_STREQ(run_error_text(static_cast<std::uint8_t>(number)), "Unprintable error")
        << number;
  }
}

const Stage all_stages[] = {Stage::open_read, Stage::size,       Stage::look,
                            Stage::read,      Stage::open_write, Stage::create,
                            Stage::write,     Stage::close,      Stage::beside};

// Whatever the system reports, at whatever stage, the run ends with a number
// that has words of its own, never "Unprintable error".
TEST(ErrnoMapTest, EveryErrnoGivesANumberWithItsOwnWords) {
  for (Stage stage : all_stages) {
    for (int err = 0; err <= 300; ++err) {
      int number = run_error_for(stage, err);
      auto entry = words_of.find(number);
      ASSERT_NE(entry, words_of.end()) << "errno " << err << " at stage "
                                       << static_cast<int>(stage) << " gives " << number;
      EXPECT_EQ(run_error_text(static_cast<std::uint8_t>(number)), entry->second);
    }
  }
}

// The classes of system error, each with the number it ends the run with
// at each stage. A class names one cause; the stages where the same errno
// means another thing are the exceptions its rule spells out.
struct ErrnoClass {
  const char* cause;
  std::vector<int> errs;
  int number;                       // wherever no exception applies
  std::map<Stage, int> exceptions;  // the stages where it means more
};

const std::vector<ErrnoClass>& errno_classes() {
  static const std::vector<ErrnoClass> classes = {
      {"no memory", {ENOMEM}, out_of_memory, {}},
      {"a device error", {EIO}, device_io_error, {}},
      // A full directory cannot take a new entry: too many files there.
      {"no room", {ENOSPC, EDQUOT}, disk_full, {{Stage::create, too_many_files}}},
      {"a file too large", {EFBIG}, disk_full, {}},
      {"a name too long", {ENAMETOOLONG}, bad_file_name, {}},
      {"no such directory", {ENOTDIR}, path_not_found, {}},
      {"no device", {ENXIO, ENODEV}, device_unavailable, {}},
      {"no medium", {ENOMEDIUM}, disk_not_ready, {}},
      {"the wrong medium", {EMEDIUMTYPE}, disk_media_error, {}},
      {"held or write-protected", {EROFS, ETXTBSY, EBUSY, EAGAIN}, permission_denied, {}},
      {"refused", {EACCES, EPERM, EISDIR, EXDEV, EEXIST}, path_file_access_error, {}},
      // The file the load looks for is not found; a path that goes away
      // later lacks a directory; a size that cannot be taken is a bad
      // record.
      {"missing",
       {ENOENT, ELOOP},
       path_file_access_error,
       {{Stage::open_read, file_not_found},
        {Stage::open_write, path_not_found},
        {Stage::create, path_not_found},
        {Stage::size, bad_record_number},
        {Stage::look, bad_record_number},
        {Stage::beside, path_not_found}}},
      // The load's open is "File not found" for any refusal it does not
      // name; once the file is open, as beside it, the lack is named.
      {"no free handle",
       {EMFILE, ENFILE},
       too_many_files,
       {{Stage::open_read, file_not_found}}},
      {"not seekable",
       {ESPIPE},
       bad_record_number,
       {{Stage::read, path_file_access_error},
        {Stage::write, path_file_access_error},
        {Stage::close, path_file_access_error},
        {Stage::beside, path_file_access_error}}},
  };
  return classes;
}

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::open_read:
      return "open_read";
    case Stage::open_write:
      return "open_write";
    case Stage::create:
      return "create";
    case Stage::size:
      return "size";
    case Stage::look:
      return "look";
    case Stage::read:
      return "read";
    case Stage::write:
      return "write";
    case Stage::close:
      return "close";
    case Stage::beside:
      return "beside";
  }
  return "?";
}

TEST(ErrnoMapTest, EachClassLandsOnItsNumberAtEachStage) {
  for (const ErrnoClass& c : errno_classes()) {
    for (int err : c.errs) {
      for (Stage stage : all_stages) {
        auto exception = c.exceptions.find(stage);
        int want = exception == c.exceptions.end() ? c.number : exception->second;
        EXPECT_EQ(run_error_for(stage, err), want)
            << c.cause << ": " << std::strerror(err) << " at " << stage_name(stage);
      }
    }
  }
}

// An errno that no class names tells nothing of the cause, so the run never
// claims one: at each stage every such errno gives the same number, one
// that names no cause of its own (at the load's open, that the file was not
// found; at the size, a bad record; elsewhere an access error), never that
// of a class, such as a lack of memory, of room or of handles.
TEST(ErrnoMapTest, AnUnknownErrnoNeverClaimsACause) {
  std::set<int> named;
  for (const ErrnoClass& c : errno_classes()) named.insert(c.errs.begin(), c.errs.end());
  const std::set<int> claims = {out_of_memory,     device_io_error, disk_full,
                                bad_file_name,     too_many_files,  device_unavailable,
                                permission_denied, disk_not_ready,  disk_media_error,
                                path_not_found};
  const std::set<int> unclaimed = {file_not_found, bad_record_number,
                                   path_file_access_error};
  for (Stage stage : all_stages) {
    SCOPED_TRACE(stage_name(stage));
    std::set<int> given;
    int unknown = 0;
    for (int err = 0; err <= 300; ++err) {
      if (named.count(err)) continue;
      ++unknown;
      int number = run_error_for(stage, err);
      given.insert(number);
      EXPECT_FALSE(claims.count(number)) << "errno " << err << " claims " << number;
      EXPECT_TRUE(unclaimed.count(number)) << "errno " << err << " gives " << number;
    }
    EXPECT_GT(unknown, 200);
    EXPECT_EQ(given.size(), 1u) << "unknown errnos at one stage give different numbers";
  }
}

}  // namespace
}  // namespace reflow
