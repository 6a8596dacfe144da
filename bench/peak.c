/* Runs a command and appends its peak resident memory, in KiB as Linux's
 * getrusage gives it, as a line to a file, so that the bench can show the
 * memory of the very runs it times (hyperfine does not tell it).
 *
 *   peak FILE COMMAND [ARG...]
 *
 * Its status is the command's; a command ended by a signal makes it end by
 * the same signal, so that hyperfine sees the failure as it would. */
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  pid_t child;
  int status;
  struct rusage usage;
  FILE *out;
  if (argc < 3) {
    fputs("usage: peak FILE COMMAND [ARG...]\n", stderr);
    return 2;
  }
  child = fork();
  if (child < 0) {
    perror("peak: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  if (wait4(child, &status, 0, &usage) != child) {
    perror("peak: wait4");
    return 2;
  }
  out = fopen(argv[1], "a");
  if (out == NULL || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0) {
    perror(argv[1]);
    return 2;
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
