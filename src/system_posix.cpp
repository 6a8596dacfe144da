// The system on POSIX: Linux, the BSDs, macOS and the rest. This file opens,
// writes and closes the files of a test; the files beside it (posix.h)
// handle interrupts, the working folder, links, and the laying out of
// blocks.
//
// A test's input file is always opened on descriptor 1, the lowest free one
// once the standard output the run was given is closed; an answer file that
// an earlier run left is opened beside it, on another, so that it can be
// kept or emptied before the input file is touched. `state` tells an
// interrupt how far the test has come.

#include <fcntl.h>

#include <cstring>

#include "posix.h"

namespace rungen {

const std::string_view kNewline = "\n";

namespace posix {

file_being_written current;

[[noreturn]] void fail_on(std::string_view name, int error) {
  fail({name, ": ", std::strerror(error)});
}

}  // namespace posix

using namespace posix;

namespace {

// The answer file that an earlier run left, as it was opened: where it could
// not be for want of a descriptor, it is emptied by its path.
file_being_written earlier_answer;
const char* earlier_answer_path = nullptr;
std::int64_t earlier_answer_size = 0;  // nothing to empty where it is 0

int create(const char* path) { return make_entry(path, O_RDWR | O_CREAT | O_EXCL); }

// The answer file an earlier run left, opened to be read and written, or
// where it may not be read, written only; not blocking on a FIFO, and not
// taking a terminal.
int open_earlier(const char* path, int flags, bool& readable) {
  flags |= O_NONBLOCK | O_NOCTTY;
  const int fd = open(path, O_RDWR | flags);
  readable = fd >= 0;
  return fd < 0 && errno == EACCES ? open(path, O_WRONLY | flags) : fd;
}

// A FIFO's open waits for its reader; a signal that does not end the run may
// cut the wait short.
int open_for_writing(const char* path, int flags) {
  for (;;) {
    const int fd = open(path, O_WRONLY | flags, 0666);
    if (fd >= 0 || errno != EINTR) {
      return fd;
    }
  }
}

// What a file is: which, how long, and whether other names have it.
void describe(const struct stat& st, bool mounted, output& out) {
  out.regular = S_ISREG(st.st_mode);
  out.facts = facts_of(st, mounted);
  if (out.regular) {
    out.old_size = st.st_size;  // 0 where this open made it
  }
}

void describe(int fd, const char* name, output& out) {
  struct stat st {};
  bool mounted = false;
  if (!inspect(fd, "", 0, st, mounted)) {
    fail_on(name);
  }
  describe(st, mounted, out);
}

// Opens the file that the symbolic link at `name` leads to, by the name, so
// that the system follows the link by its own rules, and where it leads
// nowhere makes the file at its end, as a shell's > does. Where that end
// is, read from the link, is kept in `made_at` before the open, so that an
// undo, an interrupt's too, removes what this open made; it is let go of
// where the file opened turns out not to be one made there.
int open_through_link(slot s, const char* name, output& out) {
  out.linked = true;
  std::size_t last = 0;
  struct stat st {};
  const char* const path = link_path[s];
  const bool leads_nowhere =
      read_link_end(name, link_path[s], last) && lstat(path, &st) != 0 && errno == ENOENT;
  if (leads_nowhere) {
    being_made.made_at[s] = path;
  }
  const int fd = open_for_writing(name, O_CREAT);
  if (fd < 0) {
    being_made.made_at[s] = nullptr;
    return -1;
  }
  describe(fd, name, out);
  bool mounted = false;
  out.created = leads_nowhere && out.regular && out.old_size == 0 &&
                inspect(AT_FDCWD, path, 0, st, mounted) &&
                same_file(identity_of(st), out.facts.id);
  if (out.created) {
    note_made(path + last, true);
  } else {
    being_made.made_at[s] = nullptr;
  }
  return fd;
}

// Opens the file at `s`'s name on descriptor 1, which is free: opening gives
// the lowest free number, and 0 is always open. An existing file is not
// truncated: writing over the blocks of an earlier run and cutting what is
// left over spares the filesystem freeing and allocating them again. It is
// opened for writing only, so that a FIFO's bytes go to its reader, as a
// shell's > sends them. Where `expect_new`, it is made first, and made where
// it is missing; else a missing one is told, not made.
output open_file(slot s, bool expect_new) {
  const char* const name = being_made.name[s].load();
  output out;
  int fd = expect_new ? create(name) : -1;
  if (fd < 0 && expect_new && errno != EEXIST) {
    fail_on(name);
  }
  if (fd >= 0) {
    out.created = out.regular = true;
  } else {
    fd = open_for_writing(name, O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && !expect_new) {
      out.missing = true;
      return out;
    }
    if (fd < 0 && errno == ENOENT) {
      fd = create(name);
      out.created = out.regular = fd >= 0;
    } else if (fd < 0 && is_link_refused(errno)) {
      fd = open_through_link(s, name, out);
    } else if (fd >= 0) {
      describe(fd, name, out);
    }
    if (fd < 0) {
      fail_on(name);
    }
  }
  current = {name, STDOUT_FILENO, out.facts.id, out.created};
  return out;
}

}  // namespace

void begin_test(const char* infile, const char* outfile) {
  record_test(infile, outfile);
  answer_fd = -1;
  earlier_answer_path = nullptr;
  state = kOpening;
}

output open_input_file(bool expect_new) {
  const output out = open_file(kInput, expect_new);
  // Asked again to make a missing one, the test is unfinished already.
  if (state != kUnfinished) {
    state = out.created ? kUnfinished : kNone;
  }
  return out;
}

output open_earlier_answer() {
  const char* const name = being_made.name[kAnswer].load();
  output out;
  bool readable = false;
  int fd = open_earlier(name, O_NOFOLLOW, readable);
  if (fd < 0 && is_link_refused(errno)) {
    out.linked = true;
    fd = open_earlier(name, 0, readable);  // the system follows the link
  }
  // Where the input file is missing, descriptor 1 is free; it is kept for
  // the input file.
  if (fd == STDOUT_FILENO) {
    const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    fd = moved;
    errno = error;
  }
  struct stat st {};
  bool mounted = false;
  if (fd >= 0) {
    describe(fd, name, out);
    earlier_answer_size = out.old_size;
    if (out.regular) {
      answer_fd = fd;
      earlier_answer = {name, fd, out.facts.id, readable};
    } else {
      close(fd);  // opened again as any other name, when the answer is written
    }
  } else if (errno == EMFILE || errno == ENFILE) {
    // No descriptor to spare beside the input file: the answer is looked at,
    // and emptied, by its name, which the system follows where it is a link.
    out.linked = lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
    if (inspect(AT_FDCWD, name, 0, st, mounted) && S_ISREG(st.st_mode)) {
      describe(st, mounted, out);
      earlier_answer_path = name;
    }
  } else if (errno != ENOENT && errno != ENXIO && errno != EISDIR) {
    // Not none, a FIFO no one reads yet, or a folder, which the answer's own
    // open names: an answer that cannot be emptied is left with its test.
    fail_on(name);
  }
  state = kUnfinished;
  return out;
}

std::size_t read_earlier_answer(char* buffer, std::size_t size) {
  const int fd = answer_fd.load();
  if (fd < 0 || !earlier_answer.readable) {
    return 0;
  }
  for (;;) {
    const ssize_t n = pread(fd, buffer, size, 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      fail_on(being_made.name[kAnswer].load());
    }
  }
}

file_facts facts_now(slot s) {
  const int fd = s == kInput ? STDOUT_FILENO : answer_fd.load();
  const char* const name = being_made.name[s].load();
  struct stat st {};
  bool mounted = false;
  if (fd >= 0) {
    if (!inspect(fd, "", 0, st, mounted)) {
      fail_on(name);
    }
    return facts_of(st, mounted);
  }
  // An earlier answer looked at by its name, where no descriptor was spare.
  if (s == kAnswer && earlier_answer_path != nullptr &&
      inspect(AT_FDCWD, earlier_answer_path, 0, st, mounted)) {
    return facts_of(st, mounted);
  }
  return {};
}

void empty_earlier_answer() {
  const int fd = answer_fd.load();
  if (fd >= 0 && earlier_answer_size > 0 && ftruncate(fd, 0) != 0) {
    fail_on(being_made.name[kAnswer].load());
  }
  if (earlier_answer_path != nullptr && truncate(earlier_answer_path, 0) != 0) {
    fail_on(being_made.name[kAnswer].load());
  }
}

void refuse_test(spared_file spared) {
  being_made.spared[kInput] = spared == spared_file::input;
  being_made.spared[kAnswer] = spared == spared_file::answer;
  state = kUnfinished;
}

void leave_test() { state = kNone; }

output open_answer_file() {
  if (answer_fd.load() >= 0) {
    current = earlier_answer;
    output out;
    out.regular = true;
    return out;
  }
  const output out = open_file(kAnswer, true);
  answer_fd = STDOUT_FILENO;
  return out;
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(current.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fail_on(current.name);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void cut_output(std::int64_t size) {
  if (ftruncate(current.fd, size) != 0) {
    fail_on(current.name);
  }
}

void seek_output(std::int64_t offset) {
  if (lseek(current.fd, offset, SEEK_SET) != offset) {
    fail_on(current.name);
  }
}

void close_input_file() {
  if (close(STDOUT_FILENO) != 0) {
    fail_on(current.name);
  }
}

void end_test() {
  state = kClosing;
  if (close(answer_fd.load()) != 0) {
    // The descriptor is gone all the same, and the test unfinished.
    const int error = errno;
    state = kUnfinished;
    fail_on(current.name, error);
  }
  state = kNone;
}

}  // namespace rungen
