// What the files of the POSIX system share with one another, and with
// nothing else in rungen: the record of the test being made, which the
// interrupt handler reads (posix_interrupts.cpp), the working folder
// (posix_folder.cpp), what the kernel tells of changes to it
// (posix_changes.cpp), the reading of links (posix_links.cpp), and the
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

// Makes `path` with `flags`, which hold O_CREAT and O_EXCL, noting the
// entry made as this run's own, so that the notice of it is not taken as
// another's change.
int make_entry(const char* path, int flags);

// The notice of changes, where the system gives one (posix_changes.cpp).
//
// Starts taking notice of changes to the working folder and of the mount
// table; called once the folder is held, while descriptor 1 is still in
// use, so that what it holds open lands above the standard three.
void take_notice();

// `name` was made by this run in the working folder, or where
// `at_a_links_end`, in the folder a link led to: the notice of it is this
// run's own.
void note_made(std::string_view name, bool at_a_links_end = false);

// As a look at the folder begins: what was told before is let go of, the
// ways of the last look's links are no longer watched, and the mount table
// is read again where it has changed.
void begin_look();

// Watches each folder on the way along `path`, which a link's chain
// passes, and the name that leads on in each, for folder_changed().
void watch_way(const char* path);

// Whether the mount table, as last read, has a mount at `name` in the
// working folder.
bool mount_point_at(const char* name);

// Whether the working folder is on a filesystem that numbers its files
// itself, as the mount table, or where it shows no mount that holds the
// folder, the folder itself tells, so that its listing's numbers are the
// files': not an overlay, nor FUSE, whose daemon numbers them as it will.
// Never where the table is not there to tell which names are mounted over.
bool listing_numbers_files();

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
  return {identity_of(st), mounted, st.st_nlink};
}

// Where a symbolic link at a test's name ends, once read.
extern char link_path[2][PATH_MAX];

// Reads the symbolic link at `name`, a link at a time, to the path of what
// it ends at, which may not exist, in `path`; `last` is where the last part
// of that path begins. Where `watch`, each folder on the way is watched
// (watch_way). False where it cannot be read, with errno set.
bool read_link_end(const char* name, char (&path)[PATH_MAX], std::size_t& last,
                   bool watch = false);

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
