// A run as its users meet it: the files of each test, the input in its
// layouts and encodings, an operator typing the lengths one at a time, in a
// pipe or at a terminal, bad input, and a word that never ends.

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace rungen_test {
namespace {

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
      {"a MiB of white space, then a MiB of padding",
       "1" + std::string(1 << 20, ' ') + std::string(1 << 20, '0') + "12",
       {12}},
      {"the 64-bit extremes as lengths",
       "2 -9223372036854775808 +00000000000000000000001",
       {std::numeric_limits<std::int64_t>::min(), 1}},
      {"values after the last length are not read", "1 2 x 5 junk", {2}},
      {"count zero", "0\n3\n", {}},
      {"negative count", "-4 1 2", {}},
      {"count +0", "+0", {}},
      {"lowest count", "-9223372036854775808", {}},
  };
  std::vector<planted_run> runs;
  for (const auto& r : rows)
    runs.push_back({r.what, {}, {r.input}, 0, "", made(r.lengths)});
  expect_runs(runs);
}

TEST_F(Rungen, InputFileIsEmptyWhileItsLengthIsAwaited) {
  // Part of a length, or white space alone, is no length: it is awaited
  // whole, the file empty. So is a length padded with more zeros than the
  // run moves to make room, cut off by the end of its 64 KiB of input.
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  constexpr std::size_t kPadding = 70;
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"1 1", "2\n"},
      {utf16("1 1", true), utf16("2\n", true).substr(2)},
      {utf16("1   ", true), utf16("12\n", true).substr(2)},
      {"1" + std::string(kChunk - 1 - kPadding, ' ') + std::string(kPadding, '0'),
       "12\n"},
  };
  for (const auto& [first, rest] : pieces) {
    SCOPED_TRACE("awaited after " + std::to_string(first.size()) +
                 " bytes, over an earlier run");
    reset();
    plant({{".1.in", "7\n1111111"}, {".1.out", "7\n"}});
    child session = feed();
    session.say(first);
    EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".1.in"); }));
    EXPECT_TRUE(exists_empty(work_ / ".1.out"));
    session.say(rest);
    session.end();
    expect_outcome(wait_for(session), 0, "");
    EXPECT_EQ(left(), made({12}));
  }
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

#ifdef __linux__
// A descriptor closed however the test ends.
struct descriptor {
  int fd = -1;
  ~descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Whether the process `pid` waits in a read of its standard input, as Linux
// tells: the call it is blocked in, and the call's first argument.
bool reading_input(pid_t pid) {
  std::istringstream call(slurp("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  std::string fd;
  call >> number >> fd;
  return number == SYS_read && fd == "0x0";
}

// Whether the process `pid`, a child of the test, has ended; it is left to be
// waited for.
bool ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}
#endif

// At a terminal, Ctrl-D after some characters hands them over without a line
// end, and Ctrl-D at the start of a line ends the input: the run reads no
// more after that, though the terminal is still there and typed at. A read
// of a terminal returns one line at most, up to Enter or Ctrl-D, however
// much has been typed, so what each read gets does not hang on timing; each
// piece is typed only once the run waits in a read, as a person types, so
// that it is what that waiting read returns.
TEST_F(Rungen, EndTypedAtATerminalEndsTheInput) {
#ifdef RUNGEN_EMULATOR
  GTEST_SKIP() << "under an emulator the kernel tells the emulator's calls, not rungen's";
#endif
#ifndef __linux__
  GTEST_SKIP() << "only Linux tells here when a run waits in a read of its input";
#else
  constexpr char kCtrlD = '\x04';
  if (slurp("/proc/self/syscall").empty() || io_count(getpid(), "syscr:") < 0) {
    GTEST_SKIP() << "this system does not tell which call a process waits in, or how "
                    "many reads it has made";
  }
  const descriptor terminal{posix_openpt(O_RDWR | O_NOCTTY)};
  if (terminal.fd < 0) {
    GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  }
  const char* name = grantpt(terminal.fd) == 0 && unlockpt(terminal.fd) == 0
                         ? ptsname(terminal.fd)
                         : nullptr;
  if (name == nullptr) {
    GTEST_SKIP() << "the pseudo-terminal cannot be opened: " << std::strerror(errno);
  }
  const fs::path line = name;
  // Held open by the test as well, so that typing still reaches it once the
  // run has ended.
  const descriptor typed_at{open(line.c_str(), O_RDWR | O_NOCTTY)};
  termios modes{};
  if (typed_at.fd < 0 || tcgetattr(typed_at.fd, &modes) != 0) {
    GTEST_SKIP() << "the pseudo-terminal cannot be set up: " << std::strerror(errno);
  }
  // A line at a time, as a shell leaves a terminal for a program; without
  // the echo, which nothing here would read.
  modes.c_lflag |= static_cast<tcflag_t>(ICANON);
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  modes.c_cc[VEOF] = kCtrlD;
  ASSERT_EQ(tcsetattr(typed_at.fd, TCSANOW, &modes), 0) << std::strerror(errno);

  child session = start({}, line);
  const auto type = [&](std::string_view keys) {
    EXPECT_EQ(write(terminal.fd, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  };
  // Until the run, past the read that was the `reads`th it made, waits in
  // its next read of the terminal, or has ended; the reads it has made. A
  // read that was waiting shows as waiting until it returns, and only then
  // is counted.
  const auto waits_after = [&](long reads) {
    long made = reads;
    EXPECT_TRUE(eventually([&] {
      if (ended(session.pid)) return true;
      made = io_count(session.pid, "syscr:");
      return made > reads && reading_input(session.pid);
    })) << "the run neither waits for its input nor ends";
    return made;
  };
  long reads = waits_after(-1);
  type("2\n");
  reads = waits_after(reads);
  EXPECT_TRUE(exists_empty(work_ / ".1.in")) << "test 1 is not begun";
  type(std::string("5") + kCtrlD);
  reads = waits_after(reads);
  EXPECT_TRUE(exists_empty(work_ / ".1.in")) << "5 may yet be the start of a length";
  type(std::string(1, kCtrlD));
  waits_after(reads);
  // A run that reads on after the end takes this as test 2's length.
  type("3\n");
  if (!eventually([&] { return ended(session.pid); })) {
    ADD_FAILURE() << "the run still waits once its input has ended";
    session.kill_now();
  }
  expect_outcome(wait_for(session), 1,
                 "rungen: test 2: case length: missing at end of input\n");
  EXPECT_EQ(left(), made({5}));
#endif
}

// A pipe that is closed right after the last value, with no white space
// after it, ends that value as the end of a file does.
TEST_F(Rungen, PipedInputMayEndRightAfterAValue) {
  child session = feed();
  session.say("2 3 4");
  session.end();
  expect_outcome(wait_for(session), 0, "");
  EXPECT_EQ(left(), made({3, 4}));
}

// Text as editors and shells save it: a mark of its encoding at the start is
// no part of the first value, and UTF-16 reads as ASCII does.
TEST_F(Rungen, InputMarkedWithItsEncodingReadsAsText) {
  struct row {
    const char* what;
    std::string input;
    int status;
    std::string err;
    std::vector<std::int64_t> complete;
  };
  const std::string length1 = "rungen: test 1: case length: \"";
  const std::vector<row> rows = {
      {"UTF-8 with a mark",
       "\xEF\xBB\xBF"
       "2 3 4",
       0,
       "",
       {3, 4}},
      {"UTF-8 with a mark and CR LF lines",
       "\xEF\xBB\xBF"
       "2\r\n3\r\n4\r\n",
       0,
       "",
       {3, 4}},
      {"UTF-16LE with a mark and CR LF lines",
       utf16("2\r\n3\r\n4\r\n", true),
       0,
       "",
       {3, 4}},
      {"UTF-16BE with a mark", utf16("2\t3 4", false), 0, "", {3, 4}},
      {"a bad count after a UTF-8 mark is quoted without it",
       "\xEF\xBB\xBF"
       "two",
       1,
       "rungen: test count: \"two" + kNotAValue,
       {}},
      {"a UTF-8 mark further on is a bad word",
       "2 \xEF\xBB\xBF"
       "3 4",
       1,
       length1 + "???3" + kNotAValue,
       {}},
      {"a UTF-16 mark further on is a bad word",
       utf16("1 ", true) + "\xFF\xFE" + utf16("5", true).substr(2),
       1,
       length1 + "?5" + kNotAValue,
       {}},
      {"UTF-16 with a digit that is not ASCII",
       utf16("2 3", true) + "\x63\x06" + utf16(" 4", true).substr(2),
       1,
       length1 + "3?" + kNotAValue,
       {}},
      {"UTF-16 cut in the middle of a unit",
       utf16("2 3 4", true) + "5",
       1,
       "rungen: test 2: case length: \"4?" + kNotAValue,
       {3}},
  };
  std::vector<planted_run> runs;
  for (const auto& r : rows) {
    runs.push_back({r.what, {}, {r.input}, r.status, r.err, made(r.complete)});
  }
  expect_runs(runs);
}

// Fed a value at a time, UTF-16 is read as it is wanted, as ASCII is, and a
// unit may come in two pieces: here the one that ends test 2's length, so
// that test 2's input file must wait empty for the rest of it.
TEST_F(Rungen, Utf16IsReadAValueAtATime) {
  plant({{".2.in", text("9\n000000000")}});
  child session = feed();
  session.say(utf16("2\r\n", true));
  EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".1.in"); }));
  session.say(utf16("3\r\n4", true).substr(2) + "\r");
  EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".2.in"); }));
  EXPECT_EQ(slurp(work_ / ".1.in"), text("3\n111"));
  session.say(std::string("\0\n\0", 3));
  session.end();
  expect_outcome(wait_for(session), 0, "");
  EXPECT_EQ(left(), made({3, 4}));
}

TEST_F(Rungen, BadInputStopsWithTheCompleteTestsOnly) {
  struct row {
    const char* what;
    std::string input;
    std::string err;
    std::vector<std::int64_t> complete;
  };
  const std::string count = "rungen: test count: ";
  const std::string length1 = "rungen: test 1: case length: ";
  const std::vector<row> rows = {
      {"empty input", "", count + "missing at end of input\n", {}},
      {"only white space", " \n\t\r\n", count + "missing at end of input\n", {}},
      {"count a word", "two\n1\n", count + "\"two" + kNotAValue, {}},
      {"count above the range",
       "9223372036854775808 1",
       count + "\"9223372036854775808" + kNotAValue,
       {}},
      {"a count of 20 digits, of which the first 19 would fit",
       "10000000000000000000 1",
       count + "\"10000000000000000000" + kNotAValue,
       {}},
      {"a length of 20 digits below the range",
       "1 -10000000000000000000",
       length1 + "\"-10000000000000000000" + kNotAValue,
       {}},
      {"length missing",
       "3\n4\n",
       "rungen: test 2: case length: missing at end of input\n",
       {4}},
      {"length a word",
       "2 4 five",
       "rungen: test 2: case length: \"five" + kNotAValue,
       {4}},
      {"sign alone", "1 -", length1 + "\"-" + kNotAValue, {}},
      {"plus alone", "1 +", length1 + "\"+" + kNotAValue, {}},
      {"two signs", "1 +-5", length1 + "\"+-5" + kNotAValue, {}},
      {"sign after digits", "1 5-", length1 + "\"5-" + kNotAValue, {}},
      {"digits then letters", "1 12a", length1 + "\"12a" + kNotAValue, {}},
      {"a decimal point", "1 1.5", length1 + "\"1.5" + kNotAValue, {}},
      {"hexadecimal", "1 0x10", length1 + "\"0x10" + kNotAValue, {}},
      {"above the range",
       "1 9223372036854775808",
       length1 + "\"9223372036854775808" + kNotAValue,
       {}},
      {"below the range",
       "1 -9223372036854775809",
       length1 + "\"-9223372036854775809" + kNotAValue,
       {}},
      {"padded above the range",
       "1 0009223372036854775808",
       length1 + "\"0009223372036854775808" + kNotAValue,
       {}},
      {"a long word is cut short",
       "1 " + std::string(40, 'x'),
       length1 + "\"" + std::string(32, 'x') + "..." + kNotAValue,
       {}},
      {"control bytes are not echoed",
       "1 \x1b[2J\x01\x7f~",
       length1 + "\"?[2J??~" + kNotAValue,
       {}},
  };
  std::vector<planted_run> runs;
  for (const auto& r : rows)
    runs.push_back({r.what, {}, {r.input}, 1, r.err, made(r.complete)});
  expect_runs(runs);
}

// A word that never ends, as from /dev/zero, ends the run as soon as its
// answer is settled: once it is bad and as much of it is read as the message
// shows, or once it has more digits than any value. Should it be read to its
// end, the CPU-time limit ends the run by a signal instead.
TEST_F(Rungen, EndlessWordEndsTheRunOnceItsAnswerIsSettled) {
  if (const auto why = no_threads_here(); !why.empty()) GTEST_SKIP() << why;
  struct row {
    const char* what;
    std::string start;
    char endless;
    std::string err;
    std::vector<std::int64_t> complete;
  };
  const auto shown = [](char c) {
    return "\"" + std::string(32, c) + "..." + kNotAValue;
  };
  const std::string count = "rungen: test count: ";
  const std::vector<row> rows = {
      {"NUL bytes", "", '\0', count + shown('?'), {}},
      {"letters", "", 'a', count + shown('a'), {}},
      {"minus signs", "", '-', count + shown('-'), {}},
      {"digits of the count", "", '9', count + shown('9'), {}},
      {"digits of a length, past complete tests",
       "3 4\n2 ",
       '9',
       "rungen: test 3: case length: " + shown('9'),
       {4, 2}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    launch how;
    how.cpu_seconds = 20;
    child session = feed(how);
    const std::string block(1 << 16, r.endless);
    std::thread pourer([&] {
      if (session.pour(r.start)) {
        while (session.pour(block)) {
        }
      }
    });
    const outcome got = wait_for(session);
    pourer.join();
    session.end();
    expect_outcome(got, 1, r.err);
    EXPECT_EQ(left(), made(r.complete));
  }
}

}  // namespace
}  // namespace rungen_test
