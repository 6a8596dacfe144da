// Limits that a run meets: a full device, a file-size limit, a limit on
// memory. Where a test fails, both of its files are undone; earlier tests
// stay whole, and later ones as they were.

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

TEST_F(Rungen, FailedFileIsNamedAndItsTestUndone) {
  const std::uint64_t two_mib = 2 << 20;
  const std::string full = "No space left on device\n";
  const std::vector<planted_run> rows = {
      {"input file on a full device",
       {{".1.in", "-> /dev/full"}},
       {"1 5"},
       1,
       "rungen: .1.in: " + full,
       {{".1.in", "-> /dev/full"}}},
      {"answer file on a full device: its test's input file goes too",
       {{".2.out", "-> /dev/full"}},
       {"2 3 4"},
       1,
       "rungen: .2.out: " + full,
       made({3}) + folder{{".2.out", "-> /dev/full"}}},
      {"a file on the null device",
       {{".1.in", "-> /dev/null"}},
       {"2 3 4"},
       0,
       "",
       made({3, 4}) + folder{{".1.in", "-> /dev/null"}}},
      {"an answer on the null device, over an earlier run",
       made({7, 8}) + folder{{".2.out", "-> /dev/null"}},
       {"2 3 4"},
       0,
       "",
       made({3, 4}) + folder{{".2.out", "-> /dev/null"}}},
      {"file-size limit in the middle of a long case",
       {},
       {.input = "2 10 3000000", .file_size_limit = two_mib},
       1,
       "rungen: .2.in: File too large\n",
       made({10})},
      {"file-size limit in a rerun over a longer file",
       {{".1.in", std::string(5 << 20, 'z')}},
       {.input = "1 3000000", .file_size_limit = two_mib},
       1,
       "rungen: .1.in: File too large\n",
       {}},
  };
  expect_runs(rows);
}

// A device node at the name itself, not a link to one, is never removed,
// while the other file of its test is.
// With no descriptor to spare beside the input file, the earlier answers of
// a rerun are looked at and emptied by their names, each test's own: an
// answer missing in one test is made, and no name of the test before is
// taken for it.
TEST_F(Rungen, RerunWithNoDescriptorToSpareGoesByEachTestsNames) {
  folder missing_answer = made({3, 4});
  missing_answer.erase(".2.out");
  // The standard three and the folder's, and none beside.
  const unsigned just_enough = 4;
  expect_runs({
      {"the same lengths, the second answer missing",
       missing_answer,
       {.input = "2 3 4", .open_files_max = just_enough},
       0,
       "",
       made({3, 4})},
      {"other lengths, the second answer missing",
       missing_answer,
       {.input = "2 5 6", .open_files_max = just_enough},
       0,
       "",
       made({5, 6})},
  });
}

TEST_F(Rungen, DeviceAtTheNameIsLeftWhileItsTestIsUndone) {
  if (const auto why = no_full_device_here(work_); !why.empty()) GTEST_SKIP() << why;
  plant({{".1.in", kCharDevice}, {".1.out", "5\n"}});
  expect_outcome(run({"1 5"}), 1, "rungen: .1.in: No space left on device\n");
  EXPECT_EQ(left(), (folder{{".1.in", kCharDevice}}));
}

// Under a limit on memory just above what a run needs, a failure is still
// named and ends with its status: its message needs no memory of its own.
TEST_F(Rungen, FailureUnderATightMemoryLimitIsNamed) {
  if (const auto why = no_memory_limit_here(); !why.empty()) GTEST_SKIP() << why;
  // The least that a good run takes, to 64 KiB.
  std::uint64_t low = 0;
  std::uint64_t high = std::uint64_t{1} << 30;
  while (high - low > (64 << 10)) {
    const std::uint64_t mid = (low + high) / 2;
    reset();
    (run({.input = "2 3 4", .address_space_max = mid}).status == 0 ? high : low) = mid;
  }
  reset();
  expect_outcome(run({.input = "2 3 4", .address_space_max = high}), 0, "");
  // The names the run keeps in memory, those that lead to one file, are
  // then more than the limit leaves room for.
  folder one_file = {{".1.in", "1\n1"}};
  for (int k = 2; k <= 20000; ++k) one_file["." + std::to_string(k) + ".in"] = "=> .1.in";
  folder shown_as_left;
  for (const auto& [name, content] : one_file) shown_as_left[name] = "1\n1";
  const std::vector<planted_run> rows = {
      {"a bad length",
       {},
       {.input = "2 3 x", .address_space_max = high},
       1,
       "rungen: test 2: case length: \"x" + kNotAValue,
       made({3})},
      {"a folder in the way",
       {{".2.out", kDir}},
       {.input = "2 3 4", .address_space_max = high},
       1,
       "rungen: .2.out: Is a directory\n",
       made({3}) + folder{{".2.out", kDir}}},
      {"names of one file so many that the run cannot keep them",
       one_file,
       {.input = "2 3 4", .address_space_max = high},
       1,
       "rungen: out of memory\n",
       shown_as_left},
  };
  expect_runs(rows);
}

}  // namespace
}  // namespace rungen_test
