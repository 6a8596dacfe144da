// Folders on the filesystems users have, mounted for the test: overlays whose
// layers are on one filesystem or two, FUSE's views and filesystems (bindfs,
// FAT and exFAT, whose listings give every entry one number), and a tmpfs
// that follows no symbolic link; the kernel's rule on links in sticky
// folders; and the lock, which a view passes on to nothing.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

// A test whose mounts go before its folder does.
class Mounted : public Rungen {
 protected:
  void TearDown() override {
    unmount();
    Rungen::TearDown();
  }
};

// Each case on a mount of each kind, made afresh for it.
class OnMount : public Mounted, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    Mounted::SetUp();
    if (const auto why = use_mount(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
};

const std::string kSame = ": is the same file as ";

// Why no second name of a file (`hard`), or no symbolic link, can be made in
// `dir`, or nothing. A second name that the filesystem tells of as no other
// name (sshfs has every file one) cannot be made for the run to see either.
std::string no_links_in(const fs::path& dir, bool hard) {
  const fs::path file = dir / "file";
  const fs::path link = dir / "link";
  spill(file, "");
  std::error_code error;
  if (hard) {
    fs::create_hard_link(file, link, error);
  } else {
    fs::create_symlink("file", link, error);
  }
  const bool told = error || !hard || fs::hard_link_count(link) == 2;
  std::error_code ignored;
  fs::remove(link, ignored);
  fs::remove(file, ignored);
  if (!told) return "a second name of a file is told of as no other name here";
  if (!error) return "";
  return std::string(hard ? "no second name of a file" : "no symbolic link") +
         " can be made here: " + error.message();
}

// One folder, run in again and again, each run over what the last one left.
TEST_P(OnMount, RunsAndRerunsLeaveTheirTestsWhole) {
  const folder first = made({1, 2, 3});
  const struct {
    const char* what;
    std::string input;
    int status;
    std::string err;
    folder expected;
  } steps[] = {
      {"a fresh run", "3 1 2 3", 0, "", first},
      {"a rerun", "3 1 2 3", 0, "", first},
      {"a rerun that stops at a bad length", "3 4 x", 1,
       "rungen: test 2: case length: \"x" + kNotAValue,
       made({4}) + folder{{".3.in", first.at(".3.in")}, {".3.out", first.at(".3.out")}}},
      {"a rerun after it", "3 5 6 7", 0, "", made({5, 6, 7})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    expect_outcome(run({s.input}), s.status, s.err);
    EXPECT_EQ(left(), s.expected);
    // Each step is over what the last one left.
    if (HasFailure()) break;
  }
}

// Real links are refused as anywhere, whatever numbers the folder's listing
// gives: the run stops before the first test of the pair and changes
// nothing. A row that needs a kind of link that the filesystem cannot make
// is left out, saying so.
TEST_P(OnMount, NamesOfOneFileAreRefusedAndTheFolderLeftAsItWas) {
  const std::string no_hard = no_links_in(work_, true);
  const std::string no_symbolic = no_links_in(work_, false);
  const folder earlier = made({3, 1, 1, 1, 3});
  const fs::path keep = work_.parent_path() / "keep";
  const struct {
    const char* what;
    folder links;       // planted in place of the earlier run's names
    bool through_keep;  // .1.out also ../keep, to which .5.out links
    std::string input;
    std::string err;
    folder expected;
  } rows[] = {
      {"ln .1.in .1.out",
       {{".1.out", "=> .1.in"}},
       false,
       "5 3 1 1 1 3",
       ".1.out" + kSame + ".1.in",
       earlier + folder{{".1.out", earlier.at(".1.in")}}},
      {"ln -sf .1.in .1.out",
       {{".1.out", "-> .1.in"}},
       false,
       "5 3 1 1 1 3",
       ".1.out" + kSame + ".1.in",
       earlier + folder{{".1.out", "-> .1.in"}}},
      {"ln -sf .1.in .3.in",
       {{".3.in", "-> .1.in"}},
       false,
       "5 3 1 1 1 3",
       ".1.in" + kSame + ".3.in",
       earlier + folder{{".3.in", "-> .1.in"}}},
      {"ln -f .1.out .5.out",
       {{".5.out", "=> .1.out"}},
       false,
       "5 3 1 1 1 3",
       ".1.out" + kSame + ".5.out",
       earlier},
      {"ln .1.out ../keep && ln -sf ../keep .5.out",
       {{".5.out", "-> ../keep"}},
       true,
       "1 9",
       ".1.out" + kSame + ".5.out",
       earlier + folder{{".5.out", "-> ../keep"}}},
  };
  int ran = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    bool hard = r.through_keep, symbolic = false;
    for (const auto& [name, content] : r.links) {
      hard = hard || content.rfind(kHardLink, 0) == 0;
      symbolic = symbolic || content.rfind(kLink, 0) == 0;
    }
    const std::string why = hard && !no_hard.empty()           ? no_hard
                            : symbolic && !no_symbolic.empty() ? no_symbolic
                                                               : "";
    if (!why.empty()) {
      std::printf("skipped here (%s): %s\n", why.c_str(), r.what);
      continue;
    }
    ++ran;
    reset();
    fs::remove(keep);
    plant(earlier);
    if (r.through_keep) fs::create_hard_link(work_ / ".1.out", keep);
    for (const auto& [name, content] : r.links) fs::remove(work_ / name);
    plant(r.links);
    expect_outcome(run({r.input}), 1, "rungen: " + r.err + "\n");
    EXPECT_EQ(left(), r.expected);
    if (r.through_keep) {
      EXPECT_EQ(slurp(keep), "3\n");
    }
  }
  if (ran == 0) GTEST_SKIP() << no_hard << "; " << no_symbolic;
}

INSTANTIATE_TEST_SUITE_P(Mounts, OnMount,
                         ::testing::Values("overlay", "overlay_on_one_tmpfs",
                                           "overlay_on_squashfs", "fuse_overlayfs",
                                           "bindfs", "fusefat", "exfat_fuse",
                                           "nosymfollow", "sshfs"),
                         [](const auto& param) { return std::string(param.param); });

// An overlay whose lower layer holds an earlier run: the files it copies up
// are listed under the upper layer's numbers, which the lower layer's other
// files may have too, while stat tells each file's own.
class OverLowerLayer : public Mounted,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(OverLowerLayer, RerunsWhereTheEarlierRunIsBelow) {
  const folder earlier = made({4, 5, 6, 7});
  if (const auto why = use_mount(GetParam(), earlier); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(left(), earlier);
  expect_outcome(run({"2 1 2"}), 0, "");
  EXPECT_EQ(left(), earlier + made({1, 2}));
  expect_outcome(run({"4 1 2 3 4"}), 0, "");
  EXPECT_EQ(left(), made({1, 2, 3, 4}));
}

TEST_P(OverLowerLayer, NamesOfOneFileOverTheLowerLayerAreRefused) {
  const folder earlier = made({3, 1, 1, 1, 3});
  if (const auto why = use_mount(GetParam(), earlier); !why.empty()) GTEST_SKIP() << why;
  const fs::path keep = work_.parent_path() / "keep";
  fs::create_hard_link(work_ / ".1.out", keep);
  fs::remove(work_ / ".5.out");
  fs::create_symlink("../keep", work_ / ".5.out");
  expect_outcome(run({"1 9"}), 1, "rungen: .1.out" + kSame + ".5.out\n");
  EXPECT_EQ(left(), (earlier + folder{{".5.out", "-> ../keep"}}));
  EXPECT_EQ(slurp(keep), "3\n");
}

INSTANTIATE_TEST_SUITE_P(Mounts, OverLowerLayer,
                         ::testing::Values("overlay", "fuse_overlayfs"),
                         [](const auto& param) { return std::string(param.param); });

// An overlay over an image of an earlier run, as a live system's: a file of
// the lower layer made another name of another there is copied up, and
// without the overlay's index, the kernel numbers its names apart, so that
// no look at them can tell that they are one file. The run refuses the first
// such file it meets, saying why and what to do, and touches nothing; with
// the index, the two are one file as anywhere. A backup made by cp -al on
// such an overlay is refused so too, and written through with the index.
// Where the mount table is not there to read (a chroot without /proc), the
// folder's filesystem still tells that it is an overlay.
TEST_F(Mounted, OverlayThatNumbersOneFileApartIsRefusedSayingWhy) {
  const folder earlier = made({3, 1, 1, 1, 3});
  const std::string untold =
      ": has other names, which an overlay mounted without index=on does not tell from "
      "another test's file: remove them, or mount the overlay with index=on\n";
  const struct {
    const char* what;
    const char* kind;
    bool backup;  // every file another name in a backup; else .5.out one of .1.out
    std::string input;
    int status;
    std::string err;
    bool table_hidden = false;  // the mount table not there to read
  } rows[] = {
      {"two answers made one file", "overlay_on_squashfs", false, "1 9", 1,
       "rungen: .1.out" + untold},
      {"the same, the mount table not there", "overlay_on_squashfs", false, "1 9", 1,
       "rungen: .1.out" + untold, true},
      {"the same, the overlay keeping its index", "indexed_overlay_on_squashfs", false,
       "1 9", 1, "rungen: .1.out: is the same file as .5.out\n"},
      {"a backup made by cp -al", "overlay_on_squashfs", true, "5 3 1 1 1 3", 1,
       "rungen: .1.in" + untold},
      {"the same, the overlay keeping its index", "indexed_overlay_on_squashfs", true,
       "5 3 1 1 1 3", 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    launch how{r.input};
    if (r.table_hidden) {
#ifdef RUNGEN_FAULT_SHIM
      how.environment = {"LD_PRELOAD=" RUNGEN_FAULT_SHIM,
                         "ASAN_OPTIONS=verify_asan_link_order=0",
                         "RUNGEN_FAULT_NO_MOUNT_TABLE=1"};
#else
      std::printf("skipped here (no library to hide the mount table): %s\n", r.what);
      continue;
#endif
    }
    unmount();
    fs::remove_all(root_ / "staged");
    if (const auto why = use_mount(r.kind, earlier); !why.empty()) GTEST_SKIP() << why;
    if (r.backup) {
      const fs::path backup = work_.parent_path() / "backup";
      fs::create_directory(backup);
      for (const auto& [name, content] : earlier) {
        fs::create_hard_link(work_ / name, backup / name);
      }
    } else {
      fs::remove(work_ / ".5.out");
      fs::create_hard_link(work_ / ".1.out", work_ / ".5.out");
    }
    expect_outcome(run(how), r.status, r.err);
    EXPECT_EQ(left(), earlier);
  }
}

// A FUSE filesystem's daemon numbers its files, as the kernel cannot
// check: where a test's file has other names and another test name leads to
// a file of other names too, the two may be one file, and the run refuses
// the first, saying why. A second name of it outside the tests alone is
// written through, as anywhere.
TEST_F(Mounted, FileOfOtherNamesThatFuseMayNotTellApartIsRefusedSayingWhy) {
  if (const auto why = use_mount("bindfs"); !why.empty()) GTEST_SKIP() << why;
  const folder earlier = made({3, 1, 1});
  const fs::path backup = work_.parent_path() / "backup";
  const struct {
    const char* what;
    std::vector<std::string> backed_up;
    int status;
    std::string err;
    folder expected;
  } rows[] = {
      {"every test's files another name in a backup",
       {".1.in", ".1.out", ".2.in", ".2.out", ".3.in", ".3.out"},
       1,
       "rungen: .1.in: has other names, which a FUSE filesystem may not tell from "
       "another "
       "test's file: remove them, or make the tests on another filesystem\n",
       earlier},
      {"one test's input another name in a backup", {".2.in"}, 0, "", made({4, 5, 6})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    plant(earlier);
    fs::remove_all(backup);
    fs::create_directory(backup);
    for (const std::string& name : r.backed_up) {
      fs::create_hard_link(work_ / name, backup / name);
    }
    expect_outcome(run({"3 4 5 6"}), r.status, r.err);
    EXPECT_EQ(left(), r.expected);
  }
}

// On sshfs a folder is told of by its modification time, which a program
// may set back, and a rewound listing of it reads nothing: a symbolic link
// among the test names made through the mount while the run goes is found
// all the same, the folder's time set back after it or not.
TEST_F(Mounted, LinkMadeOnSshfsWhileTheRunGoesIsRefused) {
  if (const auto why = use_mount("sshfs"); !why.empty()) GTEST_SKIP() << why;
  for (const bool set_back : {false, true}) {
    SCOPED_TRACE(set_back ? "the folder's time then set back" : "as it was made");
    reset();
    plant(made({1, 2, 3}));
    child session = feed();
    session.say("3 4\n");
    ASSERT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
    const auto before = fs::last_write_time(work_);
    fs::remove(work_ / ".3.out");
    fs::create_symlink(".1.out", work_ / ".3.out");
    if (set_back) fs::last_write_time(work_, before);
    session.say("5 6\n");
    session.end();
    expect_outcome(wait_for(session), 1, "rungen: .3.out: is the same file as .1.out\n");
    EXPECT_EQ(left(), (made({4, 5}) + folder{{".3.out", "-> .1.out"}}));
  }
}

// On a mount that follows no symbolic link, a name that is one is opened
// by its own name, as the kernel's rule then has it: a link that leads out
// of the mount fails at its test, and what it leads to is never written.
TEST_F(Mounted, LinkOutOfAMountThatFollowsNoLinkFailsAtItsTest) {
  if (const auto why = use_mount("nosymfollow"); !why.empty()) GTEST_SKIP() << why;
  const fs::path victim = root_ / "victim";
  const std::string loop = ": " + std::string(std::strerror(ELOOP)) + "\n";
  const folder first = {{".1.in", "-> " + victim.string()}};
  const folder later = {{".2.in", "-> " + victim.string()}};
  const auto before = [&] { spill(victim, "victim\n"); };
  const auto check = [&] { EXPECT_EQ(slurp(victim), "victim\n"); };
  expect_runs({
      {"a fresh run's first input",
       first,
       {"1 5"},
       1,
       "rungen: .1.in" + loop,
       first,
       before,
       check},
      {"a later input",
       later,
       {"2 3 4"},
       1,
       "rungen: .2.in" + loop,
       made({3}) + later,
       before,
       check},
  });
}

// With fs.protected_symlinks, the kernel follows a link in a sticky folder
// that anyone may write only for the link's owner or the folder's; rungen
// opens the name as the kernel does, so the rule holds for it too.
TEST_F(Rungen, LinkInAStickyFolderIsNotFollowedForOneWhoOwnsNeitherIt) {
  const std::string setting = slurp("/proc/sys/fs/protected_symlinks");
  if (setting != "1\n") {
    GTEST_SKIP() << (setting.empty()
                         ? std::string("this system has no fs.protected_symlinks")
                         : "fs.protected_symlinks is " +
                               setting.substr(0, setting.find('\n')) +
                               " here, not 1: a link in a sticky folder is followed "
                               "for anyone");
  }
  if (const auto why = give_work_to_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  // Both there for the runner to write, so that only the rule stops it.
  const fs::path victim = root_ / "victim";
  const fs::path drop = root_ / "drop";
  fs::create_directory(drop);
  fs::permissions(drop, fs::perms::all);
  // The folder the runner's, sticky and open to all; the links root's, made
  // after it was handed over.
  const auto before = [&] {
    spill(victim, "victim\n");
    fs::permissions(victim, fs::perms(0666));
    ASSERT_EQ(give_work_to_ordinary_user(), "");
    fs::permissions(work_, fs::perms::all | fs::perms::sticky_bit);
  };
  const auto check = [&] {
    EXPECT_EQ(slurp(victim), "victim\n");
    EXPECT_TRUE(fs::is_empty(drop));
  };
  const folder to_file = {{".1.in", "-> " + victim.string()}};
  const folder to_nothing = {{".2.in", "-> " + (drop / "new").string()}};
  const std::string denied = ": Permission denied\n";
  expect_runs({
      {"a link to a file",
       to_file,
       {.input = "1 5", .as_ordinary_user = true},
       1,
       "rungen: .1.in" + denied,
       to_file,
       before,
       check},
      {"a later link to nothing, in a folder the runner may write",
       to_nothing,
       {.input = "2 3 4", .as_ordinary_user = true},
       1,
       "rungen: .2.in" + denied,
       made({3}) + to_nothing,
       before,
       check},
  });
}

// A run holds its folder by a lock on the folder itself, and bindfs passes
// no lock on a folder on to the folder it shows: a run through the view and
// a run in the folder itself do not hold each other off. Here the second
// run, started while the first awaits test 1's length, is not refused and
// makes its tests; the first then writes over them, and its test 1, whose
// input it made before the second wrote a longer one there, keeps the
// second's last digits. Two runs through the view are held off as ever.
TEST_F(Mounted, RunsThroughABindfsViewAndInItsFolderDoNotHoldEachOtherOff) {
  if (const auto why = use_mount("bindfs"); !why.empty()) GTEST_SKIP() << why;
  const fs::path view = work_.lexically_relative(root_);
  const fs::path itself = "source/work";
  // Read in the folder itself: what the view has kept of a file may be older
  // than what a run wrote there by the other way.
  work_ = root_ / itself;
  const folder mixed = made({3, 4}) + folder{{".1.in", "3\n11111"}};
  const struct {
    const char* what;
    fs::path first;
    fs::path second;
    int status;
    std::string err;
    folder between;  // once the second has ended
    folder after;    // once the first has
  } rows[] = {
      {"first through the view, second in the folder itself", view, itself, 0, "",
       made({5, 6}), mixed},
      {"first in the folder itself, second through the view", itself, view, 0, "",
       made({5, 6}), mixed},
      {"both through the view",
       view,
       view,
       1,
       "rungen: another run or process holds a lock on this folder\n",
       {{".1.in", ""}},
       made({3, 4})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    child first = feed({.input = "", .folder = r.first});
    first.say("2\n");
    if (!eventually([&] { return exists_empty(work_ / ".1.in"); })) {
      // Ended, so that it holds the mount no longer.
      first.end();
      wait_for(first);
      FAIL() << "the first run never began test 1";
    }
    expect_outcome(run({.input = "2 5 6", .folder = r.second}), r.status, r.err);
    EXPECT_EQ(left(), r.between);
    first.say("3 4\n");
    first.end();
    expect_outcome(wait_for(first), 0, "");
    EXPECT_EQ(left(), r.after);
  }
}

}  // namespace
}  // namespace rungen_test
