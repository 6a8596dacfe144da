// What the files of the POSIX system share with one another, and with
// nothing else in rungen: the record of the test being made, which the
// interrupt handler reads (posix_interrupts.cpp), the working folder
// (posix_folder.cpp), the reading of links (posix_links.cpp), and the
// file being written (system_posix.cpp, and posix_blocks.cpp, which lays
// out and shares its blocks).

#ifndef RUNGEN_POSIX_H
#define RUNGEN_POSIX_H

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "system.h"

namespace rungen::posix {

// How far the test being made has come, as an interrupt finds it (its
// names and the rest are in `being_made`). Where its input file is being
// opened, whether descriptor 1 is open tells the rest (open, it may have
// been made); where its answer file is being closed, whether that
// descriptor is (closed, the test is complete).
enum test_state : int {
  kNone,        // nothing of a test to undo: none begun, or none changed yet
  kOpening,     // its input file is being opened, or made
  kUnfinished,  // touched, and not complete
  kClosing,     // its answer file is being closed
};
extern std::atomic<int> state;
// The answer file's descriptor, once it is open.
extern std::atomic<int> answer_fd;

// Hands every interrupt that the caller did not ignore to the handler.
void take_interrupts();

// The working folder, held for the run; its identity, once asked.
extern int folder_fd;
file_id working_folder_identity();

// Makes or opens `path` with `flags`, which hold O_CREAT: where the folder
// is watched, how it stands is noted before and after, so that an entry
// this open makes is told from another's.
int make_entry(const char* path, int flags);

// What the system tells of the file open on `fd` where `name` is empty, or
// of `name` in the folder `dir` (AT_FDCWD for the working one), following a
// link only where `flags` do not say AT_SYMLINK_NOFOLLOW: its stat, and
// whether it is mounted over the name, where the system tells. False, with
// errno set, where it cannot be looked at.
bool inspect(int dir, const char* name, int flags, struct stat& st, bool& mounted);

inline file_id identity_of(const struct stat& st) {
  return {true, static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)};
}

// The facts of a regular file; none of anything else.
inline file_facts facts_of(const struct stat& st, bool mounted) {
  if (!S_ISREG(st.st_mode)) {
    return {};
  }
  return {identity_of(st), st.st_nlink > 1, mounted};
}

// Where a symbolic link at a test's name ends, once read.
extern char link_path[2][PATH_MAX];

// Reads the symbolic link at `name`, a link at a time, to the path of what
// it ends at, which may not exist, in `path`; `last` is where the last part
// of that path begins. False where it cannot be read, with errno set.
bool read_link_end(const char* name, char (&path)[PATH_MAX], std::size_t& last);

// Whether an open that does not follow links failed on one.
bool is_link_refused(int error);

// The file being written, for messages and calls.
struct file_being_written {
  const char* name = nullptr;
  int fd = STDOUT_FILENO;
  file_id id;
  bool readable = false;  // made by this run, or opened again to share blocks
};
extern file_being_written current;

[[noreturn]] void fail_on(std::string_view name, int error = errno);

// Whether `fd` is an open descriptor; safe in a signal handler.
inline bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

inline bool out_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

}  // namespace rungen::posix

#endif
