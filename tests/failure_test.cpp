// Failures on POSIX systems: unreadable input, files that cannot be made or
// written, standard descriptors left closed or odd by the caller, limits,
// and folders that keep their names. Where a test
// fails, both of its files are undone; earlier tests stay whole, and later
// ones as they were.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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
  };
  expect_runs(rows);
}

// An answer file that can be neither written, emptied nor removed
// (immutable) stops the run before its test is touched, so that the earlier
// run's test stays whole rather than its answer alone.
TEST_F(Rungen, AnswerThatCannotBeChangedLeavesItsTestAsItWas) {
  const folder earlier = made({5, 6});
  plant(earlier);
  if (const auto why = make_immutable(work_ / ".1.out", true); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const outcome got = run({"2 3 4"});
  EXPECT_EQ(make_immutable(work_ / ".1.out", false), "");
  expect_outcome(got, 1, "rungen: .1.out: Operation not permitted\n");
  EXPECT_EQ(left(), earlier);
}

// Where the runner may write the files but not remove their names (a
// shared sticky folder whose files are another's, or a folder it may not
// write), a test that cannot be finished is emptied, both of its files, the
// earlier run's answer too, so that no answer is left beside another input.
TEST_F(Rungen, FolderThatKeepsItsNamesLeavesNoAnswerBesideAnotherInput) {
  const folder earlier = made({5, 6, 7});
  const folder left_after = made({4}) + folder{{".2.in", ""},
                                               {".2.out", ""},
                                               {".3.in", earlier.at(".3.in")},
                                               {".3.out", earlier.at(".3.out")}};
  // A bad length that ends the input, while its input file waits empty; one
  // read with it, where the file was not emptied yet; an interrupt.
  const std::vector<std::string> inputs = {"3 4 xx", "3 4 xx\n", ""};
  for (const bool sticky : {true, false}) {
    for (const std::string& input : inputs) {
      const bool interrupted = input.empty();
      SCOPED_TRACE(std::string(sticky ? "a sticky folder of another's files"
                                      : "a folder the runner may not write") +
                   (interrupted ? ", interrupted" : ", input " + input));
      reset();
      plant(earlier);
      if (const auto why = give_work_to_ordinary_user(); !why.empty())
        GTEST_SKIP() << why;
      if (sticky) {
        for (const auto& entry : fs::directory_iterator(work_)) {
          ASSERT_EQ(chown(entry.path().c_str(), 0, 0), 0);
          fs::permissions(entry.path(), fs::perms(0666));
        }
        ASSERT_EQ(chown(work_.c_str(), 0, 0), 0);
        fs::permissions(work_, fs::perms(01777));
      } else {
        fs::permissions(work_, fs::perms(0555));
      }
      if (interrupted) {
        child session = feed({.input = {}, .as_ordinary_user = true});
        session.say("3 4\n");
        EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
        kill(session.pid, SIGINT);
        session.end();
        expect_ended_by(wait_for(session), SIGINT);
      } else {
        expect_outcome(run({.input = input, .as_ordinary_user = true}), 1,
                       "rungen: test 2: case length: \"xx" + kNotAValue);
      }
      EXPECT_EQ(left(), left_after);
      fs::permissions(work_, fs::perms(0755));
    }
  }
}

// New files get the modes any program's do, read and write for all that the
// caller's umask leaves, and the files of an earlier run keep theirs.
TEST_F(Rungen, NewFilesHaveTheModesTheUmaskLeaves) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    reset();
    plant({{".2.in", "7\n0000000"}});
    fs::permissions(work_ / ".2.in", fs::perms(0604));
    const mode_t before = umask(mask);
    const outcome got = run({"2 3 4"});
    umask(before);
    expect_outcome(got, 0, "");
    EXPECT_EQ(left(), made({3, 4}));
    for (const char* name : {".1.in", ".1.out", ".2.out"}) {
      EXPECT_EQ(fs::status(work_ / name).permissions(), fs::perms(0666 & ~mask)) << name;
    }
    EXPECT_EQ(fs::status(work_ / ".2.in").permissions(), fs::perms(0604));
  }
}

// A device node at the name itself, not a link to one, is never removed,
// while the other file of its test is.
TEST_F(Rungen, DeviceAtTheNameIsLeftWhileItsTestIsUndone) {
  if (const auto why = no_full_device_here(work_); !why.empty()) GTEST_SKIP() << why;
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

}  // namespace
}  // namespace rungen_test
