// Interrupts, and names linked to files kept elsewhere, on POSIX systems.

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

// A name that is a symbolic link or another name of a file kept elsewhere is
// written through; where the run stops in it, the file elsewhere is emptied
// rather than left holding part of two runs.
TEST_F(Rungen, NameLinkedToAFileElsewhereIsWrittenThroughAndNeverMixed) {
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
       {"1 3000000", false, false, false, two_mib},
       1,
       too_large,
       linked,
       ""},
      {"a rerun through another name of a longer file",
       hard_linked,
       "9\n111111111",
       {"1 3"},
       0,
       "",
       made({3}),
       "3\n111"},
      {"a file-size limit through another name: emptied, this name removed",
       hard_linked,
       std::string(5 << 20, 'z'),
       {"1 3000000", false, false, false, two_mib},
       1,
       too_large,
       {},
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    spill(target, r.old_target);
    plant(r.names);
    expect_outcome(run(r.how), r.status, r.err);
    EXPECT_EQ(left(), r.expected);
    EXPECT_EQ(slurp(target), r.target_left);
  }
}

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
    std::vector<fs::path> sparse;  // under the test's root, longer than the case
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
    for (const auto& path : r.sparse) make_sparse(root_ / path, old_size);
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
