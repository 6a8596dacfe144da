// A long case: exact, in few writes and in bounded memory, and never
// showing a byte it has not written.

#include <cstdint>
#include <fstream>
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

// Where space is laid out before the digits, the file's size still grows
// only as they go out: a reader never meets bytes that are not written yet,
// as it would where the space was reserved by growing the file first.
TEST_F(Rungen, LongCaseFileNeverRunsAheadOfItsDigits) {
  const std::int64_t n = 256 << 20;
  const auto path = work_ / ".1.in";
  const auto header = text(std::to_string(n) + "\n").size();
  const auto full = header + static_cast<std::uintmax_t>(n);
  child session = feed();
  session.say("1 " + std::to_string(n) + "\n");
  session.end();
  bool seen_mid_case = false;
  std::string ahead;
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > header) {
      std::ifstream in(path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(size - 1));
      const int last = in.get();
      if (last != '1' && !fs::exists(work_ / ".1.out")) {
        ahead = "at size " + std::to_string(size) + ", the last byte is " +
                std::to_string(last);
      }
      seen_mid_case = seen_mid_case || size < full;
    }
    return !ahead.empty() || fs::exists(work_ / ".1.out");
  }));
  expect_outcome(wait_for(session), 0, "");
  EXPECT_EQ(ahead, "");
  EXPECT_TRUE(seen_mid_case) << "the file never showed part of its digits";
  EXPECT_TRUE(is_case(slurp(path), n, '1'));
}

}  // namespace
}  // namespace rungen_test
