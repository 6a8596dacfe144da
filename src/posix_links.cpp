// Symbolic links on POSIX, followed a link at a time as the kernel follows
// them, so that the run knows where a name ends, whether or not anything is
// there yet.

#include <cstring>

#include "posix.h"

namespace rungen {
namespace posix {

char link_path[2][PATH_MAX];

namespace {

// A symbolic link is followed this many times at most, as the kernel does.
constexpr int kLinksMax = 40;

// Looks at the folder that holds `path`, its first `size` bytes.
bool stat_folder(const char* path, std::size_t size, struct stat& st) {
  if (size == 0) {
    return stat(".", &st) == 0;
  }
  char folder[PATH_MAX];
  std::memcpy(folder, path, size);
  folder[size] = '\0';
  return stat(folder, &st) == 0;
}

// Whether the folder that holds `path`, its first `size` bytes, is the
// working folder.
bool in_working_folder(const char* path, std::size_t size) {
  struct stat st {};
  return size == 0 ||
         (stat_folder(path, size, st) && same_file(id_of(st), working_folder_id()));
}

// Follows the symbolic link at `name` to the path of what it ends at, which
// may not exist, in `path`; `last` is where the last part of that path
// begins. False where it cannot be followed, with errno set.
bool follow(const char* name, char (&path)[PATH_MAX], std::size_t& last) {
  if (std::strlen(name) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(path, name);
  for (int hop = 0; hop <= kLinksMax; ++hop) {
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

// The size of the folder part of a path whose last part begins at `last`:
// "/" stays.
std::size_t folder_size(std::size_t last) { return last <= 1 ? last : last - 1; }

}  // namespace

bool follow_link(slot s, const char* name, output& out) {
  std::size_t last = 0;
  if (!follow(name, link_path[s], last)) {
    return false;
  }
  out.linked = true;
  if (in_working_folder(link_path[s], folder_size(last))) {
    out.leads_to = link_path[s] + last;
  }
  return true;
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
  if (!follow(name, path, last)) {
    return end;
  }
  const std::size_t size = folder_size(last);
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return end;
    }
    end.file = id_of(st);
    end.in_working_folder = in_working_folder(path, size);
  } else {
    // Nothing there yet: the folder that would hold it tells where.
    if (errno != ENOENT || !stat_folder(path, size, st)) {
      return end;
    }
    end.folder = id_of(st);
    end.in_working_folder = size == 0 || same_file(end.folder, working_folder_id());
  }
  end.name = path + last;
  return end;
}

file_id identify(const char* name) {
  struct stat st {};
  return stat(name, &st) == 0 && S_ISREG(st.st_mode) ? id_of(st) : file_id{};
}

}  // namespace rungen
