// Values from standard input: decimal integers separated by white space,
// read only as they are wanted. The input is bytes, or UTF-16 text where it
// starts with a UTF-16 byte order mark; a UTF-8 mark at its start is skipped.

#ifndef RUNGEN_VALUES_H
#define RUNGEN_VALUES_H

#include <cstdint>
#include <string_view>

namespace rungen {

enum class value_is { number, end_of_input, bad_word };

struct value {
  value_is what = value_is::number;
  std::int64_t number = 0;
  // A bad word as typed, cut short and made printable, for a message; good
  // until the next value is read.
  std::string_view word;
};

// The next white-space separated word, read as an optional sign and decimal
// digits that fit in a signed 64-bit integer. Fails only where standard
// input cannot be read.
value read_value();

// Whether the next value can be read without waiting for more input.
bool next_value_buffered();

// How many times the input has been read in a way that waits until more
// comes: what the run learnt before then may be out of date after.
std::uint64_t waits_for_input();

}  // namespace rungen

#endif
