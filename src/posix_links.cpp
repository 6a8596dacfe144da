// Symbolic links on POSIX, read a link at a time as the kernel follows
// them, only to learn where a name ends: which test names lead to one file,
// and where a link that led nowhere had its file made. What is written
// through a link is always opened by the name, so that the kernel follows
// it by its own rules (a mount's nosymfollow, fs.protected_symlinks, a
// BSD's or macOS's own), and the file opened is checked to be the one read.
// Where a look reads a link, each folder on its way is watched, so that a
// link there repointed, or a folder there renamed, is told.

#include <cstring>
#include <string>

#include "posix.h"

namespace rungen {
namespace posix {

char link_path[2][PATH_MAX];

namespace {

// A symbolic link is followed this many times at most, as the kernel does.
constexpr int kLinksMax = 40;

// Whether a look along a path failed where the system will not go on along
// it, or found nothing there: the run's open of the name will say why.
// Any other failure to look is named when it comes.
bool path_refused(int error) {
  return error == ENOENT || error == ELOOP || error == EACCES || error == ENOTDIR ||
         error == ENAMETOOLONG;
}

// Looks at the folder that holds `path`, its first `size` bytes.
bool stat_folder(const char* path, std::size_t size, struct stat& st) {
  const std::string folder = size == 0 ? "." : std::string(path, size);
  if (stat(folder.c_str(), &st) == 0) {
    return true;
  }
  if (!path_refused(errno)) {
    fail_on(folder);
  }
  return false;
}

// The size of the folder part of a path whose last part begins at `last`:
// "/" stays.
std::size_t folder_size(std::size_t last) { return last <= 1 ? last : last - 1; }

// Whether the folder that holds `path`, whose last part begins at `last`,
// is the working folder; its identity in `folder`.
bool in_working_folder(const char* path, std::size_t last, file_id& folder) {
  struct stat st {};
  if (!stat_folder(path, folder_size(last), st)) {
    return false;
  }
  folder = identity_of(st);
  return last == 0 || same_file(folder, working_folder_identity());
}

}  // namespace

bool read_link_end(const char* name, char (&path)[PATH_MAX], std::size_t& last,
                   bool watch) {
  if (std::strlen(name) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(path, name);
  for (int hop = 0; hop <= kLinksMax; ++hop) {
    // Watched before it is read, so that a change once read is told.
    if (watch) {
      watch_way(path);
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target);
    // A relative target is read from the folder that holds the link.
    const char* slash = std::strrchr(path, '/');
    last = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
    if (n < 0) {
      return errno == EINVAL || errno == ENOENT;  // the end: no link, or nothing
    }
    const auto size = static_cast<std::size_t>(n);
    const std::size_t start = target[0] == '/' ? 0 : last;
    if (size == sizeof target || start + size >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(path + start, target, size);
    path[start + size] = '\0';
  }
  errno = ELOOP;
  return false;
}

bool is_link_refused(int error) {
#ifdef EFTYPE
  if (error == EFTYPE) {  // NetBSD's word for it
    return true;
  }
#endif
  return error == ELOOP || error == EMLINK;  // FreeBSD's is EMLINK
}

}  // namespace posix

using namespace posix;

link_end end_of_link(const char* name) {
  static char path[PATH_MAX];
  link_end end;
  std::size_t last = 0;
  if (!read_link_end(name, path, last, true)) {
    return end;
  }
  struct stat st {};
  bool mounted = false;
  if (inspect(AT_FDCWD, path, 0, st, mounted)) {
    if (!S_ISREG(st.st_mode)) {
      return end;
    }
    end.file = facts_of(st, mounted);
    file_id folder;  // kept only where no file is there to tell
    end.in_working_folder = in_working_folder(path, last, folder);
  } else {
    if (!path_refused(errno)) {
      fail_on(path);
    }
    if (errno != ENOENT) {
      return end;
    }
    // Nothing there yet: the folder that would hold it tells where.
    end.in_working_folder = in_working_folder(path, last, end.folder);
    if (!end.folder.known) {
      return {};
    }
  }
  end.name = path + last;
  return end;
}

}  // namespace rungen
