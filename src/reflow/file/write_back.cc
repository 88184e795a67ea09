#include "reflow/file/write_back.h"

#include <cerrno>
#include <memory>
#include <string_view>

#include "reflow/base/run_error.h"
#include "reflow/file/entry_look.h"
#include "reflow/file/fresh_file.h"
#include "reflow/file/in_place.h"
#include "reflow/file/leftovers.h"
#include "reflow/system/open_file.h"

namespace reflow {

namespace {

// Whether the kind of mount alone tells that the file is rewritten in
// place: where the server may hold names of the file that its count of
// links does not show, or where a name put over the file on the server
// could name a file whose bytes the client has not sent yet, only the file
// itself, rewritten and sent whole, keeps every name and a whole text on
// the server. A kind that cannot rewrite a file from its start takes the
// fresh file all the same: there it is the only way.
bool kind_keeps_to_place(const MountKind& kind) {
  if (!kind.rewrites_in_place) return false;
  return kind.links == Links::untrusted || !kind.flush_reaches_server;
}

}  // namespace

WriteBack::WriteBack(Platform& platform, NamedFile& file)
    : platform_(platform), file_(file) {}

WriteBack::~WriteBack() = default;

bool WriteBack::choose_route() {
  const FileInfo& info = file_.info();
  // Another name, or a mount on the entry, which no rename can replace. A
  // file that can carry no mark goes by rename all the same where it can:
  // a rewrite in place of it cut short would pass for a whole text through
  // its other names; they keep the old text.
  FileInfo dir;
  if (int err = platform_.file_info(file_.dir(), &dir)) raise_for(Stage::look, err);
  bool marked = file_.keeps_marks();
  // A listing that may hide the medium's spelling gives no name to put
  // over the file: the file itself keeps its name. Where no mark can guard
  // the rewrite, the rename is the safer of the two, named as listed.
  in_place_ = (marked && (info.links > 1 || file_.spelling_hidden())) ||
              (info.mount != 0 && info.mount != dir.mount) ||
              kind_keeps_to_place(file_.mount_kind());
  // A directory whose entries cannot be removed or renamed would keep
  // every side file: the file is rewritten in place, without a backup.
  bool fixed = false;
  if (int err = platform_.entries_fixed(file_.dir(), &fixed)) raise_for(Stage::look, err);
  if (fixed) in_place_ = no_side_files_ = true;
  // A client that sends a file made and removed unwritten (rclone) gets
  // the fresh file only when its bytes are ready, so that a run that fails
  // before then leaves nothing on the server.
  if (!in_place_ && !file_.mount_kind().quiet_handles) return info.mount == 0;
  if (!in_place_) {
    fresh_tried_ = true;
    fresh_ = std::make_unique<FreshFile>(platform_, file_, &old_text_);
    if (fresh_->prepare(Stage::write, marked) != FreshFile::Made::whole) {
      fresh_.reset();
      in_place_ = true;
    }
  }
  // Where the route leaves a name beside the file for longer than an
  // instant (a backup; a fresh file that has its name from its create on),
  // a kill can leave it there: the run looks for what dead runs left, and
  // needs the old text to tell it.
  sweeps_ = leftovers_told(file_) &&
            ((in_place_ && !no_side_files_) || (fresh_ && fresh_->named()));
  // Where the system tells no mounts, the swap alone can: the old text is
  // kept for the rewrite in place that a mount point then needs.
  return in_place_ || info.mount == 0 || sweeps_;
}

void WriteBack::make_anew(std::string_view bytes, std::unique_ptr<FreshFile> fresh) {
  try {
    create_anew(platform_, file_, bytes, std::move(fresh));
  } catch (RunError& error) {
    // Whatever failed, the file that went is still gone.
    if (error.holds == Holds::unchanged) error.holds = Holds::gone;
    throw;
  }
}

void WriteBack::finish(TextBuffer& text, const ToolVariant& variant) {
  std::string_view bytes = text.with_line_end();
  put_back(bytes);
  if (sweeps_) sweep_leftovers(platform_, file_, old_text_, bytes, variant);
}

void WriteBack::put_back(std::string_view bytes) {
  if (!still_loaded(platform_, file_)) {
    make_anew(bytes, std::move(fresh_));
    return;
  }

  // A client that sends a file again at the close of any open for writing
  // (rclone's cache, which would send the old text after the new) is not
  // asked: its files are never rewritten in place, and the mode bits that
  // the load saw tell whether the file may be written.
  if (!in_place_ && !file_.mount_kind().quiet_handles) {
    if ((file_.info().mode & 0222) == 0)
      raise_run_error(path_file_access_error, "the file is read-only");
    fresh_ = std::make_unique<FreshFile>(platform_, file_, &old_text_);
    switch (fresh_->prepare(Stage::write, true)) {
      case FreshFile::Made::whole:
        break;
      case FreshFile::Made::directory_refuses:
        raise_for(Stage::write, fresh_->refusal());
      case FreshFile::Made::cannot_carry:
        raise_run_error(path_file_access_error, "access to it was refused");
    }
    fresh_->fill(bytes);
    if (fresh_->put_over_loaded() != Replaced::done)
      raise_for(Stage::write, fresh_->refusal());
    return;
  }

  // The open for writing asks the system whether we may write the file; a
  // file without any write bit is read-only for everyone, root included.
  OpenFile out(platform_);
  int err = platform_.open_write(file_.dir(), file_.leaf(), &out);
  if (err == ENOENT) {
    make_anew(bytes, std::move(fresh_));
    return;
  }
  // A link took the entry's place since it was looked at.
  if (err == ELOOP) raise_denied(Denial::entry_changed);
  if (err != 0) raise_for(Stage::open_write, err);
  FileInfo opened;
  if (int err = platform_.file_info(out.fd(), &opened)) raise_for(Stage::look, err);
  if (!opened.unchanged_since(file_.info())) {
    // An overlay copies a file of its lower layer up at this open, which
    // gives it another inode, links and change time: the load's handle then
    // describes the copy too. Someone else's file in the entry would not.
    FileInfo through_load;
    if (int err = platform_.file_info(file_.file().fd(), &through_load)) {
      raise_for(Stage::look, err);
    }
    // A copy breaks links; only someone else adds one.
    if (!through_load.unchanged_since(opened) || opened.links > file_.info().links) {
      raise_denied(Denial::entry_changed);
    }
    file_.settle(opened);
  }
  if ((opened.mode & 0222) == 0) {
    raise_run_error(path_file_access_error, "the file is read-only");
  }

  if (!in_place_) {
    fresh_->fill(bytes);
    if (fresh_->put_over_loaded() == Replaced::done) return;
    // A mount on the entry, or a refusal to rename, that the look after the
    // read could not see: without the old text kept, nothing can be
    // rewritten in place.
    if (old_text_.empty()) raise_for(Stage::write, fresh_->refusal());
  }
  if (!still_loaded(platform_, file_)) {
    make_anew(bytes, nullptr);
    return;
  }
  // The bytes a reader holds a shared lock on change only once it is gone.
  file_.lock_alone();
  if (rewrite_in_place(platform_, file_, out, old_text_, bytes, !no_side_files_) ==
      InPlace::done) {
    // Only written to in place, and flushed then: it closes quietly.
    return;
  }
  // The file cannot carry the mark, and has other names, through which a
  // rewrite cut short would pass for a whole text: by rename where a fresh
  // file can take its place (its other names keep the old text), or not
  // at all.
  if (!fresh_tried_) {
    FreshFile fresh(platform_, file_, &old_text_);
    if (fresh.prepare(Stage::write, false) == FreshFile::Made::whole) {
      fresh.fill(bytes);
      if (fresh.put_over_loaded() == Replaced::done) return;
    }
  }
  raise_denied(Denial::cannot_mark_names);
}

}  // namespace reflow
