// rungen: writes numbered test cases for the longest-run-of-equal-digits task.
//
// Reads a test count, then one case length per test, from standard input.
// For test k it writes ".k.in" (the length, a newline, then that many copies
// of the digit k mod 2) and ".k.out" (the longest run of equal digits and a
// newline), each in turn on descriptor 1. Nothing goes to the console. A
// failure is named on standard error and ends the run with status 1; an
// interrupt ends it by its own signal. Either way the file being written is
// undone, so no file is left holding part of its content.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The longest name is a dot, 19 digits of a test number and ".out".
char infile[32];
char outfile[100];

constexpr std::size_t kBlock = std::size_t{1} << 20;  // digits per write
constexpr off_t kBlockSize = off_t{kBlock};
constexpr std::size_t kInputChunk = std::size_t{1} << 16;
constexpr std::size_t kLineMax = 24;    // "-9223372036854775808\n" fits
constexpr std::size_t kQuotedMax = 32;  // of a bad value, for the message
constexpr std::size_t kDigitsMax = 20;  // one more than any value has
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr int kEnd = -1;
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// A case longer than this shares blocks where the filesystem can: two MiB are
// written plainly, so at least one whole MiB is left to share.
constexpr std::int64_t kShareFrom = 3 * std::int64_t{kBlock};

// The name of the file on descriptor 1, from just before it is opened until
// just after it is closed. An interrupt that finds the descriptor open then
// knows the file there is unfinished; one that finds it closed knows there is
// nothing to undo, as the file is either not made yet or complete.
std::atomic<const char*> unfinished{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free,
              "read from a signal handler");

// What the run knows of the file open on descriptor 1.
struct output {
  bool regular = false;   // devices are neither cut, reserved nor removed
  bool readable = false;  // sharing blocks reads the file it writes
  bool closed = false;    // a failed close took the descriptor
  off_t old_size = 0;     // what an earlier run left there
  off_t written = 0;
} out;

// Set for the rest of the run once the filesystem has refused.
bool can_reserve = true;
bool can_share = true;

char input[kInputChunk];
std::size_t input_pos = 0;
std::size_t input_end = 0;
bool input_ended = false;

// Digit blocks are filled once, and only as far as a case has needed, so a
// run of short cases touches a few bytes rather than whole blocks.
char block[2][kBlock];
std::size_t filled[2];

// Undoes the unfinished file `name`: a regular file is removed or, where the
// name is a symbolic link, emptied, so the link stays and what it points to
// holds no mix of two runs; a device is left as it is. Uses descriptor 1
// while it is open and the name once a failed close has taken it. Safe in a
// signal handler.
void discard(const char* name, bool by_name) {
  struct stat st {};
  if ((by_name ? stat(name, &st) : fstat(STDOUT_FILENO, &st)) != 0 ||
      !S_ISREG(st.st_mode)) {
    return;
  }
  struct stat link {};
  if (lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
    if ((by_name ? truncate(name, 0) : ftruncate(STDOUT_FILENO, 0)) != 0) {
      // Nothing better is left to do with it.
    }
  } else {
    unlink(name);
  }
}

extern "C" void on_interrupt(int sig) {
  const char* name = unfinished.load();
  if (name != nullptr && fcntl(STDOUT_FILENO, F_GETFD) != -1) {
    discard(name, false);
  }
  // Ending by the same signal tells the caller the run was interrupted.
  signal(sig, SIG_DFL);
  raise(sig);
}

void block_interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kInterrupts) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// A signal ignored by whoever started us (nohup, a background job) stays
// ignored, as with any other tool.
void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (const int sig : kInterrupts) sigaddset(&action.sa_mask, sig);
  for (const int sig : kInterrupts) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      sigaction(sig, &action, nullptr);
    }
  }
}

[[noreturn]] void fail(std::string_view message) {
  block_interrupts();
  if (const char* name = unfinished.load()) {
    if (out.closed || fcntl(STDOUT_FILENO, F_GETFD) != -1) {
      discard(name, out.closed);
    }
  }
  std::string line = "rungen: ";
  line += message;
  line += '\n';
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere is left to say it.
  }
  std::exit(EXIT_FAILURE);
}

[[noreturn]] void fail_on(std::string_view name, int error = errno) {
  const std::string reason = std::strerror(error);
  fail(std::string(name) + ": " + reason);
}

bool out_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// A standard descriptor left closed by the caller would be handed to the
// first file we open, which would then be read as input or receive messages.
void keep_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 &&
        open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
      std::exit(EXIT_FAILURE);
    }
  }
}

bool is_space(int c) {
  return c != kEnd && kSpace.find(static_cast<char>(c)) != kSpace.npos;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Reads only when the buffer is spent, so a console is asked for a line only
// when a value is wanted, and never again once it has ended.
int next_byte() {
  if (input_pos == input_end) {
    if (input_ended) {
      return kEnd;
    }
    const ssize_t n = read(STDIN_FILENO, input, sizeof input);
    if (n < 0) {
      fail_on("standard input");
    }
    if (n == 0) {
      input_ended = true;
      return kEnd;
    }
    input_pos = 0;
    input_end = static_cast<std::size_t>(n);
  }
  return static_cast<unsigned char>(input[input_pos++]);
}

// Whether the next value can be read without waiting for more input.
bool next_value_buffered() {
  if (input_ended) {
    return true;
  }
  const std::string_view rest(input + input_pos, input_end - input_pos);
  const std::size_t start = rest.find_first_not_of(kSpace);
  return start != rest.npos && rest.find_first_of(kSpace, start) != rest.npos;
}

// Reads the next white-space separated word as a value: an optional sign and
// decimal digits that fit in 64 bits. Zeros in front are dropped as they come,
// so padding of any length reads as the number it pads.
std::int64_t read_value(std::string_view what) {
  int c = next_byte();
  while (is_space(c)) {
    c = next_byte();
  }
  if (c == kEnd) {
    fail(std::string(what) + ": missing at end of input");
  }
  std::string quoted;  // the word as typed, cut short and made printable
  std::string sign;
  std::string digits;  // those after any leading zeros, as far as may fit
  bool well_formed = true;
  bool has_digit = false;
  for (; c != kEnd && !is_space(c); c = next_byte()) {
    const bool first = quoted.empty();
    if (quoted.size() < kQuotedMax) {
      quoted += c >= ' ' && c < 0x7f ? static_cast<char>(c) : '?';
    } else if (quoted.size() == kQuotedMax) {
      quoted += "...";
    }
    if (first && (c == '+' || c == '-')) {
      sign = c == '-' ? "-" : "";
    } else if (!is_digit(c)) {
      well_formed = false;
    } else {
      has_digit = true;
      if ((c != '0' || !digits.empty()) && digits.size() < kDigitsMax) {
        digits += static_cast<char>(c);
      }
    }
  }
  std::int64_t value = 0;
  const std::string number = sign + digits;
  const char* end = number.data() + number.size();
  if (!well_formed || !has_digit ||
      (!digits.empty() && std::from_chars(number.data(), end, value).ec != std::errc())) {
    fail(std::string(what) + ": \"" + quoted +
         "\" is not a signed 64-bit decimal integer");
  }
  return value;
}

template <std::size_t N>
void name_file(char (&name)[N], std::int64_t k, std::string_view suffix) {
  name[0] = '.';
  char* end = std::to_chars(name + 1, name + N - suffix.size() - 1, k).ptr;
  end = std::copy(suffix.begin(), suffix.end(), end);
  *end = '\0';
}

std::string_view number_line(char (&line)[kLineMax], std::int64_t value) {
  char* end = std::to_chars(line, line + kLineMax, value).ptr;
  *end++ = '\n';
  return {line, static_cast<std::size_t>(end - line)};
}

std::string_view digits(int digit, std::size_t count) {
  if (filled[digit] < count) {
    std::memset(block[digit] + filled[digit], '0' + digit, count - filled[digit]);
    filled[digit] = count;
  }
  return {block[digit], count};
}

int open_file(const char* name, int flags) { return open(name, flags | O_CREAT, 0666); }

// Opens `name` on descriptor 1, which is free: opening gives the lowest free
// number, and 0 is always open. The file is not truncated: writing over the
// blocks of an earlier run and cutting what is left over spares the
// filesystem freeing and allocating them again. Input files are opened for
// reading too where that is allowed, so their blocks can be shared.
//
// While the names have been new, the file is first created exclusively: that
// one call also tells that it is an empty regular file. After the first name
// that exists, as in a rerun, the rest most likely exist too.
void open_output(const char* name, bool shareable) {
  static bool names_new = true;
  unfinished = name;
  out = {};
  const int mode = shareable ? O_RDWR : O_WRONLY;
  if (names_new) {
    if (open_file(name, mode | O_EXCL) >= 0) {
      out.regular = true;
      out.readable = shareable;
      return;
    }
    if (errno != EEXIST) {
      fail_on(name);
    }
    names_new = false;
  }
  int fd = open_file(name, mode);
  out.readable = shareable && fd >= 0;
  if (fd < 0 && shareable && errno == EACCES) {
    fd = open_file(name, O_WRONLY);
  }
  if (fd < 0) {
    fail_on(name);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    fail_on(name);
  }
  out.regular = S_ISREG(st.st_mode);
  out.old_size = out.regular ? st.st_size : 0;
}

void cut_output(off_t size) {
  if (ftruncate(STDOUT_FILENO, size) != 0) {
    fail_on(unfinished.load());
  }
  out.old_size = size;
}

void close_output() {
  if (out.old_size > out.written) {
    cut_output(out.written);
  }
  if (close(STDOUT_FILENO) != 0) {
    out.closed = true;
    fail_on(unfinished.load());
  }
  unfinished = nullptr;
}

// Hands the kernel `head` and then `body`, in one call where it takes them.
void put(std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    iovec parts[] = {{const_cast<char*>(head.data()), head.size()},
                     {const_cast<char*>(body.data()), body.size()}};
    const ssize_t n = writev(STDOUT_FILENO, parts, 2);
    if (n < 0) {
      fail_on(unfinished.load());
    }
    out.written += n;
    const auto taken = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(taken, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(taken - from_head);
  }
}

// Reserves the whole file before its digits, so the filesystem can lay it
// out at once rather than block by block as the writes come. The size still
// grows only as the digits go out. posix_fallocate is no substitute: where
// the filesystem lacks the call, it writes zeros first.
void reserve(off_t size) {
#ifdef FALLOC_FL_KEEP_SIZE
  if (can_reserve && fallocate(STDOUT_FILENO, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    if (out_of_room(errno)) {
      fail_on(unfinished.load());
    }
    can_reserve = false;
  }
#else
  (void)size;
#endif
}

// Makes [to, to + length) of the file share the blocks of [from, from +
// length), which copies no data at all; a length of 0 reaches to the end of
// the file. Returns 0 or the reason it could not.
int clone_range(off_t from, off_t to, off_t length) {
#ifdef FICLONERANGE
  file_clone_range range{};
  range.src_fd = STDOUT_FILENO;
  range.src_offset = static_cast<std::uint64_t>(from);
  range.src_length = static_cast<std::uint64_t>(length);
  range.dest_offset = static_cast<std::uint64_t>(to);
  return ioctl(STDOUT_FILENO, FICLONERANGE, &range) == 0 ? 0 : errno;
#else
  (void)from, (void)to, (void)length;
  return EOPNOTSUPP;
#endif
}

// Asks once whether the filesystem shares blocks at all, with a clone of
// nothing, so that on one that cannot a case is reserved before its first
// digit rather than after two MiB. Harmless on any file: where the file is
// not empty, the range overlaps itself and is refused as invalid, which
// still means the filesystem can.
bool sharing_possible() {
  static bool asked = false;
  if (!asked) {
    asked = true;
    const int error = clone_range(0, 0, 0);
    if (error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == ENOSYS) {
      can_share = false;
    }
  }
  return can_share;
}

bool share(off_t from, off_t to, off_t length) {
  const int error = clone_range(from, to, length);
  if (error == 0) {
    return true;
  }
  if (out_of_room(error)) {
    fail_on(unfinished.load(), error);
  }
  can_share = false;
  return false;
}

void seek_output(off_t offset) {
  if (lseek(STDOUT_FILENO, offset, SEEK_SET) != offset) {
    fail_on(unfinished.load());
  }
}

// The runs of equal digits, kept as the digits go out.
struct runs {
  std::int64_t zero = 0;
  std::int64_t one = 0;
  std::int64_t longest = 0;
};

void extend(runs& r, int digit, std::int64_t count) {
  std::int64_t& run = digit == 0 ? r.zero : r.one;
  (digit == 0 ? r.one : r.zero) = 0;
  run += count;
  r.longest = std::max(r.longest, run);
}

// Writes `head`, then `count` copies of `digit`, a block at a time.
void put_digits(std::string_view head, int digit, std::int64_t count, runs& r) {
  do {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, kBlock));
    put(head, digits(digit, n));
    head = {};
    extend(r, digit, static_cast<std::int64_t>(n));
    count -= static_cast<std::int64_t>(n);
  } while (count > 0);
}

// Where the filesystem shares blocks, the first two MiB are written, so that
// the second holds digits alone at an aligned offset; that MiB is then shared
// onto the next, those two onto the next two, and so on, doubling up to the
// last whole MiB of the file. Aligning to a MiB suits every block size up to
// one. Returns how many digits were shared; the file offset is left after
// them.
std::int64_t share_digits(int digit, off_t size, runs& r) {
  const off_t end = size / kBlockSize * kBlockSize;
  off_t at = 2 * kBlockSize;
  while (at < end) {
    const off_t length = std::min(at - kBlockSize, end - at);
    if (!share(kBlockSize, at, length)) {
      break;
    }
    extend(r, digit, length);
    at += length;
  }
  if (at > out.written) {
    seek_output(at);
    out.written = at;
  }
  return at - 2 * kBlockSize;
}

// Writes the case: the length line `head`, then `count` digits. Only a case
// of more than one block is worth a call to lay out its file.
void write_case(std::string_view head, int digit, std::int64_t count, runs& r) {
  const off_t size = static_cast<off_t>(head.size()) + count;
  if (out.regular && count > std::int64_t{kBlock}) {
    if (out.readable && count > kShareFrom && sharing_possible()) {
      const std::int64_t plain = 2 * kBlockSize - static_cast<off_t>(head.size());
      put_digits(head, digit, plain, r);
      const std::int64_t shared = share_digits(digit, size, r);
      if (!can_share) {
        reserve(size);
      }
      if (count > plain + shared) {
        put_digits({}, digit, count - plain - shared, r);
      }
      return;
    }
    reserve(size);
  }
  put_digits(head, digit, count, r);
}

void write_test(std::int64_t k) {
  name_file(infile, k, ".in");
  open_output(infile, true);
  // Whoever types the length sees this test's input file empty meanwhile.
  if (out.old_size > 0 && !next_value_buffered()) {
    cut_output(0);
  }
  const std::int64_t n = read_value("test " + std::to_string(k) + ": case length");

  char line[kLineMax];
  runs r;
  write_case(number_line(line, n), static_cast<int>(k % 2), std::max<std::int64_t>(n, 0),
             r);
  close_output();

  name_file(outfile, k, ".out");
  open_output(outfile, false);
  put(number_line(line, r.longest), {});
  close_output();
}

}  // namespace

int main() {
  keep_standard_descriptors();
  catch_interrupts();
  // Past a file-size limit the write is refused rather than the process
  // killed, so the failure is named and the partial file removed.
  signal(SIGXFSZ, SIG_IGN);
  const std::int64_t count = read_value("test count");
  if (count > 0) {
    // The standard output we were given is never written, so closing it
    // can lose nothing; the files take its place.
    close(STDOUT_FILENO);
  }
  // Stopping at the count rather than one past it keeps the test number in
  // range when the count is the largest 64-bit value.
  for (std::int64_t k = 0; k < count;) {
    write_test(++k);
  }
  return EXIT_SUCCESS;
}
