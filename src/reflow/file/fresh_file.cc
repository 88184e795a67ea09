#include "reflow/file/fresh_file.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "reflow/base/run_error.h"
#include "reflow/file/attributes.h"
#include "reflow/file/entry_look.h"
#include "reflow/file/side_names.h"
#include "reflow/file/signal_hold.h"
#include "reflow/file/write_all.h"

namespace reflow {

FreshFile::FreshFile(Platform& platform, NamedFile& target, const std::string* old_text)
    : platform_(platform),
      target_(target),
      old_text_(old_text),
      temp_(platform, platform, target),
      spare_(platform) {}

// It has no name where the file system can make one so; else it has a
// fresh name and its user's rights alone until fill gives it the old
// file's mode, so that nobody can ever open it with more access than the
// old file gives.
FreshFile::Made FreshFile::prepare(Stage create_stage, bool keep_links) {
  int err = temp_.create_unnamed(fresh_file_mode);
  // Where the file system cannot, and where it refuses, the named file's
  // create tells why: a directory gone is refused without a name.
  if (cannot_make_unnamed(err) || directory_refuses(err)) {
    err = temp_.create(fresh_prefix(target_.leaf()), fresh_file_mode);
  }
  if (directory_refuses(err)) {
    refusal_ = err;
    return Made::directory_refuses;
  }
  // A directory gone since it was opened is a path not found, whatever
  // the file is made for.
  if (err != 0) raise_for(err == ENOENT ? Stage::create : create_stage, err);
  // Locked as the loaded file is, so that a second run that opens it once
  // it is in place is refused as for a file in use while this run still
  // looks at it; where that cannot be, the looks after the swap tell.
  platform_.lock(temp_.fd());
  // Before anything else: a count that says one for every file would let
  // the rename cut the file's other names off.
  // Where the kind tells its links, nothing is tried.
  const MountKind& kind = target_.mount_kind();
  if (keep_links && kind.links == Links::untrusted) return refused();
  if (keep_links && kind.links == Links::counted && temp_.named() && !counts_links())
    return refused();

  int fd = temp_.fd();
  // First, while it is empty: a flag such as no copy on write takes only
  // on a file without data.
  err = carry_flags(platform_, target_.file().fd(), fd);
  if (cannot_carry(err)) return refused();
  if (err != 0) raise_for(Stage::write, err);
  const FileInfo& old = target_.info();
  const FileInfo& made = temp_.made();
  if (made.uid != old.uid || made.gid != old.gid) {
    int err = platform_.change_owner(fd, old.uid, old.gid);
    if (cannot_give_owner(err)) return refused();
    if (err != 0) raise_for(Stage::write, err);
  }
  // After the owner, whose change drops a capability, and before the
  // mode: until the mode is the old file's, the mode alone denies anyone
  // what the old list of access rights would deny.
  // A kind that keeps no attributes has none to carry, and is not asked.
  if (!kind.attributes) return Made::whole;
  err = carry_attributes(platform_, target_.file().fd(), fd);
  if (cannot_carry(err)) return refused();
  if (err != 0) raise_for(Stage::write, err);
  // The first write drops a capability again: it is set once more then.
  err = platform_.get_attribute(fd, capability_attribute, &capability_);
  has_capability_ = err == 0;
  if (err != 0 && !has_no_attribute(err)) raise_for(Stage::write, err);
  return Made::whole;
}

void FreshFile::fill(std::string_view bytes) {
  int fd = temp_.fd();
  if (int err = write_all(platform_, fd, bytes)) raise_for(Stage::write, err);
  filled_ = bytes.size();
  if (has_capability_) {
    if (int err = platform_.set_attribute(fd, capability_attribute, capability_))
      raise_for(Stage::write, err);
  }
  // Last: a change of owner and a write clear the set-id bits.
  const FileInfo& old = target_.info();
  if (int err = platform_.change_mode(fd, old.mode)) {
    // A file system that gives every file the same mode (FAT) may refuse
    // the change: the mode is then the old one already, or it is an error.
    FileInfo now;
    if (!keeps_no_modes(err) || platform_.file_info(fd, &now) != 0 ||
        now.mode != old.mode) {
      raise_for(Stage::write, err);
    }
  }
  if (int err = platform_.sync(fd)) raise_for(Stage::write, err);
}

// Where the file system cannot swap two entries, the entry is checked
// just before the rename. An entry that names nothing by then gets the
// file as put_in_empty_entry gives it.
Replaced FreshFile::put_over_loaded() {
  // No signal cuts the run from the naming to its last look.
  SignalHold hold(platform_);
  // The handle a named file was written through is closed before the
  // swap, as its close may be the first to hear of a lost write; one
  // without a name needs its handle to be named, and is flushed already.
  // Either way the file stays held, and locked, until the last look: a
  // second run that opens it in its place meanwhile is refused, and its
  // number cannot go to another file.
  if (temp_.named()) temp_.close_writer();
  // The handle that the directory's flush will need, taken now: with the
  // file held, a limit on handles fails the run before the swap, never
  // after it.
  if (int err = platform_.duplicate(temp_.fd(), &spare_)) raise_for(Stage::write, err);
  // Nothing that the swap moves may have changed since the load: the
  // file's rights are those the fresh file took on.
  FileInfo loaded;
  int err = platform_.file_info(target_.file().fd(), &loaded);
  if (err != 0) raise_for(Stage::write, err);
  // Removed since: its name is empty, or someone else's by now.
  if (loaded.links == 0) {
    put_in_empty_entry();
    return Replaced::done;
  }
  if (!loaded.unchanged_since(target_.info())) raise_denied(Denial::entry_changed);
  // A client that checks a file it read against the server's at the
  // close (rclone) fails that close, and can leave the fresh name on the
  // server, once the file is replaced under it: the loaded file, looked
  // at for the last time, is closed first.
  if (!target_.mount_kind().quiet_handles) target_.file().reset();
  // Named only now, so that a kill leaves it beside the file only from
  // here to the swap, and then the old text under its name until the
  // removal.
  if (!temp_.named()) {
    if (int err = temp_.name(fresh_prefix(target_.leaf()))) raise_for(Stage::write, err);
  }
  // A kind known to refuse the swap is not asked.
  err = target_.mount_kind().exchange
            ? platform_.exchange(target_.dir(), temp_.entry(), target_.leaf())
            : EINVAL;
  if (cannot_swap(err)) return rename_over_loaded();
  if (err == ENOENT) {
    // From which name: the fresh one, removed by someone since its naming,
    // leaves the file as it was; an empty entry takes the fresh file.
    if (!temp_.is_at(temp_.entry())) {
      raise_denied(Denial::entry_changed, Holds::unchanged, "");
    }
    put_in_empty_entry();
    return Replaced::done;
  }
  // A mount point, or a directory that lets nobody rename here.
  if (cannot_replace(err)) {
    refusal_ = err;
    return Replaced::in_place;
  }
  if (err != 0) raise_for(Stage::write, err);
  // The fresh name holds the loaded file now: no signal may remove it.
  temp_.disarm();
  return after_swap();
}

Replaced FreshFile::after_swap() {
  FileInfo out;
  int out_err = platform_.lookup(target_.dir(), temp_.entry(), &out);
  if (out_err != 0 && out_err != ENOENT) {
    // Nothing can be told: the swap is undone.
    swap_back();
    raise_for(Stage::write, out_err);
  }
  if (out_err == 0 && !out.same_version_as(target_.info())) someone_else_took_out();
  // The loaded file's last name goes, just where it still holds it (ENOENT:
  // someone removed it already); should that fail, it stays with the
  // rights it always had.
  bool waits = out_err == 0;
  bool removed = waits && platform_.remove(target_.dir(), temp_.entry()) == 0;
  // Its name is wanted only where the loaded file stays under it.
  std::string fresh_name;
  if (waits && !removed) fresh_name = temp_.entry();
  flush_directory();
  if (!last_look()) {
    // Someone put another file in the entry, or took it away, since the
    // swap: the loaded text goes back beside it, under a fresh name.
    std::string kept = removed ? keep_loaded_text() : fresh_name;
    raise_denied(Denial::entry_changed, Holds::changed,
                 kept.empty() ? "" : target_.side_path(kept));
  }
  return Replaced::done;
}

void FreshFile::someone_else_took_out() {
  FileInfo out, in;
  int out_err = platform_.lookup(target_.dir(), temp_.entry(), &out);
  int in_err = platform_.lookup(target_.dir(), target_.leaf(), &in);
  bool placed = in_err == 0 && in.same_file(temp_.made());
  if (placed) swap_back();
  if (out_err == 0 && out.same_file(temp_.made())) temp_.arm();
  // Where the entry names nothing, the loaded file goes back to it,
  // never over anything that appears there meanwhile. The fresh file,
  // wherever someone moved it, stays theirs: its name is removed only
  // where it still holds it.
  bool waits = !placed && out_err == 0 && out.same_file(target_.info());
  if (waits && in_err == ENOENT &&
      platform_.rename(target_.dir(), temp_.entry(), target_.leaf(),
                       FileWriter::Over::nothing) == 0) {
    raise_denied(Denial::entry_changed, Holds::unchanged, "");
  }
  raise_denied(Denial::entry_changed, Holds::changed,
               waits ? target_.side_path(temp_.entry()) : "");
}

void FreshFile::put_in_empty_entry() {
  SignalHold hold(platform_);
  int err;
  if (temp_.named()) {
    err = platform_.rename(target_.dir(), temp_.entry(), target_.leaf(),
                           FileWriter::Over::nothing);
  } else {
    err = platform_.link_unnamed(temp_.fd(), target_.dir(), target_.leaf());
  }
  if (err == EEXIST) raise_denied(Denial::name_taken);
  // The entry is made anew: a directory gone meanwhile is a path not found.
  if (err != 0) raise_for(Stage::create, err);
  temp_.disarm();
  end_placed();
}

FreshFile::Made FreshFile::refused() {
  temp_.discard();
  return Made::cannot_carry;
}

bool FreshFile::counts_links() {
  // The second name is gone again before any signal can end the run.
  SignalHold hold(platform_);
  std::string second;
  int err = platform_.name_unnamed(temp_.fd(), target_.dir(),
                                   fresh_prefix(target_.leaf()), &second);
  if (cannot_link(err)) return true;
  if (err != 0) raise_for(Stage::write, err);
  // Looked up by its new name: a cached count of the open file may not
  // have heard of the link yet.
  FileInfo made;
  err = platform_.lookup(target_.dir(), second, &made);
  platform_.remove(target_.dir(), second);
  if (err != 0) raise_for(Stage::write, err);
  return made.links == 2;
}

Replaced FreshFile::rename_over_loaded() {
  bool replace = still_loaded(platform_, target_);
  int err =
      platform_.rename(target_.dir(), temp_.entry(), target_.leaf(),
                       replace ? FileWriter::Over::replace : FileWriter::Over::nothing);
  if (cannot_replace(err) && replace) {
    refusal_ = err;
    return Replaced::in_place;
  }
  // Something took the empty entry since it was looked at.
  if (err == EEXIST && !replace) raise_denied(Denial::name_taken);
  if (err != 0) raise_for(Stage::write, err);
  temp_.disarm();
  end_placed();
  return Replaced::done;
}

void FreshFile::swap_back() {
  if (platform_.exchange(target_.dir(), temp_.entry(), target_.leaf()) != 0) {
    raise_device_error(Aftermath::swap_kept, target_.side_path(temp_.entry()));
  }
  // The fresh name holds the fresh file again, which goes with it.
  temp_.arm();
}

bool FreshFile::last_look() {
  bool holds = false;
  if (temp_.keep_at(target_.leaf(), &holds) != 0) raise_device_error(Aftermath::placed);
  if (holds || target_.mount_kind().names_keep_inode) return holds;
  // A kind whose names do not keep their inode numbers tells the file by
  // what the look sees: a file of the new text's size.
  FileInfo now;
  int err = platform_.lookup(target_.dir(), target_.leaf(), &now);
  if (err != 0 && err != ENOENT) raise_device_error(Aftermath::placed);
  return err == 0 && now.kind == FileInfo::Kind::regular &&
         now.size == static_cast<std::int64_t>(filled_);
}

void FreshFile::end_placed() {
  flush_directory();
  if (!last_look()) raise_denied(Denial::entry_changed);
}

std::string FreshFile::keep_loaded_text() {
  try {
    std::string old = old_text_ != nullptr ? *old_text_ : std::string();
    if (old.empty()) {
      old.resize(static_cast<std::size_t>(target_.info().size));
      old.resize(target_.file().read_up_to(old.data(), old.size()));
    }
    FreshFile copy(platform_, target_, nullptr);
    if (copy.prepare(Stage::write, false) != Made::whole) return "";
    copy.fill(old);
    if (copy.temp_.named() || copy.temp_.name(fresh_prefix(target_.leaf())) == 0) {
      std::string name = copy.temp_.entry();
      copy.temp_.keep();
      platform_.sync_dir(target_.dir());
      return name;
    }
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  }
  return "";
}

void FreshFile::flush_directory() {
  spare_.reset();
  if (platform_.sync_dir(target_.dir()) != 0) raise_device_error(Aftermath::placed);
}

void create_anew(Platform& platform, NamedFile& target, std::string_view bytes,
                 std::unique_ptr<FreshFile> fresh) {
  if (!fresh) {
    fresh = std::make_unique<FreshFile>(platform, target);
    switch (fresh->prepare(Stage::create, false)) {
      case FreshFile::Made::whole:
        break;
      case FreshFile::Made::directory_refuses:
        raise_for(Stage::create, fresh->refusal());
      case FreshFile::Made::cannot_carry:
        raise_denied(Denial::cannot_make_anew);
    }
  }
  fresh->fill(bytes);
  fresh->put_in_empty_entry();
}

}  // namespace reflow
