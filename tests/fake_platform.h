// A platform for tests: real files underneath, any call failed on demand.
#ifndef REFLOW_TESTS_FAKE_PLATFORM_H_
#define REFLOW_TESTS_FAKE_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reflow/system/platform.h"
#include "reflow/system/posix_platform.h"

namespace reflow::testing {

// Every call of the seam, so that the fake can fail or record any one of
// them. The engine never names them; a call added to the seam gets its row
// here and in call_name.
enum class Call {
  open_dir,
  lookup,
  list_dir,
  read_link,
  open_path,
  open_read,
  open_write,
  create_temp,
  create_unnamed,
  lock,
  lock_shared,
  claim,
  take_lease,
  end_lease,
  duplicate,
  file_info,
  describe_mount,
  read,
  write,
  allocate,
  free_room,
  truncate,
  sync,
  change_mode,
  change_owner,
  list_attributes,
  get_attribute,
  set_attribute,
  remove_attribute,
  read_attribute_settings,
  get_flags,
  set_flags,
  entries_fixed,
  link_unnamed,
  name_unnamed,
  rename,
  exchange,
  remove,
  sync_dir,
  close,
};

// The name of a call, for test messages.
const char* call_name(Call call);

// The calls of a run as "0 open_dir, 1 lookup, ...", for test messages.
std::string call_list(const std::vector<Call>& calls);

// Every file call goes to a real PosixPlatform, so a run works on real files,
// unless a fault set up beforehand takes its place. The console is simulated
// entirely: nothing reaches the real standard handles. So are leases: a
// real one would make the test's own writes to the file during a run wait
// for the system to break it.
class FakePlatform : public Platform {
 public:
  // Makes the nth call of this kind (counting from 1) return err without
  // doing anything; only a failed close still releases its descriptor, as
  // Linux does.
  void fail(Call call, int err, int nth = 1);
  // Makes the call at this position of calls() (counting from 0) return err
  // without doing anything.
  void fail_at(std::size_t index, int err);
  // Makes count writes, from the nth on, put at most max_bytes each (0 puts
  // nothing) and still report success; count -1 means every later write.
  void short_write(std::size_t max_bytes, int nth = 1, int count = 1);
  // Makes the nth read (counting from 1) succeed but give zeros in place
  // of the bytes, as a file system that loses track of a file's blocks
  // does.
  void zero_read(int nth);
  // Makes the nth write put all of its bytes and then report err, as a
  // write that fills the disk part way and is refused does.
  void fail_after_write(int nth, int err);
  // Runs action just before the nth call of this kind, before any fault.
  void before(Call call, int nth, std::function<void()> action);
  // Runs action just before every call, with the call's position in calls()
  // and its kind, before any fault: a test can change the files between
  // any two calls of a run.
  void before_each(std::function<void(std::size_t index, Call call)> action);
  // Runs action once, just before the first call after the load's reads:
  // when the file has been loaded and the write-back has not begun.
  void after_load(std::function<void()> action);
  // With still, lookup and file_info report each file's modification and
  // change times as they first reported them since, as a kernel whose
  // clock moves in coarse ticks does for changes made within one tick;
  // without, they report the times again as the file has them.
  void stand_times_still(bool still);
  // With hide, lookup and file_info tell no mount (0), as a system without
  // mount ids does; with elsewhere, they put every regular file on a mount
  // of its own, as a file mounted on its entry is.
  void hide_mounts(bool hide) { hide_mounts_ = hide; }
  void mount_files_elsewhere(bool elsewhere) { files_elsewhere_ = elsewhere; }
  // Makes describe_mount tell facts of every file, as a network client's
  // mount would, in place of what the real mount says.
  void pretend_mount(const MountFacts& facts) { pretended_mount_ = facts; }
  // With fixed, every directory lets entries be added but not removed, as
  // an append-only one does.
  void fix_entries(bool fixed) { fixed_entries_ = fixed; }
  // Gives every file an attribute name that holds value, as a file system
  // with attributes of its own kind would: list_attributes names it after
  // the file's own attributes, get_attribute gives value, and setting or
  // removing it succeeds without touching the real file.
  void add_attribute_everywhere(const std::string& name, const std::string& value);
  // Breaks the lease that take_lease gave, as another process's open for
  // writing would: end_lease then reports it broken.
  void break_lease() { lease_broken_ = true; }

  // What a successful call did to what a power cut could leave on the
  // disk: the file it worked on (by inode, 0 for none), the entries it
  // named (for an attribute, its name), and for a flush the bytes the file
  // held then and whether it carried the mark of a rewrite in place.
  struct Step {
    Call call;
    std::uint64_t inode;
    std::string name;
    std::string other;
    std::string bytes;
    bool marked = false;
  };
  // The steps of every create, link, rename, exchange, remove, write,
  // truncate, flush and change of the mark that succeeded, in order.
  const std::vector<Step>& steps() const { return steps_; }

  // Every file call made so far, in order, failed ones included.
  const std::vector<Call>& calls() const { return calls_; }
  // Whether the call at this position of calls() was failed by a fault.
  bool failed(std::size_t index) const {
    return index < failed_.size() && failed_[index];
  }
  // For each of calls(), whether the signals that end a run were held.
  const std::vector<bool>& held() const { return held_; }
  // The entry a signal would remove now, as "" or the name given.
  const std::string& doomed() const { return doomed_; }
  // How many calls were failed, plus how many writes were cut short.
  int injected() const { return injected_; }
  // The size asked of each allocate, and the mode asked of each create,
  // in order, failed ones included.
  const std::vector<std::int64_t>& allocated() const { return allocated_; }
  const std::vector<unsigned>& temp_modes() const { return temp_modes_; }

  // Makes read_attribute_settings give text, as if the system's settings
  // said it, instead of reading them.
  void attribute_settings(std::string text) { settings_ = std::move(text); }

  // Whether is_console(fd) answers true; both start false.
  void set_console(int fd, bool is_console);
  // All bytes written to standard output.
  const std::string& console_output() const { return console_output_; }
  // All bytes written to standard error.
  const std::string& error_output() const { return error_output_; }
  // Has key typed at the console at_ms on the console's clock. The clock
  // starts at 0 and moves only as the run pauses and as a read waits for
  // the next key: a key typed at or before the clock's time waits to be
  // read or discarded, a later one comes when the clock gets there.
  void type_key(long long at_ms, char key);
  // The console's clock now.
  long long clock_ms() const { return clock_ms_; }
  // The console calls of the run, in order: "write TEXT", "pause MS at T"
  // (T the clock's time when it began), "discard N" (N keys dropped),
  // "read K at T" for the key K read at time T, or "read nothing" where no
  // key was typed and none was to come, so that a real run would still be
  // waiting.
  const std::vector<std::string>& console_calls() const { return console_calls_; }
  // How many times read_key was called.
  int key_waits() const { return key_waits_; }
  // Whether set_up_signals was called.
  bool signals_set_up() const { return signals_set_up_; }

  int open_dir(int dir, const std::string& path, OpenFile* handle) override;
  int lookup(int dir, const std::string& name, FileInfo* info) override;
  int list_dir(int dir, const std::string& prefix,
               std::vector<std::string>* names) override;
  int read_link(int dir, const std::string& name, std::string* target) override;
  int open_path(int dir, const std::string& name, OpenFile* handle) override;
  int open_read(int dir, const std::string& name, bool follow, OpenFile* file) override;
  int open_write(int dir, const std::string& name, OpenFile* file) override;
  int create_temp(int dir, const std::string& prefix, unsigned mode, OpenFile* file,
                  std::string* name) override;
  int create_unnamed(int dir, unsigned mode, OpenFile* file) override;
  int link_unnamed(int fd, int dir, const std::string& name) override;
  int name_unnamed(int fd, int dir, const std::string& prefix,
                   std::string* name) override;
  int lock(int fd) override;
  int lock_shared(int fd) override;
  int claim(int fd) override;
  int take_lease(int fd) override;
  int end_lease(int fd, bool* broken) override;
  int duplicate(int fd, OpenFile* copy) override;
  int file_info(int fd, FileInfo* info) override;
  int describe_mount(int fd, MountFacts* facts) override;
  int read(int fd, char* buf, std::size_t n, std::int64_t offset,
           std::size_t* got) override;
  int write(int fd, const char* buf, std::size_t n, std::int64_t offset,
            std::size_t* put) override;
  int allocate(int fd, std::int64_t size) override;
  int free_room(int fd, std::uint64_t* bytes) override;
  int truncate(int fd, std::int64_t size) override;
  int sync(int fd) override;
  int change_mode(int fd, unsigned mode) override;
  int change_owner(int fd, unsigned uid, unsigned gid) override;
  int list_attributes(int fd, std::vector<std::string>* names) override;
  int get_attribute(int fd, const std::string& name, std::string* value) override;
  int set_attribute(int fd, const std::string& name, const std::string& value) override;
  int remove_attribute(int fd, const std::string& name) override;
  int read_attribute_settings(std::string* text) override;
  int get_flags(int fd, unsigned* flags) override;
  int set_flags(int fd, unsigned flags) override;
  int entries_fixed(int dir, bool* fixed) override;
  int rename(int dir, const std::string& from, const std::string& to, Over over) override;
  int exchange(int dir, const std::string& a, const std::string& b) override;
  int remove(int dir, const std::string& name) override;
  int sync_dir(int dir) override;
  int close(int fd) override;

  unsigned user_id() override { return real_.user_id(); }
  bool is_console(int fd) override;
  void write_console(const char* bytes, std::size_t n) override;
  void write_error(const char* bytes, std::size_t n) override;
  void pause(int ms) override;
  void discard_keys() override;
  void read_key() override;
  void set_up_signals() override;
  void remove_on_signal(int dir, const std::string& name) override;
  void hold_signals() override;
  void release_signals() override;

 private:
  // Matches either the nth call of a kind or the call at a position.
  struct Fault {
    Call call;
    int nth;            // 0 when index is used
    std::size_t index;  // position in calls_, when nth is 0
    int err;
  };
  struct ShortWrite {
    std::size_t max_bytes;
    int first;
    int last;  // -1: no end
  };
  struct Hook {
    Call call;
    int nth;
    std::function<void()> action;
  };

  // Records the call and runs its hooks; gives the errno it must fail with,
  // or 0 when it is to be done for real.
  int enter(Call call);
  // Adds a step for the file open at fd (-1: none).
  void log(Call call, int fd = -1, const std::string& name = "",
           const std::string& other = "");
  // Puts the times that stand still into what a call reports.
  void hold_times(FileInfo* info);

  PosixPlatform real_;
  std::vector<Call> calls_;
  std::vector<Step> steps_;
  std::optional<std::string> settings_;
  std::vector<bool> held_;
  std::vector<bool> failed_;
  int hold_depth_ = 0;
  std::string doomed_;
  std::map<Call, int> made_;  // calls of each kind so far
  std::vector<Fault> faults_;
  std::vector<ShortWrite> short_writes_;
  std::vector<int> zero_reads_;
  std::vector<std::pair<int, int>> failed_after_writes_;  // nth, err
  std::vector<Hook> hooks_;
  std::vector<std::function<void(std::size_t, Call)>> each_hooks_;
  int injected_ = 0;
  std::vector<std::int64_t> allocated_;
  std::vector<unsigned> temp_modes_;
  std::map<std::string, std::string> extra_attributes_;
  bool times_still_ = false;
  bool hide_mounts_ = false;
  bool files_elsewhere_ = false;
  std::optional<MountFacts> pretended_mount_;
  bool fixed_entries_ = false;
  bool lease_broken_ = false;
  // The times first reported since they stand still, by device and inode.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::int64_t, std::int64_t>>
      still_times_;

  bool is_console_[2] = {false, false};
  std::string console_output_;
  std::string error_output_;
  int key_waits_ = 0;
  long long clock_ms_ = 0;
  std::multimap<long long, char> keys_;  // by the time they are typed
  std::vector<std::string> console_calls_;
  bool signals_set_up_ = false;
};

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_FAKE_PLATFORM_H_
