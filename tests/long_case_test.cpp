// A long case: exact, in few writes and in bounded memory.

#include <cstdint>
#include <string>

#include "harness.h"

namespace rungen_test {
namespace {

TEST_F(Rungen, LongCaseIsExactInFewWritesAndBoundedMemory) {
  const std::int64_t n = 100'000'000;
  const outcome small = run({"1 10"});
  expect_outcome(small, 0, "");
  if (small.writes >= 0) {
    EXPECT_EQ(small.writes, 2) << "a short case takes one write per file";
  }
  const outcome large = run({"1 " + std::to_string(n)});
  expect_outcome(large, 0, "");

  EXPECT_TRUE(is_case(slurp(work_ / ".1.in"), n, '1'));
  EXPECT_EQ(slurp(work_ / ".1.out"), text(std::to_string(n) + "\n"));
  EXPECT_LE(large.max_rss_kib - small.max_rss_kib, 4 * 1024)
      << "peak memory grows with the case length";
  if (large.writes >= 0) {
    EXPECT_LE(large.writes, n / 65536 + 2) << "digits go out in small pieces";
  }
}

}  // namespace
}  // namespace rungen_test
