// Reading values from standard input.

#include "input.h"

#include <charconv>
#include <cstddef>
#include <cstring>

#include "system.h"

namespace rungen {
namespace {

constexpr std::size_t kInputChunk = std::size_t{1} << 16;
constexpr std::size_t kShownMax = 32;   // of a bad word, for the message
constexpr std::size_t kDigitsMax = 20;  // one more than any value has
constexpr std::string_view kCut = "...";
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr int kEnd = -1;

char input[kInputChunk];
std::size_t input_pos = 0;
std::size_t input_end = 0;
bool input_ended = false;

char shown[kShownMax + kCut.size()];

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

}  // namespace

bool next_value_buffered() {
  if (input_ended) {
    return true;
  }
  const std::string_view rest(input + input_pos, input_end - input_pos);
  const std::size_t start = rest.find_first_not_of(kSpace);
  return start != rest.npos && rest.find_first_of(kSpace, start) != rest.npos;
}

// Zeros in front are dropped as they come, so padding of any length reads as
// the number it pads, and a number of more digits than any value has is out
// of range whatever they are.
value read_value() {
  int c = next_byte();
  while (is_space(c)) {
    c = next_byte();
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
  for (bool first = true; c != kEnd && !is_space(c); c = next_byte(), first = false) {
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
