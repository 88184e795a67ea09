// The errno sets with which a run takes another way instead of failing,
// each pinned to the errnos it holds, written out here rather than asked of
// the code: an errno that slips into a set turns a real failure, a device
// error or a full disk, into a run that rides it out, and the fault tests,
// which take the same sets, would never see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "reflow/system/errno_map.h"

namespace reflow {
namespace {

struct ErrnoSet {
  const char* name;
  bool (*holds)(int);
  std::vector<int> members;  // all of them: every other errno is outside
};

// clang-format off
const ErrnoSet sets[] = {
    // flock where the file system has no locks, or takes none of this kind.
    {"cannot_lock",         cannot_lock,         {ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL}},
    // fallocate where the file system cannot reserve room.
    {"cannot_reserve",      cannot_reserve,      {EOPNOTSUPP, ENOSYS}},
    // O_TMPFILE where the file system, or an older kernel, has no such file.
    {"cannot_make_unnamed", cannot_make_unnamed, {EOPNOTSUPP, EISDIR, EINVAL}},
    // A create that the directory's rights refuse.
    // A create that the directory's rights refuse, or a directory bound
    // read-only.
    {"directory_refuses",   directory_refuses,   {EACCES, EPERM, EROFS}},
    // fchown by a user who may not give the file away, or to an id that
    // the file system cannot hold.
    {"cannot_give_owner",   cannot_give_owner,   {EPERM, EINVAL}},
    // Attributes that the fresh file may not, or cannot, take on.
    {"cannot_carry",        cannot_carry,        {EPERM, EACCES, EOPNOTSUPP}},
    // No attribute of that name, or no attributes at all here.
    {"has_no_attribute",    has_no_attribute,    {ENODATA, EOPNOTSUPP}},
    // renameat2 with RENAME_EXCHANGE where the file system or kernel has none.
    {"cannot_swap",         cannot_swap,         {EINVAL, ENOSYS}},
    // A rename of an entry that something is mounted on.
    {"is_mount_point",      is_mount_point,      {EBUSY}},
    // A rename that cannot replace the entry here: a mount point, or a
    // directory that lets nobody rename in it.
    {"cannot_replace",      cannot_replace,      {EBUSY, EPERM}},
    // A directory that may be searched but not read.
    {"cannot_list",         cannot_list,         {EACCES, EPERM}},
    // A backup beside the file: the directory cannot be written, or is full.
    {"backup_refused",      backup_refused,      {EACCES, EPERM, EROFS}},
    // No extended attributes of users here: no mark on the file.
    {"cannot_mark",         cannot_mark,         {EOPNOTSUPP}},
    // No lease here, or another user's file, which needs a privilege.
    {"cannot_lease",        cannot_lease,        {EINVAL, EACCES, EOPNOTSUPP}},
    // No inode flags on this file system.
    {"has_no_flags",        has_no_flags,        {ENOTTY, EOPNOTSUPP, EINVAL}},
    // A flag that the fresh file may not, or cannot, take on.
    {"cannot_set_flags",    cannot_set_flags,    {EPERM, EACCES, EOPNOTSUPP, EINVAL, ENOTTY}},
    // No extended attributes of users here: none to carry.
    {"keeps_no_attributes", keeps_no_attributes, {EOPNOTSUPP}},
    // No second name for any file here (network clients among them).
    {"cannot_link",         cannot_link,         {EPERM, EMLINK, EOPNOTSUPP, ENOSYS}},
    // One mode for every file here (FAT).
    {"keeps_no_modes",      keeps_no_modes,      {ENOSYS, EPERM, EOPNOTSUPP}},
    // linkat of a handle itself without the capability it asks for.
    {"cannot_link_handle",  cannot_link_handle,  {ENOENT, EPERM}},
    // renameat2 with RENAME_NOREPLACE where the file system or kernel has none.
    {"cannot_refuse_replace", cannot_refuse_replace, {EINVAL, ENOSYS}},
    // A lock by record that another process's lock stands in the way of.
    {"lock_held",           lock_held,           {EACCES, EAGAIN}},
    // fsync of a directory where the file system cannot flush one.
    {"cannot_flush_directory", cannot_flush_directory, {EINVAL, EROFS}},
    // A default access control list looked for on a file that is no
    // directory, which some file systems refuse.
    {"refuses_default_list", refuses_default_list, {EACCES}},
    // open of a directory without following links, at a link or a file.
    {"may_be_link",         may_be_link,         {ENOTDIR, ELOOP}},
    // readlink of an entry that is no link, or none at all.
    {"link_gone",           link_gone,           {EINVAL, ENOENT}},
    // open of a name that holds nothing, a link, or cannot be a name.
    {"names_no_backup",     names_no_backup,     {ENOENT, ELOOP, ENAMETOOLONG}},
    // open of a file that the user may not read.
    {"may_not_read",        may_not_read,        {EACCES, EPERM}},
};
// clang-format on

// Failures that no set may ever hold, whatever call it is for: the medium
// and the run's own limits (descriptors, memory, the file size) fail the
// run, and an interrupted call is made again.
constexpr int never_ridden_out[] = {EIO, ENXIO, EMFILE, ENFILE, ENOMEM, EFBIG, EINTR};

// Past the highest errno Linux gives.
constexpr int errno_limit = 4096;

std::string errno_text(int err) {
  const char* name = strerrorname_np(err);
  return name ? name : "errno " + std::to_string(err);
}

bool member(const ErrnoSet& set, int err) {
  return std::find(set.members.begin(), set.members.end(), err) != set.members.end();
}

TEST(ErrnoSets, EachHoldsItsMembersAndNothingElse) {
  for (const ErrnoSet& set : sets) {
    SCOPED_TRACE(set.name);
    std::string wrong;
    for (int err = 0; err < errno_limit; ++err) {
      if (set.holds(err) != member(set, err)) {
        wrong += " " + errno_text(err) + (member(set, err) ? " (missing)" : " (extra)");
      }
    }
    EXPECT_EQ(wrong, "");
  }
}

// The table itself keeps to the rule, so that a member added there by
// mistake cannot make the test above agree with a wrong set.
TEST(ErrnoSets, NoneHoldsADeviceErrorOrTheRunsOwnLimits) {
  for (const ErrnoSet& set : sets) {
    for (int err : never_ridden_out) {
      EXPECT_FALSE(member(set, err)) << set.name << " lists " << errno_text(err);
      EXPECT_FALSE(set.holds(err)) << set.name << " holds " << errno_text(err);
    }
  }
}

// The cause on standard error says what the errno says, where the number's
// own words cover several: a link loop is no missing file, a lack of
// handles no lack of rights.
TEST(ErrnoCause, SaysWhatTheErrnoSays) {
  const struct {
    Stage stage;
    int err;
    const char* cause;
  } cases[] = {
      {Stage::open_read, ENOENT, "the file does not exist"},
      {Stage::open_read, ELOOP, "its symbolic links loop"},
      {Stage::open_write, ELOOP, "its symbolic links loop"},
      {Stage::create, ELOOP, "its symbolic links loop"},
      {Stage::open_read, EMFILE, "no file handle is left to open it"},
      {Stage::open_read, ENFILE, "no file handle is left to open it"},
      {Stage::open_write, ENOTDIR, "a part of the path is not a directory"},
      {Stage::open_read, EISDIR, "the name is a directory"},
      {Stage::open_read, EACCES, "there is no right to read it"},
      {Stage::open_write, EACCES, "there is no right to write it"},
      {Stage::open_write, EROFS, "the file system is read-only"},
      {Stage::write, EFBIG, "the new text is larger than the file size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(errno_text(c.err) + " at stage " +
                 std::to_string(static_cast<int>(c.stage)));
    const char* got = errno_cause(c.stage, c.err);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.cause);
  }
}

}  // namespace
}  // namespace reflow
