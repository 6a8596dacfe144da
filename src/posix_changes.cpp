// What the kernel tells of the changes that others make while the run goes,
// so that what a look at the folder found is trusted only while nothing has
// changed: the mount table, whose changes poll tells, and inotify's notice
// of the names made, removed and renamed in the working folder and in each
// folder on the way of a link that a look read. None of it rests on a
// clock. Where the system gives no such notice (another POSIX system, or no
// descriptor to spare for it), every look may be out of date as soon as it
// is made, and the run looks again wherever it must.

#include <poll.h>
#ifdef RUNGEN_HAVE_INOTIFY
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#ifdef __linux__
#include <sys/sysmacros.h>  // makedev, which other systems have in sys/types.h
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "own_names.h"
#include "posix.h"

namespace rungen {
namespace posix {
namespace {

// The mount table, where the system keeps one: the process's own, on Linux.
//
// Held open, so that poll tells when it changes; read at each look where it
// could not be held. What it last told: the names of the working folder
// that something is mounted at, sorted, and how the folder's own filesystem
// tells second names of a file.
int table = -1;
bool table_read = false;
bool table_there = false;  // it could be read, so that every mount is known
std::vector<std::string> mount_points;
second_names told_how = second_names::told;

// A path in the table, where a space, a tab, a newline or a backslash is
// written as an octal escape.
std::string unescaped(std::string_view field) {
  std::string plain;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const std::string_view digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 &&
        std::all_of(digits.begin(), digits.end(),
                    [](char c) { return c >= '0' && c <= '7'; })) {
      plain += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                 (digits[2] - '0'));
      i += 3;
    } else {
      plain += field[i];
    }
  }
  return plain;
}

// Whether an overlay whose options are `options` keeps its index, which
// numbers a file copied up as its other names are. The kernel shows the
// option only where it differs from its module's default.
bool overlay_indexed(std::string_view options) {
  for (std::size_t at = 0; at <= options.size();) {
    const std::size_t end = std::min(options.find(',', at), options.size());
    const std::string_view option = options.substr(at, end - at);
    if (option == "index=on") return true;
    if (option == "index=off") return false;
    at = end + 1;
  }
  char by_default = 'N';
  const int fd = open("/sys/module/overlay/parameters/index", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, &by_default, 1) != 1) {
      by_default = 'N';
    }
    close(fd);
  }
  return by_default == 'Y';
}

// The filesystem of the working folder, as the table tells: the one whose
// device is the folder's, or where none is (a btrfs subvolume has a device
// of its own), the one mounted last on the longest path that holds it.
struct folder_filesystem {
  bool by_device = false;
  std::size_t held_by = 0;  // the length of that path, plus one; 0 for none
  std::string type;
  std::string options;
};
folder_filesystem folder_fs;

// Whether a mount at `point` holds the folder at `here`.
bool holds(std::string_view point, std::string_view here) {
  return point == "/" || here == point ||
         (here.substr(0, point.size()) == point && here.size() > point.size() &&
          here[point.size()] == '/');
}

// One line of the table: whether something is mounted in the working
// folder, which is at `here`, and whether it is the folder's own
// filesystem, whose device is `device`.
void take_mount(std::string_view line, std::string_view here, std::uint64_t device) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  // Its mount point is the fifth field, and its filesystem's type and
  // options follow a dash, after the optional fields.
  const auto dash = std::find(fields.begin(), fields.end(), "-");
  if (fields.size() < 5 || fields.end() - dash < 4) {
    return;
  }
  const std::string point = unescaped(fields[4]);
  const std::size_t slash = point.rfind('/');
  if (slash != std::string::npos && slash + 1 < point.size() &&
      std::string_view(point).substr(0, std::max<std::size_t>(slash, 1)) == here) {
    mount_points.push_back(point.substr(slash + 1));
  }
  const std::string_view numbers = fields[2];
  const char* const end = numbers.data() + numbers.size();
  unsigned major = 0;
  unsigned minor = 0;
  const auto [colon, bad_major] = std::from_chars(numbers.data(), end, major);
  const bool same_device = bad_major == std::errc() && colon != end && *colon == ':' &&
                           std::from_chars(colon + 1, end, minor).ec == std::errc() &&
                           static_cast<std::uint64_t>(makedev(major, minor)) == device;
  const bool holding =
      !here.empty() && holds(point, here) && point.size() + 1 >= folder_fs.held_by;
  if (same_device || (!folder_fs.by_device && holding)) {
    folder_fs = {folder_fs.by_device || same_device,
                 same_device ? folder_fs.held_by : point.size() + 1, std::string(dash[1]),
                 std::string(dash[3])};
  }
}

// Where the table shows no mount that holds the folder, as in a chroot into
// a folder that is no mount point, the kernel still tells the type of the
// folder's filesystem, though not its options.
void type_of_folder() {
#ifdef __linux__
  constexpr decltype(statfs::f_type) kOverlay = 0x794c7630;
  constexpr decltype(statfs::f_type) kFuse = 0x65735546;
  struct statfs fs {};
  if (fstatfs(folder_fd, &fs) == 0) {
    folder_fs.type = fs.f_type == kOverlay ? "overlay"
                     : fs.f_type == kFuse  ? "fuse"
                                           : "other";
  }
#endif
}

// How the folder's filesystem tells second names of a file, by its type.
second_names how_told() {
  const std::string_view type = folder_fs.type;
  return type == "overlay" && !overlay_indexed(folder_fs.options)
             ? second_names::untold_by_overlay
         : type == "fuse" || type.rfind("fuse.", 0) == 0 ? second_names::untold_by_fuse
                                                         : second_names::told;
}

// Takes each mount of the table open on `fd`.
void take_table(int fd) {
  char here[PATH_MAX];
  const bool placed = getcwd(here, sizeof here) != nullptr;
  const std::uint64_t device = working_folder_identity().volume;
  std::string line;
  char block[8192];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (block[i] != '\n') {
        line += block[i];
        continue;
      }
      take_mount(line, placed ? std::string_view(here) : std::string_view(), device);
      line.clear();
    }
  }
}

// Reads the table; where there is none, nothing is known to be mounted.
void read_table() {
  const int fd = table >= 0 && lseek(table, 0, SEEK_SET) == 0
                     ? table
                     : open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  mount_points.clear();
  folder_fs = {};
  table_read = true;
  table_there = fd >= 0;
  if (table_there) {
    take_table(fd);
    if (fd != table) {
      close(fd);
    }
  }
  if (folder_fs.type.empty()) {
    type_of_folder();
  }
  std::sort(mount_points.begin(), mount_points.end());
  told_how = how_told();
}

// Reads the table again where it has changed since it was read, or where it
// is not held open to be asked; whether what it tells changed. A poll that
// tells of a change tells it once: where `told_changed`, one did already.
bool refresh_table(bool told_changed = false) {
  if (table_read && table >= 0 && !told_changed) {
    pollfd ready{table, POLLPRI, 0};
    int n = 0;
    while ((n = poll(&ready, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n == 0 || (n > 0 && (ready.revents & (POLLPRI | POLLERR)) == 0)) {
      return false;
    }
  }
  const std::vector<std::string> before = mount_points;
  const second_names how = told_how;
  read_table();
  return mount_points != before || told_how != how;
}

#ifdef RUNGEN_HAVE_INOTIFY
// The notice, by inotify.
//
// Its descriptor, and its watch on the working folder.
int notice = -1;
int folder_watch = -1;

// Whether another's change has been told since the look began, or some of
// the notice was lost; and whether the watch on the folder itself has gone
// (the folder removed, its filesystem unmounted), so that no notice is to
// come.
bool told = false;
bool folder_unwatched = false;

// Each folder watched on the way of a link, with the names in it that lead
// on; where one could not be watched, nothing along the ways is known.
struct way {
  int watch;
  std::vector<std::string> names;
};
std::vector<way> ways;
bool way_unwatched = false;

constexpr std::uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool leads_on(const way& w, std::string_view name) {
  return std::find(w.names.begin(), w.names.end(), name) != w.names.end();
}

void take(const inotify_event& e) {
  // The queue overflowed, or a watched folder went, moved or was unmounted.
  if ((e.mask &
       (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
    told = true;
    folder_unwatched =
        folder_unwatched || (e.wd == folder_watch && (e.mask & IN_IGNORED));
    return;
  }
  const std::string_view name = e.len > 0 ? std::string_view(e.name) : std::string_view();
  if ((e.mask & IN_CREATE) != 0 && is_next_own_name(name, e.wd)) {
    return;
  }
  told = told || (e.wd == folder_watch && is_test_name(name)) ||
         std::any_of(ways.begin(), ways.end(),
                     [&](const way& w) { return w.watch == e.wd && leads_on(w, name); });
}

// Reads all the notice there is, without waiting.
void read_notice() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(notice, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      told = told || (n < 0 && errno != EAGAIN);
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      take(*e);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// Watches still there when the process ends keep it from ending for as
// long as the kernel takes to be sure that nothing reads them, some
// milliseconds: removed first, they go at once.
void let_go_of_watches() {
  for (const way& w : ways) {
    if (w.watch != folder_watch) {
      inotify_rm_watch(notice, w.watch);
    }
  }
  inotify_rm_watch(notice, folder_watch);
}

// Watches `folder` for the name `name` in it, or for itself alone where
// `name` is empty; false where it is not there to watch, which the watch on
// the folder that holds it tells of when it comes.
bool watch_in(const std::string& folder, std::string_view name) {
  const int watch = inotify_add_watch(notice, folder.c_str(), kWatched);
  if (watch < 0) {
    way_unwatched = way_unwatched || (errno != ENOENT && errno != ENOTDIR);
    return false;
  }
  auto w = std::find_if(ways.begin(), ways.end(),
                        [&](const way& known) { return known.watch == watch; });
  if (w == ways.end()) {
    w = ways.insert(ways.end(), {watch, {}});
  }
  if (!name.empty() && !leads_on(*w, name)) {
    w->names.emplace_back(name);
  }
  return true;
}

// Watches each folder that the kernel passes along `path`, and the name it
// looks up there, following a link on the way as the kernel does, at most
// `hops` more of them.
void watch_parts(const std::string& path, int& hops) {
  std::string folder = path.rfind('/', 0) == 0 ? "/" : ".";
  for (std::size_t at = 0; at < path.size();) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, end - at);
    at = end;
    if (part == ".") {
      continue;
    }
    // A folder's ".." changes only where the folder moves, which its own
    // watch tells.
    if (!watch_in(folder, part == ".." ? std::string_view() : part)) {
      return;
    }
    const std::string next = (folder == "/" ? "" : folder) + "/" + part;
    char target[PATH_MAX];
    const ssize_t n = at < path.size() && part != ".." && hops > 0
                          ? readlink(next.c_str(), target, sizeof target)
                          : -1;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
      --hops;
      const std::string to(target, static_cast<std::size_t>(n));
      watch_parts(to[0] == '/' ? to : folder + "/" + to, hops);
    }
    folder = next;
  }
}
#endif

}  // namespace

int make_entry(const char* path, int flags) {
  const int fd = open(path, flags, 0666);
  if (fd >= 0) {
    const int error = errno;
    note_made(path);
    errno = error;
  }
  return fd;
}

bool mount_point_at(const char* name) {
  return std::binary_search(mount_points.begin(), mount_points.end(), name);
}

// Only where the table tells which names something is mounted at: the
// listing numbers a name mounted over as the file it covers.
bool listing_numbers_files() {
  return table_there && !folder_fs.type.empty() && told_how == second_names::told;
}

#ifdef RUNGEN_HAVE_INOTIFY
void take_notice() {
  table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  notice = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notice < 0) {
    return;
  }
  folder_watch = inotify_add_watch(notice, ".", kWatched);
  if (folder_watch < 0) {
    close(notice);
    notice = -1;
    return;
  }
  std::atexit(let_go_of_watches);
}

void note_made(std::string_view name, bool at_a_links_end) {
  if (notice < 0) {
    return;
  }
  // The notice of a link's end comes from the watch of its folder, where
  // there is one.
  if (!note_own_name(name, at_a_links_end ? kAnywhere : folder_watch)) {
    told = true;  // the notice of it could not be told from another's
    return;
  }
  // Read once full, so that there is always room for the next: the notice
  // of each is read with it in the list.
  if (own_names_full()) {
    read_notice();
  }
}

void begin_look() {
  if (notice >= 0) {
    for (const way& w : ways) {
      if (w.watch != folder_watch) {
        inotify_rm_watch(notice, w.watch);
      }
    }
    ways.clear();
    way_unwatched = false;
    // What was told before the look is in what it finds.
    read_notice();
    told = false;
    forget_own_names();
  }
  refresh_table();
}

void watch_way(const char* path) {
  if (notice >= 0) {
    int hops = 40;
    watch_parts(path, hops);
  }
}

}  // namespace posix

using namespace posix;

bool changes_told() { return notice >= 0; }

bool folder_changed() {
  if (notice < 0) {
    return true;
  }
  // Asked at once, so that where nothing came, it costs one call.
  pollfd ready[2] = {{notice, POLLIN, 0}, {table, POLLPRI, 0}};
  int n = 0;
  while ((n = poll(ready, table >= 0 ? 2 : 1, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    return true;
  }
  if ((ready[0].revents & POLLIN) != 0) {
    read_notice();
  }
  if (table >= 0 && (ready[1].revents & (POLLPRI | POLLERR)) != 0) {
    // A mount elsewhere matters only where it may be on the way of a link.
    told = refresh_table(true) || !ways.empty() || told;
  }
  return told || way_unwatched || folder_unwatched;
}
#else
// Without a notice, the table is read at each look.
void take_notice() {}
void note_made(std::string_view, bool) {}
void begin_look() { refresh_table(); }
void watch_way(const char*) {}

}  // namespace posix

using namespace posix;

bool changes_told() { return false; }
bool folder_changed() { return refresh_table(); }
#endif

second_names how_second_names_are_told() { return told_how; }

}  // namespace rungen
