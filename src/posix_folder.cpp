// The run's start on POSIX, its standard streams, and its working folder:
// held by a lock on the folder itself, and listed.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#ifdef RUNGEN_HAVE_STATX
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "posix.h"

namespace rungen {
namespace posix {

int folder_fd = -1;

file_id working_folder_identity() {
  static file_id known;
  struct stat st {};
  if (!known.known) {
    if (fstat(folder_fd, &st) != 0) {
      fail_on(".");
    }
    known = identity_of(st);
  }
  return known;
}

namespace {

// A standard stream that was closed when the run started holds a stand-in,
// which is never read or written.
bool stdin_closed = false;
bool stderr_closed = false;

// The first listing reads the folder's own descriptor, so that it needs
// none beside it; a later one reads the folder opened anew, as a rewound
// listing reads nothing on some filesystems (sshfs), and the folder's own
// again only where no descriptor is left for that.
DIR* held_listing = nullptr;  // over folder_fd, once asked
DIR* listing = nullptr;       // the one being read

// A standard descriptor left closed by the caller would be handed to a file
// we open, which would then be read as input or receive messages: it is
// given a stand-in, the null device or where there is none (a bare
// container) the root folder, on which nothing is ever done.
bool stand_in(int fd) {
  int got = open("/dev/null", O_RDWR);
  if (got < 0) {
    got = open("/", O_RDONLY);
  }
  return got == fd;
}

// Whether a lock's refusal says that the folder's filesystem takes no locks
// at all, as some network filesystems do.
bool locks_refused(int error) {
  for (const int refused : {ENOLCK, EOPNOTSUPP, ENOTSUP, ENOSYS, EINVAL}) {
    if (error == refused) return true;
  }
  return false;
}

// A lock that stands in the way may be this run's own, held through a
// descriptor of the folder that it inherited, as flock(1) hands its lock to
// the command it runs: a lock held through one open of the folder is taken
// again at once through that same open. -1 where there is none.
int inherited_lock() {
  struct stat folder {};
  rlimit limit{};
  if (fstat(folder_fd, &folder) != 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return -1;
  }
  const int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 16));
  for (int fd = STDERR_FILENO + 1; fd < top; ++fd) {
    struct stat st {};
    if (fd != folder_fd && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == folder.st_dev && st.st_ino == folder.st_ino &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return fd;
    }
  }
  return -1;
}

// The folder is held by a lock on itself, so that nothing is left in it,
// and the lock goes with the process however it ends. Where the folder
// cannot be opened (no descriptor to spare, or it cannot be read), or
// locked for any reason but its filesystem's taking no locks, the run ends
// before it touches anything.
bool hold_folder() {
  folder_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    fail_on(".");
  }
  if (flock(folder_fd, LOCK_EX | LOCK_NB) == 0) {
    return true;
  }
  if (errno != EWOULDBLOCK) {
    if (!locks_refused(errno)) {
      fail_on(".");
    }
    return true;
  }
  return inherited_lock() >= 0;
}

}  // namespace

bool inspect(int dir, const char* name, int flags, struct stat& st, bool& mounted) {
  mounted = false;
#ifdef RUNGEN_HAVE_STATX
  // Refused where the kernel is older than the call, or a filter of a
  // container's does not let it through: then fstatat serves, which tells
  // nothing of mounts.
  static bool statx_refused = false;
  if (!statx_refused) {
    struct statx sx {};
    const unsigned int wanted =
        STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE;
    // Asked of the filesystem itself, not of what the kernel keeps of it: a
    // FUSE or network filesystem's count of names may be out of date there.
    const int at = flags | AT_NO_AUTOMOUNT | AT_STATX_FORCE_SYNC |
                   (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dir, name, at, wanted, &sx) == 0) {
      st = {};
      st.st_mode = sx.stx_mode;
      st.st_nlink = sx.stx_nlink;
      st.st_ino = sx.stx_ino;
      st.st_size = static_cast<off_t>(sx.stx_size);
      st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      mounted = (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
      return true;
    }
    if (errno != ENOSYS && errno != EPERM) {
      return false;
    }
    statx_refused = true;
  }
#endif
  return (name[0] == '\0' ? fstat(dir, &st) : fstatat(dir, name, &st, flags)) == 0;
}

}  // namespace posix

using namespace posix;

bool start() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!is_open(fd)) {
      if (!stand_in(fd)) {
        std::exit(EXIT_FAILURE);
      }
      stdin_closed = stdin_closed || fd == STDIN_FILENO;
      stderr_closed = stderr_closed || fd == STDERR_FILENO;
    }
  }
  take_interrupts();
  // Taken while descriptor 1 is still in use, so that they land above it.
  const bool held = hold_folder();
  take_notice();
  // The standard output we were given is never written, so closing it can
  // lose nothing; each generated file takes its place.
  close(STDOUT_FILENO);
  return held;
}

std::size_t read_stdin(char* buffer, std::size_t size) {
  if (stdin_closed) {
    return 0;
  }
  // A signal that does not end the run (one ignored, or a stop and a
  // continue) may cut a read short; it is made again. Input that another
  // program left not to block is waited for all the same.
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
        fail_on("standard input");
      }
    } else if (errno != EINTR) {
      fail_on("standard input");
    }
  }
}

std::size_t read_stdin_now(char* buffer, std::size_t size, bool& ended) {
  ended = stdin_closed;
  if (stdin_closed) {
    return 0;
  }
  // Where poll says the input is ready, a read does not wait: it gives what
  // is there, or its end. A standard input that poll cannot look at (some
  // systems' terminals) is taken as not ready.
  pollfd ready{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    const int n = poll(&ready, 1, 0);
    if (n >= 0) {
      if (n == 0 || (ready.revents & POLLNVAL) != 0) {
        return 0;
      }
      break;
    }
    if (errno != EINTR) {
      fail_on("standard input");
    }
  }
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n >= 0) {
      ended = n == 0;
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    if (errno != EINTR) {
      fail_on("standard input");
    }
  }
}

namespace {

// A listing's buffer is memory the C library asks for on the run's behalf:
// where it is refused, the run is out of memory, as where its own is.
[[noreturn]] void listing_refused(int error) {
  if (error == ENOMEM) {
    fail({"out of memory"});
  }
  fail_on(".", error);
}

}  // namespace

void rewind_folder(bool again) {
  if (!again) {
    begin_look();
  }
  if (held_listing == nullptr) {
    held_listing = listing = fdopendir(folder_fd);
    if (listing == nullptr) {
      listing_refused(errno);
    }
    return;
  }
  const int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno != EMFILE && errno != ENFILE) {
    fail_on(".");
  }
  if (fd < 0) {
    rewinddir(held_listing);
    listing = held_listing;
    return;
  }
  listing = fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    close(fd);
    listing_refused(error);
  }
}

bool next_entry(folder_entry& entry) {
  entry = {};
  errno = 0;
  const dirent* const found = readdir(listing);
  if (found == nullptr) {
    if (errno != 0) {
      fail_on(".");
    }
    if (listing != held_listing && closedir(listing) != 0) {
      fail_on(".");
    }
    listing = nullptr;
    return false;
  }
  entry.name = found->d_name;
  entry.mounted = mount_point_at(found->d_name);
  // Where the mount table shows a filesystem that numbers its files itself,
  // the number it lists an entry by is the file's; not where something is
  // mounted at the name, which the listing numbers as what is under it.
  const bool numbered = listing_numbers_files() && !entry.mounted;
#ifdef DT_UNKNOWN
  switch (found->d_type) {
    case DT_REG:
      entry.kind = entry_kind::regular;
      if (numbered) {
        entry.number = {true, working_folder_identity().volume,
                        static_cast<std::uint64_t>(found->d_ino)};
      }
      return true;
    case DT_LNK:
      entry.kind = entry_kind::link;
      return true;
    case DT_UNKNOWN:
      break;
    default:
      return true;  // anything else
  }
#endif
  // Where the listing does not tell, the entry itself is asked.
  struct stat st {};
  if (fstatat(dirfd(listing), found->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    entry.kind = S_ISREG(st.st_mode)   ? entry_kind::regular
                 : S_ISLNK(st.st_mode) ? entry_kind::link
                                       : entry_kind::other;
    if (numbered && S_ISREG(st.st_mode)) {
      entry.number = identity_of(st);
    }
  }  // else gone since it was listed
  return true;
}

namespace {

// What the name `name` of the working folder is, or where `flags` do not
// say otherwise, leads to.
file_facts facts_by_name(const char* name, int flags) {
  struct stat st {};
  bool mounted = false;
  if (!inspect(folder_fd, name, flags, st, mounted)) {
    if (errno != ENOENT) {
      fail_on(name);
    }
    return {};  // gone, or a link to nothing
  }
  return facts_of(st, mounted);
}

}  // namespace

file_facts facts_of_entry(const char* name) {
  return facts_by_name(name, AT_SYMLINK_NOFOLLOW);
}

file_facts facts_at(const char* name) { return facts_by_name(name, 0); }

void say(std::string_view line) {
  if (stderr_closed) {
    return;
  }
  // A standard error whose reader is gone must not change how the run ends:
  // SIGPIPE is blocked by now, with the other interrupts, so the write
  // fails rather than ends the run.
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere is left to say it.
  }
}

}  // namespace rungen
