// Names that are not plain files of one name: other names of a file kept
// elsewhere, symbolic links, links that lead nowhere, FIFOs, and one file
// under two names of the run's tests.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

// The names in `dir` with what they hold, or where a link leads.
folder listing(const fs::path& dir) {
  folder files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    files[name] = entry.is_symlink()
                      ? std::string(kLink) + fs::read_symlink(entry.path()).string()
                      : slurp(entry.path());
  }
  return files;
}

// A file kept under another name as well is written through, and where its
// test is undone, emptied before this name goes, so that the other name
// holds no test without its answer.
TEST_F(Rungen, UndoneFileWithAnotherNameIsEmptiedFirst) {
  const auto kept = root_ / "store" / "keep";
  fs::create_directory(kept.parent_path());
  spill(kept, text("9\n111111111"));
  plant({{".1.in", "=> ../store/keep"}, {".1.out", kDir}});
  expect_outcome(run({"1 3"}), 1, "rungen: .1.out: " + folder_in_the_way() + "\n");
  EXPECT_EQ(left(), (folder{{".1.out", kDir}}));
  EXPECT_EQ(slurp(kept), "");
}

// A folder in the way of a test's file: where it is the input file's,
// nothing of the test is touched; where it is the answer file's, the input
// file goes too.
TEST_F(Rungen, FolderAtANameStopsTheRunAndLeavesNoPartOfItsTest) {
  const std::string in_the_way = folder_in_the_way() + "\n";
  expect_runs({
      {"a folder in the way of an input file: nothing of its test is touched",
       {{".2.in", kDir}, {".2.out", "6\n"}},
       {"2 3 4"},
       1,
       "rungen: .2.in: " + in_the_way,
       made({3}) + folder{{".2.in", kDir}, {".2.out", "6\n"}}},
      {"a folder in the way of an answer file: its test's input file goes too",
       {{".2.out", kDir}},
       {"2 3 4"},
       1,
       "rungen: .2.out: " + in_the_way,
       made({3}) + folder{{".2.out", kDir}}},
      {"the same over an earlier run: its input file goes too",
       made({7, 8}) + folder{{".2.out", kDir}},
       {"2 3 4"},
       1,
       "rungen: .2.out: " + in_the_way,
       made({3}) + folder{{".2.out", kDir}}},
  });
}

// A name that is a symbolic link or another name of a file kept elsewhere is
// written through; where the run stops in it, the file elsewhere is emptied
// rather than left holding part of two runs.
TEST_F(Rungen, NameLinkedToAFileElsewhereIsWrittenThroughAndNeverMixed) {
  if (const auto why = no_links_here(); !why.empty()) GTEST_SKIP() << why;
  const folder linked = {{".1.in", "-> ../store/1.in"}};
  const folder hard_linked = {{".1.in", "=> ../store/1.in"}};
  const auto target = root_ / "store" / "1.in";
  fs::create_directory(root_ / "store");
  const std::uint64_t two_mib = 2 << 20;
  const std::string too_large = "rungen: .1.in: File too large\n";
  struct row {
    const char* what;
    folder names;
    std::string old_target;
    launch how;
    int status;
    std::string err;
    folder expected;
    std::string target_left;
  };
  const std::vector<row> rows = {
      {"a rerun through a link over a longer target",
       linked,
       "9\n111111111",
       {"1 3"},
       0,
       "",
       linked + folder{{".1.out", "3\n"}},
       "3\n111"},
      {"a file-size limit through a link over a longer target: emptied, link kept",
       linked,
       std::string(5 << 20, 'z'),
       {.input = "1 3000000", .file_size_limit = two_mib},
       1,
       too_large,
       linked,
       ""},
      {"the same with no descriptor to spare: emptied all the same",
       linked,
       std::string(5 << 20, 'z'),
       // The standard three and the folder's, and none beside.
       {.input = "1 3000000", .file_size_limit = two_mib, .open_files_max = 4},
       1,
       too_large,
       linked,
       ""},
      {"a link to a file in the folder that is no test's, though named like one",
       {{".1.in", "-> .01.in"},
        {".01.in", "9\n111111111"},
        {".0.out", "-> .1.in.old"},
        {".1.in.old", "x"}},
       "",
       {"1 3"},
       0,
       "",
       {{".1.in", "-> .01.in"},
        {".01.in", "3\n111"},
        {".0.out", "-> .1.in.old"},
        {".1.in.old", "x"},
        {".1.out", "3\n"}},
       ""},
      {"an earlier answer through a link, with no descriptor to spare: emptied by its "
       "path",
       made({7}) + folder{{".1.out", "-> ../store/1.in"}},
       "7\n",
       {.input = "1 3", .open_files_max = 4},
       0,
       "",
       {{".1.in", "3\n111"}, {".1.out", "-> ../store/1.in"}},
       "3\n"},
      {"a file-size limit through another name: emptied, this name removed",
       hard_linked,
       std::string(5 << 20, 'z'),
       {.input = "1 3000000", .file_size_limit = two_mib},
       1,
       too_large,
       {},
       ""},
  };
  std::vector<planted_run> runs;
  for (const auto& r : rows) {
    runs.push_back({r.what, r.names, r.how, r.status, r.err, r.expected,
                    [&] { spill(target, r.old_target); },
                    [&] { EXPECT_EQ(shown(slurp(target)), shown(r.target_left)); }});
  }
  expect_runs(runs);
}

// The same where the names are other names of files kept elsewhere, which
// every system makes: each is written through, also where each of a test's
// two names is another file's, as they are no one file.
TEST_F(Rungen, OtherNamesOfFilesElsewhereAreWrittenThrough) {
  const auto store = root_ / "store";
  fs::create_directory(store);
  struct row {
    const char* what;
    folder names;
    std::string old_input;
    std::string old_answer;
    std::string input_left;
    std::string answer_left;
  };
  const std::vector<row> rows = {
      {"a rerun through another name of a longer file",
       {{".1.in", "=> ../store/a"}},
       text("9\n111111111"),
       "",
       text("3\n111"),
       ""},
      {"each of a test's two names another name of a file of its own",
       {{".1.in", "=> ../store/a"}, {".1.out", "=> ../store/b"}},
       text("9\n111111111"),
       text("9\n"),
       text("3\n111"),
       text("3\n")},
      {"the same, both files as long as the new ones",
       {{".1.in", "=> ../store/a"}, {".1.out", "=> ../store/b"}},
       text("3\n000"),
       text("3\n"),
       text("3\n111"),
       text("3\n")},
  };
  std::vector<planted_run> runs;
  for (const auto& r : rows) {
    runs.push_back({r.what,
                    r.names,
                    {"1 3"},
                    0,
                    "",
                    made({3}),
                    [&] {
                      spill(store / "a", r.old_input);
                      if (r.names.count(".1.out")) spill(store / "b", r.old_answer);
                    },
                    [&] {
                      EXPECT_EQ(shown(slurp(store / "a")), shown(r.input_left));
                      if (r.names.count(".1.out")) {
                        EXPECT_EQ(shown(slurp(store / "b")), shown(r.answer_left));
                      }
                    }});
  }
  expect_runs(runs);
}

// A name that leads into another folder is no test's of this one, whatever
// the file there is called: it is written through, there or not yet.
TEST_F(Rungen, LinkToATestNameInAnotherFolderIsNoTestOfThisOne) {
  if (const auto why = no_links_here(); !why.empty()) GTEST_SKIP() << why;
  const fs::path other = root_ / "other";
  const folder link = {{".1.in", "-> ../other/.2.in"}};
  const folder rest = {{".1.out", "3\n"}, {".2.in", "4\n0000"}, {".2.out", "4\n"}};
  std::vector<planted_run> runs;
  for (const bool there : {true, false}) {
    runs.push_back({there ? "the file there" : "nothing there yet",
                    link,
                    {"2 3 4"},
                    0,
                    "",
                    link + rest,
                    [&, there] {
                      fs::remove_all(other);
                      fs::create_directory(other);
                      if (there) spill(other / ".2.in", "9\n111111111");
                    },
                    [&] {
                      EXPECT_EQ(listing(other), (folder{{".2.in", "3\n111"}}));
                    }});
  }
  expect_runs(runs);
}

// The same where the name is another name of a file in another folder,
// which every system makes.
TEST_F(Rungen, OtherNameOfATestNameInAnotherFolderIsNoTestOfThisOne) {
  const fs::path other = root_ / "other";
  const folder named = {{".1.in", "=> ../other/.2.in"}};
  expect_runs({{"the file there",
                named,
                {"2 3 4"},
                0,
                "",
                made({3, 4}),
                [&] {
                  fs::create_directory(other);
                  spill(other / ".2.in", text("9\n111111111"));
                },
                [&] {
                  EXPECT_EQ(listing(other), (folder{{".2.in", text("3\n111")}}));
                }}});
}

// As `rungen > fifo` would: the bytes go to the FIFO's reader, whenever it
// comes, and the FIFO stays.
TEST_F(Rungen, FifoAtANameIsWrittenForItsReader) {
  if (const auto why = no_links_here(); !why.empty()) GTEST_SKIP() << why;
  if (const auto why = no_threads_here(); !why.empty()) GTEST_SKIP() << why;
  for (const std::int64_t n : {std::int64_t{5}, std::int64_t{3 << 20} + 7}) {
    SCOPED_TRACE("a case of " + std::to_string(n));
    reset();
    plant({{".1.in", kFifo}});
    child session = feed();
    session.say("1 " + std::to_string(n) + "\n");
    session.end();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(work_ / ".1.out")) << "it did not wait for a reader";
    std::string read;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      read = slurp(work_ / ".1.in");
      done = true;
    });
    const outcome got = wait_for(session);
    // Where rungen never wrote to it, the reader still waits for a writer.
    while (!done) {
      wake_fifo_reader(work_ / ".1.in");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    expect_outcome(got, 0, "");
    EXPECT_TRUE(is_case(read, n, '1'));
    EXPECT_EQ(left(), (folder{{".1.in", kFifo}, {".1.out", std::to_string(n) + "\n"}}));
  }
}

// A FIFO's reader that leaves early ends the run by SIGPIPE, as it ends any
// writer: rungen is never a reader of it itself, which would hang the run.
TEST_F(Rungen, FifoWhoseReaderLeavesEarlyEndsTheRunByItsSignal) {
  if (const auto why = no_links_here(); !why.empty()) GTEST_SKIP() << why;
  if (const auto why = no_threads_here(); !why.empty()) GTEST_SKIP() << why;
  plant({{".1.in", kFifo}});
  child session = feed();
  session.say("1 " + std::to_string(std::int64_t{3 << 20} + 7) + "\n");
  session.end();
  std::string read = head(work_ / ".1.in", 1000);
  EXPECT_EQ(read.size(), 1000u);
  // Should it hang, it is ended after a generous while, and the test fails.
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) session.kill_now();
  });
  const outcome got = wait_for(session);
  ended = true;
  watchdog.join();
  expect_ended_by(got, broken_pipe_signal());
  EXPECT_EQ(left(), (folder{{".1.in", kFifo}}));
}

// One file cannot hold two contents: where a name of a test is, or leads
// to, the other file of that test or a file of another test, of the run or
// beyond its count, writing the first of the two tests would change the
// other, so the run stops before it touches that test, which stays as it
// was, and so do the other test's files. The tests before it are whole.
TEST_F(Rungen, OneFileUnderTwoTestNamesIsRefusedBeforeEitherIsTouched) {
  struct row {
    const char* what;
    bool links;  // needs symbolic links
    folder planted;
    std::string input;
    std::string err;
    folder expected;
    unsigned open_files_max = 0;
    std::function<void()> before{};
  };
  const folder earlier = made({7, 8, 9});
  const std::string same = ": is the same file as ";
  const std::string same1 = "rungen: .1.out" + same + ".1.in\n";
  const auto elsewhere = root_ / "x";
  const folder both_shared = {{".2.out", "x\n"},
                              {".3.out", "=> .2.out"},
                              {".2.in", "y\n"},
                              {".5.in", "=> .2.in"}};
  const folder answer_first = {{".2.out", "=> ../a"},
                               {".3.out", "=> ../a"},
                               {".2.in", "y\n"},
                               {".5.in", "=> .2.in"}};
  folder own_pairs;
  std::string sixty_ones = "60";
  for (int k = 1; k <= 60; ++k) {
    sixty_ones += " 1";
    const std::string n = "." + std::to_string(k);
    own_pairs[n + ".in"] = std::to_string(k) + "\n";
    own_pairs[n + ".out"] = std::string(kHardLink) + n + ".in";
  }
  const std::vector<row> rows = {
      {"the answer's name another name of an earlier input file",
       false,
       {{".1.in", "5\n11111"}, {".1.out", "=> .1.in"}},
       "1 3",
       same1,
       {{".1.in", "5\n11111"}, {".1.out", "5\n11111"}}},
      {"the input's name a link to the answer's, in a fresh folder",
       true,
       {{".1.in", "-> .1.out"}},
       "1 3",
       same1,
       {{".1.in", "-> .1.out"}}},
      {"the answer's name a link to the input's",
       true,
       {{".1.out", "-> .1.in"}},
       "1 3",
       same1,
       {{".1.out", "-> .1.in"}}},
      {"the same in a later test, over an earlier run", true,
       made({7, 8}) + folder{{".2.out", "-> .2.in"}}, "2 3 4",
       "rungen: .2.out" + same + ".2.in\n",
       made({3}) + folder{{".2.in", earlier.at(".2.in")}, {".2.out", "-> .2.in"}}},
      {"the same where the earlier run had no such test", true,
       made({7}) + folder{{".2.out", "-> .2.in"}}, "2 3 4",
       "rungen: .2.out" + same + ".2.in\n", made({3}) + folder{{".2.out", "-> .2.in"}}},
      {"the same by another name of the file, over an earlier run", false,
       made({7, 8}) + folder{{".2.out", "=> .2.in"}}, "2 3 4",
       "rungen: .2.out" + same + ".2.in\n",
       made({3}) +
           folder{{".2.in", earlier.at(".2.in")}, {".2.out", earlier.at(".2.in")}}},
      {"a later input a link to an earlier input, in a fresh folder",
       true,
       {{".3.in", "-> .1.in"}},
       "3 4 5 6",
       "rungen: .1.in" + same + ".3.in\n",
       {{".3.in", "-> .1.in"}}},
      {"a link to an earlier test's input, as the tests were just made", true,
       made({4, 5, 4}) + folder{{".3.in", "-> .1.in"}}, "2 7 8",
       "rungen: .1.in" + same + ".3.in\n",
       made({4, 5, 4}) + folder{{".3.in", "-> .1.in"}}},
      {"a later input a link to an earlier answer, over an earlier run", true,
       earlier + folder{{".2.in", "-> .1.out"}}, "3 4 5 6",
       "rungen: .1.out" + same + ".2.in\n", earlier + folder{{".2.in", "-> .1.out"}}},
      {"a later answer a link to an earlier answer, with no descriptor to spare", true,
       earlier + folder{{".2.out", "-> .1.out"}}, "3 4 5 6",
       "rungen: .1.out" + same + ".2.out\n", earlier + folder{{".2.out", "-> .1.out"}},
       4},
      {"an earlier input a link to a later one", true,
       earlier + folder{{".1.in", "-> .3.in"}}, "3 4 5 6",
       "rungen: .1.in" + same + ".3.in\n", earlier + folder{{".1.in", "-> .3.in"}}},
      {"a later answer a link to an earlier input",
       true,
       {{".2.out", "-> .1.in"}},
       "2 4 5",
       "rungen: .1.in" + same + ".2.out\n",
       {{".2.out", "-> .1.in"}}},
      {"a later input linked by its full path to an earlier answer",
       true,
       {{".2.in", "-> " + (work_ / ".1.out").string()}},
       "2 4 5",
       "rungen: .1.out" + same + ".2.in\n",
       {{".2.in", "-> " + (work_ / ".1.out").string()}}},
      {"a link of a later test through a second link, to a test of the run", true,
       made({4}) + folder{{".3.in", "-> .9.in"}, {".9.in", "-> .1.in"}}, "3 4 5 6",
       "rungen: .1.in" + same + ".3.in\n",
       made({4}) + folder{{".3.in", "-> .9.in"}, {".9.in", "-> .1.in"}}},
      {"two inputs linked to one file elsewhere, not made yet",
       true,
       {{".1.in", "-> ../one"}, {".3.in", "-> ../one"}},
       "3 4 5 6",
       "rungen: .1.in" + same + ".3.in\n",
       {{".1.in", "-> ../one"}, {".3.in", "-> ../one"}}},
      {"a later input another name of an earlier answer, over an earlier run", false,
       earlier + folder{{".2.in", "=> .1.out"}}, "3 4 5 6",
       "rungen: .1.out" + same + ".2.in\n",
       earlier + folder{{".2.in", earlier.at(".1.out")}}},
      {"a later answer another name of an earlier input", false,
       earlier + folder{{".2.out", "=> .1.in"}}, "3 4 5 6",
       "rungen: .1.in" + same + ".2.out\n",
       earlier + folder{{".2.out", earlier.at(".1.in")}}},
      {"a later input a link to a file elsewhere that an earlier input is another name "
       "of",
       true, made({4, 5, 4}) + folder{{".1.in", "=> ../x"}, {".3.in", "-> ../x"}},
       "3 4 5 6", "rungen: .1.in" + same + ".3.in\n",
       made({4, 5, 4}) + folder{{".3.in", "-> ../x"}}, 0,
       [&] { spill(elsewhere, made({4}).at(".1.in")); }},
      {"equal answers made one file, as a tool that merges copies does", false,
       made({3, 1, 1, 1, 3}) + folder{{".5.out", "=> .1.out"}}, "1 9",
       "rungen: .1.out" + same + ".5.out\n", made({3, 1, 1, 1, 3})},
      {"the same inside the count, the run to stop at a bad length before it", false,
       made({3, 3, 3}) + folder{{".3.out", "=> .1.out"}}, "3 9 xx",
       "rungen: .1.out" + same + ".3.out\n", made({3, 3, 3})},
      // Of the pairs of a test, its input's is named first.
      {"both names of a test one file with another test's", false, both_shared, "3 1 1 1",
       "rungen: .2.in" + same + ".5.in\n", made({1}) + as_planted(both_shared)},
      {"every test's answer another name of its input", false, own_pairs, sixty_ones,
       same1, as_planted(own_pairs)},
      // The same, the answers' file made before the inputs', so that it is
      // found first.
      {"both names of a test one file with another test's, the answer's older", false,
       answer_first, "3 1 1 1", "rungen: .2.in" + same + ".5.in\n",
       made({1}) + as_planted(answer_first) +
           folder{{".2.out", "x\n"}, {".3.out", "x\n"}},
       0, [&] { spill(root_ / "a", "x\n"); }},
  };
  std::vector<planted_run> runs;
  for (const auto& r : rows) {
    if (skipped_without_links(r.links, r.what)) continue;
    runs.push_back({r.what,
                    r.planted,
                    {.input = r.input, .open_files_max = r.open_files_max},
                    1,
                    r.err,
                    r.expected,
                    r.before});
  }
  // Two tests beyond the count that are one file are never reached.
  runs.push_back({"two tests beyond the count made one file",
                  made({3, 3, 3}) + folder{{".3.out", "=> .2.out"}},
                  {"1 9"},
                  0,
                  "",
                  made({3, 3, 3}) + made({9})});
  expect_runs(runs);
}

// A name made one file with another while the run goes, by another program,
// is found where the run meets it, before it writes through it: the test is
// undone, the other test's file and its name left as they are. It is found
// as well where that program then sets the folder's modification time back,
// as `touch -m -r` does: the system's notice of the change tells, not a
// time.
TEST_F(Rungen, NameLinkedWhileTheRunGoesIsRefusedWhereItIsMet) {
  if (const auto why = no_threads_here(); !why.empty()) GTEST_SKIP() << why;
  struct row {
    const char* what;
    bool links;
    folder earlier;
    folder linked;  // made while the run awaits test 2's length
    std::string err;
    folder expected;
    unsigned open_files_max = 0;
    bool folder_time_set_back = false;  // to what it was before the link was made
    bool backed_up = false;             // each input has a second name elsewhere
  };
  const folder earlier = made({7, 8, 9});
  const std::string same = ": is the same file as ";
  const folder test1 = made({4});
  const std::vector<row> rows = {
      {"a later input made another name of an earlier input",
       false,
       {},
       {{".3.in", "=> .1.in"}},
       "rungen: .3.in" + same + ".1.in\n",
       made({4, 5}) + folder{{".3.in", test1.at(".1.in")}}},
      {"a later input made another name of the file elsewhere that an earlier input is",
       false,
       {{".1.in", "=> ../keep"}},
       {{".3.in", "=> ../keep"}},
       "rungen: .3.in" + same + ".1.in\n",
       made({4, 5}) + folder{{".3.in", test1.at(".1.in")}}},
      {"the same over an earlier run",
       false,
       earlier,
       {{".3.in", "=> .1.in"}},
       "rungen: .3.in" + same + ".1.in\n",
       made({4, 5}) + folder{{".3.in", test1.at(".1.in")}}},
      {"a later answer made another name of an earlier answer, over an earlier run",
       false,
       earlier,
       {{".3.out", "=> .1.out"}},
       "rungen: .3.out" + same + ".1.out\n",
       made({4, 5}) + folder{{".3.out", test1.at(".1.out")}}},
      {"a later input made a link to an earlier input",
       true,
       {},
       {{".3.in", "-> .1.in"}},
       "rungen: .3.in" + same + ".1.in\n",
       made({4, 5}) + folder{{".3.in", "-> .1.in"}}},
      {"a later answer made a link to an earlier answer, over an earlier run",
       true,
       earlier,
       {{".3.out", "-> .1.out"}},
       "rungen: .3.out" + same + ".1.out\n",
       made({4, 5}) + folder{{".3.out", "-> .1.out"}}},
      {"the same with no descriptor to spare",
       true,
       earlier,
       {{".3.out", "-> .1.out"}},
       "rungen: .3.out" + same + ".1.out\n",
       made({4, 5}) + folder{{".3.out", "-> .1.out"}},
       4},
      {"a later input made a link to the file elsewhere that an earlier input's link "
       "made",
       true,
       {{".1.in", "-> ../one"}},
       {{".3.in", "-> ../one"}},
       "rungen: .3.in" + same + ".1.in\n",
       made({4, 5}) + folder{{".1.in", "-> ../one"}, {".3.in", "-> ../one"}}},
      {"a later answer made a link to its own input, over an earlier run",
       true,
       earlier,
       {{".3.out", "-> .3.in"}},
       "rungen: .3.out" + same + ".3.in\n",
       made({4, 5}) + folder{{".3.out", "-> .3.in"}}},
      {"a later input made a link to its own answer, over an earlier run",
       true,
       earlier,
       {{".3.in", "-> .3.out"}},
       "rungen: .3.out" + same + ".3.in\n",
       made({4, 5}) + folder{{".3.in", "-> .3.out"}}},
      {"a later input made another name of a test's beyond it",
       false,
       made({7, 8, 9, 6, 5}),
       {{".3.in", "=> .5.in"}},
       "rungen: .3.in" + same + ".5.in\n",
       made({4, 5}) + folder{{".3.in", made({7, 8, 9, 6, 5}).at(".5.in")}} +
           folder{{".4.in", made({7, 8, 9, 6}).at(".4.in")},
                  {".4.out", made({7, 8, 9, 6}).at(".4.out")}} +
           folder{{".5.in", made({7, 8, 9, 6, 5}).at(".5.in")},
                  {".5.out", made({7, 8, 9, 6, 5}).at(".5.out")}}},
      {"a later answer made a link to its own input, after a rerun test",
       true,
       made({7}),
       {{".2.out", "-> .2.in"}},
       "rungen: .2.out" + same + ".2.in\n",
       made({4}) + folder{{".2.out", "-> .2.in"}}},
      {"a later answer made another name of an earlier answer, with no descriptor to "
       "spare",
       false,
       earlier,
       {{".3.out", "=> .1.out"}},
       "rungen: .3.out" + same + ".1.out\n",
       made({4, 5}) + folder{{".3.out", test1.at(".1.out")}},
       4},
      // Over an earlier run, so that the run itself has changed no entry.
      {"a later input made another name of an earlier input, over an earlier run, the "
       "folder's modification time then set back",
       false,
       earlier,
       {{".3.in", "=> .1.in"}},
       "rungen: .3.in" + same + ".1.in\n",
       made({4, 5}) + folder{{".3.in", test1.at(".1.in")}},
       0,
       true},
      {"a later answer made another name of an earlier answer, the same",
       false,
       earlier,
       {{".3.out", "=> .1.out"}},
       "rungen: .3.out" + same + ".1.out\n",
       made({4, 5}) + folder{{".3.out", test1.at(".1.out")}},
       0,
       true},
      // Each input has a second name in a backup, so that the run has looked
      // at every name already and knows the file the later input now is:
      // only the notice of the change tells that it has a new name.
      {"a later input made another name of an earlier input kept in a backup",
       false,
       earlier,
       {{".3.in", "=> .1.in"}},
       "rungen: .3.in" + same + ".1.in\n",
       made({4, 5}) + folder{{".3.in", test1.at(".1.in")}},
       0,
       false,
       true},
      {"the same of inputs kept in a backup, made one file with the time set back",
       false,
       earlier,
       {{".3.in", "=> .1.in"}},
       "rungen: .3.in" + same + ".1.in\n",
       made({4, 5}) + folder{{".3.in", test1.at(".1.in")}},
       0,
       true,
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (skipped_without_links(r.links, r.what)) continue;
#ifdef _WIN32
    if (r.folder_time_set_back) {
      std::printf("skipped here (a folder's every time may be set on Windows): %s\n",
                  r.what);
      continue;
    }
#endif
    reset();
    spill(root_ / "keep", "");
    plant(r.earlier);
    if (r.backed_up) {
      const fs::path backup = root_ / "backup";
      fs::remove_all(backup);
      fs::create_directory(backup);
      for (const auto& [name, content] : r.earlier) {
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".in") == 0) {
          fs::create_hard_link(work_ / name, backup / name);
        }
      }
    }
    child session = feed({.input = "", .open_files_max = r.open_files_max});
    session.say("3 4\n");
    ASSERT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
    fs::file_time_type folder_time{};
    if (r.folder_time_set_back) folder_time = fs::last_write_time(work_);
    for (const auto& [name, content] : r.linked) fs::remove(work_ / name);
    plant(r.linked);
    if (r.folder_time_set_back) fs::last_write_time(work_, folder_time);
    session.say("5 6\n");
    session.end();
    expect_outcome(wait_for(session), 1, r.err);
    EXPECT_EQ(left(), r.expected);
  }
}

// A second name of an earlier input moved onto a later test's input while
// the run goes (a backup restored with mv) leaves every file with as many
// names as it had: only the system's notice of the change tells of it, and
// the later test is refused before it writes through the name.
TEST_F(Rungen, SecondNameMovedOntoATestNameWhileTheRunGoesIsRefused) {
  if (const auto why = no_threads_here(); !why.empty()) GTEST_SKIP() << why;
  if (!kChangesTold)
    GTEST_SKIP() << "without a notice of changes, a name moved is not seen";
  const fs::path backup = root_ / "backup";
  const folder earlier = made({7, 8, 9});
  plant(earlier);
  fs::create_directory(backup);
  for (const char* name : {".1.in", ".2.in", ".3.in"}) {
    fs::create_hard_link(work_ / name, backup / name);
  }
  child session = feed({.input = ""});
  session.say("3 4\n");
  ASSERT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
  fs::rename(backup / ".1.in", work_ / ".3.in");
  session.say("5 6\n");
  session.end();
  expect_outcome(wait_for(session), 1, "rungen: .3.in: is the same file as .1.in\n");
  EXPECT_EQ(left(), (made({4, 5}) + folder{{".3.in", made({4}).at(".1.in")}}));
}

// What another program changes while the run goes, outside the folder or in
// it, is what the run goes by once it meets it: a link whose file elsewhere
// has been made another name of a test's file is refused, after a look at
// every name as before one; and two names no longer one file are no longer
// refused.
TEST_F(Rungen, NamesChangedWhileTheRunGoesAreTakenAsTheyAreThen) {
  if (const auto why = no_threads_here(); !why.empty()) GTEST_SKIP() << why;
  const std::string no_links = no_links_here();
  const fs::path store = root_ / "store";
  const fs::path kept = root_ / "kept";
  const folder earlier = made({7, 8, 9, 6, 5});
  struct row {
    const char* what;
    folder planted;                   // besides the earlier run
    std::function<void()> meanwhile;  // while the run awaits test 2's length
    int status;
    std::string err;
    folder expected;
  };
  const auto repoint_store = [&] {
    fs::remove(store / "x");
    fs::create_hard_link(work_ / ".1.in", store / "x");
  };
  const folder linked = {{".3.in", "-> ../store/x"}};
  // `name` made a plain file of the earlier run's, no longer another name's,
  // and the input of test 3 made another name elsewhere.
  const auto made_plain = [&](const char* name) {
    return [&, name] {
      fs::remove(work_ / name);
      spill(work_ / name, earlier.at(name));
      fs::create_hard_link(work_ / ".3.in", store / "y");
    };
  };
  const std::vector<row> rows = {
      {"a link's file elsewhere made another name of a test's input", linked,
       repoint_store, 1, "rungen: .3.in: is the same file as .1.in\n",
       made({4, 5}) + linked +
           folder{{".4.in", earlier.at(".4.in")},
                  {".4.out", earlier.at(".4.out")},
                  {".5.in", earlier.at(".5.in")},
                  {".5.out", earlier.at(".5.out")}}},
      {"the same after a look at every name", linked + folder{{".9.in", "-> ../kept"}},
       repoint_store, 1, "rungen: .3.in: is the same file as .1.in\n",
       made({4, 5}) + linked + folder{{".9.in", "-> ../kept"}} +
           folder{{".4.in", earlier.at(".4.in")},
                  {".4.out", earlier.at(".4.out")},
                  {".5.in", earlier.at(".5.in")},
                  {".5.out", earlier.at(".5.out")}}},
      {"a link made a plain file, and a name made another elsewhere",
       {{".4.in", "-> .5.in"}},
       made_plain(".4.in"),
       0,
       "",
       made({4, 5, 6, 7, 8})},
      // The same with other names, which every system makes.
      {"two test names of one file made two files, and a name made another elsewhere",
       {{".5.in", "=> .4.in"}},
       made_plain(".5.in"),
       0,
       "",
       made({4, 5, 6, 7, 8})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const bool needs_links =
        std::any_of(r.planted.begin(), r.planted.end(),
                    [](const auto& f) { return f.second.rfind(kLink, 0) == 0; });
    if (needs_links && !no_links.empty()) {
      std::printf("left out: %s: %s\n", r.what, no_links.c_str());
      continue;
    }
    reset();
    fs::remove_all(store);
    fs::create_directory(store);
    spill(store / "x", "x");
    spill(kept, "k");
    fs::remove(root_ / "kept2");
    fs::create_hard_link(kept, root_ / "kept2");
    plant(earlier + r.planted);
    child session = feed();
    session.say("5 4\n");
    ASSERT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
    r.meanwhile();
    session.say("5 6 7 8\n");
    session.end();
    expect_outcome(wait_for(session), r.status, r.err);
    EXPECT_EQ(left(), r.expected);
  }
}

// A name that leads to a device or a FIFO shares no content with another
// such name: any number of them may lead to one device.
TEST_F(Rungen, NamesThatLeadToOneDeviceAreNoOneFile) {
  if (const auto why = no_links_here(); !why.empty()) GTEST_SKIP() << why;
  const folder answers = {
      {".1.out", "-> /dev/null"}, {".2.out", "-> /dev/null"}, {".3.out", "-> /dev/null"}};
  const folder inputs = {{".1.in", "-> /dev/null"}, {".2.in", "-> /dev/null"}};
  expect_runs({
      {"every answer a link to the null device",
       answers,
       {"3 5 3 2"},
       0,
       "",
       answers + folder{{".1.in", "5\n11111"}, {".2.in", "3\n000"}, {".3.in", "2\n11"}}},
      {"the same over an earlier run",
       made({1, 2, 3}) + answers,
       {"3 5 3 2"},
       0,
       "",
       answers + folder{{".1.in", "5\n11111"}, {".2.in", "3\n000"}, {".3.in", "2\n11"}}},
      {"two inputs a link to the null device",
       inputs,
       {"2 5 3"},
       0,
       "",
       inputs + folder{{".1.out", "5\n"}, {".2.out", "3\n"}}},
  });
}

// A name whose chain of links cannot be followed is named with the
// system's reason, and the tests before it are whole.
TEST_F(Rungen, NameWhoseLinksCannotBeFollowedIsNamed) {
  if (const auto why = no_links_here(); !why.empty()) GTEST_SKIP() << why;
  // .2.in, then links hop1, hop2 and on: `links` of them in all.
  const auto chain_of = [](int links) {
    folder chain = {{".2.in", "-> hop1"}};
    for (int hop = 1; hop < links; ++hop) {
      chain["hop" + std::to_string(hop)] = "-> hop" + std::to_string(hop + 1);
    }
    return chain;
  };
  const folder chain = chain_of(50);
  const std::string loop = "rungen: .2.in: " + std::string(std::strerror(ELOOP)) + "\n";
  std::vector<planted_run> runs;
  for (const auto& [what, planted] : std::vector<std::pair<const char*, folder>>{
           {"a link to itself", {{".2.in", "-> .2.in"}}},
           {"a loop of two", {{".2.in", "-> hop"}, {"hop", "-> .2.in"}}},
           {"a chain longer than the system follows", chain},
           // Its end a test's name that is there: no pair can be found
           // through a chain that the system will not follow.
           {"a chain one link longer than the system follows, to a test's file",
            chain_of(40) + folder{{"hop40", "-> .3.in"}, {".3.in", "x"}}},
       }) {
    runs.push_back({what, planted, {"2 3 4"}, 1, loop, made({3}) + planted});
  }
  // As many links as the system follows, 40, and no more: the last one
  // leads nowhere, and the file is made there.
  const folder forty = chain_of(40);
  runs.push_back({"a chain as long as the system follows",
                  forty,
                  {"2 3 4"},
                  0,
                  "",
                  made({3}) + forty + folder{{".2.out", "4\n"}, {"hop40", "4\n0000"}}});
  // Read to its end as the system follows it, so that the file made there
  // goes where the test is undone.
  runs.push_back({"the same in a test that fails",
                  forty,
                  {"2 3 x"},
                  1,
                  "rungen: test 2: case length: \"x" + kNotAValue,
                  made({3}) + forty});
  // A target that makes the path longer than any path can be.
  const folder too_long = {
      {"d", kDir}, {"d/l", "-> " + std::string(4094, 'x')}, {".2.in", "-> d/l"}};
  runs.push_back({"a chain whose path grows past the longest",
                  too_long,
                  {"2 3 4"},
                  1,
                  "rungen: .2.in: " + std::string(std::strerror(ENAMETOOLONG)) + "\n",
                  made({3}) + folder{{"d", kDir}, {".2.in", "-> d/l"}}});
  // A link into a folder that is not there names no test of this one, though
  // its last name is a test's: the system says why nothing can be made.
  const folder into_nothing = {{".1.in", "-> nowhere/.2.in"}};
  runs.push_back({"a link into a folder that is not there",
                  into_nothing,
                  {"2 3 4"},
                  1,
                  "rungen: .1.in: " + std::string(std::strerror(ENOENT)) + "\n",
                  into_nothing});
  // Nor are links into two such folders one file, though their last names
  // are the same: neither folder is anywhere.
  const folder into_two = {{".1.in", "-> nowhere/x"}, {".2.in", "-> elsewhere/x"}};
  runs.push_back({"links into two folders that are not there, to one name",
                  into_two,
                  {"2 3 4"},
                  1,
                  "rungen: .1.in: " + std::string(std::strerror(ENOENT)) + "\n",
                  into_two});
  expect_runs(runs);
}

// A file that the run made at the end of a link is its test's like any
// other: removed where the test is undone, wherever the link led.
TEST_F(Rungen, FileMadeThroughALinkToNothingGoesWithItsTest) {
  if (const auto why = no_links_here(); !why.empty()) GTEST_SKIP() << why;
  struct row {
    const char* what;
    folder links;    // in the work folder
    folder outside;  // in the folder beside it, before the run
    std::string input;
    int status;
    std::string err;
    folder outside_left;
    folder work_left;  // beside the links
  };
  const fs::path outside = root_ / "outside";
  const folder link = {{".1.in", "-> ../outside/new"}};
  const folder hop = {{".1.in", "-> ../outside/hop"}};
  const folder answer = {{".1.out", "3\n"}};
  const std::string bad = "rungen: test 1: case length: \"x" + kNotAValue;
  const std::vector<row> rows = {
      {"a test that fails", link, {}, "1 x", 1, bad, {}, {}},
      {"a test that completes", link, {}, "1 3", 0, "", {{"new", "3\n111"}}, answer},
      {"a later test that fails: the earlier test's file stays",
       link,
       {},
       "2 3 x",
       1,
       "rungen: test 2: case length: \"x" + kNotAValue,
       {{"new", "3\n111"}},
       answer},
      {"through a second link, read from its own folder",
       hop,
       {{"hop", "-> new"}},
       "1 x",
       1,
       bad,
       {{"hop", "-> new"}},
       {}},
      {"through a second link, complete",
       hop,
       {{"hop", "-> new"}},
       "1 3",
       0,
       "",
       {{"hop", "-> new"}, {"new", "3\n111"}},
       answer},
      {"through a second link whose target is a full path, read from the root",
       hop,
       {{"hop", "-> " + (outside / "new").string()}},
       "1 3",
       0,
       "",
       {{"hop", "-> " + (outside / "new").string()}, {"new", "3\n111"}},
       answer},
      {"in a rerun, after names that were there",
       made({9}) + folder{{".2.in", "-> ../outside/new"}},
       {},
       "2 3 4",
       0,
       "",
       {{"new", "4\n0000"}},
       made({3}) + folder{{".2.out", "4\n"}}},
  };
  std::vector<planted_run> runs;
  for (const auto& r : rows) {
    const auto plant_outside = [&] {
      fs::remove_all(outside);
      fs::create_directory(outside);
      for (const auto& [name, target] : r.outside) {
        fs::create_symlink(target.substr(kLink.size()), outside / name);
      }
    };
    runs.push_back({r.what,
                    r.links,
                    {r.input},
                    r.status,
                    r.err,
                    r.links + r.work_left,
                    plant_outside,
                    [&] { EXPECT_EQ(listing(outside), r.outside_left); }});
  }
  expect_runs(runs);
}

}  // namespace
}  // namespace rungen_test
