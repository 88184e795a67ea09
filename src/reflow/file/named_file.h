// The file that a name means, resolved once into handles.
#ifndef REFLOW_FILE_NAMED_FILE_H_
#define REFLOW_FILE_NAMED_FILE_H_

#include <string>
#include <vector>

#include "reflow/base/run_error.h"
#include "reflow/file/file_name.h"
#include "reflow/file/side_names.h"
#include "reflow/system/mount_kind.h"
#include "reflow/system/open_file.h"
#include "reflow/system/platform.h"

namespace reflow {

// The file a run works on, from the load to the end of the run: a handle on
// the directory that holds the file's entry, the entry's name there, and
// the file itself, open for reading, locked against other runs and, where
// the system allows, leased, so that an open for writing by another
// process shows. The
// write-back works from these alone, so that a name swapped for a link or
// another file after the load can never turn the run against that file.
// Closes what it holds, quietly, when it goes.
class NamedFile {
 public:
  NamedFile(FileReader& platform, AttributeStore& attributes)
      : platform_(platform),
        attributes_(attributes),
        dir_(platform),
        file_(platform),
        target_dir_(platform) {}

  // Resolves a checked name and opens the file. Its lock keeps other runs
  // and writers away, who lock it exclusively, but not readers, who share
  // their locks: beside them the run holds a shared lock and a claim that
  // other runs beside them see. Both separators divide
  // directories; each part matches the entry spelled exactly as typed, or
  // else the one entry that equals it ignoring case. A symbolic link is
  // opened as the system follows it, by its rules; the entry kept is that
  // of the file the link leads to, which must be the file opened. In a
  // directory that others than its owner may write, a link is followed
  // only where the running user, the directory's owner or the owner of the
  // file it leads to made it, at every step, as the system guards sticky
  // directories open to all.
  // On success, dir(), leaf(), file() and info() hold the file, open and
  // locked, and leased where the system allows. A link at a directory part
  // of the name, or in the text of a link, is followed under the same rule,
  // part by part, never by the system alone. On failure, raises the
  // RunError of what it met (a missing file or directory, a file that is
  // not a regular one, which is never opened, a name that changes under the
  // look-up, a link that is not to be followed (75), a file another run
  // holds, a file another process holds open for writing (70), or a failed
  // call as the errno table maps it), with nothing left open.
  void open(const FileName& name, CallSite where = CallSite::here());

  // Refuses the file when a rewrite in place of it was cut short by a kill
  // or a crash, so that it may hold part of the new text over the old: it
  // carries the rewrite's mark, through whatever name it is reached, and
  // the backup the mark names holds the old text, as its digest tells. A
  // mark whose backup is gone from the directory it names, this one, or
  // holds anything else, tells that the user has settled it (by putting the
  // old text back or by keeping the file as it is), or that someone planted
  // the name: the mark is removed and the run goes on; so it does for a
  // mark of a form no run writes. Where the file system keeps no marks, a
  // backup of this file in this directory tells it instead: a regular file
  // of one link named as one, whatever the case of its letters (beyond
  // ASCII, the one entry that the file system finds under the name spelled
  // as the file's), owned by
  // root, by the file's owner or by the user the run acts as, in a
  // directory that nobody but its owner may write. Call after open.
  // On success, returns: the file is whole as far as any run can tell, and
  // info() describes it. On failure, raises 70 for a cut-short rewrite,
  // with the file and its backup left as they are, or the RunError of a
  // call that fails.
  void refuse_if_cut_short(CallSite where = CallSite::here());
  // Whether the file system keeps marks on the file, as far as the look of
  // refuse_if_cut_short found; true before it.
  bool keeps_marks() const { return keeps_marks_; }
  // Whether the listing may hide the spelling that the medium holds: the
  // file system finds the entry under its name in another case too, as the
  // same file, and lists it with no capital letter, as a driver that shows
  // every name in lower case (NTFS ignoring case) does. A name put over the
  // file there could only change its spelling. Known after open.
  bool spelling_hidden() const { return spelling_hidden_; }

  // Takes the file for this run alone where open locked it beside readers,
  // so that a rewrite in place changes no byte that a reader holds. On
  // success, nobody else holds a lock on it. On failure, raises 70 where a
  // reader holds it still, or the RunError of the lock.
  void lock_alone(CallSite where = CallSite::here());

  // Gives up the lease that open took, if it took one, so that the run's
  // own open for writing waits for nothing. On success, no other process
  // opened the file for writing since the lease was taken. On failure,
  // raises 70 when one did, which may write after the run, or the RunError
  // of the failed call.
  void end_lease(CallSite where = CallSite::here());

  // The directory handle, the entry's name in it, and the open file.
  int dir() const { return dir_.fd(); }
  const std::string& leaf() const { return leaf_; }
  OpenFile& file() { return file_; }
  // The file as it was when opened, or as settle last took it.
  const FileInfo& info() const { return info_; }
  // The kind of mount the file lies on, as open told it from what the
  // mount says of itself: the local kind where it could not be told.
  const MountKind& mount_kind() const { return *kind_; }

  // The path of entry, a name in dir(), as the user reaches it: in the
  // directory of the name as typed, or where the links from it led, as
  // their texts name it. For the messages of a failure; cannot fail but
  // for memory.
  std::string side_path(const std::string& entry) const;

  // Takes now for the file's state from here on, where it differs from
  // info() only as the file system itself moves a file (the change time and
  // the links of a cached look refreshed, a copy to an upper layer): the
  // same file, or the copy the open for writing made of it, with the same
  // size, modification time, mode, owner and group, and links that moved
  // only with the change time. On success, info() is now. On failure,
  // raises 70: someone else changed the file.
  void settle(const FileInfo& now, CallSite where = CallSite::here());
  // The same with the open file described anew. On failure, also raises
  // the RunError of a description that fails.
  void settle(CallSite where = CallSite::here());

 private:
  FileReader& platform_;
  AttributeStore& attributes_;
  OpenFile dir_;
  std::string leaf_;
  // The steps of open, each raising its RunError where it fails:
  // Opens dir_ on the directory that holds the last of parts.
  void open_parent(const std::string& typed, const std::vector<std::string>& parts,
                   CallSite where);
  // Sets leaf_ to the entry of dir_ that typed names, spelled as typed or
  // else the one entry that equals it ignoring case, and describes it.
  FileInfo find_leaf(const std::string& typed, CallSite where);
  // The one entry of listing_ that names the file typed, which the typed
  // leaf_ names too, in another case of letters beyond ASCII; "" where
  // there is none, or several. On failure, raises the RunError of a look.
  std::string own_spelling(const FileInfo& typed, CallSite where);
  // Whether leaf_ with the case of its letters turned names anything too:
  // another file, or entry itself where the file system ignores case. On
  // success, gives that, with *same telling whether it is entry; on
  // failure, raises the RunError of the look-up.
  bool has_case_twin(const FileInfo& entry, bool* same, CallSite where);
  // Describes the file that the link at leaf_ leads to, as the system
  // follows it, without waking a device.
  FileInfo probe_link(CallSite where);
  // Follows the links from entry step by step to the file's own directory
  // and entry (target_dir_, target_leaf_) and describes it in target_;
  // led_to is the file the system finds at the end of them.
  void chase_link(const FileInfo& entry, const FileInfo& led_to, CallSite where);
  // Opens leaf_ for reading into file_, following a link there only with
  // follow, locks it and describes it in info_.
  void open_locked(bool follow, CallSite where);
  // Locks fd beside the readers that hold it shared; gives 0, or
  // EWOULDBLOCK where a writer or another run holds it, or another errno.
  int lock_beside_readers(int fd);
  // The name of a backup of this file that the directory holds, known by
  // its name alone, or "" where it holds none.
  std::string backup_by_name(CallSite where);
  // Raises 70 for a rewrite in place that was cut short, whose backup is
  // backup in dir() ("" where it is not known), with cause, or none.
  [[noreturn]] void raise_cut_short(const std::string& backup, const char* cause,
                                    CallSite where);
  // Removes a mark that names no backup of the file, quietly, and describes
  // the file anew in info_, raising the RunError of that.
  void drop_mark(CallSite where);
  // Whether the backup that a mark names is in the directory and holds the
  // old text that the mark's digest gives (or cannot be read to tell).
  bool holds_old_text(const MarkedBackup& backup, CallSite where);

  OpenFile file_;
  FileInfo info_;
  const MountKind* kind_ = &local_mount_kind();
  bool leased_ = false;
  bool beside_readers_ = false;
  bool keeps_marks_ = true;
  bool spelling_hidden_ = false;
  // Where the links from the name lead: the directory (none when it is
  // dir_), the entry there and the file.
  OpenFile target_dir_;
  std::string target_leaf_;
  FileInfo target_;
  // The links followed on the way to the file, against a loop.
  int links_ = 0;
  // The entries of the directory, when the look-up had to list them.
  std::vector<std::string> listing_;
  bool listed_ = false;
  // The name as typed, and the directory the links led to, where they led
  // out of the typed name's directory, for side_path.
  const std::string* typed_ = nullptr;
  std::string link_dir_;
  bool linked_away_ = false;
};

}  // namespace reflow

#endif  // REFLOW_FILE_NAMED_FILE_H_
