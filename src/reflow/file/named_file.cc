#include "reflow/file/named_file.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "reflow/file/side_files.h"
#include "reflow/system/errno_map.h"

namespace reflow {

namespace {

// Links followed before a name is taken for a loop, as the system counts.
constexpr int max_link_depth = 40;

[[noreturn]] void raise_for(int err, CallSite where) {
  raise_run_error(run_error_for(Stage::open_read, err), where);
}

// Once the file is open it has been found: a call about it that fails
// then, such as the listing that runs out of handles, is no missing file.
[[noreturn]] void raise_beside(int err, CallSite where) {
  raise_run_error(run_error_for(Stage::beside, err), where);
}

// The one entry of names that equals part ignoring case, or "" when there
// is none, or several, so that the choice would be a guess.
std::string match_ignoring_case(const std::vector<std::string>& names,
                                const std::string& part) {
  std::string found;
  for (const std::string& entry : names) {
    if (!same_ignoring_case(entry, part)) continue;
    if (!found.empty()) return "";
    found = entry;
  }
  return found;
}

// Moves dir on to the directory that part names in it, spelled as typed or
// else as the one entry that equals it ignoring case. Raises 76 when there
// is none.
void enter(FileReader& platform, OpenFile& dir, const std::string& part, CallSite where) {
  OpenFile next(platform);
  int err = platform.open_dir(dir.fd(), part, &next);
  if (err == ENOENT) {
    std::vector<std::string> names;
    if (int err = platform.list_dir(dir.fd(), "", &names)) raise_for(err, where);
    std::string entry = match_ignoring_case(names, part);
    if (entry.empty()) raise_run_error(path_not_found, where);
    err = platform.open_dir(dir.fd(), entry, &next);
  }
  if (err == ENOENT) raise_run_error(path_not_found, where);
  if (err != 0) raise_for(err, where);
  dir.take(next);
}

// The names divided by separators; a trailing separator names the
// directory itself.
std::vector<std::string> split_parts(const std::string& typed) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : typed) {
    if (!is_separator(c)) {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  parts.push_back(part.empty() ? "." : part);
  return parts;
}

// One step along a link at the entry leaf of at: where its text leads, as a
// directory handle (none when the text names an entry of at itself) and an
// entry there. Raises 70 when the entry is no longer a link: someone is
// changing it.
struct LinkStep {
  OpenFile dir;
  std::string leaf;
};
void read_link_one(FileReader& platform, int at, const std::string& leaf, LinkStep* step,
                   CallSite where) {
  std::string text;
  int err = platform.read_link(at, leaf, &text);
  if (err == EINVAL || err == ENOENT) raise_denied(Denial::name_changed, where);
  if (err != 0) raise_for(err, where);
  std::size_t slash = text.rfind('/');
  step->leaf = slash == std::string::npos ? text : text.substr(slash + 1);
  // A link to "dir/" leads to the directory itself.
  if (step->leaf.empty()) step->leaf.assign(1, '.');
  if (slash == std::string::npos) return;
  err = platform.open_dir(at, slash == 0 ? "/" : text.substr(0, slash), &step->dir);
  if (err != 0) raise_for(err, where);
}

}  // namespace

void NamedFile::open(const FileName& name, CallSite where) {
  std::vector<std::string> parts = split_parts(name.typed);
  open_parent(name.typed, parts, where);
  FileInfo entry = find_leaf(parts.back(), where);
  // Whether a link may be followed, and to which file, is the system's own
  // decision; the file is checked before anything opens it to read.
  bool is_link = entry.kind == FileInfo::Kind::symlink;
  FileInfo led_to = is_link ? probe_link(where) : entry;
  check_text_file(led_to, where);
  chase_link(entry, led_to, where);
  if (!target_.same_file(led_to)) raise_denied(Denial::name_changed, where);
  open_locked(is_link, where);
  // What was opened must be the file that the look-up found.
  if (!info_.same_file(target_)) raise_denied(Denial::name_changed, where);
  if (target_dir_.is_open()) {
    dir_.take(target_dir_);
    listed_ = false;
  }
  leaf_ = target_leaf_;
}

void NamedFile::open_parent(const std::string& typed,
                            const std::vector<std::string>& parts, CallSite where) {
  if (int err = platform_.open_dir(FileReader::working_dir,
                                   is_separator(typed[0]) ? "/" : ".", &dir_)) {
    raise_for(err, where);
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    enter(platform_, dir_, parts[i], where);
}

FileInfo NamedFile::find_leaf(const std::string& typed, CallSite where) {
  leaf_ = typed;
  FileInfo entry;
  int err = platform_.lookup(dir_.fd(), leaf_, &entry);
  if (err == ENOENT) {
    // The listing also serves the look for a leftover backup.
    if (int err = platform_.list_dir(dir_.fd(), "", &listing_)) raise_for(err, where);
    listed_ = true;
    leaf_ = match_ignoring_case(listing_, leaf_);
    if (leaf_.empty()) raise_run_error(file_not_found, where);
    err = platform_.lookup(dir_.fd(), leaf_, &entry);
  } else if (err == 0 && has_case_twin(where)) {
    // The file system may find the name whatever its case: only the listing
    // tells the entry's own spelling, which a rename over it would
    // otherwise replace by the typed one.
    if (int err = platform_.list_dir(dir_.fd(), "", &listing_)) raise_for(err, where);
    listed_ = true;
    if (std::find(listing_.begin(), listing_.end(), leaf_) == listing_.end()) {
      std::string own = match_ignoring_case(listing_, leaf_);
      if (!own.empty()) {
        leaf_ = own;
        err = platform_.lookup(dir_.fd(), leaf_, &entry);
      }
    }
  }
  if (err != 0) raise_for(err, where);
  return entry;
}

bool NamedFile::has_case_twin(CallSite where) {
  std::string other = leaf_;
  for (char& c : other) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (other == leaf_) return false;
  FileInfo twin;
  int err = platform_.lookup(dir_.fd(), other, &twin);
  if (err == ENOENT) return false;
  if (err != 0) raise_for(err, where);
  return true;
}

FileInfo NamedFile::probe_link(CallSite where) {
  OpenFile probe(platform_);
  if (int err = platform_.open_path(dir_.fd(), leaf_, &probe)) raise_for(err, where);
  FileInfo led_to;
  if (int err = platform_.file_info(probe.fd(), &led_to)) raise_for(err, where);
  return led_to;
}

void NamedFile::chase_link(const FileInfo& entry, const FileInfo& led_to,
                           CallSite where) {
  int at = dir_.fd();
  target_leaf_ = leaf_;
  target_ = entry;
  for (int depth = 0; target_.kind == FileInfo::Kind::symlink; ++depth) {
    if (depth == max_link_depth) raise_for(ELOOP, where);
    // Where others may write the directory, any of them may have put the
    // link there to turn the run against a file they could not touch. The
    // system refuses such links only in sticky directories open to all;
    // here they are refused wherever others may write, as it refuses them.
    FileInfo dir;
    if (int err = platform_.file_info(at, &dir)) raise_for(err, where);
    unsigned maker = target_.uid;
    if ((dir.mode & 0022) != 0 && maker != platform_.user_id() && maker != dir.uid &&
        maker != led_to.uid) {
      raise_for(EACCES, where);
    }
    LinkStep step{OpenFile(platform_), ""};
    read_link_one(platform_, at, target_leaf_, &step, where);
    target_leaf_ = step.leaf;
    if (step.dir.is_open()) {
      target_dir_.take(step.dir);
      at = target_dir_.fd();
    }
    if (int err = platform_.lookup(at, target_leaf_, &target_)) raise_for(err, where);
  }
  check_text_file(target_, where);
}

void NamedFile::open_locked(bool follow, CallSite where) {
  // The open itself goes through the name as given, so that whether a link
  // may be followed is the system's own decision.
  int err = platform_.open_read(dir_.fd(), leaf_, follow, &file_);
  // The entry became a link after it was looked at: someone is changing it.
  if (err == ELOOP && !follow) raise_denied(Denial::name_changed, where);
  if (err != 0) raise_for(err, where);
  int fd = file_.fd();

  err = platform_.lock(fd);
  if (err == EWOULDBLOCK) raise_denied(Denial::file_in_use, where);
  // A file system that cannot lock leaves the run to go on without.
  if (err != 0 && !cannot_lock(err)) raise_for(err, where);

  // A process that can write the file while the run goes on could write
  // after the new text is in place, into the file a rename takes away: one
  // that holds it open for writing now is refused, and one that opens it so
  // later breaks the lease. A system or file without leases goes without.
  err = platform_.take_lease(fd);
  if (err == EAGAIN) raise_denied(Denial::open_for_writing, where);
  if (err != 0 && !cannot_lease(err)) raise_for(err, where);
  leased_ = err == 0;

  if (int err = platform_.file_info(fd, &info_)) {
    raise_run_error(run_error_for(Stage::size, err), where);
  }
  check_text_file(info_, where);
  // What the mount says of itself tells what the write-back may expect of
  // it; a mount that cannot be told is taken for a local one.
  MountFacts facts;
  if (platform_.describe_mount(fd, &facts) == 0) kind_ = &mount_kind_of(facts);
}

void NamedFile::refuse_if_cut_short(CallSite where) {
  std::string value;
  // A kind that keeps no attributes is not asked: some answer every name
  // with an I/O error.
  int err = kind_->attributes
                ? attributes_.get_attribute(file_.fd(), rewrite_mark, &value)
                : EOPNOTSUPP;
  if (cannot_mark(err)) {
    if (has_backup_by_name(where)) raise_denied(Denial::cut_short, where);
    return;
  }
  if (has_no_attribute(err)) return;
  if (err != 0) raise_run_error(run_error_for(Stage::read, err), where);

  std::optional<MarkedBackup> backup = parse_mark(value);
  if (!backup) raise_denied(Denial::cut_short, where);
  FileInfo here;
  if (int err = platform_.file_info(dir_.fd(), &here)) raise_beside(err, where);
  // Reached through a name in another directory, the backup cannot be
  // looked for: only the user can settle it.
  if (here.device != backup->dir_device || here.inode != backup->dir_inode) {
    raise_denied(Denial::cut_short, where);
  }
  FileInfo left;
  err = platform_.lookup(dir_.fd(), backup->name, &left);
  if (err == 0) raise_denied(Denial::cut_short, where);
  if (err != ENOENT) raise_beside(err, where);
  // Settled: the mark goes, and the file is described as it is now.
  if (int err = attributes_.remove_attribute(file_.fd(), rewrite_mark)) {
    if (!has_no_attribute(err)) raise_run_error(run_error_for(Stage::read, err), where);
  }
  if (int err = platform_.file_info(file_.fd(), &info_)) {
    raise_run_error(run_error_for(Stage::size, err), where);
  }
}

void NamedFile::end_lease(CallSite where) {
  if (!leased_) return;
  leased_ = false;
  bool broken = false;
  if (int err = platform_.end_lease(file_.fd(), &broken)) {
    raise_run_error(run_error_for(Stage::open_write, err), where);
  }
  if (broken) raise_denied(Denial::open_for_writing, where);
}

bool NamedFile::has_backup_by_name(CallSite where) {
  std::string start = backup_prefix(leaf_);
  // The listing that found the name serves, where there was one.
  if (!listed_) {
    // Only the hidden names, of which a backup's is one whatever the case
    // of its letters: a directory of many files costs no more than one of
    // few.
    int err = platform_.list_dir(dir_.fd(), ".", &listing_);
    // A directory that may be searched but not read hides its names, from
    // this look as from any other.
    if (cannot_list(err)) return false;
    if (err != 0) raise_beside(err, where);
    listed_ = true;
  }
  for (const std::string& name : listing_) {
    if (!is_backup_name(name, start)) continue;
    FileInfo backup;
    int err = platform_.lookup(dir_.fd(), name, &backup);
    // Removed since the listing: no backup any more.
    if (err == ENOENT) continue;
    if (err != 0) raise_beside(err, where);
    // Anyone who may write the directory can make a file of that name: only
    // one that a run could have made counts.
    if (backup.kind != FileInfo::Kind::regular) continue;
    if (backup.uid == 0 || backup.uid == info_.uid || backup.uid == platform_.user_id()) {
      return true;
    }
  }
  return false;
}

void NamedFile::settle(const FileInfo& now, CallSite where) {
  if (now.size != info_.size || now.modified_ns != info_.modified_ns ||
      now.mode != info_.mode || now.uid != info_.uid || now.gid != info_.gid ||
      // What the file system tells late comes with the change time of its
      // moment; links that moved without it moved under the run.
      (now.links != info_.links && now.changed_ns == info_.changed_ns)) {
    raise_denied(Denial::entry_changed, where);
  }
  info_ = now;
}

void NamedFile::settle(CallSite where) {
  FileInfo now;
  if (int err = platform_.file_info(file_.fd(), &now)) {
    raise_run_error(run_error_for(Stage::size, err), where);
  }
  settle(now, where);
}

}  // namespace reflow
