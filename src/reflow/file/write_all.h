// Writing all of a text into a file, and the attribute such a write drops.
#ifndef REFLOW_FILE_WRITE_ALL_H_
#define REFLOW_FILE_WRITE_ALL_H_

#include <cstddef>
#include <string_view>

#include "reflow/system/platform.h"

namespace reflow {

// The attribute that lets a program run with privileges; a write to the
// file makes the system drop it.
inline constexpr char capability_attribute[] = "security.capability";

// Writes all of bytes at the start of the open file fd. On success, gives
// 0; on failure, the errno of the first failed write (ENOSPC for one that
// puts nothing). *done counts the bytes put either way.
int write_all(FileWriter& platform, int fd, std::string_view bytes, std::size_t* done);
int write_all(FileWriter& platform, int fd, std::string_view bytes);

}  // namespace reflow

#endif  // REFLOW_FILE_WRITE_ALL_H_
