// Failures on POSIX systems: unreadable input, files that cannot be made or
// written, and standard descriptors left closed by the caller. Where a test
// fails, both of its files are undone; earlier tests stay whole, and later
// ones as they were.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

TEST_F(Rungen, UnreadableInputIsReported) {
  child started = start({}, work_);
  expect_outcome(wait_for(started), 1, "rungen: standard input: Is a directory\n");
  EXPECT_EQ(left(), folder{});
}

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
      {"a folder in the way of an input file: nothing of its test is touched",
       {{".2.in", kDir}, {".2.out", "6\n"}},
       {"2 3 4"},
       1,
       "rungen: .2.in: Is a directory\n",
       made({3}) + folder{{".2.in", kDir}, {".2.out", "6\n"}}},
      {"a folder in the way of an answer file",
       {{".2.out", kDir}},
       {"2 3 4"},
       1,
       "rungen: .2.out: Is a directory\n",
       made({3}) + folder{{".2.out", kDir}}},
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

// Standard streams that the caller closed, or whose reader is gone, change
// neither the files nor the status: a message that cannot be written is
// lost, and nothing else.
TEST_F(Rungen, StandardStreamsClosedOrGoneKeepTheStatus) {
  const folder in_the_way = {{".2.out", kDir}};
  const std::vector<planted_run> rows = {
      {"closed standard output and error",
       {},
       {.input = "2 3 4", .close_stdout = true, .close_stderr = true},
       0,
       "",
       made({3, 4})},
      {"closed standard error and a failure",
       in_the_way,
       {.input = "2 3 4", .close_stderr = true},
       1,
       "",
       made({3}) + in_the_way},
      {"standard error a pipe whose reader is gone, and a failure",
       in_the_way,
       {.input = "2 3 4", .stderr_reader_gone = true},
       1,
       "",
       made({3}) + in_the_way},
      {"closed standard input",
       {},
       {.input = "", .close_stdin = true},
       1,
       "rungen: test count: missing at end of input\n",
       {}},
  };
  expect_runs(rows);
}

// A device node at the name itself, not a link to one, is never removed,
// while the other file of its test is.
TEST_F(Rungen, DeviceAtTheNameIsLeftWhileItsTestIsUndone) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  plant({{".1.in", kCharDevice}, {".1.out", "5\n"}});
  expect_outcome(run({"1 5"}), 1, "rungen: .1.in: No space left on device\n");
  EXPECT_EQ(left(), (folder{{".1.in", kCharDevice}}));
}

// Permissions are checked as for the tool's users, who are not root.
TEST_F(Rungen, OrdinaryUserRerunsOverFilesOfTheirModes) {
  struct row {
    const char* what;
    const char* name;
    fs::perms mode;
    int status;
    std::string err;
    folder expected;
  };
  const folder earlier = made({9, 2});
  const std::vector<row> rows = {
      {"an input file only its owner may write: written over", ".1.in",
       fs::perms::owner_write, 0, "", made({3, 4})},
      {"an answer file none may write: its test left as it was, untouched", ".1.out",
       fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, 1,
       "rungen: .1.out: Permission denied\n", earlier},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    plant(earlier);
    if (const auto why = give_work_to_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(work_ / r.name, r.mode);
    launch how{"2 3 4"};
    how.as_ordinary_user = true;
    expect_outcome(run(how), r.status, r.err);
    EXPECT_EQ(left(), r.expected);
  }
}

}  // namespace
}  // namespace rungen_test
