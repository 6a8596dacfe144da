// Permissions as the tool's users meet them: files of other modes, an
// answer that cannot be changed, folders that keep their names, and the
// modes of the files made.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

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

// A link to a name in the root folder that looks like a test's is no test
// of this folder's: its file is made there as the system lets the runner,
// and where it may not, the run says so, rather than that two test names
// are one file.
TEST_F(Rungen, LinkToATestNameInTheRootFolderIsMadeThereOrRefusedByTheSystem) {
  if (const auto why = no_links_here(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(fs::exists("/.9.in"));
  const folder linked = {{".1.in", "-> /.9.in"}};
  plant(linked);
  if (const auto why = give_work_to_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  launch how{"1 5"};
  how.as_ordinary_user = true;
  expect_outcome(run(how), 1, "rungen: .1.in: Permission denied\n");
  EXPECT_EQ(left(), linked);
  EXPECT_FALSE(fs::exists("/.9.in"));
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

}  // namespace
}  // namespace rungen_test
