/* Preloaded into rungen by the failure-point tests: counts the calls it
 * makes on its standard input and on the files it generates (descriptor 1,
 * and the names it opens, which all begin with a dot), and makes one of
 * them fail, or raises a signal just before it. Set in the environment:
 *
 *   RUNGEN_FAULT_AT=N      the Nth such call, from 1; none where unset or 0
 *   RUNGEN_FAULT_ERRNO=E   it fails with errno E (EIO where unset)
 *   RUNGEN_FAULT_SIGNAL=S  instead, signal S is raised just before it
 *   RUNGEN_FAULT_COUNT=F   at exit, the number of calls is written to file F
 *   RUNGEN_FAULT_READ_MAX=B  a read of standard input takes at most B bytes
 *
 * A failed close still closes, as close does on Linux. Every entry point
 * the C library has for a call is covered, whichever the program uses. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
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
static size_t read_max;

__attribute__((constructor)) static void configure(void) {
  const char *at = getenv("RUNGEN_FAULT_AT");
  const char *error = getenv("RUNGEN_FAULT_ERRNO");
  const char *sig = getenv("RUNGEN_FAULT_SIGNAL");
  const char *max = getenv("RUNGEN_FAULT_READ_MAX");
  if (at) fault_at = atol(at);
  if (error) fault_errno = atoi(error);
  if (sig) fault_signal = atoi(sig);
  if (max) read_max = (size_t)atol(max);
}

__attribute__((destructor)) static void report(void) {
  const char *path = getenv("RUNGEN_FAULT_COUNT");
  FILE *f;
  if (path == NULL) return;
  f = fopen(path, "w");
  if (f == NULL) return;
  fprintf(f, "%ld\n", calls);
  fclose(f);
}

/* Counts a call; nonzero where this one is to fail, with errno set. */
static int fails_now(void) {
  if (++calls != fault_at) return 0;
  if (fault_signal != 0) {
    raise(fault_signal);
    return 0;
  }
  errno = fault_errno;
  return 1;
}

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static int generated(const char *path) { return path != NULL && path[0] == '.'; }

#define ON_OUTPUT(fd) ((fd) == STDOUT_FILENO)

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

static int opened(const char *name, const char *path, int flags, mode_t mode) {
  if (generated(path) && fails_now()) return -1;
  return ((open_fn)next(name))(path, flags, mode);
}

static int opened_at(const char *name, int dir, const char *path, int flags,
                     mode_t mode) {
  if (generated(path) && fails_now()) return -1;
  return ((openat_fn)next(name))(dir, path, flags, mode);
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

static ssize_t read_in(const char *name, int fd, void *buffer, size_t size) {
  if (fd == STDIN_FILENO) {
    if (fails_now()) return -1;
    if (read_max != 0 && size > read_max) size = read_max;
  }
  return ((ssize_t(*)(int, void *, size_t))next(name))(fd, buffer, size);
}

ssize_t read(int fd, void *buffer, size_t size) {
  return read_in("read", fd, buffer, size);
}

ssize_t __read_chk(int fd, void *buffer, size_t size, size_t room) {
  (void)room;
  return read_in("read", fd, buffer, size);
}

ssize_t write(int fd, const void *bytes, size_t size) {
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((ssize_t(*)(int, const void *, size_t))next("write"))(fd, bytes, size);
}

int fstat(int fd, struct stat *st) {
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((int (*)(int, struct stat *))next("fstat"))(fd, st);
}

int fstat64(int fd, struct stat64 *st) {
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((int (*)(int, struct stat64 *))next("fstat64"))(fd, st);
}

int fallocate(int fd, int mode, off_t at, off_t size) {
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((int (*)(int, int, off_t, off_t))next("fallocate"))(fd, mode, at, size);
}

int fallocate64(int fd, int mode, off64_t at, off64_t size) {
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((int (*)(int, int, off64_t, off64_t))next("fallocate64"))(fd, mode, at, size);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  void *arg;
  va_start(args, request);
  arg = va_arg(args, void *);
  va_end(args);
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((int (*)(int, unsigned long, void *))next("ioctl"))(fd, request, arg);
}

off_t lseek(int fd, off_t at, int whence) {
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((off_t(*)(int, off_t, int))next("lseek"))(fd, at, whence);
}

off64_t lseek64(int fd, off64_t at, int whence) {
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((off64_t(*)(int, off64_t, int))next("lseek64"))(fd, at, whence);
}

int ftruncate(int fd, off_t size) {
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((int (*)(int, off_t))next("ftruncate"))(fd, size);
}

int ftruncate64(int fd, off64_t size) {
  if (ON_OUTPUT(fd) && fails_now()) return -1;
  return ((int (*)(int, off64_t))next("ftruncate64"))(fd, size);
}

int close(int fd) {
  const int failing = ON_OUTPUT(fd) && fails_now();
  const int result = ((int (*)(int))next("close"))(fd);
  if (failing) {
    errno = fault_errno;
    return -1;
  }
  return result;
}
