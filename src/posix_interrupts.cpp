// Interrupts on POSIX: the signals that undo the test being made, the
// handler, and all that it reads and calls, kept here together so that its
// safety is checked in one place, with the record of the test and the rule
// (undo.cpp). The handler calls only what POSIX lists as safe in a signal
// handler, reads only lock-free atomics, and nothing it needs is allocated.

#include <fcntl.h>
#include <signal.h>

#include "posix.h"

namespace rungen {
namespace posix {

std::atomic<int> state{kNone};
std::atomic<int> answer_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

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

sigset_t interrupt_set;

// Its files are closed first, so that emptying one has a descriptor to do
// it with, whatever limit the run has on them.
void undo_test() {
  close(STDOUT_FILENO);
  if (const int fd = answer_fd.load(); fd > STDOUT_FILENO) {
    close(fd);
  }
  undo_recorded_test();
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

}  // namespace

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

}  // namespace posix

using namespace posix;

void abandon_test() {
  sigprocmask(SIG_BLOCK, &interrupt_set, nullptr);
  if (test_unfinished()) {
    undo_test();
  }
}

name_holds what_is_at(const char* name) {
  struct stat st {};
  if (lstat(name, &st) != 0) {
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    const bool regular = stat(name, &st) == 0 && S_ISREG(st.st_mode);
    return {regular ? at_name::linked_file : at_name::other, false};
  }
  return {S_ISREG(st.st_mode) ? at_name::file : at_name::other, st.st_nlink > 1};
}

bool remove_name(const char* name) { return unlink(name) == 0; }

// Not blocking on a FIFO, and not touching a device.
void empty_file(const char* name) {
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

}  // namespace rungen
