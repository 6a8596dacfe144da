// What the files of the POSIX system share with one another, and with
// nothing else in rungen: the record of the test being made, which the
// interrupt handler reads (posix_interrupts.cpp), the working folder
// (posix_folder.cpp), the following of links (posix_links.cpp), and the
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

enum slot : int { kInput, kAnswer };

// The test being made, as an interrupt finds it. Where its input file is
// being opened, whether descriptor 1 is open tells the rest (open, it may
// have been made); where its answer file is being closed, whether that
// descriptor is (closed, the test is complete).
enum test_state : int {
  kNone,        // no test begun, or the last one complete: nothing to undo
  kOpening,     // its input file is being opened, or made
  kOpened,      // an existing input file is open; nothing of the test is changed
  kUnfinished,  // touched, and not complete
  kClosing,     // its answer file is being closed
};
extern std::atomic<int> state;
extern std::atomic<const char*> test_file[2];
// Where this run made the file at the end of a link that led nowhere.
extern std::atomic<const char*> made_at[2];
// Another test's file under this test's name.
extern std::atomic<bool> spared[2];
// The answer file's descriptor, once it is open.
extern std::atomic<int> answer_fd;

// Hands every interrupt that the caller did not ignore to the handler.
void take_interrupts();

// The working folder, held for the run; its identity, once asked.
extern int folder_fd;
file_id working_folder_id();

// Where a symbolic link at a test's name ends, once followed.
extern char link_path[2][PATH_MAX];

// Follows the symbolic link at `name` to the path kept in `link_path[s]`,
// telling `out` that the name is a link, and where it ends if that is in
// the working folder. False where it cannot be followed, with errno set.
bool follow_link(slot s, const char* name, output& out);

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

inline file_id id_of(const struct stat& st) {
  return {true, static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace rungen::posix

#endif
