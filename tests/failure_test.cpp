// Failures on POSIX systems: unreadable input, files that cannot be made or
// written, and standard descriptors left closed by the caller.

#include <cstdint>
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

TEST_F(Rungen, FailedFilesAreNamedAndLeaveNothingPartial) {
  struct row {
    const char* what;
    folder planted;
    launch how;
    int status;
    std::string err;
    folder expected;
  };
  const std::uint64_t two_mib = 2 << 20;
  const std::string full = "No space left on device\n";
  const std::vector<row> rows = {
      {"input file on a full device",
       {{".1.in", "-> /dev/full"}},
       {"1 5"},
       1,
       "rungen: .1.in: " + full,
       {{".1.in", "-> /dev/full"}}},
      {"answer file on a full device",
       {{".2.out", "-> /dev/full"}},
       {"2 3 4"},
       1,
       "rungen: .2.out: " + full,
       made({3}) + folder{{".2.in", "4\n0000"}, {".2.out", "-> /dev/full"}}},
      {"a file on the null device",
       {{".1.in", "-> /dev/null"}},
       {"2 3 4"},
       0,
       "",
       made({3, 4}) + folder{{".1.in", "-> /dev/null"}}},
      {"a folder in the way",
       {{".2.out", kDir}},
       {"2 3 4"},
       1,
       "rungen: .2.out: Is a directory\n",
       made({3}) + folder{{".2.in", "4\n0000"}, {".2.out", kDir}}},
      {"file-size limit in the middle of a long case",
       {},
       {"2 10 3000000", false, false, false, two_mib},
       1,
       "rungen: .2.in: File too large\n",
       made({10})},
      {"file-size limit in a rerun over a longer file",
       {{".1.in", std::string(5 << 20, 'z')}},
       {"1 3000000", false, false, false, two_mib},
       1,
       "rungen: .1.in: File too large\n",
       {}},
      {"closed standard output and error",
       {},
       {"2 3 4", false, true, true},
       0,
       "",
       made({3, 4})},
      {"closed standard error and a failure",
       {{".2.out", kDir}},
       {"2 3 4", false, false, true},
       1,
       "",
       made({3}) + folder{{".2.in", "4\n0000"}, {".2.out", kDir}}},
      {"closed standard input",
       {},
       {"", true},
       1,
       "rungen: test count: missing at end of input\n",
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    plant(r.planted);
    expect_outcome(run(r.how), r.status, r.err);
    EXPECT_EQ(left(), r.expected);
  }
}

}  // namespace
}  // namespace rungen_test
