/*
 * Gives tests a platform whose file calls work on real files but can be recorded, hooked and
 * failed. Each file call first passes through enter, which notes it, runs the hooks and picks a
 * fault; an errno from there goes straight back, and otherwise the real platform does the work.
 * Calls that change what is on the disk then add a step through log, and those that report facts
 * may have them altered by the pretences a test has set. Faults and hooks count calls from the
 * platform's creation, so they must be set up before the call they aim at. Console, key and signal
 * calls bypass enter: they appear in no call list and cannot be failed.
 */
#include "fake_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "reflow/file/side_names.h"
#include "reflow/system/open_file.h"

namespace reflow::testing {

// The switch has no default, so a compiler that warns of unhandled enumerators points at a call
// added to the enum but not here.
const char* call_name(Call call) {
  switch (call) {
    case Call::open_dir:
      return "open_dir";
    case Call::lookup:
      return "lookup";
    case Call::list_dir:
      return "list_dir";
    case Call::read_link:
      return "read_link";
    case Call::open_path:
      return "open_path";
    case Call::open_read:
      return "open_read";
    case Call::open_write:
      return "open_write";
    case Call::create_temp:
      return "create_temp";
    case Call::create_unnamed:
      return "create_unnamed";
    case Call::lock:
      return "lock";
    case Call::lock_shared:
      return "lock_shared";
    case Call::claim:
      return "claim";
    case Call::take_lease:
      return "take_lease";
    case Call::end_lease:
      return "end_lease";
    case Call::duplicate:
      return "duplicate";
    case Call::file_info:
      return "file_info";
    case Call::describe_mount:
      return "describe_mount";
    case Call::read:
      return "read";
    case Call::write:
      return "write";
    case Call::allocate:
      return "allocate";
    case Call::free_room:
      return "free_room";
    case Call::truncate:
      return "truncate";
    case Call::sync:
      return "sync";
    case Call::change_mode:
      return "change_mode";
    case Call::change_owner:
      return "change_owner";
    case Call::list_attributes:
      return "list_attributes";
    case Call::get_attribute:
      return "get_attribute";
    case Call::set_attribute:
      return "set_attribute";
    case Call::remove_attribute:
      return "remove_attribute";
    case Call::read_attribute_settings:
      return "read_attribute_settings";
    case Call::get_flags:
      return "get_flags";
    case Call::set_flags:
      return "set_flags";
    case Call::entries_fixed:
      return "entries_fixed";
    case Call::link_unnamed:
      return "link_unnamed";
    case Call::name_unnamed:
      return "name_unnamed";
    case Call::rename:
      return "rename";
    case Call::exchange:
      return "exchange";
    case Call::remove:
      return "remove";
    case Call::sync_dir:
      return "sync_dir";
    case Call::close:
      return "close";
  }
  return "?";
}

// The numbers are positions counted from 0, the same that fail_at takes, so a position read in a
// failed test's message can be used to fail that very call.
std::string call_list(const std::vector<Call>& calls) {
  std::string list;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    list += (i ? ", " : "") + std::to_string(i) + " " + call_name(calls[i]);
  }
  return list;
}

// The count runs over all calls of the kind since the platform was made, not since this fault was
// added. nth must be at least 1: a 0 marks a fault by position, which would hit call 0 whatever
// its kind.
void FakePlatform::fail(Call call, int err, int nth) {
  faults_.push_back({call, nth, 0, err});
}

// The kind given here is only a filler: with nth at 0, enter compares the position alone.
void FakePlatform::fail_at(std::size_t index, int err) {
  faults_.push_back({Call::lookup, 0, index, err});
}

// Stores the range of writes as first and last, both included: nth 3 with count 2 covers writes 3
// and 4. Any negative count is stored as -1, for no end.
void FakePlatform::short_write(std::size_t max_bytes, int nth, int count) {
  short_writes_.push_back({max_bytes, nth, count < 0 ? -1 : nth + count - 1});
}

void FakePlatform::zero_read(int nth) {
  zero_reads_.push_back(nth);
}

void FakePlatform::fail_after_write(int nth, int err) {
  failed_after_writes_.emplace_back(nth, err);
}

void FakePlatform::before(Call call, int nth, std::function<void()> action) {
  hooks_.push_back({call, nth, std::move(action)});
}

void FakePlatform::before_each(std::function<void(std::size_t, Call)> action) {
  each_hooks_.push_back(std::move(action));
}

// The two flags live in the stored hook and so last from call to call. With the calls open_read,
// read, read, file_info, the action runs before file_info; any other call between two reads would
// set it off there already.
void FakePlatform::after_load(std::function<void()> action) {
  before_each([action = std::move(action), read = false, done = false](
                  std::size_t, Call call) mutable {
    if (call == Call::read) read = true;
    if (read && call != Call::read && !done) {
      // Set before the action runs, so that an action which itself makes calls on this platform
      // does not start itself again.
      done = true;
      action();
    }
  });
}

// The remembered times are dropped on either switch, so standing still anew begins from what the
// files report then, not from an earlier spell.
void FakePlatform::stand_times_still(bool still) {
  times_still_ = still;
  still_times_.clear();
}

// Changes only what is reported; the file keeps its real times. The mount is altered first,
// whether or not the times stand still. With both mount pretences on, a regular file reports 1000,
// since the mount is zeroed before the 1000 is added, and other kinds report 0.
void FakePlatform::hold_times(FileInfo* info) {
  if (hide_mounts_) info->mount = 0;
  if (files_elsewhere_ && info->kind == FileInfo::Kind::regular) info->mount += 1000;
  if (!times_still_) return;
  // Inserts the times only for a file not seen before. If a file first reports a modification at
  // 100 and is then written at 250, the entry stays at 100 and that is what goes out. The key is
  // the inode, not the name, so a renamed file keeps its held times.
  auto [at, first] = still_times_.try_emplace({info->device, info->inode},
                                              info->modified_ns, info->changed_ns);
  if (!first) {
    info->modified_ns = at->second.first;
    info->changed_ns = at->second.second;
  }
}

void FakePlatform::add_attribute_everywhere(const std::string& name,
                                            const std::string& value) {
  extra_attributes_[name] = value;
}

// The call is recorded before the hooks run, so an action already finds it in calls(). Faults are
// looked up after the hooks, which lets an action add a fault for the very call it precedes.
// Actions must not add hooks, since that could move the vectors being walked here.
int FakePlatform::enter(Call call) {
  std::size_t index = calls_.size();
  calls_.push_back(call);
  // Goes in step with calls_ and failed_: the three vectors share one index, so each call must add
  // to all of them.
  held_.push_back(hold_depth_ > 0);
  failed_.push_back(false);
  int nth = ++made_[call];
  for (const auto& action : each_hooks_) action(index, call);
  for (const Hook& hook : hooks_) {
    if (hook.call == call && hook.nth == nth) hook.action();
  }
  for (const Fault& fault : faults_) {
    // A fault by position ignores the kind, and one by kind ignores the position. The first match
    // in the order of adding wins, and later ones for the same call are not counted.
    bool hit =
        fault.nth == 0 ? fault.index == index : fault.call == call && fault.nth == nth;
    if (hit) {
      ++injected_;
      failed_[index] = true;
      return fault.err;
    }
  }
  return 0;
}

// Asks the system directly rather than through this class, so the looking adds no calls, shifts no
// counts and trips no faults. Without a descriptor the inode stays 0.
void FakePlatform::log(Call call, int fd, const std::string& name,
                       const std::string& other) {
  Step step{call, 0, name, other, ""};
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0) step.inode = st.st_ino;
    if (call == Call::sync) {
      // What the flush made last: the bytes the file holds now, read
      // through a second descriptor, since the run's may be for writing.
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      // Opening through /proc reaches a file that has no name too, and gives a descriptor with an
      // offset of its own, so the read starts at the first byte and leaves the run's offset alone.
      int in = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
      if (in >= 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
          step.bytes.append(buf, static_cast<std::size_t>(n));
        }
        ::close(in);
      }
      // With a size of 0, fgetxattr gives the value's length without copying it, so a mark with an
      // empty value counts as present too.
      step.marked = ::fgetxattr(fd, rewrite_mark, nullptr, 0) >= 0;
    }
  }
  steps_.push_back(std::move(step));
}

// The pattern of the plain forwards below: an injected errno returns before the real call, so the
// out parameter is left as the caller had it.
int FakePlatform::open_dir(int dir, const std::string& path, OpenFile* handle) {
  if (int err = enter(Call::open_dir)) return err;
  return real_.open_dir(dir, path, handle);
}

// The times are held only after a success, as a failed lookup has no facts to remember.
int FakePlatform::lookup(int dir, const std::string& name, FileInfo* info) {
  if (int err = enter(Call::lookup)) return err;
  if (int err = real_.lookup(dir, name, info)) return err;
  hold_times(info);
  return 0;
}

int FakePlatform::list_dir(int dir, const std::string& prefix,
                           std::vector<std::string>* names) {
  if (int err = enter(Call::list_dir)) return err;
  return real_.list_dir(dir, prefix, names);
}

int FakePlatform::read_link(int dir, const std::string& name, std::string* target) {
  if (int err = enter(Call::read_link)) return err;
  return real_.read_link(dir, name, target);
}

int FakePlatform::open_path(int dir, const std::string& name, OpenFile* handle) {
  if (int err = enter(Call::open_path)) return err;
  return real_.open_path(dir, name, handle);
}

int FakePlatform::open_read(int dir, const std::string& name, bool follow,
                            OpenFile* file) {
  if (int err = enter(Call::open_read)) return err;
  return real_.open_read(dir, name, follow, file);
}

int FakePlatform::open_write(int dir, const std::string& name, OpenFile* file) {
  if (int err = enter(Call::open_write)) return err;
  return real_.open_write(dir, name, file);
}

int FakePlatform::create_temp(int dir, const std::string& prefix, unsigned mode,
                              OpenFile* file, std::string* name) {
  // Noted before enter, so that a create which a fault stops still shows the mode it asked for.
  temp_modes_.push_back(mode);
  if (int err = enter(Call::create_temp)) return err;
  int err = real_.create_temp(dir, prefix, mode, file, name);
  // Logged only after success, when the file is open and its chosen name is known.
  if (err == 0) log(Call::create_temp, file->fd(), *name);
  return err;
}

int FakePlatform::create_unnamed(int dir, unsigned mode, OpenFile* file) {
  temp_modes_.push_back(mode);
  if (int err = enter(Call::create_unnamed)) return err;
  int err = real_.create_unnamed(dir, mode, file);
  if (err == 0) log(Call::create_unnamed, file->fd());
  return err;
}

int FakePlatform::link_unnamed(int fd, int dir, const std::string& name) {
  if (int err = enter(Call::link_unnamed)) return err;
  int err = real_.link_unnamed(fd, dir, name);
  if (err == 0) log(Call::link_unnamed, fd, name);
  return err;
}

int FakePlatform::name_unnamed(int fd, int dir, const std::string& prefix,
                               std::string* name) {
  if (int err = enter(Call::name_unnamed)) return err;
  int err = real_.name_unnamed(fd, dir, prefix, name);
  if (err == 0) log(Call::name_unnamed, fd, *name);
  return err;
}

int FakePlatform::lock(int fd) {
  if (int err = enter(Call::lock)) return err;
  return real_.lock(fd);
}

int FakePlatform::lock_shared(int fd) {
  if (int err = enter(Call::lock_shared)) return err;
  return real_.lock_shared(fd);
}

int FakePlatform::claim(int fd) {
  if (int err = enter(Call::claim)) return err;
  return real_.claim(fd);
}

int FakePlatform::duplicate(int fd, OpenFile* copy) {
  if (int err = enter(Call::duplicate)) return err;
  return real_.duplicate(fd, copy);
}

// No real lease is taken and the descriptor is ignored: one flag stands for all files. Clearing it
// here means that a break counts only if it comes after the lease was taken.
int FakePlatform::take_lease(int) {
  if (int err = enter(Call::take_lease)) return err;
  lease_broken_ = false;
  return 0;
}

// Reading the flag does not clear it; it stays until the next take_lease.
int FakePlatform::end_lease(int, bool* broken) {
  if (int err = enter(Call::end_lease)) return err;
  *broken = lease_broken_;
  return 0;
}

int FakePlatform::file_info(int fd, FileInfo* info) {
  if (int err = enter(Call::file_info)) return err;
  if (int err = real_.file_info(fd, info)) return err;
  hold_times(info);
  return 0;
}

int FakePlatform::describe_mount(int fd, MountFacts* facts) {
  if (int err = enter(Call::describe_mount)) return err;
  if (pretended_mount_) {
    *facts = *pretended_mount_;
    return 0;
  }
  return real_.describe_mount(fd, facts);
}

// The real read happens first, so the count of bytes is the true one and only their content is
// replaced. A read that a fault stops still uses up its number, so a zero_read set for that number
// has no effect.
int FakePlatform::read(int fd, char* buf, std::size_t n, std::int64_t offset,
                       std::size_t* got) {
  if (int err = enter(Call::read)) return err;
  if (int err = real_.read(fd, buf, n, offset, got)) return err;
  // enter has already counted this call, so this is its own number, from 1.
  int nth = made_[Call::read];
  if (std::find(zero_reads_.begin(), zero_reads_.end(), nth) != zero_reads_.end()) {
    ++injected_;
    std::fill(buf, buf + *got, '\0');
  }
  return 0;
}

int FakePlatform::write(int fd, const char* buf, std::size_t n, std::int64_t offset,
                        std::size_t* put) {
  if (int err = enter(Call::write)) return err;
  log(Call::write, fd);
  int nth = made_[Call::write];
  for (const ShortWrite& limit : short_writes_) {
    // A write that fits the limit passes whole and is not counted as injected. With at most 4
    // bytes from write 2 on, a 10-byte write puts 4; if the caller goes on with the rest, the next
    // puts 4 of 6, and the last 2 pass untouched.
    if (nth >= limit.first && (limit.last < 0 || nth <= limit.last) &&
        n > limit.max_bytes) {
      ++injected_;
      n = limit.max_bytes;
      // A limit of 0 reports success with nothing put and returns before the real write, so a
      // fail_after_write set for the same number does not come into play.
      if (n == 0) {
        *put = 0;
        return 0;
      }
      break;
    }
  }
  if (int err = real_.write(fd, buf, n, offset, put)) return err;
  // By now the bytes are in the file and their count is in put, although the caller is told of a
  // failure. If the write was also cut short, only the cut part was put.
  for (const auto& [when, err] : failed_after_writes_) {
    if (when == nth) {
      ++injected_;
      return err;
    }
  }
  return 0;
}

int FakePlatform::allocate(int fd, std::int64_t size) {
  // Noted before enter, so a refused reservation still shows the size it asked for.
  allocated_.push_back(size);
  if (int err = enter(Call::allocate)) return err;
  return real_.allocate(fd, size);
}

int FakePlatform::free_room(int fd, std::uint64_t* bytes) {
  if (int err = enter(Call::free_room)) return err;
  return real_.free_room(fd, bytes);
}

int FakePlatform::truncate(int fd, std::int64_t size) {
  if (int err = enter(Call::truncate)) return err;
  log(Call::truncate, fd);
  return real_.truncate(fd, size);
}

int FakePlatform::sync(int fd) {
  if (int err = enter(Call::sync)) return err;
  int err = real_.sync(fd);
  // Must follow the real flush: log reads the file's bytes at this moment as those the flush made
  // last.
  if (err == 0) log(Call::sync, fd);
  return err;
}

int FakePlatform::change_mode(int fd, unsigned mode) {
  if (int err = enter(Call::change_mode)) return err;
  return real_.change_mode(fd, mode);
}

int FakePlatform::change_owner(int fd, unsigned uid, unsigned gid) {
  if (int err = enter(Call::change_owner)) return err;
  return real_.change_owner(fd, uid, gid);
}

int FakePlatform::list_attributes(int fd, std::vector<std::string>* names) {
  if (int err = enter(Call::list_attributes)) return err;
  if (int err = real_.list_attributes(fd, names)) return err;
  // Added only once the real list has succeeded, and in order of name, as the map keeps them.
  for (const auto& extra : extra_attributes_) names->push_back(extra.first);
  return 0;
}

int FakePlatform::get_attribute(int fd, const std::string& name, std::string* value) {
  if (int err = enter(Call::get_attribute)) return err;
  // An added attribute hides a real one of the same name.
  if (auto extra = extra_attributes_.find(name); extra != extra_attributes_.end()) {
    *value = extra->second;
    return 0;
  }
  return real_.get_attribute(fd, name, value);
}

int FakePlatform::set_attribute(int fd, const std::string& name,
                                const std::string& value) {
  if (int err = enter(Call::set_attribute)) return err;
  // The value is dropped: get_attribute goes on giving the one the test registered. Faults still
  // apply, since enter came first.
  if (extra_attributes_.count(name)) return 0;
  int err = real_.set_attribute(fd, name, value);
  // Of all attributes only the mark of a rewrite in place becomes a step; others are set without a
  // trace in steps().
  if (err == 0 && name == rewrite_mark) log(Call::set_attribute, fd, name, value);
  return err;
}

int FakePlatform::remove_attribute(int fd, const std::string& name) {
  if (int err = enter(Call::remove_attribute)) return err;
  if (extra_attributes_.count(name)) return 0;
  int err = real_.remove_attribute(fd, name);
  if (err == 0 && name == rewrite_mark) log(Call::remove_attribute, fd, name);
  return err;
}

int FakePlatform::read_attribute_settings(std::string* text) {
  if (int err = enter(Call::read_attribute_settings)) return err;
  // An empty text counts as given, since the optional holds a value; only when none was set are
  // the real settings read.
  if (settings_) {
    *text = *settings_;
    return 0;
  }
  return real_.read_attribute_settings(text);
}

int FakePlatform::get_flags(int fd, unsigned* flags) {
  if (int err = enter(Call::get_flags)) return err;
  return real_.get_flags(fd, flags);
}

int FakePlatform::set_flags(int fd, unsigned flags) {
  if (int err = enter(Call::set_flags)) return err;
  return real_.set_flags(fd, flags);
}

int FakePlatform::entries_fixed(int dir, bool* fixed) {
  if (int err = enter(Call::entries_fixed)) return err;
  if (int err = real_.entries_fixed(dir, fixed)) return err;
  // Can only turn the answer to true. A directory that is really fixed stays so with the pretence
  // off, and a failure of the real call comes first.
  if (fixed_entries_) *fixed = true;
  return 0;
}

int FakePlatform::rename(int dir, const std::string& from, const std::string& to,
                         Over over) {
  if (int err = enter(Call::rename)) return err;
  int err = real_.rename(dir, from, to, over);
  // A rename works on entries, not on an open file, so the step has inode 0, with the old name
  // first and the new one second.
  if (err == 0) log(Call::rename, -1, from, to);
  return err;
}

int FakePlatform::exchange(int dir, const std::string& a, const std::string& b) {
  if (int err = enter(Call::exchange)) return err;
  int err = real_.exchange(dir, a, b);
  if (err == 0) log(Call::exchange, -1, a, b);
  return err;
}

int FakePlatform::remove(int dir, const std::string& name) {
  if (int err = enter(Call::remove)) return err;
  int err = real_.remove(dir, name);
  if (err == 0) log(Call::remove, -1, name);
  return err;
}

int FakePlatform::sync_dir(int dir) {
  if (int err = enter(Call::sync_dir)) return err;
  int err = real_.sync_dir(dir);
  // The step carries neither inode nor name: it marks only the point in the order at which the
  // directory was flushed.
  if (err == 0) log(Call::sync_dir);
  return err;
}

int FakePlatform::close(int fd) {
  if (int err = enter(Call::close)) {
    // As on Linux, a failed close still releases the descriptor; keeping it
    // open would leak it into every later test.
    real_.close(fd);
    return err;
  }
  return real_.close(fd);
}

void FakePlatform::set_console(int fd, bool is_console) {
  // Other descriptors are ignored, which keeps the index inside the array of two.
  if (fd == 0 || fd == 1) is_console_[fd] = is_console;
}

bool FakePlatform::is_console(int fd) {
  return (fd == 0 || fd == 1) && is_console_[fd];
}

// The text is kept twice: joined in one string, and as an entry per call among the console calls,
// where its place between pauses and reads shows.
void FakePlatform::write_console(const char* bytes, std::size_t n) {
  console_output_.append(bytes, n);
  console_calls_.push_back("write " + std::string(bytes, n));
}

void FakePlatform::write_error(const char* bytes, std::size_t n) {
  error_output_.append(bytes, n);
}

// Keys are kept by time, and those typed at the same time stay in the order they were added.
void FakePlatform::type_key(long long at_ms, char key) {
  keys_.emplace(at_ms, key);
}

// The entry is made before the clock moves, so it names the time the pause began: a first pause of
// 500 reads "pause 500 at 0" and leaves the clock at 500. No real time passes.
void FakePlatform::pause(int ms) {
  console_calls_.push_back("pause " + std::to_string(ms) + " at " +
                           std::to_string(clock_ms_));
  clock_ms_ += ms;
}

void FakePlatform::discard_keys() {
  // The first key later than now, so one typed exactly now is dropped as well. With keys at 100,
  // 500 and 900 and the clock at 500, two go and the one at 900 stays. They must be counted before
  // the erase, which ends the iterators.
  auto typed = keys_.upper_bound(clock_ms_);
  auto dropped = std::distance(keys_.begin(), typed);
  keys_.erase(keys_.begin(), typed);
  console_calls_.push_back("discard " + std::to_string(dropped));
}

// With no key to come it returns at once, so a test does not hang where a real run would wait.
void FakePlatform::read_key() {
  ++key_waits_;
  if (keys_.empty()) {
    console_calls_.push_back("read nothing");
    return;
  }
  // The first key typed, at once if it is waiting, or when it comes.
  auto first = keys_.begin();
  // The clock moves forward only: at 300, a key typed at 100 is read at 300, while one due at 800
  // takes the clock to 800.
  clock_ms_ = std::max(clock_ms_, first->first);
  console_calls_.push_back(std::string("read ") + first->second + " at " +
                           std::to_string(clock_ms_));
  keys_.erase(first);
}

void FakePlatform::set_up_signals() {
  signals_set_up_ = true;
}

// Keeps one name at a time: a new one replaces the last, and an empty one leaves nothing to
// remove. The directory is not noted.
void FakePlatform::remove_on_signal(int, const std::string& name) {
  doomed_ = name;
}

// Holds nest: after two holds, one release still leaves the signals held. enter notes for each
// call whether the depth is above 0.
void FakePlatform::hold_signals() {
  ++hold_depth_;
}

void FakePlatform::release_signals() {
  // A release without a hold leaves the depth at 0; below it, the next hold would not count as
  // one.
  if (hold_depth_ > 0) --hold_depth_;
}

}  // namespace reflow::testing
