// Names that are not plain files, on POSIX systems: a FIFO, a symbolic link
// that leads nowhere, and one file at both names of a test.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

// As `rungen > fifo` would: the bytes go to the FIFO's reader, whenever it
// comes, and the FIFO stays.
TEST_F(Rungen, FifoAtANameIsWrittenForItsReader) {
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
      close(open((work_ / ".1.in").c_str(), O_WRONLY | O_NONBLOCK));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    expect_outcome(got, 0, "");
    EXPECT_TRUE(is_case(read, n, '1'));
    EXPECT_EQ(left(), (folder{{".1.in", kFifo}, {".1.out", std::to_string(n) + "\n"}}));
  }
}

TEST_F(Rungen, OneFileAtBothNamesOfATestIsRefusedAndTheTestUndone) {
  const std::string same1 = "rungen: .1.out: is the same file as .1.in\n";
  expect_runs({
      {"the answer's name another name of an earlier input file",
       {{".1.in", "5\n11111"}, {".1.out", "=> .1.in"}},
       {"1 3"},
       1,
       same1,
       {}},
      {"the input's name a link to the answer's, in a fresh folder",
       {{".1.in", "-> .1.out"}},
       {"1 3"},
       1,
       same1,
       {{".1.in", "-> .1.out"}}},
      {"the answer's name a link to the input's",
       {{".1.out", "-> .1.in"}},
       {"1 3"},
       1,
       same1,
       {{".1.out", "-> .1.in"}}},
      {"the same in a later test, over an earlier run",
       made({7, 8}) + folder{{".2.out", "-> .2.in"}},
       {"2 3 4"},
       1,
       "rungen: .2.out: is the same file as .2.in\n",
       made({3}) + folder{{".2.out", "-> .2.in"}}},
  });
}

// A file that the run made at the end of a link is its test's like any
// other: removed where the test is undone, wherever the link led.
TEST_F(Rungen, FileMadeThroughALinkToNothingGoesWithItsTest) {
  struct row {
    const char* what;
    folder links;    // in the work folder
    folder outside;  // in the folder beside it, before the run
    std::string input;
    int status;
    std::string err;
    folder outside_left;
  };
  const folder link = {{".1.in", "-> ../outside/new"}};
  const folder hop = {{".1.in", "-> ../outside/hop"}};
  const std::string bad = "rungen: test 1: case length: \"x" + kNotAValue;
  const std::vector<row> rows = {
      {"a test that fails", link, {}, "1 x", 1, bad, {}},
      {"a test that completes", link, {}, "1 3", 0, "", {{"new", "3\n111"}}},
      {"through a second link, read from its own folder",
       hop,
       {{"hop", "-> new"}},
       "1 x",
       1,
       bad,
       {{"hop", "-> new"}}},
      {"through a second link, complete",
       hop,
       {{"hop", "-> new"}},
       "1 3",
       0,
       "",
       {{"hop", "-> new"}, {"new", "3\n111"}}},
  };
  const fs::path outside = root_ / "outside";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    fs::remove_all(outside);
    fs::create_directory(outside);
    for (const auto& [name, target] : r.outside) {
      fs::create_symlink(target.substr(kLink.size()), outside / name);
    }
    plant(r.links);
    expect_outcome(run({r.input}), r.status, r.err);
    EXPECT_EQ(left(), r.links + (r.status == 0 ? folder{{".1.out", "3\n"}} : folder{}));
    EXPECT_EQ(listing(outside), r.outside_left);
  }
}

}  // namespace
}  // namespace rungen_test
