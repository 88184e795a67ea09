// The report line byte for byte, the words of every error number, and the
// numbers that the system's errors become.
#include "reflow/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "reflow/constants.h"
#include "reflow/errno_map.h"
#include "reflow/run_error.h"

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

// The address is the hash of the source file's base name, then the line, in
// four upper-case hex digits each with their leading zeros; the directory
// the build ran in does not count.
TEST(ReportTest, LineForAKnownCallSite) {
  struct Case {
    std::uint8_t number;
    const char* module;
    CallSite where;
    std::string line;
  } cases[] = {
      {file_not_found,
       korandel_module_name,
       {"/home/me/src/reflow/text_buffer.cc", 171},
       "\r\nFile not found in module KORANDEL at address 0D4A:00AB\r\n"},
      {out_of_string_space,
       strip_module_name,
       {"text_buffer.cc", 171},
       "\r\nOut of string space in module STRIP    at address 0D4A:00AB\r\n"},
      {overflow,
       korandel_module_name,
       {"/tmp/b/src/reflow/load.cc", 46},
       "\r\nOverflow in module KORANDEL at address CCC9:002E\r\n"},
      {1,
       strip_module_name,
       {"src/reflow/run.cc", 0x0BEE},
       "\r\nUnprintable error in module STRIP    at address 6A1B:0BEE\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_report(RunError{c.number, c.where}, c.module), c.line);
  }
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

const Stage all_stages[] = {Stage::open_read,  Stage::size,   Stage::read,
                            Stage::open_write, Stage::create, Stage::write,
                            Stage::close};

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

// The system errors that stand for each cause of a failure, with the number
// that each ends the run with.
TEST(ErrnoMapTest, CausesGiveTheirNumbers) {
  struct Case {
    int err;
    Stage stage;
    int number;
  } cases[] = {
      {ENOMEM, Stage::open_read, 7},    {ENOMEM, Stage::write, 7},
      {ENOENT, Stage::open_read, 53},   {EMFILE, Stage::open_read, 53},
      {EPROTO, Stage::open_read, 53},   {EIO, Stage::read, 57},
      {EIO, Stage::write, 57},          {EIO, Stage::close, 57},
      {ENOSPC, Stage::write, 61},       {EDQUOT, Stage::write, 61},
      {EFBIG, Stage::write, 61},        {ESPIPE, Stage::size, 63},
      {EPROTO, Stage::size, 63},        {ENAMETOOLONG, Stage::open_read, 64},
      {EMFILE, Stage::open_write, 67},  {ENFILE, Stage::create, 67},
      {ENOSPC, Stage::create, 67},      {EDQUOT, Stage::create, 67},
      {EPROTO, Stage::open_write, 75},  {EROFS, Stage::open_write, 70},
      {ETXTBSY, Stage::open_write, 70}, {EBUSY, Stage::write, 70},
      {EAGAIN, Stage::open_read, 70},   {ENOMEDIUM, Stage::open_read, 71},
      {ENOMEDIUM, Stage::write, 71},    {EMEDIUMTYPE, Stage::open_read, 72},
      {EMEDIUMTYPE, Stage::write, 72},  {EACCES, Stage::open_read, 75},
      {EACCES, Stage::open_write, 75},  {EPERM, Stage::write, 75},
      {EPROTO, Stage::read, 75},        {ENOTDIR, Stage::open_read, 76},
      {ENOENT, Stage::open_write, 76},  {ENOENT, Stage::create, 76},
  };
  for (const Case& c : cases) {
    int number = run_error_for(c.stage, c.err);
    EXPECT_EQ(number, c.number)
        << "errno " << c.err << " at stage " << static_cast<int>(c.stage);
    EXPECT_EQ(run_error_text(static_cast<std::uint8_t>(number)), words_of.at(c.number));
  }
}

}  // namespace
}  // namespace reflow
