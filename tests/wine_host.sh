# What the tests of rungen.exe that act from Wine's host share: sourced by
# each, with the arguments it was given:
#
#   SCRIPT RUNGEN_EXE WINE...   (WINEPREFIX as for the suite)
#
# WINE... is the command that runs a Windows program, as CTest runs the
# suite's, and may be more than one word. Each case works in a fresh folder
# of its own, $work, made by new_case.
exe=$1
shift
wine=("$@")

root=$(mktemp -d "${TMPDIR:-/tmp}/rungen-wine.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
cases=0

fail() {
  echo "FAIL: $case_name: $*" >&2
  failures=$((failures + 1))
}

new_case() {
  case_name=$1
  cases=$((cases + 1))
  work=$root/work
  rm -rf "$work"
  mkdir "$work"
}

# The files rungen.exe makes for test K of length N, with Windows line ends:
# the answer of a length of 0 or less is 0.
case_in() { printf '%s\r\n' "$2"; [ "$2" -gt 0 ] && head -c "$2" /dev/zero | tr '\0' "$(($1 % 2))"; }
case_out() { printf '%s\r\n' "$(($2 > 0 ? $2 : 0))"; }

plant_test() {  # K N: the files of an earlier run's test K of length N
  case_in "$1" "$2" >"$work/.$1.in"
  case_out "$1" "$2" >"$work/.$1.out"
}

expect_test() {  # K N: test K is whole, of length N
  cmp -s "$work/.$1.in" <(case_in "$1" "$2") || fail ".$1.in is not the case of length $2"
  cmp -s "$work/.$1.out" <(case_out "$1" "$2") || fail ".$1.out is not the answer $2"
}

expect_absent() {  # K: neither file of test K is there
  for name in ".$1.in" ".$1.out"; do
    [ -e "$work/$name" ] && fail "$name was left"
  done
  return 0
}

report() {  # WHAT: the end of the script, with its status
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "$1: $cases cases passed"
}

# Kills from outside, at a chosen call: a library preloaded into the process
# that runs rungen.exe, where Wine's side on Linux makes the Windows program's
# writes with the C library's calls. Where RUNGEN_KILL_WRITE_TO names a file by
# its full path on the host, it kills the process with SIGKILL just before its
# RUNGEN_KILL_WRITE_AT'th write to that file (the first where unset), so that
# the write never happens, having first made the file RUNGEN_KILL_MARK, so
# that the test can tell its kill from any other end. The file a descriptor
# is is read from /proc. Only writes can be chosen: Wine's server, not this
# process, cuts a file to a length. make_kill_shim builds it as
# $root/kill_shim.so, or says why it cannot.
make_kill_shim() {
  if ! command -v cc >/dev/null; then
    echo "no C compiler on the host to build the library that kills rungen.exe"
    return 1
  fi
  cc -shared -fPIC -Wall -Werror -o "$root/kill_shim.so" -x c - -ldl <<'C' || return 1
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

static void before_write(int fd) {
  static long writes;
  const char* const target = getenv("RUNGEN_KILL_WRITE_TO");
  if (target == NULL) return;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return;
  path[n] = '\0';
  if (strcmp(path, target) != 0) return;
  const char* const at = getenv("RUNGEN_KILL_WRITE_AT");
  if (__atomic_add_fetch(&writes, 1, __ATOMIC_SEQ_CST) != (at ? atol(at) : 1)) return;
  const char* const mark = getenv("RUNGEN_KILL_MARK");
  if (mark != NULL) close(open(mark, O_WRONLY | O_CREAT, 0600));
  kill(getpid(), SIGKILL);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* bytes, size_t n) {
  before_write(fd);
  return NEXT(write)(fd, bytes, n);
}

ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at) {
  before_write(fd);
  return NEXT(pwrite)(fd, bytes, n, at);
}

ssize_t pwrite64(int fd, const void* bytes, size_t n, off64_t at) {
  before_write(fd);
  return NEXT(pwrite64)(fd, bytes, n, at);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  before_write(fd);
  return NEXT(writev)(fd, pieces, count);
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t at) {
  before_write(fd);
  return NEXT(pwritev)(fd, pieces, count, at);
}
C
}
