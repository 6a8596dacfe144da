/* The fastest way to make rungen's files, for comparison: the same files with
 * the fewest system calls and no checks at all. Each file is opened with
 * truncation, written one MiB at a time and closed. Built with KEEP_BLOCKS,
 * it writes over an existing file in place and cuts it to length instead,
 * so that a rerun keeps the blocks the file already has. Built with RESERVE,
 * it first reserves the whole of a file of more than one MiB of digits, as
 * Linux's fallocate does without changing the size. Built with KEEP_BLOCKS
 * and ANSWER_FIRST, it also empties a test's answer file before it writes
 * the test's input file, which a run must do to leave no answer beside an
 * input not its own where it is killed: the floor of a rerun that can be. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define MIB (1 << 20)
#define HEAD 32

#ifdef KEEP_BLOCKS
#define OPEN_FLAGS (O_WRONLY | O_CREAT)
#else
#define OPEN_FLAGS (O_WRONLY | O_CREAT | O_TRUNC)
#endif

static char block[2][HEAD + MIB];

/* Writes `value` on a line, then `n` copies of `digit`. */
static void make(const char *name, long long value, int digit, long long n) {
  char line[HEAD];
  int len = snprintf(line, sizeof line, "%lld\n", value);
  /* The line goes right before the digits, so the first write takes both. */
  char *start = block[digit] + HEAD - len;
  long long first = n > MIB ? MIB : n > 0 ? n : 0;
  long long size = len + first;
  int fd = open(name, OPEN_FLAGS, 0666);
#ifdef RESERVE
  if (n > MIB) fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, len + n);
#endif
  memcpy(start, line, (size_t)len);
  write(fd, start, (size_t)size);
  for (n -= first; n > 0; n -= MIB) {
    size_t m = n > MIB ? MIB : (size_t)n;
    write(fd, block[digit] + HEAD, m);
    size += (long long)m;
  }
#ifdef KEEP_BLOCKS
  ftruncate(fd, size);
#endif
  close(fd);
}

int main(void) {
  long long count, k, n;
  char name[32];
  memset(block[0], '0', sizeof block[0]);
  memset(block[1], '1', sizeof block[1]);
  if (scanf("%lld", &count) != 1) return 1;
  for (k = 1; k <= count; ++k) {
    if (scanf("%lld", &n) != 1) return 1;
#ifdef ANSWER_FIRST
    snprintf(name, sizeof name, ".%lld.out", k);
    truncate(name, 0);
#endif
    snprintf(name, sizeof name, ".%lld.in", k);
    make(name, n, (int)(k % 2), n);
    snprintf(name, sizeof name, ".%lld.out", k);
    make(name, n > 0 ? n : 0, 0, 0);
  }
  return 0;
}
