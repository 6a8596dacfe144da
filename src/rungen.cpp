// rungen: writes numbered test cases for the longest-run-of-equal-digits task.
//
// Reads a test count, then one case length per test, from standard input.
// For test k it writes ".k.in" (the length, a newline, then that many copies
// of the digit k mod 2) and ".k.out" (the longest run of equal digits and a
// newline). Nothing goes to the console. A failure is named on standard
// error and ends the run with status 1; an interrupt ends it as interrupts
// do. Either way the file being written is undone, so no file is left
// holding part of its content.
//
// The run reads the same on every system; what differs between POSIX and
// Windows is kept in the one section below that says so.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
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
constexpr std::int64_t kBlockSize = std::int64_t{kBlock};
constexpr std::size_t kInputChunk = std::size_t{1} << 16;
constexpr std::size_t kLineMax = 24;    // "-9223372036854775808\r\n" fits
constexpr std::size_t kQuotedMax = 32;  // of a bad value, for the message
constexpr std::size_t kDigitsMax = 20;  // one more than any value has
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr int kEnd = -1;

// A case longer than this shares blocks where the filesystem can: two MiB are
// written plainly, so at least one whole MiB is left to share.
constexpr std::int64_t kShareFrom = 3 * kBlockSize;

// What the run knows of the file being written.
struct output {
  bool regular = false;       // devices are neither cut, reserved nor removed
  bool readable = false;      // sharing blocks reads the file it writes
  std::int64_t old_size = 0;  // what an earlier run left there
  std::int64_t written = 0;
} out;

[[noreturn]] void fail(std::string_view message);

// ---------------------------------------------------------------------------
// The system. Each platform provides the same few calls:
//   kNewline              the text line end of its files and messages
//   start()               before anything is read
//   read_input(buffer)    bytes of standard input, 0 at its end
//   open_output(name, shareable), write_output(bytes), cut_output(size),
//   seek_output(offset), close_output()
//                         the one generated file open at a time
//   reserve(size), sharing_possible(), share(from, to, length)
//                         laying out and sharing the blocks of a long case
//   abandon_output()      no interrupt from here on; the unfinished file undone
//   say(line)             a line on standard error, where there is one
//   reason(error)         the system's words for an error
// Between open_output and close_output the file is unfinished: a failure or
// an interrupt removes it (a regular file), empties it (the target of a
// symbolic link, which stays) or leaves it (a device).
// ---------------------------------------------------------------------------

#ifdef _WIN32

constexpr std::string_view kNewline = "\r\n";
constexpr DWORD kInterruptWait = 100;  // ms

// An interrupt is handled on a thread of its own, which takes `transition`
// and stops the main thread before undoing anything. The main thread holds
// it while a file is being opened or closed, so the handler always finds a
// file either not yet open, open and named in `unfinished`, or closed.
CRITICAL_SECTION transition;
HANDLE main_thread = nullptr;
HANDLE file = INVALID_HANDLE_VALUE;
const char* unfinished = nullptr;
bool input_closed = false;  // Ctrl-Z was read

std::string reason(DWORD error) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
    --n;
  }
  return n > 0 ? std::string(text, n) : "error " + std::to_string(error);
}

[[noreturn]] void fail_on(std::string_view name, DWORD error = GetLastError()) {
  fail(std::string(name) + ": " + reason(error));
}

void discard() {
  if (unfinished == nullptr) {
    return;
  }
  if (file != INVALID_HANDLE_VALUE && GetFileType(file) != FILE_TYPE_DISK) {
    return;
  }
  const DWORD attributes = GetFileAttributesA(unfinished);
  const bool linked = attributes != INVALID_FILE_ATTRIBUTES &&
                      (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (linked && file != INVALID_HANDLE_VALUE) {
    FILE_END_OF_FILE_INFO empty{};
    SetFileInformationByHandle(file, FileEndOfFileInfo, &empty, sizeof empty);
  }
  // Windows removes no file while it is open.
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  if (!linked) {
    DeleteFileA(unfinished);
  }
}

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  EnterCriticalSection(&transition);
  SuspendThread(main_thread);
  discard();
  // The status of a program that Ctrl-C ended.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

void start() {
  InitializeCriticalSection(&transition);
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                  &main_thread, THREAD_SUSPEND_RESUME, FALSE, 0);
  SetConsoleCtrlHandler(on_interrupt, TRUE);
}

void abandon_output() {
  EnterCriticalSection(&transition);  // and never left: the run ends here
  discard();
}

void say(std::string_view line) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD n = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  }
}

// Standard input is read as text, as the C runtime does: Ctrl-Z ends it, so
// that at a console Ctrl-Z and Enter end the input. A closed pipe is its end.
//
// At a console, Ctrl-C also cuts a read short, while its handler starts on a
// thread of its own: the read waits for it, and goes on where Ctrl-C is
// ignored.
std::size_t read_input(char* buffer, std::size_t size) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (input_closed || in == nullptr || in == INVALID_HANDLE_VALUE) {
    return 0;
  }
  DWORD n = 0;
  for (;;) {
    const bool read = ReadFile(in, buffer, static_cast<DWORD>(size), &n, nullptr);
    const DWORD error = read ? ERROR_SUCCESS : GetLastError();
    DWORD mode = 0;
    const bool at_console = GetConsoleMode(in, &mode);
    if (error == ERROR_OPERATION_ABORTED || (read && n == 0 && at_console)) {
      Sleep(kInterruptWait);
      continue;
    }
    if (read || error == ERROR_BROKEN_PIPE) {
      break;
    }
    fail_on("standard input", error);
  }
  if (const void* z = std::memchr(buffer, '\x1a', n)) {
    input_closed = true;
    n = static_cast<DWORD>(static_cast<const char*>(z) - buffer);
  }
  return n;
}

// The file is not truncated: see the POSIX version. While the names have
// been new, it is first created as new, which also tells it is empty.
void open_output(const char* name, bool) {
  static bool names_new = true;
  constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
  EnterCriticalSection(&transition);
  out = {};
  bool created = false;
  if (names_new) {
    file = CreateFileA(name, GENERIC_WRITE, kShared, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    created = file != INVALID_HANDLE_VALUE;
    if (!created && GetLastError() != ERROR_FILE_EXISTS) {
      fail_on(name);
    }
    names_new = created;
  }
  if (!created) {
    file = CreateFileA(name, GENERIC_WRITE, kShared, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      fail_on(name);
    }
  }
  unfinished = name;
  LeaveCriticalSection(&transition);
  if (created) {
    out.regular = true;
    return;
  }
  out.regular = GetFileType(file) == FILE_TYPE_DISK;
  LARGE_INTEGER size{};
  if (out.regular && !GetFileSizeEx(file, &size)) {
    fail_on(name);
  }
  out.old_size = out.regular ? size.QuadPart : 0;
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      fail_on(unfinished);
    }
    out.written += n;
    bytes.remove_prefix(n);
  }
}

void cut_output(std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
    fail_on(unfinished);
  }
  out.old_size = size;
}

void seek_output(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) {
    fail_on(unfinished);
  }
}

void close_output() {
  EnterCriticalSection(&transition);
  const HANDLE closing = file;
  file = INVALID_HANDLE_VALUE;
  if (!CloseHandle(closing)) {
    fail_on(unfinished);  // removed by name
  }
  unfinished = nullptr;
  LeaveCriticalSection(&transition);
}

// Neither is done on Windows.
void reserve(std::int64_t) {}
bool sharing_possible() { return false; }
bool share(std::int64_t, std::int64_t, std::int64_t) { return false; }

#else  // POSIX

constexpr std::string_view kNewline = "\n";
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The generated file is always descriptor 1. `unfinished` names it from
// just before it is opened until just after it is closed, so an interrupt
// that finds the descriptor open knows the file there is unfinished, and one
// that finds it closed knows there is nothing to undo: the file is either not
// made yet or complete.
std::atomic<const char*> unfinished{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free,
              "read from a signal handler");
bool closed = false;  // a failed close took the descriptor

// Set for the rest of the run once the filesystem has refused.
bool can_reserve = true;
bool can_share = true;

std::string reason(int error) { return std::strerror(error); }

[[noreturn]] void fail_on(std::string_view name, int error = errno) {
  fail(std::string(name) + ": " + reason(error));
}

bool out_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Undoes the unfinished file `name`, through descriptor 1 while it is open
// or by name once a failed close has taken it. Safe in a signal handler.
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

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kInterrupts) sigaddset(&set, sig);
  return set;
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

void start() {
  // A standard descriptor left closed by the caller would be handed to a
  // file we open, which would then be read as input or receive messages.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 &&
        open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
      std::exit(EXIT_FAILURE);
    }
  }
  // The standard output we were given is never written, so closing it can
  // lose nothing; each generated file takes its place.
  close(STDOUT_FILENO);

  // A signal ignored by whoever started us (nohup, a background job) stays
  // ignored, as with any other tool.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupts();
  for (const int sig : kInterrupts) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      sigaction(sig, &action, nullptr);
    }
  }
  // Past a file-size limit the write is refused rather than the process
  // killed, so the failure is named and the partial file removed.
  signal(SIGXFSZ, SIG_IGN);
}

void abandon_output() {
  const sigset_t set = interrupts();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (const char* name = unfinished.load()) {
    if (closed || fcntl(STDOUT_FILENO, F_GETFD) != -1) {
      discard(name, closed);
    }
  }
}

void say(std::string_view line) {
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere is left to say it.
  }
}

std::size_t read_input(char* buffer, std::size_t size) {
  const ssize_t n = read(STDIN_FILENO, buffer, size);
  if (n < 0) {
    fail_on("standard input");
  }
  return static_cast<std::size_t>(n);
}

int open_file(const char* name, int flags) { return open(name, flags | O_CREAT, 0666); }

// Opens `name` on descriptor 1, which is free: opening gives the lowest free
// number, and 0 is always open. The file is not truncated: writing over the
// blocks of an earlier run and cutting what is left over spares the
// filesystem freeing and allocating them again. A file whose blocks may be
// shared is opened for reading too, where that is allowed.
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

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      fail_on(unfinished.load());
    }
    out.written += n;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void cut_output(std::int64_t size) {
  if (ftruncate(STDOUT_FILENO, size) != 0) {
    fail_on(unfinished.load());
  }
  out.old_size = size;
}

void seek_output(std::int64_t offset) {
  if (lseek(STDOUT_FILENO, offset, SEEK_SET) != offset) {
    fail_on(unfinished.load());
  }
}

void close_output() {
  if (close(STDOUT_FILENO) != 0) {
    closed = true;
    fail_on(unfinished.load());
  }
  unfinished = nullptr;
}

// Reserves the whole file before its digits, so the filesystem can lay it
// out at once rather than block by block as the writes come. The size still
// grows only as the digits go out. posix_fallocate is no substitute: where
// the filesystem lacks the call, it writes zeros first.
void reserve(std::int64_t size) {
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
int clone_range(std::int64_t from, std::int64_t to, std::int64_t length) {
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

bool share(std::int64_t from, std::int64_t to, std::int64_t length) {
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

#endif

// ---------------------------------------------------------------------------
// The run.
// ---------------------------------------------------------------------------

[[noreturn]] void fail(std::string_view message) {
  abandon_output();
  std::string line = "rungen: ";
  line += message;
  line += kNewline;
  say(line);
  std::exit(EXIT_FAILURE);
}

char input[kInputChunk];
std::size_t input_pos = 0;
std::size_t input_end = 0;
bool input_ended = false;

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
    const std::size_t n = read_input(input, sizeof input);
    if (n == 0) {
      input_ended = true;
      return kEnd;
    }
    input_pos = 0;
    input_end = n;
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
  end = std::copy(kNewline.begin(), kNewline.end(), end);
  return {line, static_cast<std::size_t>(end - line)};
}

// Digit blocks, each with room in front for the length line, so that the line
// and the first digits go out in one write. They are filled once, and only as
// far as a case has needed, so a run of short cases touches a few bytes
// rather than whole blocks.
char block[2][kLineMax + kBlock];
std::size_t filled[2];

// `head`, then `count` copies of `digit`, as one piece.
std::string_view digits(std::string_view head, int digit, std::size_t count) {
  char* const first = block[digit] + kLineMax;
  if (filled[digit] < count) {
    std::memset(first + filled[digit], '0' + digit, count - filled[digit]);
    filled[digit] = count;
  }
  std::copy(head.begin(), head.end(), first - head.size());
  return {first - head.size(), head.size() + count};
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
    const auto n = static_cast<std::size_t>(std::min(count, kBlockSize));
    write_output(digits(head, digit, n));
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
std::int64_t share_digits(int digit, std::int64_t size, runs& r) {
  const std::int64_t end = size / kBlockSize * kBlockSize;
  std::int64_t at = 2 * kBlockSize;
  while (at < end) {
    const std::int64_t length = std::min(at - kBlockSize, end - at);
    if (!share(kBlockSize, at, length)) {
      reserve(size);  // the rest is written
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
  const std::int64_t size = static_cast<std::int64_t>(head.size()) + count;
  if (out.regular && count > kBlockSize) {
    if (out.readable && count > kShareFrom && sharing_possible()) {
      const std::int64_t plain = 2 * kBlockSize - static_cast<std::int64_t>(head.size());
      put_digits(head, digit, plain, r);
      const std::int64_t shared = share_digits(digit, size, r);
      if (count > plain + shared) {
        put_digits({}, digit, count - plain - shared, r);
      }
      return;
    }
    reserve(size);
  }
  put_digits(head, digit, count, r);
}

// Cuts off what an earlier run left past the new content, then closes.
void finish_output() {
  if (out.old_size > out.written) {
    cut_output(out.written);
  }
  close_output();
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
  finish_output();

  name_file(outfile, k, ".out");
  open_output(outfile, false);
  write_output(number_line(line, r.longest));
  finish_output();
}

}  // namespace

int main() {
  start();
  const std::int64_t count = read_value("test count");
  // Stopping at the count rather than one past it keeps the test number in
  // range when the count is the largest 64-bit value.
  for (std::int64_t k = 0; k < count;) {
    write_test(++k);
  }
  return EXIT_SUCCESS;
}
