// The system on POSIX: Linux, the BSDs, macOS and the rest.
//
// The generated file is always descriptor 1, and `phase` tells how far the
// test being made has come. Where it is being opened or closed, whether
// descriptor 1 is open tells an interrupt the rest: open, the test has been
// touched and is not complete; closed, its input file is not open yet, or
// its answer file is closed and the test complete.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system.h"

namespace rungen {

const std::string_view kNewline = "\n";

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

enum phase : int {
  kIdle,     // between tests: nothing to undo
  kOpening,  // the input file is being opened
  kMaking,   // the test is unfinished
  kClosing,  // the answer file is being closed
};

std::atomic<int> phase{kIdle};
std::atomic<const char*> test_input{nullptr};
std::atomic<const char*> test_answer{nullptr};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<const char*>::is_always_lock_free,
              "read from a signal handler");
const char* current = nullptr;  // the open file, for messages

// While every name so far was new, a file is first created exclusively: that
// one call also tells that it is an empty regular file. After the first name
// that exists, as in a rerun, the rest most likely exist too.
bool names_new = true;

// Set for the rest of the run once the filesystem has refused.
bool can_reserve = true;
bool can_share = true;
bool sharing_asked = false;

[[noreturn]] void fail_on(std::string_view name, int error = errno) {
  fail(std::string(name) + ": " + std::strerror(error));
}

bool out_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Undoes one file of an unfinished test, by its name. Safe in a signal
// handler.
void undo(const char* name) {
  struct stat st {};
  if (lstat(name, &st) != 0) {
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode) && truncate(name, 0) != 0) {
      // Nothing better is left to do with it.
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    return;
  }
  if (st.st_nlink > 1 && truncate(name, 0) != 0) {
    // Then it was never written either.
  }
  unlink(name);
}

void undo_test() {
  undo(test_input.load());
  undo(test_answer.load());
}

bool output_open() { return fcntl(STDOUT_FILENO, F_GETFD) != -1; }

// Whether the test has been touched and is not complete, as an interrupt
// finds it.
bool test_unfinished() {
  switch (phase.load()) {
    case kMaking:
      return true;
    case kOpening:
    case kClosing:
      return output_open();
    default:
      return false;
  }
}

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kInterrupts) sigaddset(&set, sig);
  return set;
}

extern "C" void on_interrupt(int sig) {
  if (test_unfinished()) {
    undo_test();
  }
  // Ending by the same signal tells the caller the run was interrupted.
  signal(sig, SIG_DFL);
  raise(sig);
}

int open_file(const char* name, int flags) { return open(name, flags | O_CREAT, 0666); }

// Makes [to, to + length) of the file share the blocks of [from, from +
// length), which copies no data at all; a length of 0 reaches to the end of
// the file. Returns 0 or the reason it could not.
int clone_range(std::int64_t from, std::int64_t to, std::int64_t length) {
#ifdef FICLONERANGE
  file_clone_range range{};
  range.src_fd = STDOUT_FILENO;
  range.src_offset = static_cast<std::uint64_t>(from);
  range.src_length = static_cast<std::uint64_t>(length);
  range.dest_offset = static_cast<std::uint64_t>(to);
  return ioctl(STDOUT_FILENO, FICLONERANGE, &range) == 0 ? 0 : errno;
#else
  (void)from, (void)to, (void)length;
  return EOPNOTSUPP;
#endif
}

}  // namespace

void start() {
  // A standard descriptor left closed by the caller would be handed to a
  // file we open, which would then be read as input or receive messages.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 &&
        open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
      std::exit(EXIT_FAILURE);
    }
  }
  // The standard output we were given is never written, so closing it can
  // lose nothing; each generated file takes its place.
  close(STDOUT_FILENO);

  // A signal ignored by whoever started us (nohup, a background job) stays
  // ignored, as with any other tool.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupts();
  for (const int sig : kInterrupts) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      sigaction(sig, &action, nullptr);
    }
  }
  // Past a file-size limit the write is refused rather than the process
  // killed, so the failure is named and the partial file removed.
  signal(SIGXFSZ, SIG_IGN);
}

std::size_t read_input(char* buffer, std::size_t size) {
  const ssize_t n = read(STDIN_FILENO, buffer, size);
  if (n < 0) {
    fail_on("standard input");
  }
  return static_cast<std::size_t>(n);
}

void begin_test(const char* input, const char* answer) {
  test_input = input;
  test_answer = answer;
  phase = kOpening;
}

// Opens `name` on descriptor 1, which is free: opening gives the lowest free
// number, and 0 is always open. The file is not truncated: writing over the
// blocks of an earlier run and cutting what is left over spares the
// filesystem freeing and allocating them again.
output open_output(const char* name, bool shareable) {
  current = name;
  const int mode = shareable ? O_RDWR : O_WRONLY;
  int fd = -1;
  if (names_new) {
    fd = open_file(name, mode | O_EXCL);
    if (fd < 0 && errno != EEXIST) {
      fail_on(name);
    }
    names_new = fd >= 0;
  }
  const bool created = fd >= 0;
  if (!created) {
    fd = open_file(name, mode);
    if (fd < 0 && shareable && errno == EACCES) {
      shareable = false;
      fd = open_file(name, O_WRONLY);
    }
    if (fd < 0) {
      fail_on(name);
    }
  }
  phase = kMaking;
  output out;
  out.readable = shareable;
  if (created) {
    out.regular = true;
    return out;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    fail_on(name);
  }
  out.regular = S_ISREG(st.st_mode);
  out.old_size = out.regular ? st.st_size : 0;
  return out;
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      fail_on(current);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void cut_output(std::int64_t size) {
  if (ftruncate(STDOUT_FILENO, size) != 0) {
    fail_on(current);
  }
}

void seek_output(std::int64_t offset) {
  if (lseek(STDOUT_FILENO, offset, SEEK_SET) != offset) {
    fail_on(current);
  }
}

void close_output() {
  const bool completes = current == test_answer.load();
  if (completes) {
    phase = kClosing;
  }
  if (close(STDOUT_FILENO) != 0) {
    fail_on(current);
  }
  if (completes) {
    phase = kIdle;
  }
}

// The size still grows only as the digits go out. posix_fallocate is no
// substitute: where the filesystem lacks the call, it writes zeros first.
void reserve(std::int64_t size) {
#ifdef FALLOC_FL_KEEP_SIZE
  if (can_reserve && fallocate(STDOUT_FILENO, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    if (out_of_room(errno)) {
      fail_on(current);
    }
    can_reserve = false;
  }
#else
  (void)size;
#endif
}

// Asked with a clone of nothing, so that on a filesystem that cannot, a case
// is reserved before its first digit rather than after two MiB. Harmless on
// any file: where the file is not empty, the range overlaps itself and is
// refused as invalid, which still means the filesystem can.
bool sharing_possible() {
  if (!sharing_asked) {
    sharing_asked = true;
    const int error = clone_range(0, 0, 0);
    if (error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == ENOSYS) {
      can_share = false;
    }
  }
  return can_share;
}

bool share(std::int64_t from, std::int64_t to, std::int64_t length) {
  const int error = clone_range(from, to, length);
  if (error == 0) {
    return true;
  }
  if (out_of_room(error)) {
    fail_on(current, error);
  }
  can_share = false;
  return false;
}

void abandon_test() {
  const sigset_t set = interrupts();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // A failed close has let the descriptor go, and left the test unfinished.
  if (phase == kClosing || test_unfinished()) {
    undo_test();
  }
}

void say(std::string_view line) {
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere is left to say it.
  }
}

}  // namespace rungen
