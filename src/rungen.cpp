// rungen: writes numbered test cases for the longest-run-of-equal-digits task.
//
// Reads a test count, then one case length per test, from standard input.
// For test k it writes ".k.in" (the length, a newline, then that many copies
// of the digit k mod 2) and ".k.out" (the longest run of equal digits and a
// newline), each in turn on descriptor 1. Nothing goes to the console; every
// failure is named on standard error, the file it spoiled is removed, and the
// exit status is 1.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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
constexpr std::size_t kInputChunk = std::size_t{1} << 16;
constexpr std::size_t kLineMax = 24;    // "-9223372036854775808\n" fits
constexpr std::size_t kQuotedMax = 32;  // of a bad value, for the message
constexpr std::size_t kDigitsMax = 20;  // one more than any value has
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr int kEnd = -1;

// The generated file open on descriptor 1, if any. A failure removes it, so
// that no file is left holding part of what was meant for it.
struct output {
  const char* name = nullptr;
  bool regular = false;  // devices are neither cut nor removed
  off_t old_size = 0;    // what an earlier run left there
  off_t written = 0;
} out;

char input[kInputChunk];
std::size_t input_pos = 0;
std::size_t input_end = 0;
bool input_ended = false;

// Digit blocks are filled once, and only as far as a case has needed, so a
// run of short cases touches a few bytes rather than whole blocks.
char block[2][kBlock];
std::size_t filled[2];

[[noreturn]] void fail(std::string_view message) {
  if (out.name != nullptr && out.regular) {
    unlink(out.name);
  }
  std::string line = "rungen: ";
  line += message;
  line += '\n';
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere is left to say it.
  }
  std::exit(EXIT_FAILURE);
}

[[noreturn]] void fail_on(std::string_view name) {
  const std::string reason = std::strerror(errno);
  fail(std::string(name) + ": " + reason);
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

// Descriptor 1 must be free: opening then gives it the lowest free number,
// which is 1 since 0 is always open. The file is not truncated: writing over
// the blocks of an earlier run and cutting what is left over spares the
// filesystem freeing and allocating them again.
//
// While the names have been new, the file is first created exclusively: that
// one call also tells that it is an empty regular file. After the first name
// that exists, as in a rerun, the rest most likely exist too.
void open_output(const char* name) {
  static bool names_new = true;
  if (names_new) {
    if (open(name, O_WRONLY | O_CREAT | O_EXCL, 0666) >= 0) {
      out = {name, true, 0, 0};
      return;
    }
    if (errno != EEXIST) {
      fail_on(name);
    }
    names_new = false;
  }
  const int fd = open(name, O_WRONLY | O_CREAT, 0666);
  if (fd < 0) {
    fail_on(name);
  }
  out = {name, false, 0, 0};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    fail_on(name);
  }
  out.regular = S_ISREG(st.st_mode);
  out.old_size = out.regular ? st.st_size : 0;
}

void cut_output(off_t size) {
  if (ftruncate(STDOUT_FILENO, size) != 0) {
    fail_on(out.name);
  }
  out.old_size = size;
}

void close_output() {
  if (out.old_size > out.written) {
    cut_output(out.written);
  }
  if (close(STDOUT_FILENO) != 0) {
    fail_on(out.name);
  }
  out.name = nullptr;
}

// Hands the kernel `head` and then `body`, in one call where it takes them.
void put(std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    iovec parts[] = {{const_cast<char*>(head.data()), head.size()},
                     {const_cast<char*>(body.data()), body.size()}};
    const ssize_t n = writev(STDOUT_FILENO, parts, 2);
    if (n < 0) {
      fail_on(out.name);
    }
    out.written += n;
    const auto taken = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(taken, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(taken - from_head);
  }
}

void extend(std::int64_t& run, std::int64_t& other_run, std::int64_t& longest,
            std::int64_t count) {
  run += count;
  other_run = 0;
  longest = std::max(longest, run);
}

void write_test(std::int64_t k) {
  name_file(infile, k, ".in");
  open_output(infile);
  // Whoever types the length sees this test's input file empty meanwhile.
  if (out.old_size > 0 && !next_value_buffered()) {
    cut_output(0);
  }
  const std::int64_t n = read_value("test " + std::to_string(k) + ": case length");

  char line[kLineMax];
  std::string_view head = number_line(line, n);
  const int digit = static_cast<int>(k % 2);
  std::int64_t zero_run = 0;
  std::int64_t one_run = 0;
  std::int64_t longest = 0;
  std::int64_t left = std::max<std::int64_t>(n, 0);
  do {
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
    put(head, digits(digit, count));
    head = {};
    if (digit == 0) {
      extend(zero_run, one_run, longest, static_cast<std::int64_t>(count));
    } else {
      extend(one_run, zero_run, longest, static_cast<std::int64_t>(count));
    }
    left -= static_cast<std::int64_t>(count);
  } while (left > 0);
  close_output();

  name_file(outfile, k, ".out");
  open_output(outfile);
  put(number_line(line, longest), {});
  close_output();
}

}  // namespace

int main() {
  keep_standard_descriptors();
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
