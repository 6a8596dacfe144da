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
constexpr std::string_view kCut = "...";
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr int kEnd = -1;
constexpr int kNotAscii = 0x100;  // a UTF-16 unit that stands for no ASCII character

// The marks that an editor or a shell may put at the start of text to say
// how it is encoded.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// Without a mark, the input is read byte by byte, whatever it holds.
enum class encoding { bytes, utf16le, utf16be };

char chunk[kStdinChunk];
std::size_t chunk_pos = 0;
std::size_t chunk_end = 0;
bool stdin_ended = false;
bool start_seen = false;
encoding input_encoding = encoding::bytes;

char shown[kShownMax + kCut.size()];

bool is_space(int c) {
  return c >= 0 && c < 0x80 && kSpace.find(static_cast<char>(c)) != kSpace.npos;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Reads only when the buffer is spent, so a console is asked for a line only
// when a value is wanted, and never again once it has ended.
int next_byte() {
  if (chunk_pos == chunk_end) {
    if (stdin_ended) {
      return kEnd;
    }
    const std::size_t n = read_stdin(chunk, sizeof chunk);
    if (n == 0) {
      stdin_ended = true;
      return kEnd;
    }
    chunk_pos = 0;
    chunk_end = n;
  }
  return static_cast<unsigned char>(chunk[chunk_pos++]);
}

std::string_view buffered() { return {chunk + chunk_pos, chunk_end - chunk_pos}; }

// Whether the buffered input starts with `mark`, reading what it takes to
// tell, but no more: only bytes that begin a mark are waited after.
bool starts_with(std::string_view mark) {
  while (chunk_end < mark.size() && !stdin_ended &&
         buffered() == mark.substr(0, chunk_end)) {
    const std::size_t n = read_stdin(chunk + chunk_end, sizeof chunk - chunk_end);
    stdin_ended = n == 0;
    chunk_end += n;
  }
  return buffered().substr(0, mark.size()) == mark;
}

// A mark at the very start of the input is no part of the first value.
void look_at_start() {
  start_seen = true;
  if (starts_with(kUtf8Mark)) {
    chunk_pos = kUtf8Mark.size();
  } else if (starts_with(kUtf16LeMark)) {
    chunk_pos = kUtf16LeMark.size();
    input_encoding = encoding::utf16le;
  } else if (starts_with(kUtf16BeMark)) {
    chunk_pos = kUtf16BeMark.size();
    input_encoding = encoding::utf16be;
  }
}

// The UTF-16 unit of the bytes `first` and `second`, as a character.
int unit(int first, int second) {
  const int u =
      input_encoding == encoding::utf16le ? first | second << 8 : first << 8 | second;
  return u < 0x80 ? u : kNotAscii;
}

// The next character: a byte, or in UTF-16 a unit, whose two bytes may come
// in two reads.
int next_char() {
  if (!start_seen) {
    look_at_start();
  }
  const int first = next_byte();
  if (input_encoding == encoding::bytes || first == kEnd) {
    return first;
  }
  const int second = next_byte();
  return second == kEnd ? kNotAscii : unit(first, second);
}

}  // namespace

bool next_value_buffered() {
  if (stdin_ended) {
    return true;
  }
  const std::string_view rest = buffered();
  if (input_encoding == encoding::bytes) {
    const std::size_t start = rest.find_first_not_of(kSpace);
    return start != rest.npos && rest.find_first_of(kSpace, start) != rest.npos;
  }
  bool in_word = false;
  for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
    const int c = unit(static_cast<unsigned char>(rest[i]),
                       static_cast<unsigned char>(rest[i + 1]));
    if (is_space(c) && in_word) {
      return true;
    }
    in_word = in_word || !is_space(c);
  }
  return false;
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
    return {found::end_of_input, 0, {}};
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
  value v{found::bad_word, 0, {shown, shown_size}};
  if (!well_formed || !has_digit ||
      (digits > 0 &&
       std::from_chars(number, number + number_size, v.number).ec != std::errc())) {
    return v;
  }
  v.what = found::number;
  v.word = {};
  return v;
}

}  // namespace rungen
