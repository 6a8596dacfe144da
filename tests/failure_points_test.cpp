// Every call rungen makes on its input and its files, made to fail in turn,
// and interrupted in turn: after each, every test is whole, untouched or
// absent. A preloaded shim (fault_shim.c) counts the calls and picks one.

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

// Long enough to be reserved, or shared where the filesystem can in two
// clones, with an unaligned tail.
constexpr std::int64_t kLong = (4 << 20) + 123;

struct scenario {
  const char* what;
  folder earlier;  // what the folder holds before the run
  std::string input;
  std::vector<std::int64_t> lengths;  // this run's
};

const std::vector<scenario>& scenarios() {
  static const std::vector<scenario> all = {
      {"a fresh run", {}, "3 4 " + std::to_string(kLong) + " 0\n", {4, kLong, 0}},
      {"a rerun over longer and shorter files, with a test beyond the count",
       made({2, 7, 9, 6}),
       "3 4 0 5\n",
       {4, 0, 5}},
      {"a rerun over a long case",
       made({kLong + 1000, 3}),
       "2 " + std::to_string(kLong) + " 6\n",
       {kLong, 6}},
  };
  return all;
}

// Why some test is neither whole (both files as `whole` has them), nor
// untouched (both as `earlier` has them), nor absent; nothing where all are.
std::string judge_tests(const folder& got, const folder& earlier, const folder& whole) {
  std::string wrong;
  std::set<std::string> tests;
  for (const auto& [name, content] : earlier + whole + got) {
    const auto dot = name.rfind('.');
    const std::string suffix = name.substr(dot);
    if (suffix != ".in" && suffix != ".out") {
      wrong += name + " is no test's file; ";
    }
    tests.insert(name.substr(0, dot));
  }
  for (const auto& test : tests) {
    const auto pair = [&](const folder& f) {
      const auto in = f.find(test + ".in");
      const auto out = f.find(test + ".out");
      return (in == f.end() ? "(none)" : in->second) + " | " +
             (out == f.end() ? "(none)" : out->second);
    };
    const std::string now = pair(got);
    if (now != pair(whole) && now != pair(earlier) && now != pair({})) {
      wrong += "test " + test + " holds " + now + "; ";
    }
  }
  return wrong;
}

class FailurePoints : public Rungen, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    Rungen::SetUp();
    if (GetParam() != "here") {
      if (const auto why = use_filesystem(GetParam()); !why.empty()) GTEST_SKIP() << why;
    }
  }

  // A run of `s` with the shim, set as `settings` say.
  outcome run_with(const scenario& s, const std::vector<std::string>& settings) {
    reset();
    plant(s.earlier);
    launch how{s.input};
    how.environment = {"LD_PRELOAD=" RUNGEN_FAULT_SHIM,
                       // The sanitizers' runtime need not come first.
                       "ASAN_OPTIONS=verify_asan_link_order=0"};
    how.environment.insert(how.environment.end(), settings.begin(), settings.end());
    return run(how);
  }
};

TEST_P(FailurePoints, EveryTestIsWholeUntouchedOrAbsent) {
  const auto count_file = root_ / "calls";
  long tried = 0;
  for (const auto& s : scenarios()) {
    for (const std::string read_max : {"0", "2"}) {
      SCOPED_TRACE(std::string(s.what) +
                   (read_max == "0" ? "" : ", input read 2 bytes at a time"));
      const folder earlier = shown(s.earlier);
      const folder whole = shown(made(s.lengths));
      const std::string reads = "RUNGEN_FAULT_READ_MAX=" + read_max;

      const outcome clean =
          run_with(s, {reads, "RUNGEN_FAULT_COUNT=" + count_file.string()});
      expect_outcome(clean, 0, "");
      ASSERT_EQ(left(), earlier + whole);
      const long calls = std::stol(slurp(count_file));
      ASSERT_GT(calls, 0) << "the shim saw no call";

      for (const int fault : {EIO, ENOSPC, -SIGINT}) {
        for (long n = 1; n <= calls; ++n) {
          ++tried;
          const std::string how = fault < 0
                                      ? "SIGINT before call " + std::to_string(n)
                                      : std::string(fault == EIO ? "EIO" : "ENOSPC") +
                                            " at call " + std::to_string(n);
          SCOPED_TRACE(how);
          const outcome got =
              run_with(s, {reads, "RUNGEN_FAULT_AT=" + std::to_string(n),
                           fault < 0 ? "RUNGEN_FAULT_SIGNAL=" + std::to_string(-fault)
                                     : "RUNGEN_FAULT_ERRNO=" + std::to_string(fault)});
          const folder now = left();
          EXPECT_EQ(got.out, "");
          if (fault < 0) {
            expect_ended_by(got, -fault);
          } else if (got.signal == 0 && got.status == 0) {
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(now, earlier + whole) << "a run that succeeded left other files";
          } else {
            EXPECT_EQ(got.signal, 0);
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.err.rfind("rungen: ", 0), 0u) << got.err;
            EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << got.err;
          }
          EXPECT_EQ(judge_tests(now, earlier, whole), "");
          if (HasFailure()) return;
        }
      }
    }
  }
  std::printf("failure points tried on %s: %ld\n", GetParam().c_str(), tried);
}

INSTANTIATE_TEST_SUITE_P(Filesystems, FailurePoints, ::testing::Values("here", "xfs"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace rungen_test
