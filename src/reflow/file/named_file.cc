#include "reflow/file/named_file.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "reflow/base/constants.h"
#include "reflow/file/digest.h"
#include "reflow/file/side_names.h"
#include "reflow/system/errno_map.h"

namespace reflow {

namespace {

// Links followed before a name is taken for a loop, as the system counts.
constexpr int max_link_depth = 40;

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

// Whether a and b may be one name to a file system that folds the case of
// every letter (exFAT, NTFS ignoring case): equal ignoring the case of
// ASCII letters, with any byte beyond ASCII standing for a letter that a
// byte of the same place in the other may fold to. Only the file system
// can tell; this picks the names to ask it about. Cannot fail.
bool may_fold_to(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 0x80 && y >= 0x80) continue;
    if (!same_ignoring_case(std::string(1, a[i]), std::string(1, b[i]))) return false;
  }
  return true;
}

// Refuses, with 75, a link in the directory at that others than its owner
// may write, unless the user the run acts as, the directory's owner or the
// owner of the file it leads to (led_to) made it: any of the others may
// have put it there to turn the run against a file they could not touch.
// The system refuses such links only in sticky directories open to all;
// here they are refused wherever others may write, as it refuses them.
void check_link(FileReader& platform, int at, const FileInfo& link, unsigned led_to,
                CallSite where) {
  FileInfo dir;
  if (int err = platform.file_info(at, &dir)) raise_for(Stage::open_read, err, where);
  unsigned maker = link.uid;
  if ((dir.mode & 0022) != 0 && maker != platform.user_id() && maker != dir.uid &&
      maker != led_to) {
    raise_run_error(path_file_access_error,
                    "a symbolic link on its way belongs to another user, in a "
                    "directory that others can write",
                    where);
  }
}

void walk_text(FileReader& platform, int at, const std::string& path, OpenFile* dir,
               int* links, CallSite where);

// Moves dir on to the directory at its entry, which is never followed as
// a link by the system: a link there is followed only as check_link lets
// it, part by part of its text, and must lead where the system's own
// following of it, with its protections, leads. links counts the links
// followed so far. Raises 76 when there is no such directory.
void step_into(FileReader& platform, OpenFile& dir, const std::string& entry, int* links,
               CallSite where) {
  OpenFile next(platform);
  int err = platform.open_dir(dir.fd(), entry, &next);
  if (may_be_link(err)) {
    FileInfo link;
    if (int look = platform.lookup(dir.fd(), entry, &link)) {
      if (look == ENOENT) raise_run_error(path_not_found, where);
      raise_for(Stage::open_read, look, where);
    }
    if (link.kind != FileInfo::Kind::symlink) raise_for(Stage::open_read, err, where);
    if (++*links > max_link_depth) raise_for(Stage::open_read, ELOOP, where);
    // Where the system's own rules let it follow the link, and to what.
    OpenFile probe(platform);
    if (int err = platform.open_path(dir.fd(), entry, &probe)) {
      if (err == ENOENT) raise_run_error(path_not_found, where);
      raise_for(Stage::open_read, err, where);
    }
    FileInfo led_to;
    if (int err = platform.file_info(probe.fd(), &led_to))
      raise_for(Stage::open_read, err, where);
    if (led_to.kind != FileInfo::Kind::directory)
      raise_for(Stage::open_read, ENOTDIR, where);
    check_link(platform, dir.fd(), link, led_to.uid, where);
    std::string text;
    err = platform.read_link(dir.fd(), entry, &text);
    if (link_gone(err)) raise_denied(Denial::name_changed, where);
    if (err != 0) raise_for(Stage::open_read, err, where);
    walk_text(platform, dir.fd(), text, &next, links, where);
    // The link looked at, unchanged, led where the system went.
    FileInfo reached, again;
    if (int err = platform.file_info(next.fd(), &reached))
      raise_for(Stage::open_read, err, where);
    err = platform.lookup(dir.fd(), entry, &again);
    if (err != 0 || !again.unchanged_since(link) || !reached.same_file(led_to)) {
      raise_denied(Denial::name_changed, where);
    }
    dir.take(next);
    return;
  }
  if (err == ENOENT) raise_run_error(path_not_found, where);
  if (err != 0) raise_for(Stage::open_read, err, where);
  dir.take(next);
}

// Opens dir on the directory that path, the text of a link in the
// directory at, leads to, every part of it entered by step_into: from the
// root where it starts with one, else from at.
void walk_text(FileReader& platform, int at, const std::string& path, OpenFile* dir,
               int* links, CallSite where) {
  bool from_root = !path.empty() && path[0] == '/';
  int err = from_root ? platform.open_dir(FileReader::working_dir, "/", dir)
                      : platform.open_dir(at, ".", dir);
  if (err != 0) raise_for(Stage::open_read, err, where);
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    std::string part = path.substr(from, to - from);
    from = to + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      OpenFile up(platform);
      if (int err = platform.open_dir(dir->fd(), "..", &up))
        raise_for(Stage::open_read, err, where);
      dir->take(up);
      continue;
    }
    step_into(platform, *dir, part, links, where);
  }
}

// Moves dir on to the directory that part names in it, spelled as typed or
// else as the one entry that equals it ignoring case, by step_into. Raises
// 76 when there is none.
void enter(FileReader& platform, OpenFile& dir, const std::string& part, int* links,
           CallSite where) {
  FileInfo entry;
  int err = platform.lookup(dir.fd(), part, &entry);
  if (err == ENOENT) {
    std::vector<std::string> names;
    if (int err = platform.list_dir(dir.fd(), "", &names))
      raise_for(Stage::open_read, err, where);
    std::string found = match_ignoring_case(names, part);
    if (found.empty()) raise_run_error(path_not_found, where);
    step_into(platform, dir, found, links, where);
    return;
  }
  if (err != 0) raise_for(Stage::open_read, err, where);
  step_into(platform, dir, part, links, where);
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
// entry there, every directory on the way entered by step_into. Raises 70
// when the entry is no longer a link: someone is changing it.
struct LinkStep {
  OpenFile dir;
  std::string leaf;
  // The text's directory part with its last slash, where it has one.
  std::string dir_text;
};
void read_link_one(FileReader& platform, int at, const std::string& leaf, LinkStep* step,
                   int* links, CallSite where) {
  std::string text;
  int err = platform.read_link(at, leaf, &text);
  if (link_gone(err)) raise_denied(Denial::name_changed, where);
  if (err != 0) raise_for(Stage::open_read, err, where);
  std::size_t slash = text.rfind('/');
  step->leaf = slash == std::string::npos ? text : text.substr(slash + 1);
  // A link to "dir/" leads to the directory itself.
  if (step->leaf.empty()) step->leaf.assign(1, '.');
  if (slash == std::string::npos) return;
  step->dir_text = text.substr(0, slash + 1);
  walk_text(platform, at, slash == 0 ? "/" : text.substr(0, slash), &step->dir, links,
            where);
}

}  // namespace

void NamedFile::open(const FileName& name, CallSite where) {
  typed_ = &name.typed;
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
    raise_for(Stage::open_read, err, where);
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    enter(platform_, dir_, parts[i], &links_, where);
}

FileInfo NamedFile::find_leaf(const std::string& typed, CallSite where) {
  leaf_ = typed;
  FileInfo entry;
  int err = platform_.lookup(dir_.fd(), leaf_, &entry);
  if (err == ENOENT) {
    // The listing also serves the look for a leftover backup.
    if (int err = platform_.list_dir(dir_.fd(), "", &listing_))
      raise_for(Stage::open_read, err, where);
    listed_ = true;
    std::string typed_leaf = leaf_;
    leaf_ = match_ignoring_case(listing_, typed_leaf);
    if (leaf_.empty()) {
      bool several = std::any_of(
          listing_.begin(), listing_.end(),
          [&](const std::string& e) { return same_ignoring_case(e, typed_leaf); });
      raise_run_error(
          file_not_found,
          several ? "several names match it but for case, and none is spelled as typed"
                  : "the file does not exist",
          where);
    }
    err = platform_.lookup(dir_.fd(), leaf_, &entry);
  } else if (bool folds = false; err == 0 && has_case_twin(entry, &folds, where)) {
    // The file system may find the name whatever its case: only the listing
    // tells the entry's own spelling, which a rename over it would
    // otherwise replace by the typed one.
    if (int err = platform_.list_dir(dir_.fd(), "", &listing_))
      raise_for(Stage::open_read, err, where);
    listed_ = true;
    if (std::find(listing_.begin(), listing_.end(), leaf_) == listing_.end()) {
      std::string own = match_ignoring_case(listing_, leaf_);
      // Letters beyond ASCII in another case: the entry whose name the file
      // system takes for the typed one, as the one file both name tells.
      if (own.empty() && err == 0) own = own_spelling(entry, where);
      if (!own.empty()) {
        leaf_ = own;
        err = platform_.lookup(dir_.fd(), leaf_, &entry);
      }
    }
    spelling_hidden_ = folds && std::none_of(leaf_.begin(), leaf_.end(),
                                             [](char c) { return c >= 'A' && c <= 'Z'; });
  }
  if (err != 0) raise_for(Stage::open_read, err, where);
  return entry;
}

std::string NamedFile::own_spelling(const FileInfo& typed, CallSite where) {
  // The typed name is not among the entries, yet names a file: the file
  // system folds its letters. One entry that may fold to it is that file;
  // of several, the one that is the same file. A FUSE driver may give each
  // name that it folds an inode of its own (exFAT's does), so that none is.
  std::vector<std::string> candidates;
  for (const std::string& name : listing_) {
    if (may_fold_to(name, leaf_)) candidates.push_back(name);
  }
  if (candidates.size() == 1) return candidates.front();
  // Where no entry is the same file, the numbers tell nothing: the file is
  // the entry that every other look shows the same.
  std::vector<std::string> same, alike;
  for (const std::string& name : candidates) {
    FileInfo info;
    int err = platform_.lookup(dir_.fd(), name, &info);
    if (err == ENOENT) continue;
    if (err != 0) raise_for(Stage::open_read, err, where);
    if (info.same_file(typed)) {
      same.push_back(name);
    } else if (info.same_but_number(typed)) {
      alike.push_back(name);
    }
  }
  const std::vector<std::string>& found = same.empty() ? alike : same;
  // Two entries that may both be the typed one (two names of one file, or
  // two files alike): a guess.
  return found.size() == 1 ? found.front() : "";
}

bool NamedFile::has_case_twin(const FileInfo& entry, bool* same, CallSite where) {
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
  if (err != 0) raise_for(Stage::open_read, err, where);
  *same = twin.same_file(entry);
  return true;
}

FileInfo NamedFile::probe_link(CallSite where) {
  OpenFile probe(platform_);
  if (int err = platform_.open_path(dir_.fd(), leaf_, &probe))
    raise_for(Stage::open_read, err, where);
  FileInfo led_to;
  if (int err = platform_.file_info(probe.fd(), &led_to))
    raise_for(Stage::open_read, err, where);
  return led_to;
}

void NamedFile::chase_link(const FileInfo& entry, const FileInfo& led_to,
                           CallSite where) {
  int at = dir_.fd();
  target_leaf_ = leaf_;
  target_ = entry;
  while (target_.kind == FileInfo::Kind::symlink) {
    if (++links_ > max_link_depth) raise_for(Stage::open_read, ELOOP, where);
    check_link(platform_, at, target_, led_to.uid, where);
    LinkStep step{OpenFile(platform_), "", ""};
    read_link_one(platform_, at, target_leaf_, &step, &links_, where);
    target_leaf_ = step.leaf;
    if (step.dir.is_open()) {
      // Where the side files will lie, as the link's own text names it.
      if (step.dir_text[0] == '/') {
        link_dir_ = step.dir_text;
      } else {
        if (!linked_away_) link_dir_ = side_path("");
        link_dir_ += step.dir_text;
      }
      linked_away_ = true;
      target_dir_.take(step.dir);
      at = target_dir_.fd();
    }
    if (int err = platform_.lookup(at, target_leaf_, &target_))
      raise_for(Stage::open_read, err, where);
  }
  check_text_file(target_, where);
}

void NamedFile::open_locked(bool follow, CallSite where) {
  // The open itself goes through the name as given, so that whether a link
  // may be followed is the system's own decision.
  int err = platform_.open_read(dir_.fd(), leaf_, follow, &file_);
  // The entry became a link after it was looked at: someone is changing it.
  if (err == ELOOP && !follow) raise_denied(Denial::name_changed, where);
  if (err != 0) raise_for(Stage::open_read, err, where);
  int fd = file_.fd();

  err = platform_.lock(fd);
  if (err == EWOULDBLOCK) err = lock_beside_readers(fd);
  if (err == EWOULDBLOCK) raise_denied(Denial::file_in_use, where);
  // A file system that cannot lock leaves the run to go on without.
  if (err != 0 && !cannot_lock(err)) raise_for(Stage::open_read, err, where);

  // A process that can write the file while the run goes on could write
  // after the new text is in place, into the file a rename takes away: one
  // that holds it open for writing now is refused, and one that opens it so
  // later breaks the lease. A system or file without leases goes without.
  err = platform_.take_lease(fd);
  if (err == EAGAIN) raise_denied(Denial::open_for_writing, where);
  if (err != 0 && !cannot_lease(err)) raise_for(Stage::open_read, err, where);
  leased_ = err == 0;

  if (int err = platform_.file_info(fd, &info_)) {
    raise_for(Stage::size, err, where);
  }
  check_text_file(info_, where);
  // What the mount says of itself tells what the write-back may expect of
  // it; a mount that cannot be told is taken for a local one.
  MountFacts facts;
  if (platform_.describe_mount(fd, &facts) == 0) kind_ = &mount_kind_of(facts);
}

int NamedFile::lock_beside_readers(int fd) {
  // Readers' locks are shared; a writer's, or another run's, is exclusive.
  int err = platform_.lock_shared(fd);
  // Runs beside the same readers: the claim tells them apart. Where it
  // cannot, another run could not be told from a reader.
  if (err == 0) err = platform_.claim(fd);
  if (err != 0) return err == EWOULDBLOCK || cannot_lock(err) ? EWOULDBLOCK : err;
  beside_readers_ = true;
  return 0;
}

void NamedFile::lock_alone(CallSite where) {
  if (!beside_readers_) return;
  int err = platform_.lock(file_.fd());
  if (err == EWOULDBLOCK) raise_denied(Denial::file_in_use, where);
  if (err != 0) raise_run_error(run_error_for(Stage::open_write, err), where);
  beside_readers_ = false;
}

void NamedFile::refuse_if_cut_short(CallSite where) {
  std::string value;
  // A kind that keeps no attributes is not asked: some answer every name
  // with an I/O error.
  int err = kind_->attributes
                ? attributes_.get_attribute(file_.fd(), rewrite_mark, &value)
                : EOPNOTSUPP;
  if (cannot_mark(err)) {
    keeps_marks_ = false;
    std::string found = backup_by_name(where);
    if (!found.empty()) raise_cut_short(found, nullptr, where);
    return;
  }
  if (has_no_attribute(err)) return;
  if (err != 0) raise_for(Stage::read, err, where);

  // A value that no run writes names no backup: anyone who may write the
  // file can set one, and it refuses nothing.
  std::optional<MarkedBackup> backup = parse_mark(value);
  if (!backup) return drop_mark(where);
  FileInfo here;
  if (int err = platform_.file_info(dir_.fd(), &here))
    raise_for(Stage::beside, err, where);
  // Reached through a name in another directory, the backup cannot be
  // looked for: only the user can settle it.
  if (here.inode != backup->dir_inode) {
    raise_cut_short("",
                    "a rewrite of the file in place, through a name in another "
                    "directory, was cut short",
                    where);
  }
  if (holds_old_text(*backup, where)) raise_cut_short(backup->name, nullptr, where);
  // Settled, or the name never held this file's backup.
  drop_mark(where);
}

void NamedFile::drop_mark(CallSite where) {
  // One that cannot go names nothing all the same.
  attributes_.remove_attribute(file_.fd(), rewrite_mark);
  if (int err = platform_.file_info(file_.fd(), &info_)) {
    raise_for(Stage::size, err, where);
  }
}

bool NamedFile::holds_old_text(const MarkedBackup& backup, CallSite where) {
  OpenFile found(platform_);
  int err = platform_.open_read(dir_.fd(), backup.name, false, &found);
  // Nothing of that name, a link, or a name too long to be one.
  if (names_no_backup(err)) return false;
  // A backup that the run may not read cannot be told from the old text:
  // it counts.
  if (may_not_read(err)) return true;
  if (err != 0) raise_for(Stage::beside, err, where);
  FileInfo info;
  if (int err = platform_.file_info(found.fd(), &info))
    raise_for(Stage::beside, err, where);
  if (info.kind != FileInfo::Kind::regular || info.same_file(info_) ||
      info.size > max_read_count + 1) {
    return false;
  }
  std::string bytes(static_cast<std::size_t>(info.size) + 1, '\0');
  bytes.resize(found.read_up_to(bytes.data(), bytes.size(), 0, where));
  return sha256_hex(bytes) == backup.digest;
}

void NamedFile::end_lease(CallSite where) {
  if (!leased_) return;
  leased_ = false;
  bool broken = false;
  if (int err = platform_.end_lease(file_.fd(), &broken)) {
    raise_for(Stage::open_write, err, where);
  }
  if (broken) raise_denied(Denial::open_for_writing, where);
}

void NamedFile::raise_cut_short(const std::string& backup, const char* cause,
                                CallSite where) {
  RunError error{permission_denied, where, Denial::cut_short};
  error.cause = cause;
  error.holds = Holds::cut_short;
  if (!backup.empty()) {
    error.kept = Kept::old_text;
    error.beside = side_path(backup);
  }
  throw error;
}

std::string NamedFile::side_path(const std::string& entry) const {
  std::string path;
  if (linked_away_) {
    path = link_dir_;
  } else if (typed_ != nullptr) {
    std::size_t end = typed_->size();
    while (end > 0 && !is_separator((*typed_)[end - 1])) --end;
    path = typed_->substr(0, end);
  }
  // Both separators divide directories here; a shell takes only this one.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path + entry;
}

std::string NamedFile::backup_by_name(CallSite where) {
  // Where others than its owner may write the directory, any of them may
  // put a name of a backup's form there, or rename one of the owner's files
  // to it: no run leaves a backup known by its name alone there, and no
  // name there is taken for one.
  FileInfo dir;
  if (int err = platform_.file_info(dir_.fd(), &dir))
    raise_for(Stage::beside, err, where);
  if ((dir.mode & 0022) != 0) return "";
  std::string start = backup_prefix(leaf_);
  // The listing that found the name serves, where there was one.
  if (!listed_) {
    // Only the hidden names, of which a backup's is one whatever the case
    // of its letters: a directory of many files costs no more than one of
    // few.
    int err = platform_.list_dir(dir_.fd(), ".", &listing_);
    // A directory that may be searched but not read hides its names, from
    // this look as from any other.
    if (cannot_list(err)) return "";
    if (err != 0) raise_for(Stage::beside, err, where);
    listed_ = true;
  }
  for (const std::string& name : listing_) {
    bool named = is_backup_name(name, start);
    // Letters beyond ASCII in another case: only the file system can tell
    // whether the name is the one it takes for a backup's of this file, by
    // finding that entry under the name spelled as the file's is.
    std::string ours;
    if (!named && name.size() == start.size() + Platform::temp_suffix_length &&
        may_fold_to(name.substr(0, start.size()), start)) {
      ours = start + name.substr(start.size());
      if (!is_backup_name(ours, start)) continue;
    } else if (!named) {
      continue;
    }
    FileInfo backup;
    int err = platform_.lookup(dir_.fd(), name, &backup);
    // Removed since the listing: no backup any more.
    if (err == ENOENT) continue;
    if (err != 0) raise_for(Stage::beside, err, where);
    if (!named) {
      // The name spelled as the file's is no entry, yet the file system
      // finds it: it folds the letters, and the one entry that may fold to
      // it is the one it finds (a FUSE driver may give each spelling an
      // inode of its own, so that only the listing can tell).
      if (std::find(listing_.begin(), listing_.end(), ours) != listing_.end() ||
          std::count_if(listing_.begin(), listing_.end(), [&](const std::string& other) {
            return may_fold_to(other, ours);
          }) != 1) {
        continue;
      }
      FileInfo folded;
      err = platform_.lookup(dir_.fd(), ours, &folded);
      if (err == ENOENT) continue;
      if (err != 0) raise_for(Stage::beside, err, where);
      if (folded.kind != backup.kind || folded.size != backup.size ||
          folded.modified_ns != backup.modified_ns) {
        continue;
      }
    }
    // Anyone who may write the directory can make a file of that name: only
    // one that a run could have made counts. A run's backup has one name; a
    // second is someone's link to another file.
    if (backup.kind != FileInfo::Kind::regular || backup.links != 1) continue;
    if (backup.uid == 0 || backup.uid == info_.uid || backup.uid == platform_.user_id()) {
      return name;
    }
  }
  return "";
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
    raise_for(Stage::size, err, where);
  }
  settle(now, where);
}

}  // namespace reflow
