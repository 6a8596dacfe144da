// Runs the built rungen in a fresh folder, as its users do, and compares the
// exit status, what it printed and the files it left, byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A folder's content: each name with its bytes, "-> target" for a symbolic
// link, or "<dir>" for a folder.
using folder = std::map<std::string, std::string>;
constexpr const char* kDir = "<dir>";
constexpr std::string_view kLink = "-> ";

// What a run leaves for tests 1, 2, ... with these case lengths, written
// out from the file formats rather than from the tool.
folder made(const std::vector<std::int64_t>& lengths) {
  folder files;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const auto k = std::to_string(i + 1);
    const std::int64_t n = lengths[i];
    const std::size_t digits = n > 0 ? static_cast<std::size_t>(n) : 0;
    files["." + k + ".in"] =
        std::to_string(n) + "\n" + std::string(digits, (i + 1) % 2 ? '1' : '0');
    files["." + k + ".out"] = std::to_string(digits) + "\n";
  }
  return files;
}

// `a` with the entries of `b` added or put in their place.
folder operator+(folder a, const folder& b) {
  for (const auto& [name, content] : b) a[name] = content;
  return a;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void spill(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct launch {
  std::string input;
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  rlim_t file_size_limit = RLIM_INFINITY;
};

struct outcome {
  int status = -1;  // the exit status, or 128 and the signal that ended it
  std::string err;
  std::string out;  // what reached the standard output it was given
  long max_rss_kib = 0;
  long writes = -1;  // write calls it made, where the system counts them
};

class Rungen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "rungen-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    root_ = name;
    work_ = root_ / "work";
    fs::create_directory(work_);
    // A test that feeds a pipe must see a failed write, not die of it.
    signal(SIGPIPE, SIG_IGN);
  }

  void TearDown() override { fs::remove_all(root_); }

  // Empties the work folder, for the next case of a table.
  void reset() {
    fs::remove_all(work_);
    fs::create_directory(work_);
  }

  void plant(const folder& files) {
    for (const auto& [name, content] : files) {
      if (content == kDir) {
        fs::create_directory(work_ / name);
      } else if (content.rfind(kLink, 0) == 0) {
        fs::create_symlink(content.substr(kLink.size()), work_ / name);
      } else {
        spill(work_ / name, content);
      }
    }
  }

  folder left() const {
    folder files;
    for (const auto& entry : fs::directory_iterator(work_)) {
      const auto name = entry.path().filename().string();
      if (entry.is_symlink()) {
        files[name] = std::string(kLink) + fs::read_symlink(entry.path()).string();
      } else if (entry.is_directory()) {
        files[name] = kDir;
      } else {
        files[name] = slurp(entry.path());
      }
    }
    return files;
  }

  // Starts rungen in the work folder with `input_fd` as its standard input.
  pid_t spawn(const launch& how, int input_fd) const {
    const std::string out_path = (root_ / "stdout").string();
    const std::string err_path = (root_ / "stderr").string();
    const std::string dir = work_.string();
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(input_fd, 0) < 0 ||
          dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(127);
      }
      // Rungen starts with descriptors 0 to 2 only, as from a shell.
      for (const int fd : {out, err, input_fd}) {
        if (fd > 2) close(fd);
      }
      signal(SIGPIPE, SIG_DFL);
      signal(SIGXFSZ, SIG_DFL);
      const rlimit limit{how.file_size_limit, how.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      if (how.close_stdin) close(0);
      if (how.close_stdout) close(1);
      if (how.close_stderr) close(2);
      execl(RUNGEN_PATH, "rungen", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  outcome wait_for(pid_t pid) const {
    int status = 0;
    rusage usage{};
    outcome result;
    // Linux keeps a finished child's I/O counts readable until it is reaped.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      std::istringstream io(slurp("/proc/" + std::to_string(pid) + "/io"));
      for (std::string key; io >> key;) {
        if (key == "syscw:") io >> result.writes;
      }
    }
    if (wait4(pid, &status, 0, &usage) != pid) {
      ADD_FAILURE() << "wait4 failed";
      return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = slurp(root_ / "stderr");
    result.out = slurp(root_ / "stdout");
    result.max_rss_kib = usage.ru_maxrss;
    return result;
  }

  outcome run(const launch& how) const {
    const auto input_path = root_ / "stdin";
    spill(input_path, how.input);
    const int input_fd = open(input_path.c_str(), O_RDONLY);
    const pid_t pid = spawn(how, input_fd);
    close(input_fd);
    return wait_for(pid);
  }

  fs::path root_;
  fs::path work_;
};

void expect_outcome(const outcome& got, int status, const std::string& err) {
  EXPECT_EQ(got.status, status);
  EXPECT_EQ(got.err, err);
  EXPECT_EQ(got.out, "") << "the standard output it was given was written";
}

// Polls until `ready` holds, for at most a generous while.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool exists_empty(const fs::path& path) {
  std::error_code ec;
  return fs::file_size(path, ec) == 0 && !ec;
}

TEST_F(Rungen, TypicalRunWritesBothFilesOfEachTest) {
  expect_outcome(run({"2\n5\n3\n"}), 0, "");
  EXPECT_EQ(left(), (folder{{".1.in", "5\n11111"},
                            {".1.out", "5\n"},
                            {".2.in", "3\n000"},
                            {".2.out", "3\n"}}));
}

TEST_F(Rungen, GoodInputInAnyLayout) {
  struct row {
    const char* what;
    std::string input;
    std::vector<std::int64_t> lengths;
  };
  const std::vector<row> rows = {
      {"several values on one line", "3 4 0 2\n", {4, 0, 2}},
      {"CRLF, tabs and the other white space", "3\r\n\t4\r\n\v2\f 1\r\n", {4, 2, 1}},
      {"no final newline", "2\n1\n6", {1, 6}},
      {"zero, negative, signed and padded lengths",
       "5\n0\n-3\n+7\n007\n-0\n",
       {0, -3, 7, 7, 0}},
      {"padding longer than any value", "1\n" + std::string(100, '0') + "12\n", {12}},
      {"the 64-bit extremes as lengths",
       "2 -9223372036854775808 +00000000000000000000001",
       {std::numeric_limits<std::int64_t>::min(), 1}},
      {"values after the last length are not read", "1 2 x 5 junk", {2}},
      {"count zero", "0\n3\n", {}},
      {"negative count", "-4 1 2", {}},
      {"count +0", "+0", {}},
      {"lowest count", "-9223372036854775808", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    expect_outcome(run({r.input}), 0, "");
    EXPECT_EQ(left(), made(r.lengths));
  }
}

TEST_F(Rungen, RerunWritesOverEarlierFilesExactly) {
  // Test 1 is new, so the run meets the earlier files partway.
  const folder earlier = {
      {".2.in", std::string(3 << 20, 'z')},  // longer than the new content
      {".2.out", "3145728\n"},
      {".3.in", "1\n1"},  // shorter
      {".3.out", "1\n"},
      {".4.in", "2\n11"},  // the same length, other bytes
      {".4.out", "7\n"},
      {".5.in", "9\n111111111"},  // beyond the new count: untouched
      {".5.out", "9\n"},
  };
  plant(earlier);
  expect_outcome(run({"4 3 4 6 2"}), 0, "");
  const folder untouched = {{".5.in", earlier.at(".5.in")},
                            {".5.out", earlier.at(".5.out")}};
  EXPECT_EQ(left(), made({3, 4, 6, 2}) + untouched);
}

TEST_F(Rungen, InputFileIsEmptyWhileItsLengthIsAwaited) {
  for (const bool earlier_run : {false, true}) {
    SCOPED_TRACE(earlier_run ? "over an earlier run's files" : "in a fresh folder");
    reset();
    if (earlier_run) {
      plant({{".1.in", "7\n1111111"}, {".1.out", "7\n"}, {".2.in", "2\n00"}});
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = spawn({}, pipe_fds[0]);
    close(pipe_fds[0]);
    const auto say = [&](std::string_view text) {
      EXPECT_EQ(write(pipe_fds[1], text.data(), text.size()),
                static_cast<ssize_t>(text.size()));
    };

    say("2\n");
    EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".1.in"); }));
    if (!earlier_run) {
      EXPECT_FALSE(fs::exists(work_ / ".1.out"));
    }
    say("3\n");
    EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
    EXPECT_EQ(slurp(work_ / ".1.in"), "3\n111");
    EXPECT_EQ(slurp(work_ / ".1.out"), "3\n");
    EXPECT_FALSE(fs::exists(work_ / ".2.out"));
    say("2\n");
    close(pipe_fds[1]);

    expect_outcome(wait_for(pid), 0, "");
    EXPECT_EQ(left(), made({3, 2}));
  }
}

TEST_F(Rungen, BadInputStopsWithTheCompleteTestsOnly) {
  struct row {
    const char* what;
    std::string input;
    std::string err;
    std::vector<std::int64_t> complete;
  };
  const std::string not_value = "\" is not a signed 64-bit decimal integer\n";
  const std::string count = "rungen: test count: ";
  const std::string length1 = "rungen: test 1: case length: ";
  const std::vector<row> rows = {
      {"empty input", "", count + "missing at end of input\n", {}},
      {"only white space", " \n\t\r\n", count + "missing at end of input\n", {}},
      {"count a word", "two\n1\n", count + "\"two" + not_value, {}},
      {"count above the range",
       "9223372036854775808 1",
       count + "\"9223372036854775808" + not_value,
       {}},
      {"length missing",
       "3\n4\n",
       "rungen: test 2: case length: missing at end of input\n",
       {4}},
      {"length a word",
       "2 4 five",
       "rungen: test 2: case length: \"five" + not_value,
       {4}},
      {"sign alone", "1 -", length1 + "\"-" + not_value, {}},
      {"plus alone", "1 +", length1 + "\"+" + not_value, {}},
      {"two signs", "1 +-5", length1 + "\"+-5" + not_value, {}},
      {"sign after digits", "1 5-", length1 + "\"5-" + not_value, {}},
      {"digits then letters", "1 12a", length1 + "\"12a" + not_value, {}},
      {"a decimal point", "1 1.5", length1 + "\"1.5" + not_value, {}},
      {"hexadecimal", "1 0x10", length1 + "\"0x10" + not_value, {}},
      {"above the range",
       "1 9223372036854775808",
       length1 + "\"9223372036854775808" + not_value,
       {}},
      {"below the range",
       "1 -9223372036854775809",
       length1 + "\"-9223372036854775809" + not_value,
       {}},
      {"padded above the range",
       "1 0009223372036854775808",
       length1 + "\"0009223372036854775808" + not_value,
       {}},
      {"a long word is cut short",
       "1 " + std::string(40, 'x'),
       length1 + "\"" + std::string(32, 'x') + "..." + not_value,
       {}},
      {"control bytes are not echoed",
       "1 \x1b[2J\x01",
       length1 + "\"?[2J?" + not_value,
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    expect_outcome(run({r.input}), 1, r.err);
    EXPECT_EQ(left(), made(r.complete));
  }
}

TEST_F(Rungen, FailedTestLeavesNoInputFileOfAnEarlierRun) {
  plant({{".2.in", "5\n00000"}});
  expect_outcome(
      run({"2 4 -"}), 1,
      "rungen: test 2: case length: \"-\" is not a signed 64-bit decimal integer\n");
  EXPECT_EQ(left(), made({4}));
}

TEST_F(Rungen, UnreadableInputIsReported) {
  const int dir_fd = open(work_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  const pid_t pid = spawn({}, dir_fd);
  close(dir_fd);
  expect_outcome(wait_for(pid), 1, "rungen: standard input: Is a directory\n");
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
  const rlim_t two_mib = 2 << 20;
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

TEST_F(Rungen, LongCaseIsExactInFewWritesAndBoundedMemory) {
  const std::int64_t n = 100'000'000;
  const outcome small = run({"1 10"});
  expect_outcome(small, 0, "");
  if (small.writes >= 0) {
    EXPECT_EQ(small.writes, 2) << "a short case takes one write per file";
  }
  const outcome large = run({"1 " + std::to_string(n)});
  expect_outcome(large, 0, "");

  const std::string header = std::to_string(n) + "\n";
  const std::string content = slurp(work_ / ".1.in");
  ASSERT_EQ(content.size(), header.size() + static_cast<std::size_t>(n));
  EXPECT_EQ(content.compare(0, header.size(), header), 0);
  EXPECT_EQ(content.find_first_not_of('1', header.size()), std::string::npos);
  EXPECT_EQ(slurp(work_ / ".1.out"), header);
  EXPECT_LE(large.max_rss_kib - small.max_rss_kib, 4 * 1024)
      << "peak memory grows with the case length";
  if (large.writes >= 0) {
    EXPECT_LE(large.writes, n / 65536 + 2) << "digits go out in small pieces";
  }
}

}  // namespace
