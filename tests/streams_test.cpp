// Standard streams as a caller may leave them: input that cannot be read,
// or that another program left not to block; streams closed, even where
// there is no null device; a standard error whose reader is gone.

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

// Where /dev has no null device (a bare container or chroot), a closed
// standard stream is given another stand-in, and the run is as it would be.
TEST_F(Rungen, ClosedStreamsWithoutANullDeviceKeepTheStatus) {
  if (const auto why = no_empty_dev_here(); !why.empty()) GTEST_SKIP() << why;
  const folder in_the_way = {{".2.out", kDir}};
  expect_runs({
      {"closed standard output and error",
       {},
       {.input = "2 3 4",
        .close_stdout = true,
        .close_stderr = true,
        .without_dev_null = true},
       0,
       "",
       made({3, 4})},
      {"closed standard error and a failure",
       in_the_way,
       {.input = "2 3 4", .close_stderr = true, .without_dev_null = true},
       1,
       "",
       made({3}) + in_the_way},
      {"closed standard input",
       {},
       {.input = "2 3 4", .close_stdin = true, .without_dev_null = true},
       1,
       "rungen: test count: missing at end of input\n",
       {}},
  });
}

// Input that another program left not to block (some interpreters leave a
// terminal or a pipe so) is waited for as any other.
TEST_F(Rungen, InputLeftNotToBlockIsWaitedFor) {
  child session = feed({.input = {}, .nonblocking_input = true});
  session.say("2\n");
  EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".1.in"); }));
  session.say("3\n");
  EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
  session.say("4");
  session.end();
  expect_outcome(wait_for(session), 0, "");
  EXPECT_EQ(left(), made({3, 4}));
}

}  // namespace
}  // namespace rungen_test
