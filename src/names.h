// The names of the tests' files, and which of them lead to one file. One
// file cannot hold two contents: where a name of a test is, or leads to, the
// other file of that test or a file of another test, writing the test would
// leave one of them wrong, so the run refuses it before it writes anything
// of it.
//
// Which names are one file is told by the files themselves, as the system
// tells of them (their identity and how many names they have), never by a
// listing's numbers. Most names cost nothing to rule out: a file of one
// name, reached by no symbolic link and mounted over no name, is no other
// name's. So the folder is looked at in two ways. When the run starts, it
// is listed for its symbolic links and where they end, and for the names
// that the mount table has something mounted at, which is all a folder of
// plain files needs. Only where a file turns up that other names may lead
// to (one of other names, or one mounted over a name, or reached through a
// link that ends at such a file) is every test name looked at, for the
// files that are so. What a look found is trusted only while the system's
// notice tells of no change since, and for a name met that leads where it
// led then. Where the system gives no notice, every test name is looked at
// from the start, and a file of other names met later is trusted as seen
// then only while it has as many names as then: each file tells of a name
// added to it, though not of one moved onto a test name from elsewhere.

#ifndef RUNGEN_NAMES_H
#define RUNGEN_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "system.h"

namespace rungen {

// The longest name of a test's file is a dot, 19 digits of a test number and
// ".out", with room to spare.
inline constexpr std::size_t kNameMax = 32;

// Whether `name` is one that rungen gives a test's file: ".k.in" or ".k.out",
// k written as rungen writes it; and which test's, and which file.
struct test_name {
  std::int64_t test = 0;  // 0 where it is none
  bool answer = false;
};
test_name parse_test_name(std::string_view name);

// Writes the name of a test's file into `to`, which must hold kNameMax.
std::string_view write_test_name(test_name of, char* to);

// Looks at the folder when the run starts: its symbolic links among the
// test names and where they end, and the highest test number that names
// there have. Every test name too, where a link ends at a file of other
// names.
void look_at_folder();

// The highest test number of a name in the folder when it was looked at:
// the tests above it had no files then.
std::int64_t highest_test_named();

// Two names of one file, where one is test k's: the first is test k's.
struct two_names {
  std::string_view name;
  std::string_view other;
  slot which = kInput;          // which of test k's files `name` is
  std::int64_t other_test = 0;  // the other's test, where it is not test k
  // Not there when the run first looked at the folder, as far as it can
  // tell: made while the run went, by another's hand.
  bool meanwhile = false;
  bool mounted = false;  // a file is mounted at the first name
};

// Where a name of test k is one file with another test name, as the folder
// was when it was last looked at; empty names where there is none. Good
// until the next call.
two_names one_file_of(std::int64_t k);

// The same, once the name `name` of test k has been opened and found to be
// `f`, a file that other names may lead to: the folder is looked at again
// first where what was seen of it may no longer hold, because the system
// tells of a change since, or `f` was not then where `name` led, or, where
// the system gives no notice, had another count of names then. Where
// `notice_read`, the system's notice was read for this test just before,
// with nothing of it changed since, and is not read again.
two_names one_file_with(std::int64_t k, std::string_view name, const output& f,
                        bool notice_read = false);

// The same, once the run has waited for test k's length: the folder is
// looked at again where the system tells of a change since the last look,
// or, where it gives no notice, where a name of test k leads now elsewhere
// than to `input` or `answer`, the files opened there (unknown where none
// was).
two_names one_file_now(std::int64_t k, const file_id& input, const file_id& answer);

// Whether `f`, a file of other names found at a name of a test and one
// with no other test name that a look found, may still be one with another
// test's file, on a filesystem that does not tell second names of a file
// (how_second_names_are_told()): where another test name leads to a file of
// other names too, the two cannot be told apart.
bool second_name_untold(const output& f);

}  // namespace rungen

#endif
