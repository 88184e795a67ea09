#include "share_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "program_runner.h"

extern char** environ;

namespace reflow::testing {

namespace {

// How long a server or a client may take to come up, or to go, on a
// machine that other tests load: generous, as only a fault reaches it.
constexpr int start_deadline_ms = 60000;
constexpr int stop_deadline_ms = 30000;

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A short wait between two looks at something another process does.
void pause_a_little() {
  struct timespec pause = {0, 20 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(path.c_str(), mode);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last lines of a log, for a refusal's reason.
std::string tail_of(const std::string& log) {
  std::string text = read_text(log);
  if (text.size() > 600) text = text.substr(text.size() - 600);
  return text;
}

// A port on 127.0.0.1 that nobody listens on just now.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(s);
  return port;
}

bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool up = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return up;
}

// What a server on 127.0.0.1 answers to an empty POST of path, headers
// and all; "" when it cannot be reached.
std::string http_post(int port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string ask =
        "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    if (::send(s, ask.data(), ask.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(ask.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(s, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return answer;
}

// Runs a helper to its end; gives "" when it succeeded, or what it said.
std::string helper(const std::vector<std::string>& argv, const std::string& input = "",
                   const std::vector<std::string>& env = {}) {
  RunOptions options;
  options.timeout_ms = start_deadline_ms;
  options.env = env;
  std::string in_path;
  if (!input.empty()) {
    const char* dir = getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/share-input-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return "cannot make an input file";
    ::close(fd);
    write_text(pattern, input, 0600);
    options.stdin_path = pattern;
    in_path = pattern;
  }
  RunResult r = run_program(argv[0], {argv.begin() + 1, argv.end()}, options);
  if (!in_path.empty()) ::unlink(in_path.c_str());
  if (r.exit_status == 0) return "";
  return argv[0] + " exited with " + std::to_string(r.exit_status) + ": " + r.err + r.out;
}

bool installed(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

bool nobody(uid_t* uid, gid_t* gid) {
  return nobody_ids(uid, gid);
}

void own(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) {
    // Left as it is: the server's refusals then tell.
  }
}

// Whether rclone, asked by its remote control on port, has no upload
// queued or under way.
bool rclone_idle(int port) {
  std::string stats = http_post(port, "/vfs/stats");
  std::erase_if(stats,
                [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  return stats.find("\"uploadsInProgress\":0") != std::string::npos &&
         stats.find("\"uploadsQueued\":0") != std::string::npos;
}

// Whether rclone's cache under dir still holds a file it has not sent:
// its record of each file says "Dirty" from the first write until the
// upload is done. Only the records are read: an open of the file through
// the mount would put its upload off again.
bool rclone_holds_unsent(const std::string& dir) {
  std::error_code ignored;
  if (!std::filesystem::exists(dir, ignored)) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
    if (!entry.is_regular_file(ignored)) continue;
    if (read_text(entry.path()).find("\"Dirty\": true") != std::string::npos) return true;
  }
  return false;
}

// Waits until rclone has sent all that its cache holds: its remote
// control on port says that no upload waits or goes on, and no record in
// its cache under base says that a file is yet to be sent (a file just
// closed may not be queued yet). The deadline is for a fault alone.
void wait_for_rclone(int port, const std::string& base) {
  long long deadline = now_ms() + stop_deadline_ms;
  std::string meta = base + "/client/cache/vfsMeta";
  while (!(rclone_idle(port) && !rclone_holds_unsent(meta)) && now_ms() < deadline)
    pause_a_little();
}

}  // namespace

std::string Daemon::start(const std::vector<std::string>& argv, const Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : options.env) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(entry);
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int log = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return "cannot open the log " + options.log;
  const pid_t test = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    // A keeper that dies with the test, and the server the first process
    // of a process namespace of its own beneath it: when the keeper goes,
    // the server goes, and the kernel ends every process it started.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(126);
    if (::unshare(CLONE_NEWPID) != 0) {
      ::dprintf(log, "cannot make a process namespace: %s\n", std::strerror(errno));
      ::_exit(126);
    }
    pid_t server = ::fork();
    if (server < 0) ::_exit(126);
    if (server > 0) {
      int status = 0;
      while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
    }
    // Its parent lies outside its namespace, where getppid() says 0: the
    // keeper's death is caught from here on.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(126);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (options.private_run_dir) {
      // sshd wants its directory under /run; a tmpfs of its own there, in a
      // mount namespace of its own, leaves the system's /run alone.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
          ::mkdir("/run/sshd", 0755) != 0) {
        ::dprintf(2, "cannot make a /run of its own: %s\n", std::strerror(errno));
        ::_exit(126);
      }
    }
    if (options.uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(options.gid) != 0 ||
          ::setuid(options.uid) != 0) {
        ::_exit(126);
      }
    }
    // Set last: a change of user clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::dprintf(2, "cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(log);
  pid_ = pid;
  return "";
}

bool Daemon::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    pid_ = -1;
    return false;
  }
  return got == 0;
}

void Daemon::stop() {
  if (pid_ <= 0) return;
  // The keeper: the server and all it started go with it. What a server
  // holds lies in its files already; nothing is lost by the kill.
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

const char* share_label(ShareKind kind) {
  switch (kind) {
    case ShareKind::sshfs:
      return "sshfs";
    case ShareKind::smb_plain:
      return "smbnetfs";
    case ShareKind::smb_windows:
      return "smbnetfs_windows";
    case ShareKind::davfs:
      return "davfs";
    case ShareKind::rclone_off:
      return "rclone";
    case ShareKind::rclone_writes:
      return "rclone_writes";
  }
  return "share";
}

const char* uncached_options(ShareKind kind) {
  switch (kind) {
    case ShareKind::sshfs:
      return "-o dir_cache=no,attr_timeout=0,entry_timeout=0";
    case ShareKind::smb_plain:
    case ShareKind::smb_windows:
      return "-o attr_timeout=0,entry_timeout=0";
    case ShareKind::davfs:
      return "file_refresh 0 and dir_refresh 0 in davfs2.conf";
    case ShareKind::rclone_off:
    case ShareKind::rclone_writes:
      return "--dir-cache-time 0s --attr-timeout 0s";
  }
  return "";
}

Share::Share(ShareKind kind, const std::string& base, int small_disk_kib, bool uncached)
    : kind_(kind), uncached_(uncached), base_(base) {
  mnt_ = base + "/mnt";
  served_ = base + "/served";
  std::filesystem::create_directories(mnt_);
  std::filesystem::create_directories(served_);
  if (!nobody(&server_uid_, &server_gid_)) {
    refusal_ = "no user nobody for the server to act as";
    return;
  }
  if (small_disk_kib > 0 &&
      !guard_.mount("tmpfs", served_, "tmpfs",
                    "size=" + std::to_string(small_disk_kib) + "k")) {
    refusal_ = "tmpfs for the share: " + guard_.refusal().why;
    return;
  }
  // rclone's mount serves as root what lies beneath it; the servers act as
  // a user of their own on what they serve.
  bool rclone = kind == ShareKind::rclone_off || kind == ShareKind::rclone_writes;
  if (rclone) server_uid_ = server_gid_ = 0;
  own(served_, server_uid_, server_gid_);
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    refusal_ = "no /dev/fuse for the client";
    return;
  }
  if (kind == ShareKind::davfs) {
    // mount.davfs keeps its process id in a directory of the system's; one
    // of the share's own takes its place, for this test alone.
    std::string run = base + "/client/run";
    std::filesystem::create_directories(run);
    struct group* davfs = ::getgrnam("davfs2");
    if (davfs == nullptr) {
      refusal_ = "no group davfs2 (davfs2)";
      return;
    }
    if (::chown(run.c_str(), 0, davfs->gr_gid) != 0 || ::chmod(run.c_str(), 01775) != 0 ||
        !guard_.bind(run, "/run/mount.davfs")) {
      refusal_ = "no directory of its own for mount.davfs: " + guard_.refusal().why;
      return;
    }
  }
  refusal_ = start_server();
  if (!refusal_.empty()) return;
  refusal_ = mount();
}

std::string Share::start_server() {
  std::string dir = base_ + "/server";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  Daemon::Options options;
  options.log = dir + "/log";
  std::vector<std::string> argv;
  switch (kind_) {
    case ShareKind::sshfs: {
      for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/sshfs"}) {
        if (!installed(p)) return std::string(p) + " is missing (openssh-server, sshfs)";
      }
      for (const char* key : {"host_key", "client_key"}) {
        if (std::string why = helper({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N",
                                      "", "-f", dir + "/" + key});
            !why.empty()) {
          return why;
        }
      }
      std::filesystem::copy_file(dir + "/client_key.pub", dir + "/authorized_keys");
      ::chmod((dir + "/authorized_keys").c_str(), 0644);
      break;
    }
    case ShareKind::smb_plain:
    case ShareKind::smb_windows:
      for (const char* p :
           {"/usr/sbin/smbd", "/usr/bin/smbpasswd", "/usr/bin/smbnetfs"}) {
        if (!installed(p)) return std::string(p) + " is missing (samba, smbnetfs)";
      }
      if (kind_ == ShareKind::smb_windows &&
          !std::filesystem::exists(
              "/usr/lib/x86_64-linux-gnu/samba/vfs/streams_xattr.so") &&
          !std::filesystem::exists("/usr/lib/samba/vfs/streams_xattr.so")) {
        return "samba's streams_xattr module is missing (samba-vfs-modules)";
      }
      for (const char* sub : {"run", "lock", "state", "cache", "private", "ncalrpc"})
        std::filesystem::create_directories(dir + "/" + sub);
      break;
    case ShareKind::davfs:
      for (const char* p : {"/usr/bin/rclone", "/usr/sbin/mount.davfs"}) {
        if (!installed(p)) return std::string(p) + " is missing (rclone, davfs2)";
      }
      std::filesystem::create_directories(dir + "/home");
      own(dir + "/home", server_uid_, server_gid_);
      break;
    case ShareKind::rclone_off:
    case ShareKind::rclone_writes:
      if (!installed("/usr/bin/rclone")) return "/usr/bin/rclone is missing (rclone)";
      return "";  // the mount is the server
  }
  // A port that a server of another test takes meanwhile fails the start:
  // another is tried.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    if (port_ == 0) return "no free port on 127.0.0.1";
    std::string port = std::to_string(port_);
    switch (kind_) {
      case ShareKind::sshfs:
        write_text(
            dir + "/sshd_config",
            "ListenAddress 127.0.0.1\nPort " + port + "\nHostKey " + dir +
                "/host_key\nAuthorizedKeysFile " + dir +
                "/authorized_keys\nPidFile none\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                "PermitRootLogin no\nAllowUsers nobody\nStrictModes no\nUsePAM no\n"
                "Subsystem sftp internal-sftp\nLogLevel ERROR\n");
        argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
        options.private_run_dir = true;
        break;
      case ShareKind::smb_plain:
      case ShareKind::smb_windows: {
        std::string share = "[share]\n  path = " + served_ + "\n  read only = no\n";
        if (kind_ == ShareKind::smb_windows) {
          share +=
              "  vfs objects = acl_xattr streams_xattr\n  store dos attributes = yes\n"
              "  case sensitive = no\n";
        }
        write_text(dir + "/smb.conf",
                   "[global]\n  server role = standalone server\n  smb ports = " + port +
                       "\n  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
                       "  disable netbios = yes\n  pid directory = " +
                       dir + "/run\n  lock directory = " + dir +
                       "/lock\n  state directory = " + dir +
                       "/state\n  cache directory = " + dir + "/cache\n  private dir = " +
                       dir + "/private\n  ncalrpc dir = " + dir +
                       "/ncalrpc\n  passdb backend = tdbsam:" + dir +
                       "/private/passdb.tdb\n  log file = " + dir +
                       "/log.smbd\n  load printers = no\n  printcap name = /dev/null\n"
                       "  disable spoolss = yes\n  server min protocol = SMB2\n" +
                       share);
        if (attempt == 0) {
          if (std::string why = helper(
                  {"/usr/bin/smbpasswd", "-c", dir + "/smb.conf", "-s", "-a", "nobody"},
                  "reflow\nreflow\n");
              !why.empty()) {
            return why;
          }
        }
        argv = {"/usr/sbin/smbd", "--foreground", "--no-process-group", "-s",
                dir + "/smb.conf"};
        break;
      }
      case ShareKind::davfs:
        argv = {"/usr/bin/rclone", "serve", "webdav", served_, "--addr",
                "127.0.0.1:" + port, "--user", "reflow", "--pass", "reflow", "--config",
                "/dev/null",
                // Its listings are the directory's own at each request: the
                // tests put files there behind its back, as another client.
                "--dir-cache-time", "0s"};
        options.uid = server_uid_;
        options.gid = server_gid_;
        options.env = {"HOME=" + dir + "/home", "XDG_CACHE_HOME=" + dir + "/home"};
        break;
      default:
        break;
    }
    why = server_.start(argv, options);
    if (!why.empty()) return why;
    long long deadline = now_ms() + start_deadline_ms;
    while (server_.running() && !listening(port_) && now_ms() < deadline)
      pause_a_little();
    if (listening(port_) && server_.running()) return "";
    server_.stop();
    why = argv[0] + " did not listen on port " + port + ": " + tail_of(options.log);
  }
  return why;
}

std::string Share::mount() {
  std::string dir = base_ + "/client";
  std::filesystem::create_directories(dir);
  std::string server = base_ + "/server";
  std::string log = dir + "/log";
  std::string program;
  std::vector<std::string> args, env;
  root_ = mnt_;
  switch (kind_) {
    case ShareKind::sshfs:
      program = "sshfs";
      args = {"-f",
              "-F",
              "/dev/null",
              "-o",
              "IdentityFile=" + server + "/client_key,Port=" + std::to_string(port_) +
                  ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes",
              "nobody@127.0.0.1:" + served_,
              mnt_};
      break;
    case ShareKind::smb_plain:
    case ShareKind::smb_windows: {
      std::string home = dir + "/home";
      std::filesystem::create_directories(home + "/.smb");
      write_text(home + "/.smb/smb.conf",
                 "[global]\n  client min protocol = SMB2\n  disable netbios = yes\n",
                 0600);
      write_text(home + "/.smb/smbnetfs.conf",
                 "auth \"nobody\" \"reflow\"\nsmb_query_browsers \"false\"\n", 0600);
      program = "smbnetfs";
      args = {mnt_, "-f", "-o", "config=" + home + "/.smb/smbnetfs.conf"};
      env = {"HOME=" + home};
      root_ = mnt_ + "/127.0.0.1:" + std::to_string(port_) + "/share";
      break;
    }
    case ShareKind::davfs: {
      // A cache of its own, empty at each mount: davfs2 would take the
      // listings it kept for fresh.
      std::string cache = dir + "/cache";
      std::filesystem::remove_all(cache);
      std::filesystem::create_directories(cache);
      struct group* davfs = ::getgrnam("davfs2");
      if (davfs == nullptr) return "no group davfs2 (davfs2)";
      if (::chown(cache.c_str(), 0, davfs->gr_gid) != 0)
        return "cannot give the cache to davfs2";
      ::chmod(cache.c_str(), 0775);
      ::chmod(dir.c_str(), 0755);
      std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
      write_text(dir + "/secrets", url + " reflow reflow\n", 0600);
      // Directory listings need the larger buffer on recent kernels.
      write_text(dir + "/davfs2.conf",
                 "buf_size 64\ncache_dir " + cache + "\nuse_locks 0\nsecrets " + dir +
                     "/secrets\n" + (uncached_ ? "file_refresh 0\ndir_refresh 0\n" : ""));
      program = "mount.davfs";
      args = {"-o", "conf=" + dir + "/davfs2.conf", url, mnt_};
      break;
    }
    case ShareKind::rclone_off:
    case ShareKind::rclone_writes:
      program = "rclone";
      args = {"mount",
              served_,
              mnt_,
              "--config",
              "/dev/null",
              "--cache-dir",
              dir + "/cache",
              "--vfs-cache-mode",
              kind_ == ShareKind::rclone_off ? "off" : "writes",
              "--vfs-write-back",
              "1s"};
      if (kind_ == ShareKind::rclone_writes) {
        // Its remote control tells when its uploads are done.
        rc_port_ = free_port();
        if (rc_port_ == 0) return "no free port on 127.0.0.1";
        args.insert(args.end(), {"--rc", "--rc-no-auth", "--rc-addr",
                                 "127.0.0.1:" + std::to_string(rc_port_)});
      }
      env = {"HOME=" + dir};
      break;
  }
  // The options a user gives on the command line, as README names them
  // (davfs2's are in its configuration, above).
  if (uncached_ && kind_ != ShareKind::davfs) {
    std::istringstream words(uncached_options(kind_));
    for (std::string word; words >> word;) args.push_back(word);
  }
  if (!guard_.mount_driver(program, args, mnt_, start_deadline_ms, env, log))
    return guard_.refusal().why;
  mounted_ = true;
  long long deadline = now_ms() + start_deadline_ms;
  // What an earlier mount left unsent, rclone sends first.
  if (kind_ == ShareKind::rclone_writes) wait_for_rclone(rc_port_, base_);
  // The share itself answers once the client has reached the server.
  struct stat st;
  while (::stat(root_.c_str(), &st) != 0 && now_ms() < deadline) pause_a_little();
  if (::stat(root_.c_str(), &st) != 0) {
    return root_ + " does not answer: " + std::strerror(errno) + ": " + tail_of(log);
  }
  return "";
}

void Share::unmount() {
  if (!mounted_) return;
  // rclone ends without sending what its cache holds: it is waited for.
  if (kind_ == ShareKind::rclone_writes) wait_for_rclone(rc_port_, base_);
  // Each client ends by itself once unmounted, after the requests it has
  // taken (davfs2 sends what its cache holds then; rclone finishes a write
  // of a file closed just before): it is let end, not killed.
  guard_.unmount(mnt_, stop_deadline_ms);
  mounted_ = false;
}

std::string Share::remount() {
  unmount();
  return mount();
}

Share::~Share() {
  unmount();
  server_.stop();
}

}  // namespace reflow::testing
