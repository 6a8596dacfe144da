// Two runs in one folder, as from two terminals or a script run twice: the
// first holds the folder from its start to its end, and a second ends at
// once, touching nothing, whatever path it took to the folder.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

const std::string kHeld = "rungen: another run or process holds a lock on this folder\n";

TEST_F(Rungen, SecondRunInAHeldFolderEndsAtOnceTouchingNothing) {
  struct row {
    const char* what;
    folder earlier;
    std::string second_input;
    fs::path second_folder;  // from the test's root
    bool through_a_link;     // that folder a symbolic link to the work folder
  };
  const std::vector<row> rows = {
      {"in a fresh folder, with the same input", {}, "2 3 4", "work", false},
      {"over an earlier run, with other input", made({5, 6, 7}), "3 1 1 1", "work",
       false},
      {"by another spelling of the folder", made({5, 6, 7}), "2 3 4", "work/../work",
       false},
      {"through a link to the folder", {}, "1 9", "alias", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (skipped_without_links(r.through_a_link, r.what)) continue;
    reset();
    fs::remove(root_ / "alias");
    if (r.through_a_link) fs::create_directory_symlink(work_, root_ / "alias");
    plant(r.earlier);
    while_a_run_holds_the_folder(
        [&] {
          const folder held = left();
          expect_outcome(run({.input = r.second_input, .folder = r.second_folder}), 1,
                         kHeld);
          EXPECT_EQ(left(), held);
        },
        r.earlier);
  }
}

// Started together, again and again: whichever comes first makes its tests,
// and the other ends with the message, touching nothing, or starts once the
// first has ended and makes its own over them. Every order is allowed for;
// no other outcome is.
TEST_F(Rungen, RunsStartedTogetherLeaveEachTestOfOneRunWhole) {
  struct row {
    const char* what;
    folder earlier;
    std::vector<std::int64_t> a;
    std::vector<std::int64_t> b;
  };
  const std::vector<row> rows = {
      {"fresh, the same input", {}, {2, 3, 4}, {2, 3, 4}},
      {"fresh, other input", {}, {2, 3, 4}, {5, 6}},
      {"over an earlier run, the same input", made({7, 8, 9, 1}), {2, 3, 4}, {2, 3, 4}},
      {"over an earlier run, other input", made({7, 8, 9, 1}), {2, 3, 4}, {5, 6}},
  };
  const auto input = [](const std::vector<std::int64_t>& lengths) {
    std::string text = std::to_string(lengths.size());
    for (const auto n : lengths) text += " " + std::to_string(n);
    return text + "\n";
  };
  constexpr int kRounds = 12;
  int refused = 0;
  for (const auto& r : rows) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(r.what) + ", round " + std::to_string(round));
      reset();
      plant(r.earlier);
      child a = feed();
      child b = feed();
      // A run that finds the folder held may be gone before its input is
      // written: the pipe is then broken, and what it ended with is checked
      // below.
      a.pour(input(r.a));
      b.pour(input(r.b));
      a.end();
      b.end();
      const outcome got_a = wait_for(a);
      const outcome got_b = wait_for(b);
      const bool a_made = got_a.status == 0;
      const bool b_made = got_b.status == 0;
      for (const outcome* got : {&got_a, &got_b}) {
        expect_outcome(*got, got->status == 0 ? 0 : 1, got->status == 0 ? "" : kHeld);
      }
      EXPECT_TRUE(a_made || b_made) << "neither run made its tests";
      const folder a_then_b = r.earlier + made(r.a) + made(r.b);
      const folder b_then_a = r.earlier + made(r.b) + made(r.a);
      const folder now = left();
      if (a_made && b_made) {
        EXPECT_TRUE(now == a_then_b || now == b_then_a) << ::testing::PrintToString(now);
      } else {
        ++refused;
        EXPECT_EQ(now, r.earlier + made(a_made ? r.a : r.b));
      }
      if (HasFailure()) return;
    }
  }
  std::printf("a run refused in %d of %zu rounds\n", refused, kRounds * rows.size());
}

// A run with no descriptor to spare for the folder's lock cannot hold the
// folder: it ends at once, touching nothing, rather than go on beside
// another run, whichever started first.
TEST_F(Rungen, RunThatCannotHoldTheFolderEndsAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "no limit on handles is set on Windows";
#endif
  const launch limited = {.input = "1 9", .open_files_max = 3};
  const outcome alone = run(limited);
  if (alone.status == 127) {
    GTEST_SKIP()
        << "this build cannot start with three descriptors: its loader needs more";
  }
  const std::string no_descriptor =
      "rungen: .: " + std::string(std::strerror(EMFILE)) + "\n";
  expect_outcome(alone, 1, no_descriptor);
  EXPECT_EQ(left(), folder{});
  for (const bool limited_first : {true, false}) {
    SCOPED_TRACE(limited_first ? "the limited run first" : "the limited run second");
    reset();
    if (limited_first) {
      expect_outcome(run(limited), 1, no_descriptor);
    }
    while_a_run_holds_the_folder([&] {
      if (!limited_first) {
        expect_outcome(run(limited), 1, no_descriptor);
      }
    });
  }
}

// flock(1) takes the folder's lock and hands it to the command it runs,
// which takes it as its own; with -w it waits for a run that holds the
// folder, and with -o it keeps the lock itself, which the run cannot tell
// from another run's.
TEST_F(Rungen, RunUnderFlockTakesItsLockAsItsOwn) {
  const fs::path flock = find_program("flock");
  if (flock.empty()) GTEST_SKIP() << "this machine has no flock(1)";
  expect_outcome(run({.input = "2 5 3", .wrapper = {flock.string(), "."}}), 0, "");
  EXPECT_EQ(left(), made({5, 3}));

  reset();
  expect_outcome(run({.input = "2 5 3", .wrapper = {flock.string(), "-o", "."}}), 1,
                 kHeld);
  EXPECT_EQ(left(), folder{});

  // A descriptor of another folder that the run inherits holds no lock of
  // this one's, though a lock on it is there to be taken.
  reset();
  const fs::path other = root_ / "other";
  fs::create_directory(other);
  while_a_run_holds_the_folder([&] {
    expect_outcome(
        run({.input = "1 9",
             .wrapper = {"/bin/sh", "-c",
                         "exec 7<'" + other.string() + "' && exec \"$0\" \"$@\""}}),
        1, kHeld);
  });

  reset();
  child first = feed();
  first.say("2\n");
  EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".1.in"); }));
  const fs::path input = root_ / "waiting";
  spill(input, "2 5 3");
  child waiting =
      start({.input = "", .wrapper = {flock.string(), "-w", "120", "."}}, input);
  first.say("3 4\n");
  first.end();
  expect_outcome(wait_for(first), 0, "");
  expect_outcome(wait_for(waiting), 0, "");
  EXPECT_EQ(left(), made({5, 3}));
}

}  // namespace
}  // namespace rungen_test
