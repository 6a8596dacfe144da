// Reading values from standard input: bytes, or UTF-16 text where the input
// starts with its mark.

#include "values.h"

#include <charconv>
#include <cstddef>
#include <cstring>

#include "system.h"

namespace rungen {
namespace {

constexpr std::size_t kStdinChunk = std::size_t{1} << 16;
constexpr std::size_t kShownMax = 32;   // of a bad word, for the message
constexpr std::size_t kDigitsMax = 20;  // one more than any value has
// The most of a word that is moved to make room after it: a signed value
// and some padding.
constexpr std::size_t kMovedMax = 64;
constexpr std::string_view kCut = "...";
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr int kEnd = -1;
// What a UTF-16 unit that stands for no ASCII character reads as: a byte
// that is no ASCII character either.
constexpr char kNotAscii = '\x80';

// The marks that an editor or a shell may put at the start of text to say
// how it is encoded.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// Without a mark, the input is read byte by byte, whatever it holds.
enum class encoding { bytes, utf16le, utf16be };

// The input read and not yet taken, [chunk_pos, chunk_end), as characters:
// UTF-16 is turned into one character a unit as each read comes, so that
// everything past the reads sees bytes alone.
char chunk[kStdinChunk];
std::size_t chunk_pos = 0;
std::size_t chunk_end = 0;
bool stdin_ended = false;
bool start_seen = false;
encoding input_encoding = encoding::bytes;
int held_byte = kEnd;  // the first byte of a UTF-16 unit whose second is to come
std::uint64_t waits = 0;

// A read that waits for at least one byte.
std::size_t wait_for_input(char* buffer, std::size_t size) {
  ++waits;
  return read_stdin(buffer, size);
}

char shown[kShownMax + kCut.size()];

bool is_space(int c) {
  return c >= 0 && c < 0x80 && kSpace.find(static_cast<char>(c)) != kSpace.npos;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::string_view buffered() { return {chunk + chunk_pos, chunk_end - chunk_pos}; }

// The UTF-16 unit of the bytes `first` and `second`, as a character.
char unit(unsigned char first, unsigned char second) {
  const int u =
      input_encoding == encoding::utf16le ? first | second << 8 : first << 8 | second;
  return u < 0x80 ? static_cast<char>(u) : kNotAscii;
}

// Takes `n` bytes just read in at chunk_end, or where `n` is 0, the end of
// the input: UTF-16 is turned into characters in place, as each unit takes
// two bytes and its character one. A unit cut off by the end is no ASCII
// character.
void take(std::size_t n) {
  if (n == 0) {
    stdin_ended = true;
    if (held_byte != kEnd) {
      chunk[chunk_end++] = kNotAscii;
      held_byte = kEnd;
    }
    return;
  }
  if (input_encoding == encoding::bytes) {
    chunk_end += n;
    return;
  }
  const std::size_t from = chunk_end;
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(chunk[from + i]);
    if (held_byte == kEnd) {
      held_byte = byte;
    } else {
      chunk[chunk_end++] = unit(static_cast<unsigned char>(held_byte), byte);
      held_byte = kEnd;
    }
  }
}

// Reads only when the buffer is spent, so a console is asked for a line only
// when a value is wanted, and never again once it has ended.
int next_byte() {
  while (chunk_pos == chunk_end) {
    if (stdin_ended) {
      return kEnd;
    }
    chunk_pos = chunk_end = 0;
    take(wait_for_input(chunk, sizeof chunk));
  }
  return static_cast<unsigned char>(chunk[chunk_pos++]);
}

// Whether the buffered input starts with `mark`, reading what it takes to
// tell, but no more: only bytes that begin a mark are waited after.
bool starts_with(std::string_view mark) {
  while (chunk_end < mark.size() && !stdin_ended &&
         buffered() == mark.substr(0, chunk_end)) {
    const std::size_t n = wait_for_input(chunk + chunk_end, sizeof chunk - chunk_end);
    stdin_ended = n == 0;
    chunk_end += n;
  }
  return buffered().substr(0, mark.size()) == mark;
}

// A mark at the very start of the input is no part of the first value; what
// came after a UTF-16 mark in the same read is UTF-16 too.
void look_at_start() {
  start_seen = true;
  encoding marked = encoding::bytes;
  std::size_t mark = 0;
  if (starts_with(kUtf8Mark)) {
    mark = kUtf8Mark.size();
  } else if (starts_with(kUtf16LeMark)) {
    mark = kUtf16LeMark.size();
    marked = encoding::utf16le;
  } else if (starts_with(kUtf16BeMark)) {
    mark = kUtf16BeMark.size();
    marked = encoding::utf16be;
  }
  const std::size_t rest = chunk_end - mark;
  chunk_pos = chunk_end = mark;
  input_encoding = marked;
  const bool ended = stdin_ended;
  if (rest > 0) {
    take(rest);
  }
  if (ended) {
    take(0);
  }
}

int next_char() {
  if (!start_seen) {
    look_at_start();
  }
  return next_byte();
}

// Whether a whole value is buffered: a word, then white space after it.
bool value_buffered() {
  const std::string_view rest = buffered();
  const std::size_t start = rest.find_first_not_of(kSpace);
  return start != rest.npos && rest.find_first_of(kSpace, start) != rest.npos;
}

}  // namespace

std::uint64_t waits_for_input() { return waits; }

bool next_value_buffered() {
  if (!start_seen) {
    return false;
  }
  // What is there to be read is read without waiting: the input may have
  // ended right after the value, as a file without a final newline does.
  while (!stdin_ended && !value_buffered()) {
    // The white space before a value is let go of, so that it never takes
    // the room that the rest of the value is read into.
    while (chunk_pos < chunk_end &&
           is_space(static_cast<unsigned char>(chunk[chunk_pos]))) {
      ++chunk_pos;
    }
    // A word cut off by the end of a full buffer is moved to its start to
    // make room, where it is short enough not to make the read that follows
    // fall short of a whole buffer; a longer one is waited for as it comes.
    if (chunk_end == sizeof chunk) {
      const std::size_t kept = chunk_end - chunk_pos;
      if (kept > kMovedMax) {
        return false;
      }
      std::memmove(chunk, chunk + chunk_pos, kept);
      chunk_pos = 0;
      chunk_end = kept;
    }
    const std::size_t free = sizeof chunk - chunk_end;
    bool ended = false;
    const std::size_t n = read_stdin_now(chunk + chunk_end, free, ended);
    if (n == 0 && !ended) {
      return false;
    }
    take(n);
  }
  return true;
}

// Zeros in front are dropped as they come, so padding of any length reads as
// the number it pads, and a number of more digits than any value has is out
// of range whatever they are. A word is read only until its answer is
// settled: once it is bad and as much of it is seen as the message shows,
// the rest cannot change either, so a word that never ends (/dev/zero) still
// ends the run.
value read_value() {
  int c = next_char();
  while (is_space(c)) {
    c = next_char();
  }
  if (c == kEnd) {
    return {value_is::end_of_input, 0, {}};
  }
  std::size_t shown_size = 0;
  char number[1 + kDigitsMax];  // a minus sign and the digits that count
  std::size_t number_size = 0;
  std::size_t digits = 0;
  bool well_formed = true;
  bool has_digit = false;
  for (bool first = true;; first = false) {
    if (shown_size < kShownMax) {
      shown[shown_size++] = c >= ' ' && c < 0x7f ? static_cast<char>(c) : '?';
    } else if (shown_size == kShownMax) {
      std::memcpy(shown + shown_size, kCut.data(), kCut.size());
      shown_size += kCut.size();
    }
    if (first && (c == '+' || c == '-')) {
      if (c == '-') {
        number[number_size++] = '-';
      }
    } else if (!is_digit(c)) {
      well_formed = false;
    } else {
      has_digit = true;
      if ((c != '0' || digits > 0) && digits < kDigitsMax) {
        number[number_size++] = static_cast<char>(c);
        ++digits;
      }
    }
    const bool settled = shown_size > kShownMax && (!well_formed || digits == kDigitsMax);
    c = settled ? kEnd : next_char();
    if (c == kEnd || is_space(c)) {
      break;
    }
  }
  value v{value_is::bad_word, 0, {shown, shown_size}};
  if (!well_formed || !has_digit ||
      (digits > 0 &&
       std::from_chars(number, number + number_size, v.number).ec != std::errc())) {
    return v;
  }
  v.what = value_is::number;
  v.word = {};
  return v;
}

}  // namespace rungen
