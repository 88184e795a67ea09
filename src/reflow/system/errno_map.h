// Turns the operating system's errno values into the tools' RunErrors.
#ifndef REFLOW_SYSTEM_ERRNO_MAP_H_
#define REFLOW_SYSTEM_ERRNO_MAP_H_

#include <cstdint>

#include "reflow/base/run_error.h"

namespace reflow {

// Where in a run a platform call failed; the same errno can mean different
// things at an open and at a write.
enum class Stage {
  open_read,   // finding or opening the file to load
  open_write,  // finding or opening the file to write back
  create,      // creating the file anew because it has gone
  size,        // finding the file's size
  look,        // looking at a file or directory already found, which fails
               // as finding the file's size does
  read,        // reading the text
  write,       // writing, flushing and putting the new text in place
  close,
  beside,  // looking in the file's directory once the file is open
};

// The RunError number for errno err at stage. Always gives a number, the
// stage's own for an errno the table does not know.
std::uint8_t run_error_for(Stage stage, int err);

// What errno err at stage means, in plain words that fit the number it
// gives there, or nullptr where the number's own cause says it best.
const char* errno_cause(Stage stage, int err);

// Throws the RunError that errno err gives at stage, carrying err and its
// cause. Never returns.
[[noreturn]] void raise_for(Stage stage, int err, CallSite where = CallSite::here());

// The errnos with which a call says that it cannot be done here, so that
// the run goes another way, as each says. Each set is named once, for the
// code and its tests alike.

// At lock: the file system cannot lock; the run goes on unlocked.
bool cannot_lock(int err);
// At allocate: no way to reserve room; a rewrite relies on its undo.
bool cannot_reserve(int err);
// At create_unnamed: no file without a name here; a named one is made.
bool cannot_make_unnamed(int err);
// At a create: the directory refuses a new file, or is bound read-only
// while the file is not.
bool directory_refuses(int err);
// At change_owner: the owner cannot be given; the file is kept in place.
bool cannot_give_owner(int err);
// At the attribute calls: the fresh file cannot take them on; the file is
// kept in place.
bool cannot_carry(int err);
// At get_attribute or remove_attribute: the file has no such attribute.
bool has_no_attribute(int err);
// At exchange: the file system cannot swap entries; a checked rename.
bool cannot_swap(int err);
// At rename or exchange: the entry is a mount point; kept in place.
bool is_mount_point(int err);
// At rename or exchange: the entry cannot be replaced here (a mount point,
// or a directory that lets nobody rename in it); kept in place.
bool cannot_replace(int err);
// At list_dir, or an open of a directory to read it: the directory may be
// searched but not read.
bool cannot_list(int err);
// At the backup's create, write, flush or naming: the directory cannot be
// written; the rewrite in place goes on without one. (A full disk refuses
// the rewrite: without room for the backup, none is left for an undo.)
bool backup_refused(int err);
// At get_attribute of the mark at the load: the file system keeps no
// extended attributes of users; the backup is looked for by its name
// instead. (Any failure to set the mark is no mark, whatever its cause.)
bool cannot_mark(int err);
// At take_lease: no lease here; the run goes on without one.
bool cannot_lease(int err);
// At get_flags: the file system has no inode flags; there are none to carry.
bool has_no_flags(int err);
// At set_flags: a flag cannot be set here; the file is kept in place.
bool cannot_set_flags(int err);
// At list_attributes: the file system keeps no extended attributes, so a
// file there has none to carry.
bool keeps_no_attributes(int err);
// At link_unnamed or name_unnamed, or the link of a rename that must not
// replace: the file system gives no file a second name, so that every file
// there has one link.
bool cannot_link(int err);
// At the link of a file without a name by its handle: the running user
// lacks the capability; its entry in /proc is linked instead.
bool cannot_link_handle(int err);
// At a rename that must not replace: the file system cannot be asked so;
// a second link refuses an existing name instead.
bool cannot_refuse_replace(int err);
// At a lock by record: another process holds a lock in its way.
bool lock_held(int err);
// At the flush of a directory: the file system cannot flush one; what was
// named in it stands all the same.
bool cannot_flush_directory(int err);
// At open_dir of a part of a name, which follows no link: the part is no
// directory, or a link, which the run follows by its own rules.
bool may_be_link(int err);
// At read_link of an entry that was a link: it is none now, or gone.
bool link_gone(int err);
// At the open of the backup that a mark names: nothing of that name, a
// link, or a name too long to be one; no backup of the file.
bool names_no_backup(int err);
// At the open of the backup that a mark names: the run may not read it.
bool may_not_read(int err);
// At get_attribute of a default access control list: the file system
// looks for none on a file that is not a directory; it has none.
bool refuses_default_list(int err);
// At change_mode: the file system gives every file the same mode (FAT);
// the fresh file has the old one where the two modes already agree.
bool keeps_no_modes(int err);
// At write or sync: a failure that some file systems (FUSE) report for a
// full disk, which the seam then reports as ENOSPC.
bool may_mean_full(int err);

}  // namespace reflow

#endif  // REFLOW_SYSTEM_ERRNO_MAP_H_
