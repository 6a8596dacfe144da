// Interrupts on POSIX systems: the signals that undo a test, and those that
// cannot be caught.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

TEST_F(Rungen, InterruptUndoesTheTestBeingMadeAndEndsByTheSignal) {
  const std::int64_t n = long_case_for(work_);
  const std::string long_case = std::to_string(n);
  const auto empty = [this](const char* name) {
    return [this, name](pid_t) { return exists_empty(work_ / name); };
  };
  const auto grown = [this](pid_t) {
    std::error_code ec;
    return fs::file_size(work_ / ".1.in", ec) > (2 << 20) && !ec;
  };
  // Over an old file the size tells nothing, so count what was written.
  const auto writing = [](pid_t pid) { return io_count(pid, "wchar:") > (2 << 20); };
  const auto old_size = static_cast<std::uintmax_t>(n) + (1 << 20);
  struct row {
    const char* what;
    int sig;
    folder planted;
    // Old files longer than the case, empty and sparse, planted under the
    // test's root as well as `planted` in the work folder.
    std::vector<fs::path> longer_old_files;
    std::string input;
    std::function<bool(pid_t)> ready;
    folder expected;
  };
  const folder linked = {{".1.in", "-> ../store/1.in"}};
  const std::vector<row> rows = {
      {"SIGINT while test 2's length is awaited",
       SIGINT,
       {},
       {},
       "3 5\n",
       empty(".2.in"),
       made({5})},
      {"SIGINT while awaited, over an earlier run's test: both of its files go",
       SIGINT,
       made({7, 9, 4}),
       {},
       "3 5\n",
       empty(".2.in"),
       made({5}) + folder{{".3.in", "4\n1111"}, {".3.out", "4\n"}}},
      {"SIGKILL while awaited, over an earlier run's test: left incomplete, its answer "
       "emptied",
       SIGKILL,
       made({7, 9, 4}),
       {},
       "3 5\n",
       empty(".2.in"),
       made({5}) +
           folder{
               {".2.in", ""}, {".2.out", ""}, {".3.in", "4\n1111"}, {".3.out", "4\n"}}},
      {"SIGTERM in the middle of a long case",
       SIGTERM,
       {},
       {},
       "1 " + long_case + "\n",
       grown,
       {}},
      {"SIGHUP in a rerun over a longer old file",
       SIGHUP,
       {{".1.in", "7\n1111111"}, {".2.out", "9\n"}},
       {"work/.2.in"},
       "2 3 " + long_case + "\n",
       writing,
       made({3})},
      {"SIGINT mid-case through a link over a longer target: emptied",
       SIGINT,
       linked,
       {"store/1.in"},
       "1 " + long_case + "\n",
       writing,
       linked},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    fs::remove_all(root_ / "store");
    fs::create_directory(root_ / "store");
    for (const auto& path : r.longer_old_files) make_sparse(root_ / path, old_size);
    plant(r.planted);

    child session = feed();
    session.say(r.input);
    EXPECT_TRUE(eventually([&] { return r.ready(session.pid); }));
    kill(session.pid, r.sig);
    session.end();
    expect_ended_by(wait_for(session), r.sig);
    EXPECT_EQ(left(), r.expected);
    if (r.expected == linked) {
      EXPECT_EQ(fs::file_size(root_ / "store" / "1.in"), 0u);
    }
  }
}

// Every signal that ends a process by default and that others send to stop
// one: the terminal's, a batch system's limits, a timer's, a dead pipe's, a
// user's, and real-time ones, the first two and the last. Written out here
// on purpose rather than taken from rungen's own list: a signal dropped from
// that list must fail this test, not drop out of it.
std::vector<int> stopping_signals() {
  std::vector<int> all = {
      SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM,
      SIGUSR1,   SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
      SIGPOLL,
#endif
#ifdef SIGPWR
      SIGPWR,
#endif
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
#ifdef SIGLOST
      SIGLOST,
#endif
  };
#ifdef SIGRTMIN
  for (const int sig : {SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) all.push_back(sig);
#endif
  std::vector<int> here;
  for (const int sig : all) {
    if (const auto why = no_signal_here(sig); !why.empty()) {
      std::printf("skipped here: %s\n", why.c_str());
    } else {
      here.push_back(sig);
    }
  }
  return here;
}

// A run stopped by a signal in the middle of test 2, a long case.
class MidCase : public Rungen {
 protected:
  outcome stop_by(int sig) {
    reset();
    child session = feed();
    session.say("2 3 " + std::to_string(long_case_for(work_)) + "\n");
    EXPECT_TRUE(eventually([this] {
      std::error_code ec;
      return fs::file_size(work_ / ".2.in", ec) > (2 << 20) && !ec;
    }));
    kill(session.pid, sig);
    session.end();
    return wait_for(session);
  }
};

// Each of them, sent in the middle of a long case.
TEST_F(MidCase, EveryStoppingSignalUndoesTheTestThenEndsTheRunByItself) {
  for (const int sig : stopping_signals()) {
    SCOPED_TRACE(strsignal(sig));
    expect_ended_by(stop_by(sig), sig);
    EXPECT_EQ(left(), made({3}));
  }
}

// The signals that mean the program itself is broken are not interrupts:
// they keep their default action, and the partial file is left there to be
// looked at. (The sanitizers take SIGSEGV, SIGBUS and SIGFPE for their own.)
TEST_F(MidCase, SignalThatMeansTheProgramIsBrokenLeavesItsTestAsItStopped) {
  for (const int sig : {SIGABRT, SIGILL, SIGTRAP, SIGSYS}) {
    SCOPED_TRACE(strsignal(sig));
    expect_ended_by(stop_by(sig), sig);
    folder now = left();
    EXPECT_TRUE(now.count(".2.in")) << "the partial file was removed";
    now.erase(".2.in");
    EXPECT_EQ(now, made({3}));
  }
}

// A batch system's CPU-time limit, reached for real: writing to the null
// device costs nothing but CPU.
TEST_F(Rungen, CpuTimeLimitReachedMidCaseUndoesTheTest) {
  const folder null_input = {{".2.in", "-> /dev/null"}};
  plant(null_input + folder{{".2.out", "6\n"}});
  expect_ended_by(run({.input = "2 3 9000000000000000000", .cpu_seconds = 1}), SIGXCPU);
  EXPECT_EQ(left(), made({3}) + null_input);
}

// Reruns of a few hundred tests, empty to megabytes long, each over the
// last, and each stopped at a random moment by the signal `signal_for`
// picks: with lengths other than the last run's, the same, or half the same,
// and the input there at once or coming in pieces, so that lengths are
// awaited too.
class RandomStops : public Rungen {
 protected:
  enum class lengths_like { other, same, half_same };

  void stop_reruns(const std::function<int(std::mt19937&)>& signal_for, bool undone,
                   int rounds_each) {
    constexpr std::size_t kTests = 300;
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](std::uint32_t below) {
      return static_cast<std::int64_t>(random() % below);
    };
    const auto new_lengths = [&] {
      std::vector<std::int64_t> all(kTests);
      for (auto& n : all) {
        const auto kind = pick(100);
        n = kind < 90 ? pick(200) : kind < 99 ? pick(100000) : (1 << 20) + pick(3 << 20);
      }
      return all;
    };
    const auto input = [](const std::vector<std::int64_t>& all) {
      std::string text = std::to_string(all.size());
      for (const auto n : all) text += " " + std::to_string(n);
      return text + "\n";
    };
    // A moment within what a whole run takes here.
    std::vector<std::int64_t> last = new_lengths();
    const auto began = std::chrono::steady_clock::now();
    expect_outcome(run({input(last)}), 0, "");
    const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    // A signal that lands while the leak checker stops the threads at the
    // end of a run makes the checker, not the run, write to standard error;
    // every other test's runs are checked for leaks.
    launch stopped_at_random;
    stopped_at_random.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    int stopped = 0;
    int rounds = 0;
    for (const auto like :
         {lengths_like::other, lengths_like::same, lengths_like::half_same}) {
      for (const bool late : {false, true}) {
        for (int round = 0; round < rounds_each; ++round, ++rounds) {
          SCOPED_TRACE(
              std::string(like == lengths_like::other  ? "other lengths"
                          : like == lengths_like::same ? "the same lengths"
                                                       : "half the same lengths") +
              (late ? ", the input in pieces" : "") + ", round " + std::to_string(round));
          const folder earlier = left();
          std::vector<std::int64_t> now =
              like == lengths_like::same ? last : new_lengths();
          if (like == lengths_like::half_same) {
            for (std::size_t k = 0; k < kTests; k += 2) now[k] = last[k];
          }
          last = now;
          const std::string text = input(now);
          child session = feed(stopped_at_random);
          const auto moment = std::chrono::steady_clock::now() +
                              std::chrono::microseconds(
                                  pick(static_cast<std::uint32_t>(run_time.count()) + 1));
          if (late) {
            // In four pieces, a moment apart.
            for (std::size_t piece = 0; piece < 4; ++piece) {
              const std::size_t from = piece * text.size() / 4;
              session.pour(text.substr(from, (piece + 1) * text.size() / 4 - from));
              std::this_thread::sleep_for(std::chrono::microseconds(pick(2000)));
            }
          } else {
            session.pour(text);
          }
          session.end();
          std::this_thread::sleep_until(moment);
          const int sig = signal_for(random);
          kill(session.pid, sig);
          const outcome got = wait_for(session);
          if (got.signal != 0) {
            ++stopped;
            expect_ended_by(got, sig);
          } else {
            expect_outcome(got, 0, "");
          }
          EXPECT_EQ(out_of_order(left(), earlier, shown(made(now)), kTests, undone), "");
          if (HasFailure()) return;
        }
      }
    }
    EXPECT_GT(stopped, 0) << "every run ended before its signal";
    std::printf("runs stopped by their signal: %d of %d\n", stopped, rounds);
  }
};

TEST_F(RandomStops, SignalAtARandomMomentOfARerunLeavesEachTestWholeOrAsBefore) {
  const std::vector<int> signals = stopping_signals();
  stop_reruns([&](std::mt19937& random) { return signals[random() % signals.size()]; },
              true, 4);
}

// A signal that cannot be caught (the out-of-memory killer's, a hard limit's,
// kill -9) undoes nothing, but the steps of a test are so ordered that it
// leaves at most that test incomplete, and none wrong: no answer beside an
// input that is not its own.
TEST_F(RandomStops, KillAtARandomMomentOfARerunLeavesNoTestWrong) {
  stop_reruns([](std::mt19937&) { return SIGKILL; }, false, 8);
}

// As under nohup: a signal the caller ignored does not end the run.
TEST_F(Rungen, SignalIgnoredAtStartStaysIgnored) {
  launch how;
  how.ignored = {SIGHUP};
  child session = feed(how);
  session.say("2 3\n");
  EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
  kill(session.pid, SIGHUP);
  session.say("4\n");
  session.end();
  expect_outcome(wait_for(session), 0, "");
  EXPECT_EQ(left(), made({3, 4}));
}

}  // namespace
}  // namespace rungen_test
