// The harness on POSIX: rungen is forked and executed with descriptors 0 to
// 2 only, as from a shell, and reaped with its resource use.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <arpa/inet.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "harness.h"

namespace rungen_test {

const std::string_view kNewline = "\n";

extern "C" char** environ;

namespace {

// The ordinary user a run may be started as: nobody, where there is one.
const passwd* ordinary_user() { return getpwnam("nobody"); }

// Why a test cannot run `program`, which Debian has in `package`, or
// nothing where it can.
std::string missing(const std::string& program, const std::string& package) {
  if (std::system(("command -v " + program + " >/dev/null").c_str()) == 0) return "";
  return program + " is missing (Debian: " + package + ")";
}

// A pipe whose ends the started program does not inherit; pipe2 is not on
// every system.
bool make_pipe(int (&fds)[2]) {
  return pipe(fds) == 0 && fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 &&
         fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

// Takes the ids of `user` for good, in a child about to run rungen.
bool become(const passwd* user) {
  return setgroups(0, nullptr) == 0 && setgid(user->pw_gid) == 0 &&
         setuid(user->pw_uid) == 0;
}

// What `attempt` found missing, tried in a child of the test, since what it
// changes (a namespace, the user) would be the test's for good; nothing where
// it had all it needed.
std::string in_child(const std::function<std::string()>& attempt) {
  int fds[2];
  if (!make_pipe(fds)) return "no pipe to a child";
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string why = attempt();
    _exit(write(fds[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0
                                                                                    : 1);
  }
  close(fds[1]);
  std::string why;
  char bytes[256];
  for (ssize_t n; (n = read(fds[0], bytes, sizeof bytes)) > 0;) {
    why.append(bytes, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "the child that tried it did not say";
  }
  return why;
}

#ifdef __linux__
bool write_file(const char* path, const std::string& bytes) {
  const int fd = open(path, O_WRONLY);
  const bool done = fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
                                   static_cast<ssize_t>(bytes.size());
  if (fd >= 0) close(fd);
  return done;
}

// Gives this process a mount namespace of its own whose /dev is a folder of
// nothing, as in a bare container; the step that failed, with errno, or
// nothing. Root takes one outright; another user, or root without
// CAP_SYS_ADMIN, in a user namespace of its own where it keeps its ids.
const char* empty_dev() {
  if (unshare(CLONE_NEWNS) != 0) {
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "unshare";
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", uid + " " + uid + " 1") ||
        !write_file("/proc/self/gid_map", gid + " " + gid + " 1")) {
      return "mapping the user into its namespace";
    }
  }
  // Nothing mounted here may reach the test's own namespace. In a chroot /
  // is no mount point, and cannot be made private; /dev may be one.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
      mount("none", "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "making / or /dev private";
  }
  if (mount("none", "/dev", "tmpfs", 0, "size=64k") != 0) return "mounting an empty /dev";
  return nullptr;
}
#endif

}  // namespace

void child::say(std::string_view bytes) const {
  EXPECT_EQ(write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

bool child::pour(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = write(pipe, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void child::kill_now() const { kill(pid, SIGKILL); }

int broken_pipe_signal() { return SIGPIPE; }

void child::end() {
  if (pipe >= 0) close(pipe);
  pipe = -1;
}

long io_count(pid_t pid, std::string_view name) {
  std::istringstream io(slurp("/proc/" + std::to_string(pid) + "/io"));
  long value = -1;
  for (std::string key; io >> key;) {
    if (key == name) io >> value;
  }
  return value;
}

child start_rungen(const launch& how, const fs::path& dir, const fs::path& input,
                   const fs::path& out, const fs::path& err) {
  // A test that feeds a pipe must see a failed write, not die of it.
  signal(SIGPIPE, SIG_IGN);
  child started;
  // Both kept where vfork's child cannot clobber them.
  volatile int in = -1;
  if (input.empty()) {
    int fds[2];
    EXPECT_TRUE(make_pipe(fds));
    in = fds[0];
    started.pipe = fds[1];
  } else {
    // A terminal given as the input does not become the test's own.
    in = open(input.c_str(), O_RDONLY | O_NOCTTY);
  }
  // The write end of a pipe whose reader is closed.
  const volatile int gone = [&] {
    int fds[2] = {-1, -1};
    if (how.stderr_reader_gone) {
      EXPECT_TRUE(make_pipe(fds));
      close(fds[0]);
    }
    return fds[1];
  }();
  // Made before the fork, where the child could not allocate safely.
  std::vector<std::string> settings = how.environment;
  const std::string program = how.program.empty() ? RUNGEN_PATH : how.program.string();
  // Started as the shell would, or through the emulator that runs programs
  // for the machine it was built for; a library preloaded into it is the
  // emulated program's, not the emulator's.
  std::vector<std::string> words = how.wrapper;
#ifdef RUNGEN_EMULATOR
  std::istringstream emulator(RUNGEN_EMULATOR);
  for (std::string word; emulator >> word;) words.push_back(word);
  for (auto& setting : settings) {
    if (setting.rfind("LD_PRELOAD=", 0) == 0) setting = "QEMU_SET_ENV=" + setting;
  }
#endif
  words.push_back(words.empty() ? "rungen" : program);
  const std::string path = words.size() > 1 ? words.front() : program;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The settings first, where a lookup finds them before the test's own.
  std::vector<char*> env;
  for (auto& setting : settings) env.push_back(setting.data());
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  const passwd* user = how.as_ordinary_user ? ordinary_user() : nullptr;
  EXPECT_TRUE(!how.as_ordinary_user || user != nullptr);
  // vfork spares copying the test's address space, which the sanitizers
  // make large, and the child only sets itself up and executes; but taking
  // another user's ids is not safe in a child that shares that space.
#if defined(__linux__)
  started.pid = how.as_ordinary_user || how.without_dev_null ? fork() : vfork();
#else
  started.pid = fork();  // macOS deprecates vfork
#endif
  if (started.pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd =
        gone >= 0 ? gone : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0 || dup2(in, 0) < 0 ||
        dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
      _exit(127);
    }
    // Nothing else of the test's: a limit on descriptors is then rungen's
    // alone.
    for (int fd = 3, top = static_cast<int>(sysconf(_SC_OPEN_MAX)); fd < top && fd < 4096;
         ++fd) {
      close(fd);
    }
    // Started as from a fresh shell: every signal at its default and none
    // blocked, whatever the test runner set for itself.
    for (int sig = 1; sig < NSIG; ++sig) {
      signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A signal that dumps core leaves no core file in the test's folder.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (const int sig : how.ignored) {
      signal(sig, SIG_IGN);
    }
    if (how.file_size_limit != 0) {
      const rlimit limit{how.file_size_limit, how.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (how.open_files_max != 0) {
      const rlimit limit{how.open_files_max, how.open_files_max};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (how.address_space_max != 0) {
      const rlimit limit{how.address_space_max, how.address_space_max};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (how.nonblocking_input && fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK) != 0) {
      _exit(127);
    }
#ifdef __linux__
    if (how.without_dev_null && empty_dev() != nullptr) _exit(127);
#endif
    if (how.cpu_seconds != 0) {
      // Past the soft limit SIGXCPU comes each second, until the hard one.
      const rlimit limit{how.cpu_seconds, how.cpu_seconds + 10};
      setrlimit(RLIMIT_CPU, &limit);
    }
    if (user != nullptr && !become(user)) _exit(127);
    if (how.close_stdin) close(0);
    if (how.close_stdout) close(1);
    if (how.close_stderr) close(2);
    execve(path.c_str(), argv.data(), env.data());
    _exit(127);
  }
  close(in);
  if (gone >= 0) close(gone);
  return started;
}

outcome finish(child& started) {
  int status = 0;
  rusage usage{};
  outcome result;
  // Linux keeps a finished child's I/O counts readable until it is reaped.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOWAIT) == 0) {
    result.writes = io_count(started.pid, "syscw:");
  }
  if (wait4(started.pid, &status, 0, &usage) != started.pid) {
    ADD_FAILURE() << "wait4 failed";
    return result;
  }
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.status = WEXITSTATUS(status);
  }
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

std::string no_threads_here() {
#if defined(RUNGEN_EMULATOR) && defined(__i386__)
  return "qemu-i386 spins for ever in a test program that starts a thread or forks";
#else
  return "";
#endif
}

std::string printed(std::string err) {
#ifdef RUNGEN_EMULATOR
  const std::string note = "qemu: uncaught target signal ";
  for (auto at = err.find(note); at != std::string::npos; at = err.find(note, at)) {
    const auto end = err.find('\n', at);
    err.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
#endif
  return err;
}

std::string folder_in_the_way() { return "Is a directory"; }

void make_full_device(const fs::path& path) {
  EXPECT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0)
      << "the full device cannot be made here";
}

std::string no_full_device_here(const fs::path& dir) {
  const fs::path path = dir / "full-device";
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    return std::string("no device node can be made here: ") + std::strerror(errno);
  }
  // Made, it may still be closed to this process (a folder mounted nodev, a
  // container's device rules).
  const int fd = open(path.c_str(), O_WRONLY);
  const int error = fd < 0 ? errno : write(fd, "x", 1) < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  unlink(path.c_str());
  return error == ENOSPC ? ""
                         : std::string("the full device made here does not fill up: ") +
                               std::strerror(error);
}

std::string no_empty_dev_here() {
#ifdef __linux__
  // Tried, as the run is made, in a forked child, where qemu-i386 spins.
  if (const auto why = no_threads_here(); !why.empty()) return why;
  return in_child([] {
    const char* failed = empty_dev();
    return failed == nullptr
               ? std::string()
               : std::string("no mount namespace with an empty /dev here: ") + failed +
                     ": " + std::strerror(errno);
  });
#else
  return "a /dev of nothing is made here only on Linux";
#endif
}

void make_fifo(const fs::path& path) {
  EXPECT_EQ(mkfifo(path.c_str(), 0666), 0) << "a FIFO cannot be made here";
}

void wake_fifo_reader(const fs::path& path) {
  close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
}

std::string make_immutable(const fs::path& path, bool immutable) {
#ifdef __linux__
  const int fd = open(path.c_str(), O_RDONLY);
  int flags = 0;
  const bool done =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL,
       ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  const int error = errno;
  close(fd);
  return done
             ? ""
             : std::string("no file can be made immutable here: ") + std::strerror(error);
#else
  (void)path, (void)immutable;
  return "files are made immutable here only on Linux";
#endif
}

std::string no_links_here() { return ""; }

std::string no_memory_limit_here() {
#if defined(RUNGEN_SANITIZED)
  return "the sanitizers map far more memory than any limit would leave";
#elif defined(RUNGEN_EMULATOR)
  return "the limit would be the emulator's";
#else
  return "";
#endif
}

namespace {
volatile sig_atomic_t arrived = 0;
}  // namespace

std::string no_signal_here(int sig) {
  struct sigaction catching {};
  catching.sa_handler = [](int) { arrived = 1; };
  sigemptyset(&catching.sa_mask);
  struct sigaction before {};
  arrived = 0;
  if (sigaction(sig, &catching, &before) != 0) {
    return std::string("no handler can be set for ") + strsignal(sig);
  }
  const bool raised = raise(sig) == 0;
  sigaction(sig, &before, nullptr);
  return raised && arrived != 0 ? ""
                                : std::string(strsignal(sig)) + " is never delivered";
}

std::uintmax_t used_bytes(const fs::path& dir) {
  sync();
  struct statvfs st {};
  EXPECT_EQ(statvfs(dir.c_str(), &st), 0);
  return (st.f_blocks - st.f_bfree) * st.f_frsize;
}

std::int64_t long_case_for(const fs::path& dir) {
  struct statvfs st {};
  const std::int64_t room = statvfs(dir.c_str(), &st) == 0
                                ? static_cast<std::int64_t>(st.f_bavail * st.f_frsize)
                                : 0;
  return std::clamp<std::int64_t>(room / 4, 64 << 20, 1 << 30);
}

std::string Rungen::use_filesystem(const std::string& type) {
  const fs::path dir = root_ / "mnt";
  fs::create_directory(dir);
  std::string mount = "mount -t tmpfs -o size=4m tmpfs '" + dir.string() + "'";
  if (type != "tmpfs") {
    // ext4 with inodes of 128 bytes keeps times to the second; ext3 and ext2
    // to the kernel's tick.
    const bool ext = type.rfind("ext", 0) == 0;
    const std::string mkfs = ext ? "mkfs." + type.substr(0, 4) : "mkfs." + type;
    const std::string options = type == "ext4-128" ? " -F -I 128" : ext ? " -F" : "";
    if (const std::string why = missing(mkfs, ext             ? "e2fsprogs"
                                              : type == "xfs" ? "xfsprogs"
                                                              : "btrfs-progs");
        !why.empty()) {
      return why;
    }
    const fs::path image = root_ / (type + ".img");
    make_sparse(image, std::uintmax_t{1} << 30);
    if (std::system((mkfs + " -q" + options + " '" + image.string() + "' >/dev/null 2>&1")
                        .c_str()) != 0) {
      return mkfs + " failed";
    }
    mount = "mount -o loop '" + image.string() + "' '" + dir.string() + "'";
  }
  // Root, mounts and loop devices may all be missing: mount says which.
  const fs::path said = root_ / "mount.err";
  if (std::system((mount + " 2>'" + said.string() + "'").c_str()) != 0) {
    return "this machine cannot mount it: " + mount + ": " + slurp(said);
  }
  mounted_ = dir;
  work_ = dir / "work";
  fs::create_directory(work_);
  return "";
}

#ifdef __linux__
namespace {

// Whether something is mounted at `dir`, a full path without links, as the
// mount table tells: a stat of `dir` would wait for a FUSE daemon that may
// not answer yet.
bool mounted_at(const fs::path& dir) {
  std::istringstream table(slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // The table writes a space, a tab, a newline and a backslash as octal
    // escapes.
    std::string unescaped;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    if (unescaped == dir.string()) return true;
  }
  return false;
}

// Starts `words` with no input and its output and errors to `log`; its
// process, or -1. Spawned, which spares copying the test's address space, as
// vfork does for rungen.
pid_t spawn(const std::vector<std::string>& words, const fs::path& log) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Whether something listens on `port` of 127.0.0.1.
bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  if (fd >= 0) close(fd);
  return up;
}

}  // namespace
#endif

std::string Rungen::use_mount(const std::string& kind, const folder& lower) {
#ifndef __linux__
  (void)kind, (void)lower;
  return "the tests mount filesystems only on Linux";
#else
  if (geteuid() != 0) return "mounting needs root";
  const fs::path said = root_ / "mount.said";
  // Why `command` failed, in its words, or nothing.
  const auto failed = [&](const std::string& command) -> std::string {
    if (std::system((command + " >'" + said.string() + "' 2>&1").c_str()) == 0) return "";
    return command + ": " + slurp(said);
  };
  const auto tmpfs = [&](const fs::path& at, const std::string& options) {
    fs::create_directory(at);
    const std::string why =
        failed("mount -t tmpfs -o size=4m" + options + " tmpfs '" + at.string() + "'");
    if (why.empty()) mounts_.push_back(at);
    return why;
  };
  const fs::path at = root_ / "mnt";
  fs::create_directory(at);
  // Mounts `at` by a FUSE daemon kept in the foreground, so that its end can
  // be waited for.
  const auto by_daemon = [&](const std::vector<std::string>& words) -> std::string {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      return std::string("no /dev/fuse here: ") + std::strerror(errno);
    }
    const fs::path log = root_ / (kind + ".log");
    const fs::path point = fs::canonical(at);
    const pid_t pid = spawn(words, log);
    if (pid < 0) return "cannot start " + words[0];
    int status = 0;
    bool ended = false;
    const bool up = eventually([&] {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      return ended || mounted_at(point);
    });
    if (ended) return words[0] + " did not mount it: " + slurp(log);
    if (!up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return words[0] + " had not mounted it after a long while: " + slurp(log);
    }
    daemon_ = pid;
    mounts_.push_back(at);
    return "";
  };
  std::string why;
  if (kind == "overlay" || kind == "overlay_on_one_tmpfs" || kind == "fuse_overlayfs") {
    const bool fuse = kind == "fuse_overlayfs";
    if (fuse && !(why = missing("fuse-overlayfs", "fuse-overlayfs")).empty()) return why;
    const bool one = kind == "overlay_on_one_tmpfs";
    const fs::path below = root_ / (one ? "layers" : "lower");
    const fs::path above = one ? below : root_ / "upper";
    if (!(why = tmpfs(below, "")).empty()) return "this machine cannot mount it: " + why;
    if (!one && !(why = tmpfs(above, "")).empty()) {
      return "this machine cannot mount it: " + why;
    }
    for (const fs::path& dir : {below / "lower", above / "upper", above / "scratch"}) {
      fs::create_directory(dir);
    }
    work_ = below / "lower" / "work";
    fs::create_directory(work_);
    plant(lower);
    const std::string layers = "lowerdir=" + (below / "lower").string() +
                               ",upperdir=" + (above / "upper").string() +
                               ",workdir=" + (above / "scratch").string();
    if (fuse) {
      why = by_daemon({"fuse-overlayfs", "-f", "-o", layers, at.string()});
    } else if ((why = failed("mount -t overlay overlay -o " + layers + " '" +
                             at.string() + "'"))
                   .empty()) {
      mounts_.push_back(at);
    }
  } else if (kind == "bindfs") {
    if (!(why = missing("bindfs", "bindfs")).empty()) return why;
    if (!(why = tmpfs(root_ / "source", "")).empty()) {
      return "this machine cannot mount it: " + why;
    }
    why = by_daemon({"bindfs", "-f", (root_ / "source").string(), at.string()});
  } else if (kind == "fusefat" || kind == "exfat_fuse") {
    const bool fat = kind == "fusefat";
    const std::string mkfs = fat ? "mkfs.vfat" : "mkfs.exfat";
    const std::string daemon = fat ? "fusefat" : "mount.exfat-fuse";
    if (!(why = missing(mkfs, fat ? "dosfstools" : "exfatprogs")).empty()) return why;
    if (!(why = missing(daemon, fat ? "fusefat" : "exfat-fuse")).empty()) return why;
    const fs::path image = root_ / (kind + ".img");
    make_sparse(image, std::uintmax_t{64} << 20);
    if (!(why = failed(mkfs + " '" + image.string() + "'")).empty()) return why;
    FILE* found =
        popen(("losetup --find --show '" + image.string() + "' 2>&1").c_str(), "r");
    std::string device;
    for (int c; found != nullptr && (c = std::fgetc(found)) != EOF;) {
      if (c != '\n') device += static_cast<char>(c);
    }
    if (found == nullptr || pclose(found) != 0) return "no loop device here: " + device;
    // exfat-fuse stays in the foreground only to tell what it does.
    why = by_daemon(
        fat ? std::vector<std::string>{daemon, "-f", "-o", "rw+", device, at.string()}
            : std::vector<std::string>{daemon, "-d", device, at.string()});
    // Let go of now, the device goes once the daemon closes it, however the
    // test ends.
    EXPECT_EQ(std::system(("losetup -d '" + device + "'").c_str()), 0);
  } else if (kind == "nosymfollow") {
    why = tmpfs(at, ",nosymfollow");
  } else if (kind == "sshfs") {
    for (const auto& [program, package] : {std::pair{"sshfs", "sshfs"},
                                           {"sshd", "openssh-server"},
                                           {"ssh-keygen", "openssh-client"},
                                           {"unshare", "util-linux"}}) {
      if (!(why = missing(program, package)).empty()) return why;
    }
    const fs::path keys = root_ / "ssh";
    const fs::path remote = root_ / "remote";
    fs::create_directory(keys);
    fs::create_directory(remote);
    for (const char* key : {"host", "user"}) {
      if (!(why = failed("ssh-keygen -q -t ed25519 -N '' -f '" + (keys / key).string() +
                         "'"))
               .empty()) {
        return why;
      }
    }
    fs::copy_file(keys / "user.pub", keys / "authorized_keys");
    // sshd wants a folder of its own under /run, which it is given in a
    // mount namespace of its own; it is told apart from another's by a port
    // that answers only while it runs.
    for (int port = 20000 + getpid() % 20000, tries = 0; daemon_ < 0 && tries < 20;
         ++tries, ++port) {
      const fs::path config = keys / "sshd_config";
      spill(config, "Port " + std::to_string(port) +
                        "\nListenAddress 127.0.0.1\nHostKey " + (keys / "host").string() +
                        "\nAuthorizedKeysFile " + (keys / "authorized_keys").string() +
                        "\nPasswordAuthentication no\nPermitRootLogin prohibit-password"
                        "\nStrictModes no\nUsePAM no\nPidFile none\n"
                        "Subsystem sftp internal-sftp\n");
      const pid_t server =
          spawn({"unshare", "--mount", "sh", "-c",
                 "mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec \"$(command -v "
                 "sshd)\" -D -e -f '" +
                     config.string() + "'"},
                root_ / "sshd.log");
      if (server < 0) return "cannot start sshd";
      int status = 0;
      bool ended = false;
      const bool up = eventually([&] {
        ended = waitpid(server, &status, WNOHANG) == server;
        return ended || listening(port);
      });
      if (ended) continue;  // its port taken, say
      if (!up) {
        kill(server, SIGKILL);
        waitpid(server, &status, 0);
        return "sshd did not listen after a long while: " + slurp(root_ / "sshd.log");
      }
      server_ = server;
      why = by_daemon({"sshfs", "-f", "-o",
                       "port=" + std::to_string(port) +
                           ",IdentityFile=" + (keys / "user").string() +
                           ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                           "BatchMode=yes",
                       "root@127.0.0.1:" + remote.string(), at.string()});
      break;
    }
    if (server_ < 0) return "sshd would not start: " + slurp(root_ / "sshd.log");
  } else if (kind == "overlay_on_squashfs" || kind == "indexed_overlay_on_squashfs") {
    // The lower layer an image of squashfs, as a live system's is.
    if (!(why = missing("mksquashfs", "squashfs-tools")).empty()) return why;
    const fs::path staged = root_ / "staged";
    work_ = staged / "work";
    fs::create_directories(work_);
    plant(lower);
    const fs::path image = root_ / "lower.sq";
    if (!(why = failed("mksquashfs '" + staged.string() + "' '" + image.string() +
                       "' -quiet -noappend"))
             .empty()) {
      return why;
    }
    const fs::path below = root_ / "lower";
    fs::create_directory(below);
    if (!(why = failed("mount -o loop,ro '" + image.string() + "' '" + below.string() +
                       "'"))
             .empty()) {
      return "this machine cannot mount it: " + why;
    }
    mounts_.push_back(below);
    const fs::path above = root_ / "upper";
    if (!(why = tmpfs(above, "")).empty()) return "this machine cannot mount it: " + why;
    fs::create_directory(above / "upper");
    fs::create_directory(above / "scratch");
    if ((why = failed("mount -t overlay overlay -o lowerdir=" + below.string() +
                      ",upperdir=" + (above / "upper").string() +
                      ",workdir=" + (above / "scratch").string() +
                      (kind == "indexed_overlay_on_squashfs" ? ",index=on" : "") + " '" +
                      at.string() + "'"))
            .empty()) {
      mounts_.push_back(at);
    }
  } else {
    return "no such kind of mount: " + kind;
  }
  if (!why.empty()) return "this machine cannot mount it: " + why;
  work_ = at / "work";
  fs::create_directories(work_);
  return "";
#endif
}

void Rungen::unmount() {
#ifdef __linux__
  while (!mounts_.empty()) {
    const std::string at = mounts_.back().string();
    // A FUSE daemon that does not answer could hold umount for ever.
    if (std::system(("timeout -k 5 60 umount '" + at + "'").c_str()) != 0) {
      ADD_FAILURE() << at << " could not be unmounted: it is detached lazily";
      EXPECT_EQ(std::system(("umount -l '" + at + "'").c_str()), 0);
    }
    if (daemon_ > 0) {
      int status = 0;
      if (!eventually([&] { return waitpid(daemon_, &status, WNOHANG) == daemon_; })) {
        ADD_FAILURE() << "the FUSE daemon of " << at << " did not end once unmounted";
        kill(daemon_, SIGKILL);
        waitpid(daemon_, &status, 0);
      }
      daemon_ = -1;
    }
    mounts_.pop_back();
  }
  if (server_ > 0) {
    int status = 0;
    kill(server_, SIGTERM);
    if (!eventually([&] { return waitpid(server_, &status, WNOHANG) == server_; })) {
      kill(server_, SIGKILL);
      waitpid(server_, &status, 0);
    }
    server_ = -1;
  }
#endif
}

std::string Rungen::give_work_to_ordinary_user() {
  if (const auto why = no_threads_here(); !why.empty()) return why;
  const passwd* user = ordinary_user();
  if (user == nullptr) return "this machine has no user nobody";
  for (const auto& entry : fs::recursive_directory_iterator(work_)) {
    if (lchown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
      return "cannot hand " + entry.path().string() + " over: " + std::strerror(errno);
    }
  }
  if (chown(work_.c_str(), user->pw_uid, user->pw_gid) != 0) {
    return std::string("cannot hand the work folder over: ") + std::strerror(errno);
  }
  // The one tested may be in a folder that only its owner may enter.
  constexpr auto reachable = fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(root_, reachable, fs::perm_options::add);
  const fs::path copy = root_ / "rungen";
  fs::copy_file(RUNGEN_PATH, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, reachable, fs::perm_options::add);
  // The ids may not be there to take, nor the folders above the test's to
  // enter.
  return in_child([&] {
    return become(user) && chdir(work_.c_str()) == 0 && access(copy.c_str(), X_OK) == 0
               ? std::string()
               : std::string("cannot start a run as nobody here: ") +
                     std::strerror(errno);
  });
}

}  // namespace rungen_test
