// The names of the tests' files, and which of them lead to one file. One
// file cannot hold two contents: where a name of a test is, or leads to, the
// other file of that test or a file of another test, writing the test would
// leave one of them wrong, so the run refuses it before it writes anything
// of it. What the folder holds is looked at once when the run starts, and
// again only where a file turns out to have other names that the folder may
// have gained since.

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

// Looks at every name in the folder: which test names are symbolic links and
// where they end, and which lead to one file. A listing of the folder, and a
// call for each link among the test names; memory only for those that lead
// to one file. Again only where an entry may have come or gone since.
void look_at_folder();
void look_again_if_changed();

// Two names of one file, where one is test k's: the first is test k's.
struct two_names {
  std::string_view name;
  std::string_view other;
  bool other_test = false;  // the other is another test's
};

// Where a name of test k is one file with another test name, as the folder
// was when it was last looked at; empty names where there is none.
two_names one_file_of(std::int64_t k);

// The files of this run's tests that a later name may lead to as well:
// those with other names, or reached through a symbolic link. A plain file
// with one name is no other test's, so only these are kept.
void keep_file(std::string_view name, const file_id& id);
std::string_view kept_name_of(const file_id& id);

}  // namespace rungen

#endif
