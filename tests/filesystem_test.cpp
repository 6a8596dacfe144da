// Long cases on filesystems mounted for the test: a full tmpfs, and XFS and
// Btrfs, whose files can share blocks.

#include <cstdint>
#include <string>

#include "harness.h"

namespace rungen_test {
namespace {

TEST_F(Rungen, FullDiskStopsALongCaseBeforeItsDigits) {
  if (const auto why = use_filesystem("tmpfs"); !why.empty()) GTEST_SKIP() << why;
  const outcome got = run({"2 3 8388608"});
  expect_outcome(got, 1, "rungen: .2.in: No space left on device\n");
  EXPECT_EQ(left(), made({3}));
#ifdef RUNGEN_HAVE_FALLOCATE
  // Without the call, which only Linux has, the digits go out until the disk
  // is full.
  if (got.writes >= 0) {
    // Test 1's two files and the message, and not one digit of test 2.
    EXPECT_EQ(got.writes, 3) << "digits were written before the space was reserved";
  }
#endif
}

// On filesystems that share blocks between ranges of a file, a long case is
// made mostly of shared blocks.
class SharedBlocks : public Rungen, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    Rungen::SetUp();
    if (const auto why = use_filesystem(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(SharedBlocks, LongCaseIsExactInFarLessSpaceThanItsSize) {
#ifndef RUNGEN_HAVE_FICLONERANGE
  GTEST_SKIP() << "this build shares no blocks: it has no FICLONERANGE";
#endif
  const std::int64_t n = (64 << 20) + 12345;  // an unaligned tail too
  const std::string input = "1 " + std::to_string(n);
  const auto empty = used_bytes(work_);
  const auto shared = [&] { return used_bytes(work_) - empty < std::uintmax_t(n / 8); };
  expect_outcome(run({input}), 0, "");
  EXPECT_TRUE(shared()) << "the blocks were not shared";
  EXPECT_TRUE(is_case(slurp(work_ / ".1.in"), n, '1'));
  EXPECT_EQ(slurp(work_ / ".1.out"), std::to_string(n) + "\n");

  for (const std::int64_t old : {n + (3 << 20), std::int64_t{1} << 20}) {
    SCOPED_TRACE("a rerun over an old file of " + std::to_string(old) + " bytes");
    reset();
    spill(work_ / ".1.in", std::string(static_cast<std::size_t>(old), 'z'));
    // The length is whole in the input, so the old file is written over in
    // place rather than emptied first.
    expect_outcome(run({input + "\n"}), 0, "");
    EXPECT_TRUE(shared()) << "the blocks were not shared";
    EXPECT_TRUE(is_case(slurp(work_ / ".1.in"), n, '1'));
    EXPECT_EQ(slurp(work_ / ".1.out"), std::to_string(n) + "\n");
  }
}

// Cases about the size from which a case shares blocks: those below it are
// reserved and written, those above it shared, each exact.
TEST_P(SharedBlocks, CasesAboutTheSizeOfTheFirstSharedOneAreExact) {
  for (const std::int64_t n :
       {std::int64_t{1500000}, std::int64_t{3} << 20, (std::int64_t{3} << 20) + 1,
        (std::int64_t{4} << 20) - 3}) {
    SCOPED_TRACE("a case of " + std::to_string(n));
    reset();
    expect_outcome(run({"1 " + std::to_string(n)}), 0, "");
    EXPECT_TRUE(is_case(slurp(work_ / ".1.in"), n, '1'));
    EXPECT_EQ(slurp(work_ / ".1.out"), std::to_string(n) + "\n");
  }
}

TEST_P(SharedBlocks, FailureMidCaseLeavesNothing) {
  const std::uint64_t limit = 16 << 20;
  expect_outcome(run({.input = "2 3 67108864", .file_size_limit = limit}), 1,
                 "rungen: .2.in: File too large\n");
  EXPECT_EQ(left(), made({3}));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, SharedBlocks, ::testing::Values("xfs", "btrfs"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace rungen_test
