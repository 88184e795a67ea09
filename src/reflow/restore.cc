#include "reflow/restore.h"

#include <cerrno>
#include <new>
#include <string>

#include "reflow/base/run_error.h"
#include "reflow/file/in_place.h"
#include "reflow/file/named_file.h"
#include "reflow/file/side_names.h"
#include "reflow/report.h"
#include "reflow/system/errno_map.h"
#include "reflow/system/open_file.h"

namespace reflow {

namespace {

// The whole of the open file, checked against the size it had when opened:
// a file that grew or shrank meanwhile is being changed by someone else.
std::string read_whole(NamedFile& file, const char* cause) {
  auto size = static_cast<std::size_t>(file.info().size);
  std::string bytes(size + 1, '\0');
  if (file.file().read_up_to(bytes.data(), bytes.size()) != size) {
    raise_run_error(input_past_end_of_file, cause);
  }
  bytes.resize(size);
  return bytes;
}

// The restore; *about turns to the file's name once the kept file is read.
void restore(const FileName& kept_name, const FileName& file_name, Platform& platform,
             std::string_view* about) {
  // First the kept text, whole: nothing is opened for writing before it is
  // in memory.
  NamedFile kept(platform, platform);
  kept.open(kept_name);
  std::string text = read_whole(kept, "the kept file changed while it was read");
  // Its lock goes with it: the kept file may be the file itself, which is
  // then told as such below, not as a file in use.
  kept.end_lease();
  kept.file().reset();

  *about = file_name.typed;
  NamedFile file(platform, platform);
  file.open(file_name);
  if (file.info().same_file(kept.info())) {
    raise_run_error(bad_file_name_or_number, "the two names name the same file");
  }
  // The file's own bytes: the old text of this rewrite, which a failed
  // write puts back, and which must still be there just before the first.
  std::string old = read_whole(file, "the file shrank while it was read");
  file.end_lease();

  OpenFile out(platform);
  if (int err = platform.open_write(file.dir(), file.leaf(), &out)) {
    raise_for(Stage::open_write, err);
  }
  FileInfo opened;
  if (int err = platform.file_info(out.fd(), &opened)) raise_for(Stage::look, err);
  if (!opened.same_file(file.info())) raise_denied(Denial::entry_changed);
  file.settle(opened);
  if ((opened.mode & 0222) == 0) {
    raise_run_error(path_file_access_error, "the file is read-only");
  }
  // The mark of the rewrite that was cut short, which the restore's own
  // rewrite takes over: a restore that fails gives it back, so that the
  // file is refused as before.
  std::string mark;
  int marked = platform.get_attribute(out.fd(), rewrite_mark, &mark);
  if (marked != 0 && !has_no_attribute(marked) && !cannot_mark(marked)) {
    raise_for(Stage::read, marked);
  }
  try {
    rewrite_in_place(platform, file, out, old, text, true);
  } catch (const RunError&) {
    std::string now;
    if (marked == 0 &&
        has_no_attribute(platform.get_attribute(out.fd(), rewrite_mark, &now)) &&
        platform.set_attribute(out.fd(), rewrite_mark, mark) == 0) {
      platform.sync(out.fd());
    }
    throw;
  }

  // The file holds the kept text, flushed: the mark of the rewrite that was
  // cut short goes, then the kept file, where it is still the one read.
  int err = platform.remove_attribute(out.fd(), rewrite_mark);
  if (err == 0) err = platform.sync(out.fd());
  if (err != 0 && !has_no_attribute(err) && !cannot_mark(err)) {
    RunError error{device_io_error, CallSite::here()};
    error.cause = "the mark of the rewrite that was cut short could not be removed";
    error.holds = Holds::new_text;
    throw error;
  }
  FileInfo still;
  if (platform.lookup(kept.dir(), kept.leaf(), &still) == 0 &&
      still.same_file(kept.info())) {
    err = platform.remove(kept.dir(), kept.leaf());
    if (err == 0) err = platform.sync_dir(kept.dir());
    if (err != 0) {
      RunError error{device_io_error, CallSite::here()};
      error.cause = "the kept file could not be removed";
      error.holds = Holds::new_text;
      throw error;
    }
  }
}

}  // namespace

int run_restore(int argc, char** argv, Platform& platform) {
  platform.set_up_signals();
  if (argc != 3) {
    static const char usage[] = "usage: reflow-restore KEPT-FILE FILE\n";
    platform.write_error(usage, sizeof usage - 1);
    return restore_usage_status;
  }
  FileName kept{argv[1], argv[1]}, file{argv[2], argv[2]};
  // Which name a failure is about: the kept file's until it is read, then
  // the file's.
  std::string_view about = kept.typed;
  try {
    restore(kept, file, platform, &about);
    return 0;
  } catch (const RunError& error) {
    report_error_line(platform, error, restore_program_name, about);
    return error.number;
  } catch (const std::bad_alloc&) {
    report_error_line(platform, RunError{out_of_memory, CallSite::here()},
                      restore_program_name, about);
    return out_of_memory;
  }
}

}  // namespace reflow
