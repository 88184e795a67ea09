#include "reflow/file/load.h"

#include <cstring>

#include "reflow/base/run_error.h"
#include "reflow/text/line_ends.h"

namespace reflow {

namespace {

constexpr char end_mark = 0x1A;

// Why a text's line ends do not fit the tool's, by the kind of its first
// line end, for a tool of CR LF and one of CR CR LF.
const char* line_end_cause(const char* bytes, std::size_t len,
                           const ToolVariant& variant) {
  bool crlf = variant.join_cut == 2;
  switch (first_line_end(bytes, len)) {
    case LineEnd::lf:
      return crlf ? "the file has LF line ends, not CR LF"
                  : "the file has LF line ends, not CR CR LF";
    case LineEnd::cr:
      return crlf ? "the file has CR line ends, not CR LF"
                  : "the file has CR line ends, not CR CR LF";
    case LineEnd::cr_lf:
      if (crlf) break;
      return "the file has CR LF line ends, not CR CR LF";
    case LineEnd::cr_cr_lf:
      if (!crlf) break;
      return "the file has CR CR LF line ends, not CR LF";
    case LineEnd::none:
      break;
  }
  return crlf ? "the file has a CR or an LF outside its CR LF line ends"
              : "the file has a CR or an LF outside its CR CR LF line ends";
}

}  // namespace

LoadedBytes check_bytes(char* bytes, std::size_t size, const ToolVariant& variant) {
  std::size_t len = size;
  if (bytes[len - 1] == end_mark) --len;
  if (std::memchr(bytes, end_mark, len) != nullptr)
    raise_run_error(input_past_end_of_file);
  // The pass takes every CR for the start of a line end of its tool's
  // length; any other line end would be cut in the wrong place, so such a
  // file is refused as it is.
  if (!line_ends_fit(bytes, len, variant)) {
    raise_run_error(bad_file_mode, line_end_cause(bytes, len, variant));
  }
  if (bytes[len - 1] == '\n') --len;
  int trailing_crs = 0;
  while (trailing_crs < variant.tail_trim &&
         static_cast<std::size_t>(trailing_crs) < len &&
         bytes[len - 1 - trailing_crs] == '\r') {
    ++trailing_crs;
  }
  LoadedBytes loaded{bytes, size, len, variant.tail_trim - trailing_crs};
  len += static_cast<std::size_t>(loaded.added_crs);
  // The added CRs can take the largest file past the longest string. Such a
  // text could never be edited or cut, so it fails as that first edit would.
  if (len > static_cast<std::size_t>(max_text_length))
    raise_run_error(out_of_string_space);

  return loaded;
}

LoadedBytes load_text(const FileName& name, const ToolVariant& variant, NamedFile& file,
                      TextBuffer& text) {
  check_file_name(name);
  file.open(name);

  long long read_count = file.info().size - 1;
  if (read_count < min_read_count) {
    file.file().close();
    return LoadedBytes{};
  }
  if (read_count > max_read_count) raise_run_error(overflow);
  // A rewrite in place of it that was cut short may have left part of the
  // new text over the old: the user decides which to keep, as for a file in
  // use.
  file.refuse_if_cut_short();

  // The bytes go straight into the text buffer: no copy of the text is made.
  auto size = static_cast<std::size_t>(file.info().size);
  char* bytes = text.load_room(size);
  if (file.file().read_up_to(bytes, size) < size) {
    raise_run_error(input_past_end_of_file, "the file shrank while it was read");
  }
  // A file system that caches what it tells (FUSE) may only now, after the
  // listing and the read, report the links and change time that the file
  // had all along: later looks compare with what it reports from here on.
  file.settle();
  // Given up once the bytes are read: the run's own files and its open for
  // writing would break it, and a writer that came meanwhile refuses it.
  file.end_lease();

  LoadedBytes loaded = check_bytes(bytes, size, variant);
  text.load(loaded.kept + static_cast<std::size_t>(loaded.added_crs));
  return loaded;
}

void mend_end(const LoadedBytes& loaded) {
  for (int i = 0; i < loaded.added_crs; ++i) loaded.bytes[loaded.kept + i] = '\r';
}

}  // namespace reflow
