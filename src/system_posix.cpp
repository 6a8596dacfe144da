// The system on POSIX: Linux, the BSDs, macOS and the rest.
//
// The open file is always descriptor 1, and `phase` tells how far the test
// being made has come. Where its input file is being opened or its answer
// file closed, whether descriptor 1 is open tells an interrupt the rest:
// open, the test has been touched and is not complete; closed, its input
// file is not open yet, or its answer file is closed and the test complete.
//
// The interrupt handler calls only what POSIX lists as safe in a signal
// handler, and nothing allocates while a test is half made: a message is
// built once the test is undone and interrupts are blocked for good.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef RUNGEN_HAVE_FICLONERANGE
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

// Every signal that ends a process by default and that others send to stop
// one: the terminal's, a batch system's limits, a timer, a dead pipe, a
// user's. Each undoes the test, then ends the run by that same signal. Those
// that mean the program itself is broken (SIGSEGV, SIGABRT, ...) keep their
// default; SIGXFSZ is ignored so that a file too big fails as a write.
constexpr int kInterrupts[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM,
    SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

enum stage : int {
  kIdle,     // between tests: nothing to undo
  kOpening,  // the input file is being opened
  kMaking,   // the test is unfinished
  kClosing,  // the answer file is being closed
};

enum slot : int { kInput, kAnswer };

// A symbolic link is followed this many times at most, as the kernel does.
constexpr int kLinksMax = 40;

std::atomic<int> phase{kIdle};
std::atomic<const char*> test_file[2] = {{nullptr}, {nullptr}};
// Where this run made the file at the end of a link that led nowhere: the
// undo removes it there and keeps the link.
std::atomic<const char*> made_at[2] = {{nullptr}, {nullptr}};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<const char*>::is_always_lock_free,
              "read from a signal handler");
char made_path[2][PATH_MAX];
const char* current = nullptr;  // the open file, for messages

// The input file, as the answer file must not be.
struct identity {
  bool known = false;
  dev_t device = 0;
  ino_t number = 0;
};
identity input_id;
identity open_id;

// Set for the rest of the run once the filesystem has refused.
#ifdef RUNGEN_HAVE_FALLOCATE
bool can_reserve = true;
#endif
bool can_share = true;
bool sharing_asked = false;
bool readable = false;  // the open file: made by this run, or opened again

[[noreturn]] void fail_on(std::string_view name, int error = errno) {
  fail({name, ": ", std::strerror(error)});
}

bool out_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Empties what `name` leads to, where that is a regular file. Not blocking
// on a FIFO, and not touching a device: safe in a signal handler.
void empty(const char* name) {
  struct stat st {};
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  const int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return;
  }
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    // Nothing better is left to do with it.
  }
  close(fd);
}

// Undoes one file of an unfinished test, by its name. Safe in a signal
// handler.
void undo(slot s) {
  const char* const name = test_file[s].load();
  if (const char* made = made_at[s].load()) {
    unlink(made);
    return;
  }
  struct stat st {};
  if (lstat(name, &st) != 0) {
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    empty(name);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    return;
  }
  if (st.st_nlink > 1) {
    empty(name);
  }
  unlink(name);
}

void undo_test() {
  undo(kInput);
  undo(kAnswer);
  phase = kIdle;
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
  // Ending by the same signal tells the caller the run was interrupted. It
  // is blocked while this runs, so it comes once unblocked.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(sig, &action, nullptr);
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int create(const char* name) { return open(name, O_RDWR | O_CREAT | O_EXCL, 0666); }

// Makes the file that `name`, a symbolic link to nothing, leads to, and
// keeps where, so that an undo can remove it. The links are read one by one
// as the kernel would follow them.
int create_through_link(slot s, const char* name) {
  char* const path = made_path[s];
  if (std::strlen(name) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(path, name);
  for (int hop = 0; hop < kLinksMax; ++hop) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target);
    if (n < 0) {
      if (errno != ENOENT) {
        return -1;
      }
      made_at[s] = path;
      const int fd = create(path);
      if (fd < 0) {
        made_at[s] = nullptr;
      }
      return fd;
    }
    const auto size = static_cast<std::size_t>(n);
    // A relative target is read from the folder that holds the link.
    const char* slash = std::strrchr(path, '/');
    const std::size_t folder = target[0] == '/' || slash == nullptr
                                   ? 0
                                   : static_cast<std::size_t>(slash - path) + 1;
    if (size == sizeof target || folder + size >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(path + folder, target, size);
    path[folder + size] = '\0';
  }
  errno = ELOOP;
  return -1;
}

// Opens `name` on descriptor 1, which is free: opening gives the lowest free
// number, and 0 is always open. An existing file is not truncated: writing
// over the blocks of an earlier run and cutting what is left over spares the
// filesystem freeing and allocating them again. It is opened for writing
// only, so that a FIFO's bytes go to its reader, as a shell's > sends them.
output open_file(slot s, const char* name, bool expect_new) {
  current = name;
  int fd = expect_new ? create(name) : -1;
  if (fd < 0 && expect_new && errno != EEXIST) {
    fail_on(name);
  }
  output out;
  out.created = fd >= 0;
  if (fd < 0) {
    // A FIFO's open waits for its reader; a signal that does not end the
    // run may cut the wait short.
    do {
      fd = open(name, O_WRONLY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) {
      // Missing, or a symbolic link to nothing.
      if (!expect_new) {
        fd = create(name);
      }
      if (fd < 0 && (expect_new || errno == EEXIST)) {
        fd = create_through_link(s, name);
      }
      out.created = fd >= 0;
    }
    if (fd < 0) {
      fail_on(name);
    }
  }
  phase = kMaking;
  open_id.known = false;
  readable = out.created;
  if (out.created) {
    out.regular = true;
    return out;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    fail_on(name);
  }
  open_id = {true, st.st_dev, st.st_ino};
  out.regular = S_ISREG(st.st_mode);
  out.old_size = out.regular ? st.st_size : 0;
  return out;
}

// The file at `s`'s name, or where this run made it through a link.
const char* where(slot s) {
  const char* made = made_at[s].load();
  return made != nullptr ? made : test_file[s].load();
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

std::size_t read_stdin(char* buffer, std::size_t size) {
  // A signal that does not end the run (one ignored, or a stop and a
  // continue) may cut a read short; it is made again.
  ssize_t n = 0;
  do {
    n = read(STDIN_FILENO, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    fail_on("standard input");
  }
  return static_cast<std::size_t>(n);
}

void begin_test(const char* input_file, const char* answer_file) {
  test_file[kInput] = input_file;
  test_file[kAnswer] = answer_file;
  // Cleared with the names, so that an interrupt before the answer file is
  // open never removes what an earlier test made through a link.
  made_at[kInput] = nullptr;
  made_at[kAnswer] = nullptr;
  phase = kOpening;
}

output open_input_file(bool expect_new) {
  const output out = open_file(kInput, test_file[kInput].load(), expect_new);
  input_id = open_id;
  return out;
}

output open_answer_file(bool expect_new) {
  const output out = open_file(kAnswer, test_file[kAnswer].load(), expect_new);
  if (!out.created) {
    // Only a name that existed can be the input file's too; where the input
    // file was made by this run, it is looked up now.
    struct stat st {};
    if (!input_id.known && stat(where(kInput), &st) == 0) {
      input_id = {true, st.st_dev, st.st_ino};
    }
    if (input_id.known && input_id.device == open_id.device &&
        input_id.number == open_id.number) {
      fail({test_file[kAnswer].load(), ": is the same file as ",
            test_file[kInput].load()});
    }
  }
  return out;
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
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

void close_input_file() {
  if (close(STDOUT_FILENO) != 0) {
    fail_on(current);
  }
}

void end_test() {
  phase = kClosing;
  if (close(STDOUT_FILENO) != 0) {
    // The descriptor is gone all the same, and the test unfinished.
    const int error = errno;
    phase = kMaking;
    fail_on(current, error);
  }
  phase = kIdle;
}

// The size still grows only as the digits go out. posix_fallocate is no
// substitute: where the filesystem lacks the call, it writes zeros first.
void reserve(std::int64_t size) {
#ifdef RUNGEN_HAVE_FALLOCATE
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

namespace {

// Makes [to, to + length) of the file share the blocks of [from, from +
// length), which copies no data at all; a length of 0 reaches to the end of
// the file. Returns 0 or the reason it could not.
int clone_range(std::int64_t from, std::int64_t to, std::int64_t length) {
#ifdef RUNGEN_HAVE_FICLONERANGE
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

namespace {

// Opened again, for reading and writing, in place of the open for writing
// only; the same file, or nothing changes.
bool make_readable() {
  const int fd = open(current, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  const bool same = fstat(fd, &st) == 0 && open_id.known && st.st_dev == open_id.device &&
                    st.st_ino == open_id.number;
  const bool moved = same && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
  close(fd);
  readable = moved;
  return moved;
}

}  // namespace

// Asked with a clone of nothing, so that on a filesystem that cannot, a case
// is reserved before its first digit rather than after two MiB. Harmless on
// any file: where the file is not empty, the range overlaps itself and is
// refused as invalid, which still means the filesystem can. Asked of a file
// open for writing only, it would be refused before the filesystem sees it;
// asked of a readable one, Btrfs also writes back what an earlier writer
// left in memory, which would otherwise keep its blocks after the clones.
// An old file, opened for writing only, is opened again to be readable.
bool sharing_possible() {
  if (!can_share || (!readable && !make_readable())) {
    return false;
  }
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
  if (test_unfinished()) {
    undo_test();
  }
}

void say(std::string_view line) {
  // A standard error whose reader is gone must not change how the run ends.
  signal(SIGPIPE, SIG_IGN);
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere is left to say it.
  }
}

}  // namespace rungen
