// Runs the built rungen in a fresh folder, as its users do, and compares the
// exit status, what it printed and the files it left, byte for byte. The same
// cases run on POSIX systems and on Windows, where files and messages end
// their lines with CR LF; a few cases need what only one of them has.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr std::string_view kNewline = "\r\n";
#else
constexpr std::string_view kNewline = "\n";
#endif

// `lines` with each newline written as the platform's text line end, as in
// the files rungen makes and the messages it prints.
std::string text(std::string_view lines) {
  std::string result;
  for (const char c : lines) {
    if (c == '\n') {
      result += kNewline;
    } else {
      result += c;
    }
  }
  return result;
}

// A folder's content: each name with its bytes, "-> target" for a symbolic
// link, or "<dir>" for a folder. A file of more than 64 KiB, which no test
// expects in a folder, is shown by its size and first bytes, so that a
// failure does not print a long case whole.
using folder = std::map<std::string, std::string>;
constexpr const char* kDir = "<dir>";
constexpr std::string_view kLink = "-> ";
constexpr std::uintmax_t kShownMax = 64 << 10;

// What a run leaves for tests 1, 2, ... with these case lengths, written
// out from the file formats rather than from the tool.
folder made(const std::vector<std::int64_t>& lengths) {
  folder files;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const auto k = std::to_string(i + 1);
    const std::int64_t n = lengths[i];
    const std::size_t digits = n > 0 ? static_cast<std::size_t>(n) : 0;
    files["." + k + ".in"] =
        text(std::to_string(n) + "\n") + std::string(digits, (i + 1) % 2 ? '1' : '0');
    files["." + k + ".out"] = text(std::to_string(digits) + "\n");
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

std::string head(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void spill(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct launch {
  std::string input;
  bool close_stdin = false;  // these three and the limit on POSIX only
  bool close_stdout = false;
  bool close_stderr = false;
  std::uint64_t file_size_limit = 0;  // none
};

struct outcome {
  int status = -1;  // the exit status, or 128 and the signal that ended it
  std::string err;
  std::string out;       // what reached the standard output it was given
  long max_rss_kib = 0;  // where the system tells
  long writes = -1;      // write calls it made, where the system counts them
};

// ---------------------------------------------------------------------------
// Starting rungen and waiting for it: the part of the harness that differs
// between POSIX and Windows.
// ---------------------------------------------------------------------------

// A started rungen, with the write end of its input where the test feeds it.
// Only the test holds that end, so closing it is an end of input that a
// faulty rungen cannot hold back.
struct child {
#ifdef _WIN32
  HANDLE process = nullptr;
  HANDLE pipe = nullptr;
#else
  pid_t pid = -1;
  int pipe = -1;
#endif
  void say(std::string_view bytes) const;
  void end();
};

#ifdef _WIN32

void child::say(std::string_view bytes) const {
  DWORD n = 0;
  EXPECT_TRUE(
      WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  EXPECT_EQ(n, bytes.size());
}

void child::end() {
  if (pipe != nullptr) CloseHandle(pipe);
  pipe = nullptr;
}

// Starts rungen in `dir`, its standard input the file `input` or, where that
// is empty, a pipe, and its standard output and error the files `out` and
// `err`.
child start_rungen(const launch&, const fs::path& dir, const fs::path& input,
                   const fs::path& out, const fs::path& err) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  child started;
  HANDLE in = nullptr;
  if (input.empty()) {
    EXPECT_TRUE(CreatePipe(&in, &started.pipe, &inherited, 0));
    SetHandleInformation(started.pipe, HANDLE_FLAG_INHERIT, 0);
  } else {
    in = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherited,
                     OPEN_EXISTING, 0, nullptr);
  }
  const auto create = [&](const fs::path& path) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherited, CREATE_ALWAYS, 0, nullptr);
  };
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = create(out);
  startup.hStdError = create(err);
  PROCESS_INFORMATION info{};
  const std::wstring program = fs::path(RUNGEN_PATH).wstring();
  std::wstring command = L"rungen";
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     dir.c_str(), &startup, &info)) {
    CloseHandle(info.hThread);
    started.process = info.hProcess;
  } else {
    ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
  }
  for (const HANDLE handle : {in, startup.hStdOutput, startup.hStdError}) {
    CloseHandle(handle);
  }
  return started;
}

outcome finish(child& started) {
  outcome result;
  DWORD code = 0;
  if (started.process == nullptr ||
      WaitForSingleObject(started.process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(started.process, &code)) {
    ADD_FAILURE() << "rungen could not be waited for";
    return result;
  }
  CloseHandle(started.process);
  result.status = static_cast<int>(code);
  return result;
}

// The system's words for an error, as rungen names it.
std::string system_reason(DWORD error) {
  char words[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, words, sizeof words, nullptr);
  while (n > 0 &&
         std::string_view("\r\n ").find(words[n - 1]) != std::string_view::npos) {
    --n;
  }
  return std::string(words, n);
}

#else  // POSIX

void child::say(std::string_view bytes) const {
  EXPECT_EQ(write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void child::end() {
  if (pipe >= 0) close(pipe);
  pipe = -1;
}

// One of Linux's I/O counts of a process, or -1 where there are none.
long io_count(pid_t pid, std::string_view name) {
  std::istringstream io(slurp("/proc/" + std::to_string(pid) + "/io"));
  long value = -1;
  for (std::string key; io >> key;) {
    if (key == name) io >> value;
  }
  return value;
}

// Starts rungen in `dir`, its standard input the file `input` or, where that
// is empty, a pipe, and its standard output and error the files `out` and
// `err`. It gets descriptors 0 to 2 only, as from a shell.
child start_rungen(const launch& how, const fs::path& dir, const fs::path& input,
                   const fs::path& out, const fs::path& err) {
  child started;
  int in = -1;
  if (input.empty()) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    in = fds[0];
    started.pipe = fds[1];
  } else {
    in = open(input.c_str(), O_RDONLY);
  }
  started.pid = fork();
  if (started.pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0 || dup2(in, 0) < 0 ||
        dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
      _exit(127);
    }
    for (const int fd : {out_fd, err_fd, in}) {
      if (fd > 2) close(fd);
    }
    for (const int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) {
      signal(sig, SIG_DFL);
    }
    if (how.file_size_limit != 0) {
      const rlimit limit{how.file_size_limit, how.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (how.close_stdin) close(0);
    if (how.close_stdout) close(1);
    if (how.close_stderr) close(2);
    execl(RUNGEN_PATH, "rungen", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in);
  return started;
}

outcome finish(child& started) {
  int status = 0;
  rusage usage{};
  outcome result;
  // Linux keeps a finished child's I/O counts readable until it is reaped.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOWAIT) == 0) {
    result.writes = io_count(started.pid, "syscw:");
  }
  if (wait4(started.pid, &status, 0, &usage) != started.pid) {
    ADD_FAILURE() << "wait4 failed";
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

#endif

// A folder of its own for each test.
fs::path fresh_folder() {
  std::random_device random;
  for (;;) {
    const auto path =
        fs::temp_directory_path() / ("rungen-test-" + std::to_string(random()));
    if (fs::create_directory(path)) return path;
  }
}

class Rungen : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fresh_folder();
    work_ = root_ / "work";
    fs::create_directory(work_);
#ifndef _WIN32
    // A test that feeds a pipe must see a failed write, not die of it.
    signal(SIGPIPE, SIG_IGN);
#endif
  }

  void TearDown() override {
    if (!mounted_.empty()) {
      EXPECT_EQ(std::system(("umount '" + mounted_.string() + "'").c_str()), 0);
    }
    fs::remove_all(root_);
  }

#ifndef _WIN32

  // Moves the work folder onto a small filesystem of `type` mounted for this
  // test: tmpfs of 4 MiB, or xfs or btrfs on a loop device over a sparse image
  // of 1 GiB. Returns why it cannot, or nothing once it has.
  std::string use_filesystem(const std::string& type) {
    if (geteuid() != 0) return "mounting a filesystem needs root";
    const fs::path dir = root_ / "mnt";
    fs::create_directory(dir);
    std::string mount = "mount -t tmpfs -o size=4m tmpfs '" + dir.string() + "'";
    if (type != "tmpfs") {
      const std::string mkfs = "mkfs." + type;
      if (std::system(("command -v " + mkfs + " >/dev/null").c_str()) != 0) {
        return mkfs +
               " is missing (Debian: " + (type == "xfs" ? "xfsprogs" : "btrfs-progs") +
               ")";
      }
      const fs::path image = root_ / (type + ".img");
      spill(image, "");
      fs::resize_file(image, std::uintmax_t{1} << 30);
      if (std::system((mkfs + " -q '" + image.string() + "' >/dev/null 2>&1").c_str()) !=
          0) {
        return mkfs + " failed";
      }
      mount = "mount -o loop '" + image.string() + "' '" + dir.string() + "'";
    }
    if (std::system((mount + " 2>/dev/null").c_str()) != 0) {
      return "this machine cannot mount it: " + mount;
    }
    mounted_ = dir;
    work_ = dir / "work";
    fs::create_directory(work_);
    return "";
  }
#endif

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
      } else if (entry.file_size() > kShownMax) {
        files[name] = "<" + std::to_string(entry.file_size()) +
                      " bytes: " + head(entry.path(), 32) + "...>";
      } else {
        files[name] = slurp(entry.path());
      }
    }
    return files;
  }

  // Starts rungen in the work folder, reading `input`, or a pipe the test
  // feeds where that is empty.
  child start(const launch& how, const fs::path& input) const {
    return start_rungen(how, work_, input, root_ / "stdout", root_ / "stderr");
  }

  outcome wait_for(child& started) const {
    outcome result = finish(started);
    result.err = slurp(root_ / "stderr");
    result.out = slurp(root_ / "stdout");
    return result;
  }

  outcome run(const launch& how) const {
    const auto input_path = root_ / "stdin";
    spill(input_path, how.input);
    child started = start(how, input_path);
    return wait_for(started);
  }

  child feed(const launch& how = {}) const { return start(how, {}); }

  fs::path root_;
  fs::path work_;
  fs::path mounted_;
};

// `err` is what rungen prints, in lines that end as the platform's text does.
void expect_outcome(const outcome& got, int status, const std::string& err) {
  EXPECT_EQ(got.status, status);
  EXPECT_EQ(got.err, text(err));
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

// Whether `content` is the input file of a case of `n` digits `digit`,
// without printing the whole of it when it is not.
::testing::AssertionResult is_case(const std::string& content, std::int64_t n,
                                   char digit) {
  const std::string header = text(std::to_string(n) + "\n");
  if (content.size() != header.size() + static_cast<std::size_t>(n)) {
    return ::testing::AssertionFailure() << "size " << content.size();
  }
  if (content.compare(0, header.size(), header) != 0) {
    return ::testing::AssertionFailure() << "starts " << content.substr(0, header.size());
  }
  const auto other = content.find_first_not_of(digit, header.size());
  if (other != std::string::npos) {
    return ::testing::AssertionFailure() << "byte " << other << " is " << content[other];
  }
  return ::testing::AssertionSuccess();
}

void make_sparse(const fs::path& path, std::uintmax_t size) {
  spill(path, "");
  fs::resize_file(path, size);
}

#ifndef _WIN32
std::uintmax_t used_bytes(const fs::path& dir) {
  sync();
  struct statvfs st {};
  EXPECT_EQ(statvfs(dir.c_str(), &st), 0);
  return (st.f_blocks - st.f_bfree) * st.f_frsize;
}
#endif

TEST_F(Rungen, TypicalRunWritesBothFilesOfEachTest) {
  expect_outcome(run({"2\n5\n3\n"}), 0, "");
  EXPECT_EQ(left(), (folder{{".1.in", text("5\n11111")},
                            {".1.out", text("5\n")},
                            {".2.in", text("3\n000")},
                            {".2.out", text("3\n")}}));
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
    child session = feed();
    const auto say = [&](std::string_view text) { session.say(text); };

    say("2\n");
    EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".1.in"); }));
    if (!earlier_run) {
      EXPECT_FALSE(fs::exists(work_ / ".1.out"));
    }
    say("3\n");
    EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
    EXPECT_EQ(slurp(work_ / ".1.in"), text("3\n111"));
    EXPECT_EQ(slurp(work_ / ".1.out"), text("3\n"));
    EXPECT_FALSE(fs::exists(work_ / ".2.out"));
    say("2\n");
    session.end();

    expect_outcome(wait_for(session), 0, "");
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

TEST_F(Rungen, RerunOverAnOldFileOfMoreThan4GiBCutsItExactly) {
  // Sparse, so cheap to make; a size kept in 32 bits would see 1 byte.
  make_sparse(work_ / ".1.in", (std::uintmax_t{1} << 32) + 1);
  expect_outcome(run({"1 3\n"}), 0, "");
  EXPECT_EQ(left(), made({3}));
}

#ifdef _WIN32

TEST_F(Rungen, CtrlZEndsTheInputAsInText) {
  expect_outcome(run({"3 5\x1a 4"}), 1,
                 "rungen: test 2: case length: missing at end of input\n");
  EXPECT_EQ(left(), made({5}));
}

TEST_F(Rungen, FailedFilesAreNamedWithTheSystemsReason) {
  plant({{".2.out", kDir}});
  expect_outcome(run({"2 3 4"}), 1,
                 "rungen: .2.out: " + system_reason(ERROR_ACCESS_DENIED) + "\n");
  EXPECT_EQ(left(), (made({3}) + folder{{".2.in", text("4\n0000")}, {".2.out", kDir}}));
}

#ifdef RUNGEN_FULL_DEVICE_DIR
// Under Wine: the build links .1.in in this folder to Linux's /dev/full,
// which Windows cannot make, and Wine follows the link.
TEST_F(Rungen, FileOnAFullDeviceIsNamedAndLeftAlone) {
  work_ = RUNGEN_FULL_DEVICE_DIR;
  fs::remove(work_ / ".1.out");
  expect_outcome(run({"1 5"}), 1,
                 "rungen: .1.in: " + system_reason(ERROR_DISK_FULL) + "\n");
  // Wine tells no attributes of a device; opening it shows it is there.
  const HANDLE device = CreateFileW((work_ / ".1.in").c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(device, INVALID_HANDLE_VALUE) << "the device was removed";
  CloseHandle(device);
  EXPECT_FALSE(fs::exists(work_ / ".1.out"));
}
#endif

#endif  // Windows

#ifndef _WIN32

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

#endif  // POSIX

TEST_F(Rungen, LongCaseIsExactInFewWritesAndBoundedMemory) {
  const std::int64_t n = 100'000'000;
  const outcome small = run({"1 10"});
  expect_outcome(small, 0, "");
  if (small.writes >= 0) {
    EXPECT_EQ(small.writes, 2) << "a short case takes one write per file";
  }
  const outcome large = run({"1 " + std::to_string(n)});
  expect_outcome(large, 0, "");

  EXPECT_TRUE(is_case(slurp(work_ / ".1.in"), n, '1'));
  EXPECT_EQ(slurp(work_ / ".1.out"), text(std::to_string(n) + "\n"));
  EXPECT_LE(large.max_rss_kib - small.max_rss_kib, 4 * 1024)
      << "peak memory grows with the case length";
  if (large.writes >= 0) {
    EXPECT_LE(large.writes, n / 65536 + 2) << "digits go out in small pieces";
  }
}

#ifndef _WIN32

TEST_F(Rungen, NameLinkedToAFileIsWrittenThroughAndKept) {
  const folder linked = {{".1.in", "-> ../store/1.in"}};
  const auto target = root_ / "store" / "1.in";
  fs::create_directory(root_ / "store");
  const std::uint64_t two_mib = 2 << 20;
  struct row {
    const char* what;
    std::string old_target;
    launch how;
    int status;
    std::string err;
    folder expected;
    std::string target_left;
  };
  const std::vector<row> rows = {
      {"a rerun over a longer target",
       "9\n111111111",
       {"1 3"},
       0,
       "",
       linked + folder{{".1.out", "3\n"}},
       "3\n111"},
      {"a file-size limit over a longer target: emptied, never mixed",
       std::string(5 << 20, 'z'),
       {"1 3000000", false, false, false, two_mib},
       1,
       "rungen: .1.in: File too large\n",
       linked,
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    spill(target, r.old_target);
    plant(linked);
    expect_outcome(run(r.how), r.status, r.err);
    EXPECT_EQ(left(), r.expected);
    EXPECT_EQ(slurp(target), r.target_left);
  }
}

// A case long enough to be still going when the test acts: as long as the
// disk leaves room for, up to 1 GiB.
std::int64_t long_case_for(const fs::path& dir) {
  struct statvfs st {};
  const std::int64_t room = statvfs(dir.c_str(), &st) == 0
                                ? static_cast<std::int64_t>(st.f_bavail * st.f_frsize)
                                : 0;
  return std::clamp<std::int64_t>(room / 4, 64 << 20, 1 << 30);
}

TEST_F(Rungen, InterruptUndoesTheFileBeingWrittenAndEndsByTheSignal) {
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
      {"SIGINT while awaited, over an earlier run's longer file",
       SIGINT,
       {{".2.in", "9\n000000000"}},
       {},
       "3 5\n",
       empty(".2.in"),
       made({5})},
      {"SIGTERM in the middle of a long case",
       SIGTERM,
       {},
       {},
       "1 " + long_case + "\n",
       grown,
       {}},
      {"SIGHUP in a rerun over a longer old file",
       SIGHUP,
       {{".1.in", "7\n1111111"}},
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
    expect_outcome(wait_for(session), 128 + r.sig, "");
    EXPECT_EQ(left(), r.expected);
    if (r.expected == linked) {
      EXPECT_EQ(fs::file_size(root_ / "store" / "1.in"), 0u);
    }
  }
}

TEST_F(Rungen, FullDiskStopsALongCaseBeforeItsDigits) {
  if (const auto why = use_filesystem("tmpfs"); !why.empty()) GTEST_SKIP() << why;
  const outcome got = run({"2 3 8388608"});
  expect_outcome(got, 1, "rungen: .2.in: No space left on device\n");
  EXPECT_EQ(left(), made({3}));
  if (got.writes >= 0) {
    EXPECT_EQ(got.writes, 3) << "digits were written before the space was reserved";
  }
}

// On filesystems that share blocks between ranges of a file, a long case is
// made mostly of shared blocks.
class SharedBlocks : public Rungen, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    Rungen::SetUp();
    if (const auto why = use_filesystem(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(SharedBlocks, LongCaseIsExactInFarLessSpaceThanItsSize) {
  const std::int64_t n = (64 << 20) + 12345;  // an unaligned tail too
  const std::string input = "1 " + std::to_string(n);
  const auto before = used_bytes(work_);
  expect_outcome(run({input}), 0, "");
  EXPECT_LT(used_bytes(work_) - before, static_cast<std::uintmax_t>(n / 8))
      << "the blocks were not shared";
  EXPECT_TRUE(is_case(slurp(work_ / ".1.in"), n, '1'));
  EXPECT_EQ(slurp(work_ / ".1.out"), std::to_string(n) + "\n");

  for (const std::int64_t old : {n + (3 << 20), std::int64_t{1} << 20}) {
    SCOPED_TRACE("a rerun over an old file of " + std::to_string(old) + " bytes");
    reset();
    spill(work_ / ".1.in", std::string(static_cast<std::size_t>(old), 'z'));
    // The length is whole in the input, so the old file is written over in
    // place rather than emptied first.
    expect_outcome(run({input + "\n"}), 0, "");
    EXPECT_TRUE(is_case(slurp(work_ / ".1.in"), n, '1'));
    EXPECT_EQ(slurp(work_ / ".1.out"), std::to_string(n) + "\n");
  }
}

TEST_P(SharedBlocks, FailureMidCaseLeavesNothing) {
  const std::uint64_t limit = 16 << 20;
  expect_outcome(run({"2 3 67108864", false, false, false, limit}), 1,
                 "rungen: .2.in: File too large\n");
  EXPECT_EQ(left(), made({3}));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, SharedBlocks, ::testing::Values("xfs", "btrfs"),
                         [](const auto& param) { return param.param; });

#endif  // POSIX

}  // namespace
