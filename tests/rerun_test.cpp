// Runs in a folder that holds the files of an earlier run.

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

TEST_F(Rungen, RerunWritesOverEarlierFilesExactly) {
  // Test 1's input is new, so the run meets the earlier files partway; its
  // answer, left alone, is longer than the new one.
  const folder earlier = {
      {".1.out", "1234567\n"},
      {".2.in", std::string(3 << 20, 'z')},  // longer than the new content
      {".2.out", "3145728\n"},
      {".3.in", "1\n1"},  // shorter
      {".3.out", "1\n"},
      {".4.in", "2\n11"},  // the same length, other bytes
      {".4.out", "7\n"},
      {".5.in", "9\n111111111"},  // beyond the new count: untouched
      {".5.out", "9\n"},
  };
  plant(earlier);
  expect_outcome(run({"4 3 4 6 2"}), 0, "");
  const folder untouched = {{".5.in", earlier.at(".5.in")},
                            {".5.out", earlier.at(".5.out")}};
  EXPECT_EQ(left(), made({3, 4, 6, 2}) + untouched);
}

// Where an earlier answer is already its test's own and the new input is
// as long as the earlier one, the answer stays and both are written over in
// place; an answer of that size that is another is not taken for it.
TEST_F(Rungen, RerunOfTheSameLengthsWritesEachTestOverInPlace) {
  expect_runs({
      {"the same lengths, each there when its test begins",
       made({3, 4, 0, -2, 1000}),
       {"5 3 4 0 -2 1000\n"},
       0,
       "",
       made({3, 4, 0, -2, 1000})},
      {"an answer of the same size edited by hand",
       {{".1.in", text("5\n11111")}, {".1.out", text("7\n")}},
       {"1 5\n"},
       0,
       "",
       made({5})},
      {"lengths whose answers agree, the inputs shorter and longer",
       made({-50, -3}),
       {"2 -3 -50\n"},
       0,
       "",
       made({-3, -50})},
  });
}

// A length that the end of a 64 KiB read cuts, or that ends just at it, is
// read whole, and its test written over.
TEST_F(Rungen, RerunOfALengthAtTheEndOfAReadReadsItWhole) {
  constexpr std::size_t kChunk = 64 << 10;
  const auto at_end = [&](std::size_t spaces) {
    return "2" + std::string(spaces, ' ') + "13 4\n";
  };
  std::vector<planted_run> runs;
  for (const auto& [what, input] : std::vector<std::pair<const char*, std::string>>{
           {"a length that ends the read", at_end(kChunk - 3)},
           {"a length cut by the read's end", at_end(kChunk - 2)},
           {"a length that begins the next read", at_end(kChunk - 1)},
       }) {
    runs.push_back({what, made({13, 4}), {input}, 0, "", made({13, 4})});
  }
  expect_runs(runs);
}

// A test whose length is bad or missing is undone whole, the answer file
// an earlier run left for it too, so that no answer is left beside another
// run's input, or alone.
TEST_F(Rungen, FailedTestLeavesNoFileOfItFromAnEarlierRun) {
  struct row {
    const char* what;
    std::string input;
    std::string err;
  };
  const std::string length2 = "rungen: test 2: case length: ";
  const std::vector<row> rows = {
      {"a bad length", "3 4 xx", length2 + "\"xx" + kNotAValue},
      {"a sign alone", "2 4 -", length2 + "\"-" + kNotAValue},
      {"a missing length", "3 4", length2 + "missing at end of input\n"},
  };
  const folder earlier = made({5, 6, 7});
  const folder test3 = {{".3.in", earlier.at(".3.in")}, {".3.out", earlier.at(".3.out")}};
  std::vector<planted_run> runs;
  for (const auto& r : rows)
    runs.push_back({r.what, earlier, {r.input}, 1, r.err, made({4}) + test3});
  expect_runs(runs);
}

TEST_F(Rungen, RerunOverAnOldFileOfMoreThan4GiBCutsItExactly) {
  // Sparse, so cheap to make; a size kept in 32 bits would see 1 byte.
  make_sparse(work_ / ".1.in", (std::uintmax_t{1} << 32) + 1);
  expect_outcome(run({"1 3\n"}), 0, "");
  EXPECT_EQ(left(), made({3}));
}

}  // namespace
}  // namespace rungen_test
