#include "reflow/load.h"

#include <cstring>

#include "reflow/open_file.h"
#include "reflow/run_error.h"

namespace reflow {

namespace {

constexpr char end_mark = 0x1A;

}  // namespace

bool load_text(Platform& platform, const FileName& name, const ToolVariant& variant,
               TextBuffer& text) {
  check_file_name(name);
  FoundFile file = find_file(platform, name, Stage::open_read);
  if (!file.exists) raise_run_error(file_not_found);
  // Devices, FIFOs and sockets are never opened.
  check_text_file(file.info);

  int fd = -1;
  if (int err = platform.open_read(file.path, &fd)) {
    raise_run_error(run_error_for(Stage::open_read, err));
  }
  OpenFile in(platform, fd);
  FileInfo info;
  if (int err = platform.file_info(fd, &info)) {
    raise_run_error(run_error_for(Stage::size, err));
  }
  check_text_file(info);

  long long read_count = info.size - 1;
  if (read_count < min_read_count) {
    in.close();
    return false;
  }
  if (read_count > max_read_count) raise_run_error(overflow);

  // The bytes go straight into the text buffer: no copy of the text is made.
  auto size = static_cast<std::size_t>(info.size);
  char* bytes = text.load_room(size);
  if (in.read_up_to(bytes, size) < size) raise_run_error(input_past_end_of_file);
  in.close();

  std::size_t len = size;
  if (bytes[len - 1] == end_mark) --len;
  if (std::memchr(bytes, end_mark, len) != nullptr)
    raise_run_error(input_past_end_of_file);
  if (bytes[len - 1] == '\n') --len;
  int trailing_crs = 0;
  while (trailing_crs < variant.tail_trim &&
         static_cast<std::size_t>(trailing_crs) < len &&
         bytes[len - 1 - trailing_crs] == '\r') {
    ++trailing_crs;
  }
  for (; trailing_crs < variant.tail_trim; ++trailing_crs) bytes[len++] = '\r';
  // The added CRs can take the largest file past the longest string. Such a
  // text could never be edited or cut, so it fails as that first edit would.
  if (len > static_cast<std::size_t>(max_text_length))
    raise_run_error(out_of_string_space);

  text.load(len);
  return true;
}

}  // namespace reflow
