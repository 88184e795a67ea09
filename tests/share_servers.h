// Network shares for the tests: real servers started on 127.0.0.1, each
// from a scratch directory of its own with its own configuration and keys,
// and the real clients that mount them. Every process is started here and
// stopped by its id, and every mount is the mount guard's, in the test's
// own mount namespace: nothing is left, however a test ends. Needs root; what the machine
// lacks is a refusal with its reason, before anything is written.
#ifndef REFLOW_TESTS_SHARE_SERVERS_H_
#define REFLOW_TESTS_SHARE_SERVERS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "mount_guard.h"

namespace reflow::testing {

// A program run in the background for a test, its output in a log file:
// the first process of a process namespace of its own, under a keeper
// that dies with the test, so that the program and all it starts end with
// the test however it ends; stopped by the keeper's id when it goes.
class Daemon {
 public:
  struct Options {
    std::string log;               // where its standard output and error go
    std::vector<std::string> env;  // NAME=VALUE entries added to its own
    uid_t uid = 0;                 // the user it runs as, when not root
    gid_t gid = 0;
    bool private_run_dir = false;  // a tmpfs of its own on /run (sshd's)
  };
  Daemon() = default;
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts argv. On success, gives "" and the process runs. On failure,
  // gives why.
  std::string start(const std::vector<std::string>& argv, const Options& options);
  // Whether it still runs.
  bool running();
  // Ends it and all it started (SIGKILL); waits for the keeper. Cannot fail.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;  // the keeper's
};

// The kinds of share, each a server and the client that mounts it.
enum class ShareKind { sshfs, smb_plain, smb_windows, davfs, rclone_off, rclone_writes };

// A share of one kind, served from served() and mounted on root().
class Share {
 public:
  // Starts the server and mounts the share under base, a directory that
  // only this share uses. With small_disk, what the server holds lies on a
  // tmpfs of that many KiB, so that it can be filled. With uncached, the
  // client is mounted with the options that turn its caches of names,
  // attributes and listings off (uncached_options()).
  Share(ShareKind kind, const std::string& base, int small_disk_kib = 0,
        bool uncached = false);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Why the share could not be made, or "".
  const std::string& refusal() const { return refusal_; }
  // Where the client shows the share: the tools run here.
  const std::string& root() const { return root_; }
  // The server's own directory of the share.
  const std::string& served() const { return served_; }
  // The user that the server acts as on its files.
  uid_t server_uid() const { return server_uid_; }
  gid_t server_gid() const { return server_gid_; }

  // Unmounts the share, which makes the client send all it holds and end,
  // and mounts it afresh, so that the client knows nothing but what the
  // server holds now. On success, gives "". On failure, gives why.
  std::string remount();

 private:
  std::string mount();
  void unmount();
  std::string start_server();

  ShareKind kind_;
  bool uncached_ = false;
  std::string base_, root_, mnt_, served_, refusal_;
  int port_ = 0, rc_port_ = 0;
  uid_t server_uid_ = 0;
  gid_t server_gid_ = 0;
  bool mounted_ = false;
  // The client's mount, and the small disk's; the client's driver runs
  // under it and ends with the test.
  MountGuard guard_;
  Daemon server_;
};

// The kind's name for test names and messages.
const char* share_label(ShareKind kind);

// The client's options that turn its caches off, as a user would give
// them, or "" where the kind has none.
const char* uncached_options(ShareKind kind);

}  // namespace reflow::testing

#endif  // REFLOW_TESTS_SHARE_SERVERS_H_
