/* Preloaded into rungen by the failure-point tests: counts the calls it
 * makes on its standard input, on the working folder (".") and on the
 * files it generates (the names it opens, which all begin with a dot, and
 * the descriptors that hold them), and makes one of them fail, or raises a
 * signal just before it. Set in the environment:
 *
 *   RUNGEN_FAULT_AT=N      the Nth such call, from 1; none where unset or 0
 *   RUNGEN_FAULT_ON=K NAME instead, the first call of kind K on NAME, however
 *                          many calls come before it, as a wait's may vary
 *   RUNGEN_FAULT_ERRNO=E   it fails with errno E (EIO where unset)
 *   RUNGEN_FAULT_STOP_ON=K NAME  besides, SIGSTOP is raised just before the
 *                          first call of kind K on NAME, so that a test can
 *                          change the folder there
 *   RUNGEN_FAULT_SIGNAL=S  instead, signal S is raised just before it
 *   RUNGEN_FAULT_AFTER=1   with a signal: raised just after it instead
 *   RUNGEN_FAULT_KIND=K    every call of kind K fails, with that errno
 *   RUNGEN_FAULT_NO_TYPES=1  a listing tells no entry's type, as some
 *                          filesystems' do not
 *   RUNGEN_FAULT_LISTED_APART=1  a listing numbers files apart from what
 *                          stat tells, as FUSE's may, keeping which are one
 *   RUNGEN_FAULT_LOG=F     each call is written to file F as a line of its
 *                          kind and the name it concerns
 *   RUNGEN_FAULT_READ_MAX=B  a read of standard input takes at most B bytes
 *   RUNGEN_FAULT_FIRST_READ_MAX=B  the first read of standard input takes at
 *                          most B bytes, the later ones what they ask
 *   RUNGEN_FAULT_UNLINK_SIGNAL=S  signal S is raised just before the first
 *                          removal of a generated name
 *   RUNGEN_FAULT_PEAK=F    at exit, the most memory the run held resident,
 *                          in KiB, is written to file F
 *   RUNGEN_FAULT_NO_STATX=1  statx is refused with ENOSYS, as by a kernel
 *                          older than it or a container's filter; each
 *                          refusal is logged as a call of kind statx-refused
 *   RUNGEN_FAULT_NO_MOUNT_TABLE=1  the mount table is not there to open, as
 *                          in a chroot without /proc
 *
 * The kinds: folder (the working folder opened, to be held), lock and list
 * (the first entry read of a listing of it), create (an exclusive create), open (for
 * writing), reopen (for reading and writing), read (of standard input), poll (of it,
 * which does not wait), pread (of a generated file), write, stat, reserve, probe (a
 * clone of nothing), share, seek, cut and close. A failed close still closes, as close
 * does on Linux. Every entry point the C library has for a call is covered, whichever the
 * program uses. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static long calls;
static long fault_at;
static int fault_errno = EIO;
static int fault_signal;
static int unlink_signal;
static const char *fault_kind;
static const char *fault_on;
static const char *stop_on;
static int signal_after;
static int no_types;
static int listed_apart;
static int no_statx;
static int no_mount_table;
static size_t read_max;
static size_t first_read_max;
static int stdin_read;
static int log_fd = -1;
static const char *peak_path;

/* The generated name open at each low descriptor, for the log. */
#define NAMED_MAX 16
static char names[NAMED_MAX][64];

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

__attribute__((constructor)) static void configure(void) {
  const char *at = getenv("RUNGEN_FAULT_AT");
  const char *error = getenv("RUNGEN_FAULT_ERRNO");
  const char *sig = getenv("RUNGEN_FAULT_SIGNAL");
  const char *max = getenv("RUNGEN_FAULT_READ_MAX");
  const char *first_max = getenv("RUNGEN_FAULT_FIRST_READ_MAX");
  const char *log = getenv("RUNGEN_FAULT_LOG");
  const char *unlink_sig = getenv("RUNGEN_FAULT_UNLINK_SIGNAL");
  fault_kind = getenv("RUNGEN_FAULT_KIND");
  fault_on = getenv("RUNGEN_FAULT_ON");
  stop_on = getenv("RUNGEN_FAULT_STOP_ON");
  peak_path = getenv("RUNGEN_FAULT_PEAK");
  signal_after = getenv("RUNGEN_FAULT_AFTER") != NULL;
  no_types = getenv("RUNGEN_FAULT_NO_TYPES") != NULL;
  listed_apart = getenv("RUNGEN_FAULT_LISTED_APART") != NULL;
  no_statx = getenv("RUNGEN_FAULT_NO_STATX") != NULL;
  no_mount_table = getenv("RUNGEN_FAULT_NO_MOUNT_TABLE") != NULL;
  if (at) fault_at = atol(at);
  if (error) fault_errno = atoi(error);
  if (sig) fault_signal = atoi(sig);
  if (max) read_max = (size_t)atol(max);
  if (first_max) first_read_max = (size_t)atol(first_max);
  if (unlink_sig) unlink_signal = atoi(unlink_sig);
  if (log) {
    log_fd = ((open_fn)next("open"))(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
}

/* The most memory that the program itself held resident, as Linux tells
 * it. Not what getrusage and wait4 tell: they keep across exec the peak of
 * the memory the process had before, which for a program started by vfork
 * or fork is its starter's, here the test program's. */
__attribute__((destructor)) static void tell_peak(void) {
  char status[8192];
  char line[32];
  const char *at;
  ssize_t n;
  int fd;
  int length;
  if (peak_path == NULL) return;
  fd = ((open_fn)next("open"))("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  n = ((ssize_t(*)(int, void *, size_t))next("read"))(fd, status, sizeof status - 1);
  ((int (*)(int))next("close"))(fd);
  if (n <= 0) return;
  status[n] = '\0';
  at = strstr(status, "\nVmHWM:");
  if (at == NULL) return;
  length =
      snprintf(line, sizeof line, "%ld\n", strtol(at + strlen("\nVmHWM:"), NULL, 10));
  fd = ((open_fn)next("open"))(peak_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (((ssize_t(*)(int, const void *, size_t))next("write"))(fd, line, (size_t)length)) {
  }
  ((int (*)(int))next("close"))(fd);
}

static const char *name_of(int fd) {
  return fd >= 0 && fd < NAMED_MAX && names[fd][0] ? names[fd] : "?";
}

/* Whether `picked`, a kind and a name, is this call's. */
static int is_call(const char *picked, const char *kind, const char *name) {
  const size_t n = strlen(kind);
  return strncmp(picked, kind, n) == 0 && picked[n] == ' ' &&
         strcmp(picked + n + 1, name) == 0;
}

/* Counts a call of `kind` on `name`; nonzero where this one is to fail,
 * with errno set. */
static int fails_now(const char *kind, const char *name) {
  if (stop_on != NULL && is_call(stop_on, kind, name)) {
    stop_on = NULL;
    raise(SIGSTOP);
  }
  if (log_fd >= 0) {
    char line[128];
    const int n = snprintf(line, sizeof line, "%s %s\n", kind, name);
    if (((ssize_t(*)(int, const void *, size_t))next("write"))(log_fd, line, (size_t)n)) {
    }
  }
  if (fault_kind != NULL && strcmp(kind, fault_kind) == 0) {
    ++calls;
    errno = fault_errno;
    return 1;
  }
  ++calls;
  if (fault_on != NULL) {
    if (!is_call(fault_on, kind, name)) return 0;
    fault_on = NULL;
    fault_at = calls;
  }
  if (calls != fault_at) return 0;
  if (fault_signal != 0) {
    if (!signal_after) raise(fault_signal);
    return 0;
  }
  errno = fault_errno;
  return 1;
}

/* Raises the signal just after the picked call, where it is asked to come
 * after; `result` is the call's, passed through. */
static long long after(long long result) {
  if (signal_after && fault_signal != 0 && calls == fault_at) {
    const int sig = fault_signal;
    fault_signal = 0;
    raise(sig);
  }
  return result;
}

static int generated(const char *path) { return path != NULL && path[0] == '.'; }

static const char *open_kind(const char *path, int flags) {
  if (strcmp(path, ".") == 0) return "folder";
  if ((flags & O_CREAT) && (flags & O_EXCL)) return "create";
  /* The earlier answer is opened to be read too, without blocking. */
  return (flags & O_ACCMODE) == O_RDWR && !(flags & O_NONBLOCK) ? "reopen" : "open";
}

/* A descriptor opened on anything else holds no generated name, whatever
 * it held before: closedir closes one by a path of the C library's own. */
static void remember(int fd, const char *path) {
  if (fd >= 0 && fd < NAMED_MAX) {
    strncpy(names[fd], generated(path) ? path : "", sizeof names[fd] - 1);
    names[fd][sizeof names[fd] - 1] = '\0';
  }
}

static int hidden(const char *path) {
  if (no_mount_table && strcmp(path, "/proc/self/mountinfo") == 0) {
    errno = ENOENT;
    return 1;
  }
  return 0;
}

static int opened(const char *name, const char *path, int flags, mode_t mode) {
  int fd;
  if (hidden(path)) return -1;
  if (generated(path) && fails_now(open_kind(path, flags), path)) return -1;
  fd = ((open_fn)next(name))(path, flags, mode);
  remember(fd, path);
  if (generated(path)) after(fd);
  return fd;
}

static int opened_at(const char *name, int dir, const char *path, int flags,
                     mode_t mode) {
  int fd;
  if (hidden(path)) return -1;
  if (generated(path) && fails_now(open_kind(path, flags), path)) return -1;
  fd = ((openat_fn)next(name))(dir, path, flags, mode);
  remember(fd, path);
  if (generated(path)) after(fd);
  return fd;
}

#define MODE_ARG(flags, mode)                \
  do {                                       \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
      va_list args;                          \
      va_start(args, flags);                 \
      mode = (mode_t)va_arg(args, int);      \
      va_end(args);                          \
    }                                        \
  } while (0)

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARG(flags, mode);
  return opened("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARG(flags, mode);
  return opened("open64", path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARG(flags, mode);
  return opened_at("openat", dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARG(flags, mode);
  return opened_at("openat64", dir, path, flags, mode);
}

int dup2(int from, int to) {
  const int fd = ((int (*)(int, int))next("dup2"))(from, to);
  if (fd >= 0 && fd < NAMED_MAX) remember(fd, name_of(from));
  return fd;
}

int dup3(int from, int to, int flags) {
  const int fd = ((int (*)(int, int, int))next("dup3"))(from, to, flags);
  if (fd >= 0 && fd < NAMED_MAX) remember(fd, name_of(from));
  return fd;
}

static ssize_t read_in(const char *name, int fd, void *buffer, size_t size) {
  if (fd != STDIN_FILENO)
    return ((ssize_t(*)(int, void *, size_t))next(name))(fd, buffer, size);
  if (fails_now("read", "standard input")) return -1;
  if (read_max != 0 && size > read_max) size = read_max;
  if (!stdin_read && first_read_max != 0 && size > first_read_max) size = first_read_max;
  stdin_read = 1;
  return after(((ssize_t(*)(int, void *, size_t))next(name))(fd, buffer, size));
}

ssize_t read(int fd, void *buffer, size_t size) {
  return read_in("read", fd, buffer, size);
}

ssize_t __read_chk(int fd, void *buffer, size_t size, size_t room) {
  (void)room;
  return read_in("read", fd, buffer, size);
}

/* A call on a descriptor that holds a generated file, or the folder. */
#define FAILS_ON_OUTPUT(fd, kind) \
  ((fd) >= 0 && (fd) < NAMED_MAX && names[fd][0] && fails_now(kind, names[fd]))

ssize_t write(int fd, const void *bytes, size_t size) {
  if (FAILS_ON_OUTPUT(fd, "write")) return -1;
  return after(((ssize_t(*)(int, const void *, size_t))next("write"))(fd, bytes, size));
}

int fstat(int fd, struct stat *st) {
  if (FAILS_ON_OUTPUT(fd, "stat")) return -1;
  return after(((int (*)(int, struct stat *))next("fstat"))(fd, st));
}

/* Whether a look at the file open on `dir` (an empty path with
 * AT_EMPTY_PATH), or at a generated name in `dir`, fails now. The C library
 * declares the path never null. */
static int look_fails(int dir, const char *path, int flags) {
  if (path[0] == '\0' && (flags & AT_EMPTY_PATH)) return FAILS_ON_OUTPUT(dir, "stat");
  return generated(path) && fails_now("stat", path);
}

/* What rungen asks of an open file, or of a name, where the system has it:
 * a stat too. */
int statx(int dir, const char *path, int flags, unsigned int mask, struct statx *st) {
  if (no_statx) {
    fails_now("statx-refused", path[0] != '\0' ? path : name_of(dir));
    errno = ENOSYS;
    return -1;
  }
  if (look_fails(dir, path, flags)) return -1;
  return after(((int (*)(int, const char *, int, unsigned int, struct statx *))next(
      "statx"))(dir, path, flags, mask, st));
}

/* A look at a name, following a link, as where a test's file is asked for
 * its identity by its name. */
int stat(const char *path, struct stat *st) {
  if (generated(path) && fails_now("stat", path)) return -1;
  return (int)after(((int (*)(const char *, struct stat *))next("stat"))(path, st));
}

int stat64(const char *path, struct stat64 *st) {
  if (generated(path) && fails_now("stat", path)) return -1;
  return (int)after(((int (*)(const char *, struct stat64 *))next("stat64"))(path, st));
}

/* A look at a name in the folder, where there is no statx. */
int fstatat(int dir, const char *path, struct stat *st, int flags) {
  if (look_fails(dir, path, flags)) return -1;
  return (int)after(((int (*)(int, const char *, struct stat *, int))next("fstatat"))(
      dir, path, st, flags));
}

int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
  if (look_fails(dir, path, flags)) return -1;
  return (int)after(((int (*)(int, const char *, struct stat64 *, int))next("fstatat64"))(
      dir, path, st, flags));
}

/* A look at standard input that does not wait. */
int poll(struct pollfd *fds, nfds_t n, int timeout) {
  if (n == 1 && fds[0].fd == STDIN_FILENO && fails_now("poll", "standard input"))
    return -1;
  return (int)after(
      ((int (*)(struct pollfd *, nfds_t, int))next("poll"))(fds, n, timeout));
}

int fstat64(int fd, struct stat64 *st) {
  if (FAILS_ON_OUTPUT(fd, "stat")) return -1;
  return after(((int (*)(int, struct stat64 *))next("fstat64"))(fd, st));
}

int fallocate(int fd, int mode, off_t at, off_t size) {
  if (FAILS_ON_OUTPUT(fd, "reserve")) return -1;
  return after(((int (*)(int, int, off_t, off_t))next("fallocate"))(fd, mode, at, size));
}

int fallocate64(int fd, int mode, off64_t at, off64_t size) {
  if (FAILS_ON_OUTPUT(fd, "reserve")) return -1;
  return after(
      ((int (*)(int, int, off64_t, off64_t))next("fallocate64"))(fd, mode, at, size));
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  void *arg;
  const char *kind = "ioctl";
  va_start(args, request);
  arg = va_arg(args, void *);
  va_end(args);
  if (request == FICLONERANGE) {
    kind = ((const struct file_clone_range *)arg)->src_length == 0 ? "probe" : "share";
  }
  if (FAILS_ON_OUTPUT(fd, kind)) return -1;
  return after(((int (*)(int, unsigned long, void *))next("ioctl"))(fd, request, arg));
}

off_t lseek(int fd, off_t at, int whence) {
  if (FAILS_ON_OUTPUT(fd, "seek")) return -1;
  return after(((off_t(*)(int, off_t, int))next("lseek"))(fd, at, whence));
}

off64_t lseek64(int fd, off64_t at, int whence) {
  if (FAILS_ON_OUTPUT(fd, "seek")) return -1;
  return after(((off64_t(*)(int, off64_t, int))next("lseek64"))(fd, at, whence));
}

int ftruncate(int fd, off_t size) {
  if (FAILS_ON_OUTPUT(fd, "cut")) return -1;
  return after(((int (*)(int, off_t))next("ftruncate"))(fd, size));
}

/* The earlier answer emptied by its name, where no descriptor is spare. */
int truncate(const char *path, off_t size) {
  if (generated(path) && fails_now("cut", path)) return -1;
  return (int)after(((int (*)(const char *, off_t))next("truncate"))(path, size));
}

int truncate64(const char *path, off64_t size) {
  if (generated(path) && fails_now("cut", path)) return -1;
  return (int)after(((int (*)(const char *, off64_t))next("truncate64"))(path, size));
}

int ftruncate64(int fd, off64_t size) {
  if (FAILS_ON_OUTPUT(fd, "cut")) return -1;
  return after(((int (*)(int, off64_t))next("ftruncate64"))(fd, size));
}

int flock(int fd, int operation) {
  if (FAILS_ON_OUTPUT(fd, "lock")) return -1;
  return after(((int (*)(int, int))next("flock"))(fd, operation));
}

int close(int fd) {
  const int failing = FAILS_ON_OUTPUT(fd, "close");
  const int result = ((int (*)(int))next("close"))(fd);
  const int named = fd >= 0 && fd < NAMED_MAX && names[fd][0];
  if (fd >= 0 && fd < NAMED_MAX) names[fd][0] = '\0';
  if (failing) {
    errno = fault_errno;
    return -1;
  }
  return named ? (int)after(result) : result;
}

static void removing(const char *path) {
  if (unlink_signal != 0 && generated(path)) {
    const int sig = unlink_signal;
    unlink_signal = 0;
    raise(sig);
  }
}

int unlink(const char *path) {
  removing(path);
  return ((int (*)(const char *))next("unlink"))(path);
}

int unlinkat(int dir, const char *path, int flags) {
  removing(path);
  return ((int (*)(int, const char *, int))next("unlinkat"))(dir, path, flags);
}

/* A listing is one call, however many entries it reads: the first read
 * after it is begun or begun again. */
static int listing_begun;

/* Other numbers, one to one, so that the names of one file still share one. */
#define LISTED_APART_MASK 0x5a5a0000u

DIR *fdopendir(int fd) {
  listing_begun = 1;
  return ((DIR * (*)(int)) next("fdopendir"))(fd);
}

void rewinddir(DIR *dir) {
  listing_begun = 1;
  ((void (*)(DIR *))next("rewinddir"))(dir);
}

static int listing_fails(DIR *dir) {
  const int begun = listing_begun;
  listing_begun = 0;
  return begun && FAILS_ON_OUTPUT(dirfd(dir), "list");
}

struct dirent *readdir(DIR *dir) {
  const int begun = listing_begun;
  struct dirent *entry;
  if (listing_fails(dir)) return NULL;
  entry = ((struct dirent * (*)(DIR *)) next("readdir"))(dir);
  if (begun) after(0);
  if (entry != NULL && no_types) entry->d_type = DT_UNKNOWN;
  if (entry != NULL && listed_apart) entry->d_ino ^= LISTED_APART_MASK;
  return entry;
}

struct dirent64 *readdir64(DIR *dir) {
  const int begun = listing_begun;
  struct dirent64 *entry;
  if (listing_fails(dir)) return NULL;
  entry = ((struct dirent64 * (*)(DIR *)) next("readdir64"))(dir);
  if (begun) after(0);
  if (entry != NULL && no_types) entry->d_type = DT_UNKNOWN;
  if (entry != NULL && listed_apart) entry->d_ino ^= LISTED_APART_MASK;
  return entry;
}

ssize_t pread(int fd, void *buffer, size_t size, off_t at) {
  if (FAILS_ON_OUTPUT(fd, "pread")) return -1;
  return after(
      ((ssize_t(*)(int, void *, size_t, off_t))next("pread"))(fd, buffer, size, at));
}

ssize_t pread64(int fd, void *buffer, size_t size, off64_t at) {
  if (FAILS_ON_OUTPUT(fd, "pread")) return -1;
  return after(
      ((ssize_t(*)(int, void *, size_t, off64_t))next("pread64"))(fd, buffer, size, at));
}
