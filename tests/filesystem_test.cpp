// Filesystems mounted for the test: long cases on a full tmpfs, and on XFS
// and Btrfs, whose files can share blocks; files on two filesystems.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Two names lead to one file only where its filesystem and its number are
// both the same: files on two filesystems may have one number.
TEST_F(Rungen, FilesOfOneNumberOnTwoFilesystemsAreTwo) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a filesystem needs root";
  struct mounted {
    fs::path at;
    ~mounted() {
      if (!at.empty()) {
        EXPECT_EQ(std::system(("umount '" + at.string() + "'").c_str()), 0);
      }
    }
  } a, b;
  for (mounted* m : {&a, &b}) {
    const fs::path at = root_ / (m == &a ? "a" : "b");
    fs::create_directory(at);
    if (std::system(("mount -t tmpfs -o size=1m tmpfs '" + at.string() + "' 2>/dev/null")
                        .c_str()) != 0) {
      GTEST_SKIP() << "this machine cannot mount tmpfs";
    }
    m->at = at;
    spill(at / "f", "x");
  }
  struct stat first {
  }, second{};
  ASSERT_EQ(stat((a.at / "f").c_str(), &first), 0);
  ASSERT_EQ(stat((b.at / "f").c_str(), &second), 0);
  if (first.st_ino != second.st_ino) GTEST_SKIP() << "tmpfs numbers its files apart here";
  const folder links = {{".1.in", "-> ../a/f"}, {".1.out", "-> ../b/f"}};
  plant(links);
  expect_outcome(run({"1 3"}), 0, "");
  EXPECT_EQ(left(), links);
  EXPECT_EQ(slurp(a.at / "f"), "3\n111");
  EXPECT_EQ(slurp(b.at / "f"), "3\n");
}

// A name that the system does not show as a second name, as a file mounted
// over another (or a host's link under Wine), is still no second file: a
// test's answer is compared with its own input, whatever the system tells
// of links, both where the mount comes while the run awaits a fresh test's
// length and where it was there before a rerun, which then touches nothing.
TEST_F(Rungen, AnswerMountedOverItsInputIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string answer = (work_ / ".1.out").string();
  const auto mount_input_over_answer = [&] {
    return std::system(("mount --bind '" + (work_ / ".1.in").string() + "' '" + answer +
                        "' 2>/dev/null")
                           .c_str()) == 0;
  };
  {
    SCOPED_TRACE("mounted while a fresh test awaits its length");
    child session = feed();
    session.say("1 ");
    ASSERT_TRUE(eventually([&] { return exists_empty(work_ / ".1.in"); }));
    spill(answer, "");
    const bool mounted = mount_input_over_answer();
    session.say(mounted ? "3\n" : "x");
    session.end();
    const outcome got = wait_for(session);
    if (!mounted) GTEST_SKIP() << "this machine cannot mount a file over another";
    EXPECT_EQ(std::system(("umount '" + answer + "'").c_str()), 0);
    expect_outcome(got, 1, "rungen: .1.out: is the same file as .1.in\n");
    EXPECT_EQ(left(), (folder{{".1.out", ""}}));
  }
  {
    SCOPED_TRACE("mounted before a rerun");
    reset();
    plant(made({5}));
    ASSERT_TRUE(mount_input_over_answer());
    const outcome got = run({"1 3"});
    EXPECT_EQ(std::system(("umount '" + answer + "'").c_str()), 0);
    expect_outcome(got, 1, "rungen: .1.out: is the same file as .1.in\n");
    EXPECT_EQ(left(), made({5}));
  }
}

// A file mounted over a later test's name (the input of test 1 over that of
// test 3) is test 1's file. The mount table tells where it is mounted, so
// the pair is found when the run starts, and test 1 refused before it is
// touched, both where that name is the first the run finds it may share and
// where the run has looked at every name already for another's sake. Where
// the system keeps no mount table (a chroot without /proc), only the name
// itself tells, when it is met: test 3 is refused then, and left as it is,
// the files under the mount its own.
TEST_F(Rungen, FileMountedOverALaterTestsNameIsThatOfTheEarlierTest) {
#ifndef RUNGEN_HAVE_STATX
  GTEST_SKIP() << "this build tells no file mounted over a name: it has no statx";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const fs::path later = work_ / ".3.in";
  const fs::path keep = root_ / "keep";
  const folder earlier = made({4, 5, 6});
  const folder left_as_it_was = made({7, 8}) + folder{{".3.in", earlier.at(".3.in")},
                                                      {".3.out", earlier.at(".3.out")}};
  const struct {
    const char* what;
    bool second_name;  // test 2's input has another name, met first
    bool table;        // the system keeps a mount table
    std::string err;
    folder expected;
  } rows[] = {
      {"met at the mounted name", false, true, ".1.in: is the same file as .3.in",
       earlier},
      {"met after a look made for another name", true, true,
       ".1.in: is the same file as .3.in", earlier},
      {"with no mount table, met at the mounted name", false, false,
       ".3.in: is the same file as .1.in", left_as_it_was},
      {"with no mount table, met after a look made for another name", true, false,
       ".3.in: is the same file as .1.in", left_as_it_was},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    launch how{"3 7 8 9"};
#ifdef RUNGEN_FAULT_SHIM
    if (!r.table) {
      how.environment = {"LD_PRELOAD=" RUNGEN_FAULT_SHIM,
                         "ASAN_OPTIONS=verify_asan_link_order=0",
                         "RUNGEN_FAULT_NO_MOUNT_TABLE=1"};
    }
#else
    if (!r.table) {
      std::printf("skipped here (no library to hide the mount table): %s\n", r.what);
      continue;
    }
#endif
    reset();
    plant(earlier);
    fs::remove(keep);
    if (r.second_name) fs::create_hard_link(work_ / ".2.in", keep);
    if (std::system(("mount --bind '" + (work_ / ".1.in").string() + "' '" +
                     later.string() + "' 2>/dev/null")
                        .c_str()) != 0) {
      GTEST_SKIP() << "this machine cannot mount a file over another";
    }
    const outcome got = run(how);
    EXPECT_EQ(std::system(("umount '" + later.string() + "'").c_str()), 0);
    expect_outcome(got, 1, "rungen: " + r.err + "\n");
    EXPECT_EQ(left(), r.expected);
  }
}

}  // namespace
}  // namespace rungen_test
