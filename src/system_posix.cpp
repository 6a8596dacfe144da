// The system on POSIX: Linux, the BSDs, macOS and the rest.
//
// A test's input file is always opened on descriptor 1, the lowest free one
// once the standard output the run was given is closed; an answer file that
// an earlier run left is opened beside it, on another, so that it can be
// emptied before the input file is touched. `state` tells an interrupt how
// far the test has come. Where the input file is being opened, whether
// descriptor 1 is open tells it the rest (open, it may have been made);
// where the answer file is being closed, whether that descriptor is (closed,
// the test is complete).
//
// The interrupt handler calls only what POSIX lists as safe in a signal
// handler, and nothing it needs is allocated.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef RUNGEN_HAVE_FICLONERANGE
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "system.h"

namespace rungen {

const std::string_view kNewline = "\n";

namespace {

// Every signal that ends a process by default and that others send to stop
// one: the terminal's, a batch system's limits, a timer, a dead pipe, a
// user's, and the real-time signals that the C library leaves to programs,
// which are known only at run time. Each undoes the test, then ends the run
// by that same signal. Those that mean the program itself is broken
// (SIGSEGV, SIGABRT, ...) keep their default; SIGXFSZ is ignored so that a
// file too big fails as a write.
constexpr int kInterrupts[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM,
    SIGUSR1,   SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

enum test_state : int {
  kNone,        // no test begun, or the last one complete: nothing to undo
  kOpening,     // its input file is being opened, or made
  kOpened,      // an existing input file is open; nothing of the test is changed
  kUnfinished,  // touched, and not complete
  kClosing,     // its answer file is being closed
};

enum slot : int { kInput, kAnswer };

// A symbolic link is followed this many times at most, as the kernel does.
constexpr int kLinksMax = 40;

sigset_t interrupt_set;
std::atomic<int> state{kNone};
std::atomic<const char*> test_file[2] = {{nullptr}, {nullptr}};
// Where this run made the file at the end of a link that led nowhere: the
// undo removes it there and keeps the link.
std::atomic<const char*> made_at[2] = {{nullptr}, {nullptr}};
// Another test's file under this test's name: what it holds stays.
std::atomic<bool> spared[2] = {{false}, {false}};
// The answer file's descriptor, once it is open.
std::atomic<int> answer_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free &&
                  std::atomic<const char*>::is_always_lock_free,
              "read from a signal handler");
// Where a symbolic link at a test's name ends.
char link_path[2][PATH_MAX];

// A standard stream that was closed when the run started holds a stand-in,
// which is never read or written.
bool stdin_closed = false;
bool stderr_closed = false;

int folder_fd = -1;        // the working folder, locked for the run, or not
file_id folder_id;         // the working folder, once asked
DIR* listing = nullptr;    // over folder_fd, once asked
struct stat folder_stamp;  // as the folder stood when its listing began

// The file being written, for messages and calls.
const char* current = nullptr;
int current_fd = STDOUT_FILENO;
file_id current_id;
bool readable = false;  // made by this run, or opened again to share blocks

// Where the answer file an earlier run left could not be opened for want of
// a descriptor, it is emptied by its path.
const char* earlier_answer_path = nullptr;
std::int64_t earlier_answer_size = 0;  // nothing to empty where it is 0

// Set for the rest of the run once the filesystem has refused.
#ifdef RUNGEN_HAVE_FALLOCATE
bool can_reserve = true;
#endif
bool can_share = true;
bool sharing_asked = false;

[[noreturn]] void fail_on(std::string_view name, int error = errno) {
  fail({name, ": ", std::strerror(error)});
}

bool out_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

file_id id_of(const struct stat& st) {
  return {true, static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)};
}

// Whether a file's times of change are the same in both.
bool same_times(const struct stat& a, const struct stat& b) {
#ifdef __APPLE__
  const timespec &a_data = a.st_mtimespec, &b_data = b.st_mtimespec;
  const timespec &a_node = a.st_ctimespec, &b_node = b.st_ctimespec;
#else
  const timespec &a_data = a.st_mtim, &b_data = b.st_mtim;
  const timespec &a_node = a.st_ctim, &b_node = b.st_ctim;
#endif
  return a_data.tv_sec == b_data.tv_sec && a_data.tv_nsec == b_data.tv_nsec &&
         a_node.tv_sec == b_node.tv_sec && a_node.tv_nsec == b_node.tv_nsec;
}

// Empties what `path` leads to, where that is a regular file. Not blocking
// on a FIFO, and not touching a device: safe in a signal handler.
void empty(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return;
  }
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    // Nothing better is left to do with it.
  }
  close(fd);
}

// Where the folder lets no name be removed, the file is emptied instead, so
// that no answer is left beside an input that is not its own.
void remove_or_empty(const char* path) {
  if (unlink(path) != 0) {
    empty(path);
  }
}

// Undoes one file of an unfinished test, by its name. Safe in a signal
// handler.
void undo(slot s) {
  const char* const name = test_file[s].load();
  if (const char* made = made_at[s].load()) {
    remove_or_empty(made);
    return;
  }
  struct stat st {};
  if (lstat(name, &st) != 0) {
    return;
  }
  if (spared[s].load()) {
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
  remove_or_empty(name);
}

// Its files are closed first, so that emptying one has a descriptor to do
// it with, whatever limit the run has on them.
void undo_test() {
  close(STDOUT_FILENO);
  if (const int fd = answer_fd.load(); fd > STDOUT_FILENO) {
    close(fd);
  }
  undo(kInput);
  undo(kAnswer);
  state = kNone;
}

// Whether the test has been touched and is not complete, as an interrupt
// finds it.
bool test_unfinished() {
  switch (state.load()) {
    case kUnfinished:
      return true;
    case kOpening:
      return is_open(STDOUT_FILENO);
    case kClosing:
      return is_open(answer_fd.load());
    default:
      return false;
  }
}

extern "C" void on_interrupt(int sig) {
  if (test_unfinished()) {
    undo_test();
  }
  // Ending by the same signal tells the caller the run was interrupted. It
  // is blocked while this runs, so it comes once unblocked.
  struct sigaction action {};  // SIG_DFL, the default action
  sigaction(sig, &action, nullptr);
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void take_interrupt(int sig, const struct sigaction& action) {
  // A signal ignored by whoever started us (nohup, a background job) stays
  // ignored, as with any other tool.
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
    sigaction(sig, &action, nullptr);
  }
}

void take_interrupts() {
  sigemptyset(&interrupt_set);
  for (const int sig : kInterrupts) sigaddset(&interrupt_set, sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&interrupt_set, sig);
#endif
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_set;
  for (const int sig : kInterrupts) take_interrupt(sig, action);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take_interrupt(sig, action);
#endif
  // Past a file-size limit the write is refused rather than the process
  // killed, so the failure is named and the partial file removed.
  signal(SIGXFSZ, SIG_IGN);
}

// A standard descriptor left closed by the caller would be handed to a file
// we open, which would then be read as input or receive messages: it is
// given a stand-in, the null device or where there is none (a bare
// container) the root folder, on which nothing is ever done.
bool stand_in(int fd) {
  int got = open("/dev/null", O_RDWR);
  if (got < 0) {
    got = open("/", O_RDONLY);
  }
  return got == fd;
}

// Whether a lock's refusal says that the folder's filesystem takes no locks
// at all, as some network filesystems do.
bool locks_refused(int error) {
  for (const int refused : {ENOLCK, EOPNOTSUPP, ENOTSUP, ENOSYS, EINVAL}) {
    if (error == refused) return true;
  }
  return false;
}

// A lock that stands in the way may be this run's own, held through a
// descriptor of the folder that it inherited, as flock(1) hands its lock to
// the command it runs: a lock held through one open of the folder is taken
// again at once through that same open. -1 where there is none.
int inherited_lock() {
  struct stat folder {};
  rlimit limit{};
  if (fstat(folder_fd, &folder) != 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return -1;
  }
  const int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 16));
  for (int fd = STDERR_FILENO + 1; fd < top; ++fd) {
    struct stat st {};
    if (fd != folder_fd && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == folder.st_dev && st.st_ino == folder.st_ino &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return fd;
    }
  }
  return -1;
}

// The folder is held by a lock on itself, so that nothing is left in it,
// and the lock goes with the process however it ends. Where the folder
// cannot be opened (no descriptor to spare, or it cannot be read), or
// locked for any reason but its filesystem's taking no locks, the run ends
// before it touches anything.
bool hold_folder() {
  folder_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    fail_on(".");
  }
  if (flock(folder_fd, LOCK_EX | LOCK_NB) == 0) {
    return true;
  }
  if (errno != EWOULDBLOCK) {
    if (!locks_refused(errno)) {
      fail_on(".");
    }
    return true;
  }
  return inherited_lock() >= 0;
}

// Whether the folder that holds `path` is the working folder.
bool in_working_folder(const char* path, std::size_t folder_size) {
  if (folder_size == 0) {
    return true;
  }
  char folder[PATH_MAX];
  std::memcpy(folder, path, folder_size);
  folder[folder_size] = '\0';
  struct stat st {};
  if (!folder_id.known) {
    if ((folder_fd >= 0 ? fstat(folder_fd, &st) : stat(".", &st)) != 0) {
      return false;
    }
    folder_id = id_of(st);
  }
  return stat(folder, &st) == 0 && same_file(id_of(st), folder_id);
}

// Follows the symbolic link at `name` as the kernel would, a link at a
// time, to the path of what it ends at, which may not exist, in `path`;
// `folder` is where the last part of that path begins. False where it
// cannot be followed, with errno set.
bool follow(const char* name, char (&path)[PATH_MAX], std::size_t& folder) {
  if (std::strlen(name) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(path, name);
  for (int hop = 0; hop <= kLinksMax; ++hop) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target);
    // A relative target is read from the folder that holds the link.
    const char* slash = std::strrchr(path, '/');
    folder = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
    if (n < 0) {
      return errno == EINVAL || errno == ENOENT;  // the end: no link, or nothing
    }
    const auto size = static_cast<std::size_t>(n);
    const std::size_t start = target[0] == '/' ? 0 : folder;
    if (size == sizeof target || start + size >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(path + start, target, size);
    path[start + size] = '\0';
  }
  errno = ELOOP;
  return false;
}

// The folder part of `path`, whose last part begins at `folder`: "/" stays.
std::size_t folder_size(std::size_t folder) { return folder <= 1 ? folder : folder - 1; }

// Follows the symbolic link at `name`, to the path kept in `link_path[s]`,
// and says where it ends, if that is in the working folder.
bool follow_link(slot s, const char* name, output& out) {
  std::size_t folder = 0;
  if (!follow(name, link_path[s], folder)) {
    return false;
  }
  out.linked = true;
  if (in_working_folder(link_path[s], folder_size(folder))) {
    out.leads_to = link_path[s] + folder;
  }
  return true;
}

bool is_link_refused(int error) {
#ifdef EFTYPE
  if (error == EFTYPE) {  // NetBSD's word for it
    return true;
  }
#endif
  return error == ELOOP || error == EMLINK;  // FreeBSD's is EMLINK
}

int create(const char* path) { return open(path, O_RDWR | O_CREAT | O_EXCL, 0666); }

// The answer file an earlier run left, opened to be read and written, or
// where it may not be read, written only; not blocking on a FIFO, and not
// taking a terminal.
int open_earlier(const char* path, int flags) {
  flags |= O_NONBLOCK | O_NOCTTY;
  const int fd = open(path, O_RDWR | flags);
  return fd < 0 && errno == EACCES ? open(path, O_WRONLY | flags) : fd;
}

// A FIFO's open waits for its reader; a signal that does not end the run may
// cut the wait short.
int open_for_writing(const char* path, int flags) {
  for (;;) {
    const int fd = open(path, O_WRONLY | flags);
    if (fd >= 0 || errno != EINTR) {
      return fd;
    }
  }
}

// Opens, or makes, the file that the symbolic link at `name` ends at. The
// file made is kept in `made_at`, so that an undo can remove it.
int open_through_link(slot s, const char* name, output& out) {
  if (!follow_link(s, name, out)) {
    return -1;
  }
  const char* const path = link_path[s];
  int fd = open_for_writing(path, 0);
  if (fd < 0 && errno == ENOENT) {
    made_at[s] = path;
    fd = create(path);
    if (fd < 0) {
      made_at[s] = nullptr;
    }
    out.created = fd >= 0;
  }
  return fd;
}

// What the open file is: which, how long, and whether other names have it.
void describe(int fd, const char* name, output& out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    fail_on(name);
  }
  out.regular = S_ISREG(st.st_mode);
  if (out.regular) {
    out.id = id_of(st);
    out.old_size = out.created ? 0 : st.st_size;
    out.more_names = st.st_nlink > 1;
  }
}

// Opens the file at `s`'s name on descriptor 1, which is free: opening gives
// the lowest free number, and 0 is always open. An existing file is not
// truncated: writing over the blocks of an earlier run and cutting what is
// left over spares the filesystem freeing and allocating them again. It is
// opened for writing only, so that a FIFO's bytes go to its reader, as a
// shell's > sends them.
output open_file(slot s, bool expect_new) {
  const char* const name = test_file[s].load();
  current = name;
  current_fd = STDOUT_FILENO;
  output out;
  int fd = expect_new ? create(name) : -1;
  if (fd < 0 && expect_new && errno != EEXIST) {
    fail_on(name);
  }
  if (fd >= 0) {
    out.created = out.regular = true;
  } else {
    fd = open_for_writing(name, O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      fd = create(name);
      out.created = fd >= 0;
    } else if (fd < 0 && is_link_refused(errno)) {
      fd = open_through_link(s, name, out);
    }
    if (fd < 0) {
      fail_on(name);
    }
    // Only a file that is there already, or is reached through a link, can
    // be one that another name leads to as well.
    if (!out.created || out.linked) {
      describe(fd, name, out);
    }
  }
  readable = out.created;
  current_id = out.id;
  return out;
}

}  // namespace

bool start() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!is_open(fd)) {
      if (!stand_in(fd)) {
        std::exit(EXIT_FAILURE);
      }
      stdin_closed = stdin_closed || fd == STDIN_FILENO;
      stderr_closed = stderr_closed || fd == STDERR_FILENO;
    }
  }
  take_interrupts();
  // Taken while descriptor 1 is still in use, so that it lands above it.
  const bool held = hold_folder();
  // The standard output we were given is never written, so closing it can
  // lose nothing; each generated file takes its place.
  close(STDOUT_FILENO);
  return held;
}

std::size_t read_stdin(char* buffer, std::size_t size) {
  if (stdin_closed) {
    return 0;
  }
  // A signal that does not end the run (one ignored, or a stop and a
  // continue) may cut a read short; it is made again. Input that another
  // program left not to block is waited for all the same.
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
        fail_on("standard input");
      }
    } else if (errno != EINTR) {
      fail_on("standard input");
    }
  }
}

// The listing reads the folder's own descriptor, so that it needs none
// beside it, whatever limit the run has on them.
void rewind_folder() {
  if (listing == nullptr) {
    listing = fdopendir(folder_fd);
    if (listing == nullptr) {
      fail_on(".");
    }
  } else {
    rewinddir(listing);
  }
  if (fstat(dirfd(listing), &folder_stamp) != 0) {
    fail_on(".");
  }
}

bool next_entry(folder_entry& entry) {
  errno = 0;
  const dirent* const found = readdir(listing);
  if (found == nullptr) {
    if (errno != 0) {
      fail_on(".");
    }
    return false;
  }
  entry.name = found->d_name;
  entry.id = {true, static_cast<std::uint64_t>(folder_stamp.st_dev),
              static_cast<std::uint64_t>(found->d_ino)};
#ifdef DT_UNKNOWN
  switch (found->d_type) {
    case DT_REG:
      entry.kind = entry_kind::regular;
      return true;
    case DT_LNK:
      entry.kind = entry_kind::link;
      return true;
    case DT_UNKNOWN:
      break;
    default:
      entry.kind = entry_kind::other;
      return true;
  }
#endif
  // Where the listing does not tell, the entry itself is asked.
  struct stat st {};
  if (fstatat(dirfd(listing), found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    entry.kind = entry_kind::other;  // gone since it was listed
  } else {
    entry.kind = S_ISREG(st.st_mode)   ? entry_kind::regular
                 : S_ISLNK(st.st_mode) ? entry_kind::link
                                       : entry_kind::other;
    entry.id = id_of(st);
  }
  return true;
}

// An entry made or removed changes the folder's times.
bool folder_changed() {
  struct stat now {};
  if (listing == nullptr || fstat(dirfd(listing), &now) != 0) {
    return true;
  }
  return !same_times(now, folder_stamp) || now.st_ino != folder_stamp.st_ino;
}

link_end end_of_link(const char* name) {
  static char path[PATH_MAX];
  link_end end;
  std::size_t folder = 0;
  if (!follow(name, path, folder)) {
    return end;
  }
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return end;
    }
    end.file = id_of(st);
  } else {
    // Nothing there yet: the folder that would hold it tells where.
    const std::size_t size = folder_size(folder);
    char folder_path[PATH_MAX] = ".";
    if (size > 0) {
      std::memcpy(folder_path, path, size);
      folder_path[size] = '\0';
    }
    if (errno != ENOENT || stat(folder_path, &st) != 0) {
      return end;
    }
    end.folder = id_of(st);
  }
  end.name = path + folder;
  end.in_working_folder = in_working_folder(path, folder_size(folder));
  return end;
}

file_id identify(const char* name) {
  struct stat st {};
  return stat(name, &st) == 0 && S_ISREG(st.st_mode) ? id_of(st) : file_id{};
}

void begin_test(const char* infile, const char* outfile) {
  test_file[kInput] = infile;
  test_file[kAnswer] = outfile;
  // Cleared with the names, so that an interrupt before the answer file is
  // open never removes what an earlier test made through a link.
  for (const slot s : {kInput, kAnswer}) {
    made_at[s] = nullptr;
    spared[s] = false;
  }
  answer_fd = -1;
  earlier_answer_path = nullptr;
  state = kOpening;
}

output open_input_file(bool expect_new) {
  const output out = open_file(kInput, expect_new);
  state = out.created ? kUnfinished : kOpened;
  return out;
}

output open_earlier_answer() {
  const char* const name = test_file[kAnswer].load();
  output out;
  const char* path = name;
  int fd = open_earlier(path, O_NOFOLLOW);
  if (fd < 0 && is_link_refused(errno)) {
    if (!follow_link(kAnswer, name, out)) {
      fail_on(name);
    }
    path = link_path[kAnswer];
    fd = open_earlier(path, 0);
  }
  struct stat st {};
  if (fd >= 0) {
    describe(fd, name, out);
    earlier_answer_size = out.old_size;
    if (out.regular) {
      answer_fd = fd;
    } else {
      close(fd);  // opened again as any other name, when the answer is written
    }
  } else if (errno == EMFILE || errno == ENFILE) {
    // No descriptor to spare beside the input file: the answer is looked at,
    // and emptied, by its path.
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
      if (!follow_link(kAnswer, name, out)) {
        fail_on(name);
      }
      path = link_path[kAnswer];
    }
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
      out.regular = true;
      out.id = id_of(st);
      out.more_names = st.st_nlink > 1;
      earlier_answer_path = path;
    }
  } else if (errno != ENOENT && errno != ENXIO && errno != EISDIR) {
    // Not none, a FIFO no one reads yet, or a folder, which the answer's own
    // open names: an answer that cannot be emptied is left with its test.
    fail_on(name);
  }
  state = kUnfinished;
  return out;
}

std::size_t read_earlier_answer(char* buffer, std::size_t size) {
  const int fd = answer_fd.load();
  if (fd < 0) {
    return 0;
  }
  for (;;) {
    const ssize_t n = pread(fd, buffer, size, 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EBADF) {
      return 0;  // opened for writing only, as it may not be read
    }
    if (errno != EINTR) {
      fail_on(test_file[kAnswer].load());
    }
  }
}

void empty_earlier_answer() {
  const int fd = answer_fd.load();
  if (fd >= 0 && earlier_answer_size > 0 && ftruncate(fd, 0) != 0) {
    fail_on(test_file[kAnswer].load());
  }
  if (earlier_answer_path != nullptr && truncate(earlier_answer_path, 0) != 0) {
    fail_on(test_file[kAnswer].load());
  }
}

void spare_other_tests_file(bool answer) {
  spared[answer ? kAnswer : kInput] = true;
  state = kUnfinished;
}

output open_answer_file(bool expect_new) {
  if (const int fd = answer_fd.load(); fd >= 0) {
    current = test_file[kAnswer].load();
    current_fd = fd;
    output out;
    out.regular = true;
    return out;
  }
  const output out = open_file(kAnswer, expect_new);
  answer_fd = STDOUT_FILENO;
  return out;
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(current_fd, bytes.data(), bytes.size());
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
  if (ftruncate(current_fd, size) != 0) {
    fail_on(current);
  }
}

void seek_output(std::int64_t offset) {
  if (lseek(current_fd, offset, SEEK_SET) != offset) {
    fail_on(current);
  }
}

void close_input_file() {
  if (close(STDOUT_FILENO) != 0) {
    fail_on(current);
  }
}

void end_test() {
  state = kClosing;
  if (close(answer_fd.load()) != 0) {
    // The descriptor is gone all the same, and the test unfinished.
    const int error = errno;
    state = kUnfinished;
    fail_on(current, error);
  }
  state = kNone;
}

// The size still grows only as the digits go out. posix_fallocate is no
// substitute: where the filesystem lacks the call, it writes zeros first.
void reserve(std::int64_t size) {
#ifdef RUNGEN_HAVE_FALLOCATE
  if (can_reserve && fallocate(current_fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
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
  range.src_fd = current_fd;
  range.src_offset = static_cast<std::uint64_t>(from);
  range.src_length = static_cast<std::uint64_t>(length);
  range.dest_offset = static_cast<std::uint64_t>(to);
  return ioctl(current_fd, FICLONERANGE, &range) == 0 ? 0 : errno;
#else
  (void)from, (void)to, (void)length;
  return EOPNOTSUPP;
#endif
}

// Opened again, for reading and writing, in place of the open for writing
// only; the same file, or nothing changes.
bool make_readable() {
  const int fd = open(current, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  const bool same = fstat(fd, &st) == 0 && same_file(id_of(st), current_id);
  const bool moved = same && dup2(fd, current_fd) == current_fd;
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
  sigprocmask(SIG_BLOCK, &interrupt_set, nullptr);
  if (test_unfinished()) {
    undo_test();
  }
}

void say(std::string_view line) {
  if (stderr_closed) {
    return;
  }
  // A standard error whose reader is gone must not change how the run ends:
  // SIGPIPE is blocked by now, with the other interrupts, so the write
  // fails rather than ends the run.
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere is left to say it.
  }
}

}  // namespace rungen
