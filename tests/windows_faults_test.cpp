// A failure at every call a run makes on Windows, with an error of
// Windows's own: a library loaded into rungen.exe before its first call
// (tests/windows_fault_shim.c) makes the chosen call fail. Every test is left
// whole, as the earlier run left it, or absent, with one message and status
// 1, or the failure is one that the run works around and it ends whole.

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

// The two files of test `k` in `files`, those that are there.
folder test_files(const folder& files, int k) {
  folder pair;
  for (const char* suffix : {".in", ".out"}) {
    const std::string name = "." + std::to_string(k) + suffix;
    if (const auto it = files.find(name); it != files.end()) pair[name] = it->second;
  }
  return pair;
}

// Calls whose failure the run works around, each for its reason:
// - the notice of changes, its folder opened or a read of it: without it,
//   every look is taken as out of date;
// - a look into the input pipe that does not wait: the read that waits
//   says what it holds;
// - a close of the folder's handles, which are only read: nothing written
//   is lost;
// - where a file just opened ends, asked to undo what a link led to: it is
//   asked only of a name that may be a link, and no name is one here.
bool worked_around(const call& c) {
  return c.kind == "watch" || c.kind == "notice" || c.kind == "poll" ||
         c.kind == "path" || (c.kind == "close" && c.name == ".");
}

struct scenario {
  const char* what;
  folder earlier;
  std::string input;
  std::vector<std::int64_t> lengths;
};

class WindowsFaults : public Rungen {
 protected:
  launch faulted(const std::string& input, const std::vector<std::string>& settings) {
    launch how{input};
    how.preload = RUNGEN_FAULT_LIBRARY;
    how.environment = settings;
    return how;
  }

  // Each test whole, as the earlier run left it, or absent, in the order the
  // run makes them: those before the one that failed whole, those after it
  // as they were.
  void expect_whole_untouched_or_absent(const folder& earlier, const folder& whole) {
    const folder now = left();
    std::set<int> tests;
    for (const auto& [name, content] : earlier + whole + now) tests.insert(test_of(name));
    bool failed_yet = false;
    for (const int k : tests) {
      const folder there = test_files(now, k);
      const bool is_whole =
          !test_files(whole, k).empty() && there == test_files(whole, k);
      if (!failed_yet && is_whole) continue;
      if (!failed_yet) {
        failed_yet = true;
        EXPECT_TRUE(there.empty() || there == test_files(earlier, k))
            << "test " << k << " is neither whole, as it was, nor absent";
        continue;
      }
      EXPECT_EQ(there, test_files(earlier, k)) << "test " << k << " after the failure";
    }
  }
};

TEST_F(WindowsFaults, EveryTestIsWholeUntouchedOrAbsent) {
  const std::int64_t long_case = 3 << 20;
  const std::vector<scenario> scenarios = {
      {"a fresh run", {}, "3 4 " + std::to_string(long_case) + " 0\n", {4, long_case, 0}},
      {"a rerun over longer and shorter files, with a test beyond the count",
       made({2, 7, 9, 6}),
       "3 4 0 5\n",
       {4, 0, 5}},
      {"a rerun of the same lengths, whose answers stay",
       made({4, 0, 5}),
       "3 4 0 5\n",
       {4, 0, 5}},
      // Whether the last length is whole is known only from a read that
      // finds the input's end.
      {"a rerun whose input ends with its last length", made({4, 6}), "2 4 5", {4, 5}},
      {"a rerun over a long case",
       made({long_case + 1000, 3}),
       "2 " + std::to_string(long_case) + " 6\n",
       {long_case, 6}},
  };
  const auto log_file = root_ / "calls";
  long tried = 0;
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    const folder earlier = shown(as_planted(s.earlier));
    const folder whole = shown(made(s.lengths));
    reset();
    plant(s.earlier);
    expect_outcome(run(faulted(s.input, {"RUNGEN_FAULT_LOG=" + log_file.string()})), 0,
                   "");
    ASSERT_EQ(left(), earlier + whole);
    const std::vector<call> calls = read_log(log_file);
    if (calls.empty()) {
      GTEST_SKIP() << "the library loaded into rungen.exe saw none of its calls: this "
                      "system ran it only once the program had begun";
    }
    for (const DWORD error : {DWORD{ERROR_IO_DEVICE}, DWORD{ERROR_DISK_FULL}}) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        ++tried;
        const call& c = calls[i];
        SCOPED_TRACE(system_reason(error) + " at call " + std::to_string(i + 1) + ", " +
                     c.kind + " " + c.name);
        reset();
        plant(s.earlier);
        const outcome got =
            run(faulted(s.input, {"RUNGEN_FAULT_AT=" + std::to_string(i + 1),
                                  "RUNGEN_FAULT_ERROR=" + std::to_string(error)}));
        if (worked_around(c)) {
          expect_outcome(got, 0, "");
          EXPECT_EQ(left(), earlier + whole);
        } else {
          expect_outcome(got, 1,
                         "rungen: " + c.name + ": " + system_reason(error) + "\n");
          expect_whole_untouched_or_absent(earlier, whole);
        }
        if (HasFailure()) return;
      }
    }
  }
  std::printf("failure points tried: %ld\n", tried);
}

// The run's own files are never taken for another's change, and what
// another program changes while the run goes costs a look more, not one a
// test: each look takes in the notice told before it, the run's own files
// among it. Counted as the folder's handles opened to hold and list it.
TEST_F(WindowsFaults, OwnFilesCostNoLookAndAChangeOneMore) {
  const auto log_file = root_ / "calls";
  std::string rest;
  std::vector<std::int64_t> lengths = {3};
  for (int k = 2; k <= 200; ++k) {
    rest += " 3";
    lengths.push_back(3);
  }
  const auto run_it = [&](bool changed) {
    reset();
    child session = feed(faulted("", {"RUNGEN_FAULT_LOG=" + log_file.string()}));
    session.say("200 3 ");
    EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
    if (changed) spill(work_ / ".900.in", "x");
    session.say(rest + "\n");
    session.end();
    expect_outcome(wait_for(session), 0, "");
    EXPECT_EQ(left(), made(lengths) + (changed ? folder{{".900.in", "x"}} : folder{}));
    return count_of(read_log(log_file), "folder");
  };
  // Held, and listed for one look: under Wine a look lists it twice.
  const std::size_t quiet = run_it(false);
  EXPECT_LE(quiet, 3u) << "the run's own files taken for another's change";
  const std::size_t changed = run_it(true);
  EXPECT_LE(changed, quiet + 4) << "listings without a change: " << quiet;
}

}  // namespace
}  // namespace rungen_test
