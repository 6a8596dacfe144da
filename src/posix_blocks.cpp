// Laying out a long case's blocks at once, and making ranges of it share
// blocks, on Linux: fallocate and FICLONERANGE, where the build has them.
// Elsewhere these do nothing, and a case is written plainly.

#include <fcntl.h>
#ifdef RUNGEN_HAVE_FICLONERANGE
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "posix.h"

namespace rungen {
namespace {

using posix::current;

// Set for the rest of the run once the filesystem has refused.
#ifdef RUNGEN_HAVE_FALLOCATE
bool can_reserve = true;
#endif
bool can_share = true;
bool sharing_asked = false;

// Makes [to, to + length) of the file share the blocks of [from, from +
// length), which copies no data at all; a length of 0 reaches to the end of
// the file. Returns 0 or the reason it could not.
int clone_range(std::int64_t from, std::int64_t to, std::int64_t length) {
#ifdef RUNGEN_HAVE_FICLONERANGE
  file_clone_range range{};
  range.src_fd = current.fd;
  range.src_offset = static_cast<std::uint64_t>(from);
  range.src_length = static_cast<std::uint64_t>(length);
  range.dest_offset = static_cast<std::uint64_t>(to);
  return ioctl(current.fd, FICLONERANGE, &range) == 0 ? 0 : errno;
#else
  (void)from, (void)to, (void)length;
  return EOPNOTSUPP;
#endif
}

// Opened again, for reading and writing, in place of the open for writing
// only; the same file, or nothing changes.
bool make_readable() {
  const int fd = open(current.name, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  const bool same = fstat(fd, &st) == 0 && same_file(posix::identity_of(st), current.id);
  const bool moved = same && dup2(fd, current.fd) == current.fd;
  close(fd);
  current.readable = moved;
  return moved;
}

}  // namespace

// The size still grows only as the digits go out. posix_fallocate is no
// substitute: where the filesystem lacks the call, it writes zeros first.
void reserve(std::int64_t size) {
#ifdef RUNGEN_HAVE_FALLOCATE
  if (can_reserve && fallocate(current.fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    if (posix::out_of_room(errno)) {
      posix::fail_on(current.name);
    }
    can_reserve = false;
  }
#else
  (void)size;
#endif
}

// Asked with a clone of nothing, so that on a filesystem that cannot, a case
// is reserved before its first digit rather than after two MiB. Harmless on
// any file: where the file is not empty, the range overlaps itself and is
// refused as invalid, which still means the filesystem can. Asked of a file
// open for writing only, it would be refused before the filesystem sees it;
// asked of a readable one, Btrfs also writes back what an earlier writer
// left in memory, which would otherwise keep its blocks after the clones.
// An old file, opened for writing only, is opened again to be readable.
bool blocks_can_be_shared() {
  if (!can_share || (!current.readable && !make_readable())) {
    return false;
  }
  if (!sharing_asked) {
    sharing_asked = true;
    const int error = clone_range(0, 0, 0);
    if (error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == ENOSYS) {
      can_share = false;
    }
  }
  return can_share;
}

bool share_blocks(std::int64_t from, std::int64_t to, std::int64_t length) {
  const int error = clone_range(from, to, length);
  if (error == 0) {
    return true;
  }
  if (posix::out_of_room(error)) {
    posix::fail_on(current.name, error);
  }
  can_share = false;
  return false;
}

}  // namespace rungen
