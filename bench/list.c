/* The least a program can do to see every name in its working folder, for
 * comparison with a run in a folder of many other files: it opens the
 * folder and reads the whole listing with getdents64, looking at nothing
 * in it. The buffer is the size of the C library's for readdir, so that
 * what is left between the two is the work done on each name. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

static char buffer[32768];

int main(void) {
  long n;
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    perror("list: .");
    return 1;
  }
  while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
  }
  if (n < 0) {
    perror("list: .");
    return 1;
  }
  return close(fd) != 0;
}
