// The harness on POSIX: rungen is forked and executed with descriptors 0 to
// 2 only, as from a shell, and reaped with its resource use.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "harness.h"

namespace rungen_test {

const std::string_view kNewline = "\n";

void child::say(std::string_view bytes) const {
  EXPECT_EQ(write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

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
  int in = -1;
  if (input.empty()) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    in = fds[0];
    started.pipe = fds[1];
  } else {
    in = open(input.c_str(), O_RDONLY);
  }
  started.pid = fork();
  if (started.pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0 || dup2(in, 0) < 0 ||
        dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
      _exit(127);
    }
    for (const int fd : {out_fd, err_fd, in}) {
      if (fd > 2) close(fd);
    }
    for (const int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) {
      signal(sig, SIG_DFL);
    }
    if (how.file_size_limit != 0) {
      const rlimit limit{how.file_size_limit, how.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (how.close_stdin) close(0);
    if (how.close_stdout) close(1);
    if (how.close_stderr) close(2);
    execl(RUNGEN_PATH, "rungen", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in);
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
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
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
  if (geteuid() != 0) return "mounting a filesystem needs root";
  const fs::path dir = root_ / "mnt";
  fs::create_directory(dir);
  std::string mount = "mount -t tmpfs -o size=4m tmpfs '" + dir.string() + "'";
  if (type != "tmpfs") {
    const std::string mkfs = "mkfs." + type;
    if (std::system(("command -v " + mkfs + " >/dev/null").c_str()) != 0) {
      return mkfs +
             " is missing (Debian: " + (type == "xfs" ? "xfsprogs" : "btrfs-progs") + ")";
    }
    const fs::path image = root_ / (type + ".img");
    spill(image, "");
    fs::resize_file(image, std::uintmax_t{1} << 30);
    if (std::system((mkfs + " -q '" + image.string() + "' >/dev/null 2>&1").c_str()) !=
        0) {
      return mkfs + " failed";
    }
    mount = "mount -o loop '" + image.string() + "' '" + dir.string() + "'";
  }
  if (std::system((mount + " 2>/dev/null").c_str()) != 0) {
    return "this machine cannot mount it: " + mount;
  }
  mounted_ = dir;
  work_ = dir / "work";
  fs::create_directory(work_);
  return "";
}

}  // namespace rungen_test
