// rungen: writes numbered test cases for the longest-run-of-equal-digits task.
//
// Reads a test count, then one case length per test, from standard input.
// For test k it writes ".k.in" (the length, a newline, then that many copies
// of the digit k mod 2) and ".k.out" (the longest run of equal digits and a
// newline). Nothing goes to the console. A failure is named on standard
// error and ends the run with status 1; an interrupt ends it as interrupts
// do. Either way the test being made is undone, both of its files, so that
// every test is left whole or not at all.
//
// This file is the run, the same on every system; system.h lists what it
// asks of the system, and values.h how it reads its values.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "names.h"
#include "system.h"
#include "values.h"

namespace rungen {
namespace {

// The names of the test's input file and answer file.
char infile[kNameMax];
char outfile[kNameMax];

constexpr std::int64_t kBlock = std::int64_t{1} << 20;  // digits per write
constexpr std::size_t kLineMax = 24;                    // "-9223372036854775808\r\n" fits

// A case longer than this shares blocks where the filesystem can: two MiB are
// written plainly, so at least one whole MiB is left to share.
constexpr std::int64_t kShareFrom = 3 * kBlock;

// The file being written, input or answer: what the system told of it, and
// how much of it this run has written.
output file;
std::int64_t written = 0;

[[noreturn]] void fail_same_file(std::string_view name, std::string_view other) {
  fail({name, ": is the same file as ", other});
}

// Refuses test k, whose name `found.name` is one file with `found.other`.
// Where nothing of the test has been `touched`, and the two were one file
// when the run began, both of its files stay as they are. Else it is undone
// but for the other test's file, which stays as it is: names made one file
// while the run went may leave this test's other file beside what is no
// longer its own. Two names of one file that were there when the run began
// are met at the first test of the pair, so a pair with a test already
// made was made meanwhile, but for a file `mounted` over a name, which
// only its own name shows, and which leaves the files under it as they are.
[[noreturn]] void refuse(std::int64_t k, const two_names& found, bool touched,
                         bool mounted) {
  const bool made_meanwhile = found.meanwhile || (found.other_test != 0 && !mounted &&
                                                  !found.mounted && found.other_test < k);
  if (!touched && !made_meanwhile) {
    leave_test();
  } else if (found.other_test == 0) {
    refuse_test(spared_file::none);
  } else {
    refuse_test(found.which == kAnswer ? spared_file::answer : spared_file::input);
  }
  fail_same_file(found.name, found.other);
}

// Refuses the test whose file `s` has other names that its filesystem
// does not tell from another test's file. That file is left as it is, as
// it may be another test's.
[[noreturn]] void refuse_untold(slot s, bool touched) {
  const std::string_view name = s == kAnswer ? outfile : infile;
  if (!touched) {
    leave_test();
  } else {
    refuse_test(s == kAnswer ? spared_file::answer : spared_file::input);
  }
  if (how_second_names_are_told() == second_names::untold_by_overlay) {
    fail({name,
          ": has other names, which an overlay mounted without index=on does not tell "
          "from another test's file: remove them, or mount the overlay with index=on"});
  }
  fail({name,
        ": has other names, which a FUSE filesystem may not tell from another test's "
        "file: remove them, or make the tests on another filesystem"});
}

// Looks at the file `f` just opened as this test's file `s`: where it is,
// or is reached through, a name of this test's other file or of another
// test's, it is refused. `input` is the input file's identity, where the
// answer's is looked at: the two are compared whatever the system saw of
// links, as a link may not show as one. Where `notice_read`, the input was
// looked at just before, and the system's notice of changes is not read
// again.
void refuse_other_names(std::int64_t k, slot s, const output& f, bool touched,
                        const file_id& input = {}, bool notice_read = false) {
  two_names found;
  // The look comes first, as it tells too whether the pair was made while
  // the run went.
  if (may_be_shared(f)) {
    found = one_file_with(k, s == kAnswer ? outfile : infile, f, notice_read);
  }
  if (found.other.empty() && s == kAnswer && same_file(f.facts.id, input)) {
    found = {outfile, infile, kAnswer};
  }
  if (!found.other.empty()) {
    refuse(k, found, touched, f.facts.mounted);
  }
  if (second_name_untold(f)) {
    refuse_untold(s, touched);
  }
}

// How the message on a value that is no number ends: where the input ended
// before it, or after the word, as typed.
constexpr std::string_view kMissing = ": missing at end of input";
constexpr std::string_view kNotANumber = "\" is not a signed 64-bit decimal integer";

[[noreturn]] void bad_count(const value& v) {
  if (v.what == value_is::end_of_input) {
    fail({"test count", kMissing});
  }
  fail({"test count: \"", v.word, kNotANumber});
}

[[noreturn]] void bad_length(std::int64_t k, const value& v) {
  char number[kLineMax];
  const char* end = std::to_chars(number, number + kLineMax, k).ptr;
  const std::string_view test(number, static_cast<std::size_t>(end - number));
  if (v.what == value_is::end_of_input) {
    fail({"test ", test, ": case length", kMissing});
  }
  fail({"test ", test, ": case length: \"", v.word, kNotANumber});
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

void now_writing(const output& opened) {
  file = opened;
  written = 0;
}

void put(std::string_view bytes) {
  write_output(bytes);
  written += static_cast<std::int64_t>(bytes.size());
}

// Cuts off what an earlier run left past the new content.
void cut_leftover() {
  if (file.old_size > written) {
    cut_output(written);
  }
}

// Digit blocks, each with room in front for the length line, so that the line
// and the first digits go out in one write. They are filled once, and only as
// far as a case has needed, so a run of short cases touches a few bytes
// rather than whole blocks.
char block[2][kLineMax + static_cast<std::size_t>(kBlock)];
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
    const std::int64_t n = std::min(count, kBlock);
    put(digits(head, digit, static_cast<std::size_t>(n)));
    head = {};
    extend(r, digit, n);
    count -= n;
  } while (count > 0);
}

// Where the filesystem shares blocks, the first two MiB are written, so that
// the second holds digits alone at an aligned offset; that MiB is then shared
// onto the next, those two onto the next two, and so on, doubling up to the
// last whole MiB of the file. Aligning to a MiB suits every block size up to
// one. Returns how many digits were shared; the file offset is left after
// them.
std::int64_t share_digits(int digit, std::int64_t size, runs& r) {
  const std::int64_t end = size / kBlock * kBlock;
  std::int64_t at = 2 * kBlock;
  while (at < end) {
    const std::int64_t length = std::min(at - kBlock, end - at);
    if (!share_blocks(kBlock, at, length)) {
      reserve(size);  // the rest is written
      break;
    }
    extend(r, digit, length);
    at += length;
  }
  if (at > written) {
    seek_output(at);
    written = at;
  }
  return at - 2 * kBlock;
}

// Writes the case: the length line `head`, then `count` digits. Only a case
// of more than one block is worth a call to lay out its file.
void write_case(std::string_view head, int digit, std::int64_t count, runs& r) {
  const std::int64_t size = static_cast<std::int64_t>(head.size()) + count;
  if (file.regular && count > kBlock) {
    if (count > kShareFrom && blocks_can_be_shared()) {
      const std::int64_t plain = 2 * kBlock - static_cast<std::int64_t>(head.size());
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

// The most that one write lays over an earlier input for a kill that
// nothing can catch to leave either all of it or none: a write within one
// page, which the kernel does not cut in two, as it does not the answer's.
constexpr std::int64_t kWholeWrite = 4096;

// Whether the earlier answer may stay as it is while test k's input of
// length `n` is written over the earlier input: where it is this test's
// answer already, and the new input is as long as the earlier one and goes
// out in one whole write, then at every moment it stands beside either the
// earlier input, untouched, or the new one, and is the answer of both.
// Elsewhere it is emptied first.
bool answer_stays(std::int64_t k, std::int64_t n, const output& earlier) {
  char line[kLineMax];
  const std::int64_t digits = std::max<std::int64_t>(n, 0);
  const std::int64_t size =
      static_cast<std::int64_t>(number_line(line, n).size()) + digits;
  if (!earlier.regular || size != file.old_size || size > kWholeWrite) {
    return false;
  }
  runs r;
  extend(r, static_cast<int>(k % 2), digits);
  const std::string_view answer = number_line(line, r.longest);
  if (earlier.old_size != static_cast<std::int64_t>(answer.size())) {
    return false;
  }
  char held[kLineMax];
  return read_earlier_answer(held, answer.size()) == answer.size() &&
         std::string_view(held, answer.size()) == answer;
}

// What the run learns of test k's files while it waits for the length may
// be out of date once it has it: the folder is looked at again where the
// system tells of a change, and each file open is asked again how many
// names it has, before the test writes.
void check_again(std::int64_t k, output& earlier, bool touched) {
  if (const two_names found = one_file_now(k, file.facts.id, earlier.facts.id);
      !found.name.empty()) {
    refuse(k, found, touched, false);
  }
  if (file.regular) {
    file.facts = facts_now(kInput);
    refuse_other_names(k, kInput, file, touched);
  }
  if (earlier.regular) {
    earlier.facts = facts_now(kAnswer);
    refuse_other_names(k, kAnswer, earlier, touched, file.facts.id, may_be_shared(file));
  }
}

// What an earlier run left of a test: the answer file, opened where the
// input file was not new, there or not.
struct earlier_run {
  bool rerun = false;
  output answer;
};

// Begins test k: opens its input file, and in a rerun the answer an
// earlier run left, refusing the test where a name of it is one file with
// another test name.
earlier_run open_test(std::int64_t k) {
  name_file(infile, k, ".in");
  name_file(outfile, k, ".out");
  begin_test(infile, outfile);
  // Known before the test is begun, so that nothing of it is touched, but
  // where the two names became one file while the run went.
  if (const two_names found = one_file_of(k); !found.name.empty()) {
    refuse(k, found, false, false);
  }
  // Only a test above every test named in the folder when it was looked at
  // is most likely new; below, a missing input may have an earlier answer.
  now_writing(open_input_file(k > highest_test_named()));
  earlier_run earlier{!file.created, {}};
  if (earlier.rerun) {
    if (!file.missing) {
      refuse_other_names(k, kInput, file, false);
    }
    earlier.answer = open_earlier_answer();
    refuse_other_names(k, kAnswer, earlier.answer, false, file.facts.id,
                       !file.missing && may_be_shared(file));
    if (file.missing) {
      now_writing(open_input_file(true));
    }
  }
  if (file.created) {
    refuse_other_names(k, kInput, file, true);
  }
  return earlier;
}

// Reads test k's length. An earlier run's answer is emptied before its
// input is touched, so that however the run ends, killed even, no answer
// is left beside an input that is not its own: it is kept only where the
// length is there to be read already and the answer may stay. Whoever
// types the length sees the test's input file empty meanwhile.
std::int64_t read_length(std::int64_t k, earlier_run& earlier) {
  bool touched = file.created;
  value length;
  bool have_length = false;
  if (earlier.rerun) {
    if (next_value_buffered()) {
      length = read_value();
      have_length = true;
    }
    const bool answer_kept = have_length && length.what == value_is::number &&
                             answer_stays(k, length.number, earlier.answer);
    if (!answer_kept) {
      empty_earlier_answer();
      touched = touched || earlier.answer.old_size > 0;
    }
  }
  if (!have_length) {
    if (file.old_size > 0 && !next_value_buffered()) {
      cut_output(0);
      file.old_size = 0;
      touched = true;
    }
    const std::uint64_t waited = waits_for_input();
    length = read_value();
    if (waits_for_input() != waited && length.what == value_is::number) {
      check_again(k, earlier.answer, touched);
    }
  }
  if (length.what != value_is::number) {
    bad_length(k, length);
  }
  return length.number;
}

// Writes test k's case of length `n` and its answer, over the `earlier`
// answer where there was one.
void write_files(std::int64_t k, std::int64_t n, const output& earlier) {
  const file_id input = file.facts.id;
  char line[kLineMax];
  runs r;
  write_case(number_line(line, n), static_cast<int>(k % 2), std::max<std::int64_t>(n, 0),
             r);
  cut_leftover();
  close_input_file();

  const output answer = open_answer_file();
  // Each name is looked at once: where the earlier run's file at this one
  // was, it was looked at before it was emptied. An input made by this test
  // is asked for its identity only where the answer was there already.
  if (!earlier.facts.id.known) {
    refuse_other_names(
        k, kAnswer, answer, true,
        input.known || !answer.facts.id.known ? input : facts_at(infile).id);
  }
  now_writing(answer);
  put(number_line(line, r.longest));
  cut_leftover();
  end_test();
}

void write_test(std::int64_t k) {
  earlier_run earlier = open_test(k);
  const std::int64_t n = read_length(k, earlier);
  write_files(k, n, earlier.answer);
}

}  // namespace
}  // namespace rungen

int main() {
  using namespace rungen;
  if (!start()) {
    fail({"another run or process holds a lock on this folder"});
  }
  // Only the names that may lead to one file are kept in memory; where even
  // that is refused, the run ends as on any failure.
  std::set_new_handler([] { fail({"out of memory"}); });
  look_at_folder();
  const value count = read_value();
  if (count.what != value_is::number) {
    bad_count(count);
  }
  // Stopping at the count rather than one past it keeps the test number in
  // range when the count is the largest 64-bit value.
  for (std::int64_t k = 0; k < count.number;) {
    write_test(++k);
  }
  return EXIT_SUCCESS;
}
