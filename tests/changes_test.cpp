// Changes another program makes while the run goes, each seen by what the
// kernel tells of it, never by a clock: names made one file in the same
// tick of the folder's clock, a link repointed outside the folder, a folder
// on a link's way renamed, files mounted over names, changes on sshfs, a
// notice that overflows; an overlay that numbers one file two ways; and
// what a refusal found late leaves. POSIX only.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

const std::string kSame = ": is the same file as ";

// A test that changes the folder while a run awaits a length, whose mounts
// go before its folder does.
class Changed : public Rungen {
 protected:
  void SetUp() override {
    Rungen::SetUp();
    if (const auto why = no_threads_here(); !why.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override {
    unmount();
    Rungen::TearDown();
  }

  // A run of the tests of `lengths`, given at once up to test `k`'s length,
  // which it awaits while `meanwhile` changes what it may; then the rest.
  outcome run_changing(const std::vector<std::int64_t>& lengths, std::size_t k,
                       const std::function<void()>& meanwhile, launch how = {}) {
    how.input = "";
    child session = feed(how);
    std::string given = std::to_string(lengths.size());
    for (std::size_t i = 0; i + 1 < k; ++i) given += " " + std::to_string(lengths[i]);
    session.say(given + "\n");
    const fs::path input = work_ / ("." + std::to_string(k) + ".in");
    if (!eventually([&] { return exists_empty(input); })) {
      session.end();
      wait_for(session);
      ADD_FAILURE() << "the run never began test " << k;
      return {};
    }
    meanwhile();
    std::string rest;
    for (std::size_t i = k - 1; i < lengths.size(); ++i) {
      rest += " " + std::to_string(lengths[i]);
    }
    session.say(rest + "\n");
    session.end();
    return wait_for(session);
  }

  // Gives every file of the work folder a second name in `backup`, as cp -al
  // does.
  void back_up(const fs::path& backup) {
    fs::remove_all(backup);
    fs::create_directory(backup);
    for (const auto& entry : fs::directory_iterator(work_)) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        fs::create_hard_link(entry.path(), backup / entry.path().filename());
      }
    }
  }

  // Mounts `from` over `at`, or unmounts `at`; false where it fails.
  static bool mount_over(const fs::path& from, const fs::path& at) {
    return shell("mount --bind '" + from.string() + "' '" + at.string() + "'");
  }
  static bool unmount_at(const fs::path& at) {
    return shell("umount '" + at.string() + "'");
  }

  // Whether a row, `what`, that mounts is left out here, where a trial mount
  // of a file over another fails (not root, or root without the right to
  // mount, as in a container), saying so.
  bool left_out_unless_mounting(bool mounts, const char* what) const {
    if (!mounts) return false;
    const fs::path from = root_ / "trial.from";
    const fs::path at = root_ / "trial.at";
    spill(from, "");
    spill(at, "");
    const bool can = mount_over(from, at) && unmount_at(at);
    fs::remove(from);
    fs::remove(at);
    if (can) return false;
    std::printf("skipped here (this machine cannot mount a file over another): %s\n",
                what);
    return true;
  }

 private:
  static bool shell(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
  }
};

// When the folder's entries last changed, as its change time tells.
std::string folder_time(const fs::path& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return "unknown";
#ifdef __APPLE__
  const timespec& changed = st.st_ctimespec;
#else
  const timespec& changed = st.st_ctim;
#endif
  return std::to_string(changed.tv_sec) + "." + std::to_string(changed.tv_nsec);
}

// On filesystems whose times are coarse: ext4 with inodes of 128 bytes keeps
// them to the second, ext3 and tmpfs to the kernel's tick, so that a change
// that comes soon after the run's own last one leaves the folder's time as
// it was.
class SameTick : public Changed, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    Changed::SetUp();
    if (IsSkipped()) return;
    if (const auto why = use_filesystem(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
};

// Two names made one file by another program while the run awaits a
// length, in the same tick as the run's last change, are refused all the
// same: in the folder of a run whose every file has a second name in a
// backup, so that the run has looked at every name, and knows the file.
// Each row makes its change until the folder's time stays as it was over
// it, a few times at most; a row that never manages it is left out, saying
// so.
TEST_P(SameTick, NamesMadeOneFileInTheSameTickAreRefused) {
  const fs::path backup = work_.parent_path() / "backup";
  const folder test1 = made({7});
  const auto hard = [&] { fs::create_hard_link(work_ / ".1.out", work_ / ".3.out"); };
  const auto symbolic = [&] { fs::create_symlink(".1.out", work_ / ".3.out"); };
  const auto replaced = [&] {
    fs::remove(work_ / ".3.out");
    fs::create_hard_link(work_ / ".1.out", work_ / ".3.out");
  };
  const struct {
    const char* what;
    std::vector<std::int64_t> earlier;
    std::size_t at;  // the test whose length is awaited
    std::function<void()> change;
    folder expected;
  } rows[] = {
      {"another name of an earlier answer, made as the next test begins",
       {5, 6},
       3,
       hard,
       made({7, 8}) + folder{{".3.out", test1.at(".1.out")}}},
      {"a symbolic link to an earlier answer, the same",
       {5, 6},
       3,
       symbolic,
       made({7, 8}) + folder{{".3.out", "-> .1.out"}}},
      {"a later answer made another name of an earlier one, in a rerun that makes no "
       "entry",
       {5, 6, 7},
       2,
       replaced,
       made({7, 8}) + folder{{".3.out", test1.at(".1.out")}}},
  };
  int ran = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    bool same_tick = false;
    for (int attempt = 0; attempt < 20 && !same_tick; ++attempt) {
      reset();
      plant(made(r.earlier));
      back_up(backup);
      std::string before;
      std::string after;
      const outcome got = run_changing({7, 8, 9}, r.at, [&] {
        before = folder_time(work_);
        r.change();
        after = folder_time(work_);
      });
      same_tick = before == after;
      if (!same_tick) continue;
      ++ran;
      expect_outcome(got, 1, "rungen: .3.out" + kSame + ".1.out\n");
      EXPECT_EQ(left(), r.expected);
    }
    if (!same_tick) {
      std::printf("skipped here (the folder's time moved at every try): %s\n", r.what);
    }
  }
  if (ran == 0) GTEST_SKIP() << "the folder's time moved over every change tried";
}

INSTANTIATE_TEST_SUITE_P(Filesystems, SameTick,
                         ::testing::Values("tmpfs", "ext4-128", "ext3"),
                         [](const auto& param) {
                           std::string name = param.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// A link at a test name that leads through a link outside the folder leads
// where that link leads now: repointed while the run goes, to another name
// of an earlier test's input, it is refused where the run meets it. No
// privilege is needed for it, so an ordinary user runs it.
TEST_F(Changed, LinkRepointedOutsideTheFolderIsTakenAsItLeadsNow) {
  if (const auto why = give_work_to_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  const fs::path store = root_ / "store";
  const fs::path kept = root_ / "backup";
  const folder earlier = made({1, 2, 3});
  plant(earlier);
  fs::create_hard_link(work_ / ".1.in", kept);
  fs::create_directory(store);
  fs::rename(work_ / ".3.in", store / "real3");
  fs::create_symlink(store / "real3", store / "hop");
  fs::create_symlink(store / "hop", work_ / ".3.in");
  ASSERT_EQ(give_work_to_ordinary_user(), "");
  ASSERT_EQ(std::system(("chown -R nobody '" + store.string() + "' '" + kept.string() +
                         "' && chown -h nobody '" + kept.string() + "'")
                            .c_str()),
            0);
  const outcome got = run_changing({5, 6, 7}, 2,
                                   [&] {
                                     fs::remove(store / "hop");
                                     fs::create_symlink(kept, store / "hop");
                                   },
                                   {.input = "", .as_ordinary_user = true});
  expect_outcome(got, 1, "rungen: .3.in" + kSame + ".1.in\n");
  // Test 3 is undone but for its input, another's file under its name.
  EXPECT_EQ(left(), (made({5, 6}) + folder{{".3.in", "-> " + (store / "hop").string()}}));
  EXPECT_EQ(slurp(store / "real3"), earlier.at(".3.in"));
}

// A link beyond the count is no test of this run, but its file may be one
// of this run's: where another program changes what is on its way while
// the run goes, so that it leads to the input of a later test, that test is
// refused before it is written, and the file it would have written is left
// as it was. Each row changes one thing on the link's way.
TEST_F(Changed, ChangeOnTheWayOfALinkIsToldBeforeTheTestItLeadsToIsWritten) {
  if (!kChangesTold) {
    GTEST_SKIP()
        << "without a notice of changes, a change on the way of a link beyond the "
           "count is not seen";
  }
  const fs::path store = root_ / "store";
  const fs::path other = root_ / "other";
  const folder earlier = made({1, 2, 3, 4, 5, 6, 7});
  // The path by which test 3's input is reached from the store's folders.
  const std::string third = "../work/.3.in";
  struct row {
    const char* what;
    std::string link;  // where .7.in leads
    std::function<void()> before;
    std::function<void()> change;
    bool needs_root = false;
  };
  const std::vector<row> rows = {
      {"a link on the way repointed", "../store/hop",
       [&] {
         fs::create_directories(store);
         spill(store / "x", "x");
         fs::create_symlink("x", store / "hop");
       },
       [&] {
         fs::remove(store / "hop");
         fs::create_symlink(third, store / "hop");
       }},
      {"a folder on the way renamed, and another put in its place", "../store/x",
       [&] {
         fs::create_directories(store);
         spill(store / "x", "x");
       },
       [&] {
         fs::rename(store, root_ / "store.old");
         fs::create_directories(store);
         fs::create_symlink(third, store / "x");
       }},
      {"a link to a folder on the way repointed", "../store/x",
       [&] {
         fs::create_directories(root_ / "one");
         fs::create_directories(other);
         spill(root_ / "one" / "x", "x");
         fs::create_symlink("../work/.3.in", other / "x");
         fs::create_symlink("one", store);
       },
       [&] {
         fs::remove(store);
         fs::create_symlink("other", store);
       }},
      {"a folder mounted on the way", "../store/x",
       [&] {
         fs::create_directories(store);
         fs::create_directories(other);
         spill(store / "x", "x");
         fs::create_symlink("../work/.3.in", other / "x");
       },
       [&] { EXPECT_TRUE(mount_over(other, store)); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (left_out_unless_mounting(r.needs_root, r.what)) continue;
    reset();
    for (const char* dir : {"store", "store.old", "other", "one"}) {
      unmount_at(root_ / dir);
      fs::remove_all(root_ / dir);
    }
    r.before();
    plant(earlier);
    fs::remove(work_ / ".7.in");
    fs::create_symlink(r.link, work_ / ".7.in");
    const outcome got = run_changing({4, 5, 6}, 2, r.change);
    if (r.needs_root) {
      EXPECT_TRUE(unmount_at(store));
    }
    expect_outcome(got, 1, "rungen: .3.in" + kSame + ".7.in\n");
    // Test 3 is undone but for its input, the file .7.in leads to now.
    folder expected = earlier + made({4, 5}) + folder{{".7.in", "-> " + r.link}};
    expected.erase(".3.out");
    EXPECT_EQ(left(), expected);
  }
}

// A folder on a link's way that the runner may pass but not read cannot be
// watched: there the run looks at the folder again at each file that other
// names may lead to, and the change is found as ever.
TEST_F(Changed, FolderOnTheWayThatCannotBeWatchedIsLookedAtAgain) {
  if (!kChangesTold) GTEST_SKIP() << "without a notice of changes, no folder is watched";
  if (const auto why = give_work_to_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  const fs::path store = root_ / "store";
  const folder earlier = made({1, 2, 3, 4, 5, 6, 7});
  plant(earlier);
  // Every test's files have second names, so that every test is looked at.
  back_up(root_ / "backup");
  fs::create_directories(store);
  spill(store / "x", "x");
  fs::create_symlink("x", store / "hop");
  fs::remove(work_ / ".7.in");
  fs::create_symlink("../store/hop", work_ / ".7.in");
  ASSERT_EQ(give_work_to_ordinary_user(), "");
  ASSERT_EQ(std::system(("chown -R nobody '" + store.string() + "'").c_str()), 0);
  // Passed through, not read.
  fs::permissions(store, fs::perms::owner_write | fs::perms::owner_exec);
  const outcome got = run_changing({4, 5, 6}, 2,
                                   [&] {
                                     fs::remove(store / "hop");
                                     fs::create_symlink("../work/.3.in", store / "hop");
                                   },
                                   {.input = "", .as_ordinary_user = true});
  fs::permissions(store, fs::perms::owner_all);
  expect_outcome(got, 1, "rungen: .3.in" + kSame + ".7.in\n");
  folder expected = earlier + made({4, 5}) + folder{{".7.in", "-> ../store/hop"}};
  expected.erase(".3.out");
  EXPECT_EQ(left(), expected);
}

// What changes while a test's length is awaited is found before the test
// writes: another name of its open input, a link to it, or a file mounted
// over a name, each made beyond the count, where the run would never meet
// it. The test is undone but for its input, which is another's file too.
TEST_F(Changed, NameMadeOneWithAnOpenFileWhileItsLengthIsAwaitedIsRefused) {
  const folder earlier = made({1, 2, 3, 4, 5, 6, 7});
  struct row {
    const char* what;
    std::function<void()> change;
    std::string err;
    folder after;  // what the names beyond the count hold then
    bool needs_root = false;
    bool needs_notice = false;  // nothing the run opens tells of it
  };
  const fs::path mounted = work_ / ".7.in";
  const std::vector<row> rows = {
      {"another name of it",
       [&] {
         fs::remove(work_ / ".7.in");
         fs::create_hard_link(work_ / ".2.in", work_ / ".7.in");
       },
       ".2.in" + kSame + ".7.in",
       {{".7.in", ""}, {".7.out", earlier.at(".7.out")}}},
      {"a symbolic link to it",
       [&] {
         fs::remove(work_ / ".7.in");
         fs::create_symlink(".2.in", work_ / ".7.in");
       },
       ".2.in" + kSame + ".7.in",
       {{".7.in", "-> .2.in"}, {".7.out", earlier.at(".7.out")}},
       false,
       true},
      {"its own name made a link to another test's file",
       [&] {
         fs::remove(work_ / ".2.in");
         fs::create_symlink(".1.in", work_ / ".2.in");
       },
       ".2.in" + kSame + ".1.in",
       {{".2.in", "-> .1.in"}}},
      {"itself mounted over a name",
       [&] { EXPECT_TRUE(mount_over(work_ / ".2.in", mounted)); },
       ".2.in" + kSame + ".7.in",
       {{".7.in", earlier.at(".7.in")}, {".7.out", earlier.at(".7.out")}},
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (left_out_unless_mounting(r.needs_root, r.what)) continue;
    if (r.needs_notice && !kChangesTold) {
      std::printf("skipped here (no notice of changes tells of it): %s\n", r.what);
      continue;
    }
    reset();
    plant(earlier);
    const outcome got = run_changing({4, 5, 6}, 2, r.change);
    if (r.needs_root) {
      EXPECT_TRUE(unmount_at(mounted));
    }
    expect_outcome(got, 1, "rungen: " + r.err + "\n");
    folder expected = earlier + made({4}) + folder{{".2.in", ""}} + r.after;
    expected.erase(".2.out");
    EXPECT_EQ(left(), expected);
  }
}

// A file mounted over a name is another name of its file: the mount table
// tells where it is, whether it was made before the run, beyond its count,
// or while the run goes, within it. Either way no test is left wrong, with
// the mount there and once it has gone.
TEST_F(Changed, FileMountedOverANameIsToldByTheMountTable) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const folder earlier = made({1, 2, 3, 4, 5, 6, 7});
  // Again in a folder whose name the table writes escaped: a backslash as
  // \134, a space as \040.
  for (const char* name : {"work", "a\\b c"}) {
    SCOPED_TRACE(std::string("beyond the count, before the run, in ") + name);
    work_ = root_ / name;
    fs::create_directories(work_);
    const fs::path beyond = work_ / ".7.out";
    plant(earlier);
    if (!mount_over(work_ / ".1.out", beyond)) {
      GTEST_SKIP() << "this machine cannot mount a file over another";
    }
    const outcome got = run({"1 9"});
    EXPECT_TRUE(unmount_at(beyond));
    expect_outcome(got, 1, "rungen: .1.out" + kSame + ".7.out\n");
    EXPECT_EQ(left(), earlier);
  }
  work_ = root_ / "work";
  const fs::path within = work_ / ".3.in";
  {
    SCOPED_TRACE("within the count, while the run goes");
    reset();
    plant(earlier);
    back_up(root_ / "backup");
    const outcome got = run_changing(
        {4, 5, 6}, 2, [&] { EXPECT_TRUE(mount_over(work_ / ".1.in", within)); });
    const folder while_mounted = left();
    EXPECT_TRUE(unmount_at(within));
    expect_outcome(got, 1, "rungen: .3.in" + kSame + ".1.in\n");
    // Test 3 is undone but for its input, with the mount and without it.
    folder expected = earlier + made({4, 5});
    expected.erase(".3.out");
    EXPECT_EQ(left(), expected);
    EXPECT_EQ(while_mounted, (expected + folder{{".3.in", made({4}).at(".1.in")}}));
  }
}

// The notice of changes holds only so much: where more comes than it
// holds, what it lost may have been a change, and the run looks again.
TEST_F(Changed, NoticeThatOverflowsIsTakenAsAChange) {
  const std::string held = slurp("/proc/sys/fs/inotify/max_queued_events");
  const long events = held.empty() ? 0 : std::stol(held);
  if (events <= 0 || events > 200000) {
    GTEST_SKIP() << "no bound on inotify's queue that a test can fill here: " << held;
  }
  const folder earlier = made({1, 2, 3});
  plant(earlier);
  back_up(root_ / "backup");
  const outcome got = run_changing({4, 5, 6}, 2, [&] {
    // More names than the queue holds, none of them a test's, and then the
    // one change that matters, whose notice is lost.
    for (long i = 0; i <= events; ++i) spill(work_ / ("other" + std::to_string(i)), "");
    fs::remove(work_ / ".3.out");
    fs::create_hard_link(work_ / ".1.out", work_ / ".3.out");
  });
  for (long i = 0; i <= events; ++i) fs::remove(work_ / ("other" + std::to_string(i)));
  expect_outcome(got, 1, "rungen: .3.out" + kSame + ".1.out\n");
  EXPECT_EQ(left(), (made({4, 5}) + folder{{".3.out", made({4}).at(".1.out")}}));
}

// A refusal found only once a test has written through one of its names
// leaves no test wrong: on an ext2 image, test 3's answer is a link to a
// file kept elsewhere and every file has a second name in a backup; while
// test 1's length is awaited, another program links test 3's answer to
// the backup's name of test 1's answer.
TEST_F(Changed, PairFoundAfterAWriteLeavesNoTestWrong) {
  const std::string filesystem = use_filesystem("ext2").empty() ? "ext2" : "the disk";
  SCOPED_TRACE("on " + filesystem);
  const fs::path backup = work_.parent_path() / "bak";
  const fs::path keep = work_.parent_path() / "keep";
  plant(made({1, 2, 3}));
  fs::rename(work_ / ".3.out", keep);
  fs::create_symlink("../keep", work_ / ".3.out");
  back_up(backup);
  fs::create_hard_link(keep, backup / "keep");
  const outcome got = run_changing({11, 2, 3}, 1, [&] {
    fs::remove(work_ / ".3.out");
    fs::create_symlink("../bak/.1.out", work_ / ".3.out");
  });
  if (!kChangesTold) {
    // Unseen until test 3 meets its answer, linked: test 1 is whole, and
    // test 3 is undone but for its answer, which is test 1's.
    expect_outcome(got, 1, "rungen: .3.out" + kSame + ".1.out\n");
    EXPECT_EQ(left(), (made({11, 2}) + folder{{".3.out", "-> ../bak/.1.out"}}));
    return;
  }
  expect_outcome(got, 1, "rungen: .1.out" + kSame + ".3.out\n");
  // Test 1 is undone but for its answer, emptied before the wait, which is
  // test 3's too now: each is incomplete, and neither wrong.
  folder expected =
      made({1, 2, 3}) + folder{{".1.out", ""}, {".3.out", "-> ../bak/.1.out"}};
  expected.erase(".1.in");
  EXPECT_EQ(left(), expected);
}

}  // namespace
}  // namespace rungen_test
