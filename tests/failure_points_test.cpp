// Every call rungen makes on its input and its files, made to fail in turn,
// and interrupted in turn: after each, every test is whole, untouched or
// absent, as each call's place in the run says. A preloaded shim
// (fault_shim.c) logs the calls and picks one.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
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
      {"a rerun of the same lengths, whose answers stay",
       made({4, 0, 5}),
       "3 4 0 5\n",
       {4, 0, 5}},
      // A link to a file of two names makes the run look at every name
      // before the first test.
      {"a rerun beside a link to a file of two names, beyond the count",
       made({4, 0}) +
           folder{{".7.in", "x"}, {".8.in", "=> .7.in"}, {".9.in", "-> .7.in"}},
       "2 4 5\n",
       {4, 5}},
  };
  return all;
}

// Where the first write is among `calls`, to the file `name` or to any;
// past the last where there is none.
std::size_t first_write(const std::vector<call>& calls, const std::string& name = "") {
  return static_cast<std::size_t>(std::find_if(calls.begin(), calls.end(),
                                               [&](const call& c) {
                                                 return c.kind == "write" &&
                                                        (name.empty() || c.name == name);
                                               }) -
                                  calls.begin());
}

bool is_open(const call& c) {
  return c.kind == "create" || c.kind == "open" || c.kind == "reopen";
}

// What stops at call `at` of a clean run: the test it belongs to, and whether
// that test is still untouched there.
struct stop {
  int test = 0;  // 0 where no test is begun
  bool untouched = false;
  int complete = 0;  // the tests before it that are whole
};

bool ends_with(const std::string& name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A test is untouched until its input file is made, or an earlier run's
// answer of it is changed: where the input file was there, its answer file
// is opened and looked at first, and changes nothing.
stop stop_at(const std::vector<call>& calls, std::size_t at) {
  stop s;
  int making = 0;
  bool changed = false;
  // The folder is looked at, its names too where it must be, before the
  // count is read: before any test.
  const auto count_read = std::find_if(calls.begin(), calls.end(),
                                       [](const call& c) { return c.kind == "read"; });
  if (at <= static_cast<std::size_t>(count_read - calls.begin())) {
    return s;
  }
  for (std::size_t i = 0; i < at; ++i) {
    const call& c = calls[i];
    if (is_open(c) && ends_with(c.name, ".in")) {
      making = test_of(c.name);
      changed = c.kind == "create";
    } else if (c.kind == "close" && ends_with(c.name, ".out")) {
      s.complete = test_of(c.name);
      making = 0;
    } else if (c.kind != "open" && c.kind != "stat" && c.kind != "read" &&
               c.kind != "poll") {
      changed = true;
    }
  }
  const call& c = calls[at];
  if (c.kind == "read" || c.kind == "poll" ||
      c.name == ".") {  // the folder is held before any test
    s.test = making;
    return s;
  }
  s.test = test_of(c.name);
  const bool earlier_answer = ends_with(c.name, ".out") && !changed;
  s.untouched = (is_open(c) && c.kind != "reopen" && ends_with(c.name, ".in")) ||
                (earlier_answer && (c.kind == "open" || c.kind == "stat"));
  return s;
}

// What a run stopped at `s` leaves: the tests before it whole, its own
// untouched or absent, and those after it as they were.
folder left_by(const stop& s, const folder& earlier, const folder& whole) {
  folder expected;
  const auto add = [&](const folder& from, int test) {
    for (const char* suffix : {".in", ".out"}) {
      const std::string name = "." + std::to_string(test) + suffix;
      if (const auto it = from.find(name); it != from.end()) expected[name] = it->second;
    }
  };
  std::set<int> tests;
  for (const auto& [name, content] : earlier + whole) tests.insert(test_of(name));
  for (const int test : tests) {
    if (test <= s.complete || (s.test != 0 && test < s.test)) {
      add(whole, test);
    } else if (test != s.test || s.untouched) {
      add(earlier, test);
    }
  }
  return expected;
}

// An earlier run's input file whose length came with it is written over in
// place: not cut before its first write, which would free its blocks only to
// allocate them again. The first such file cut first, or nothing.
std::string cut_before_written_over(const std::vector<call>& calls) {
  std::set<std::string> writing;
  for (const call& c : calls) {
    if (c.kind == "open" && ends_with(c.name, ".in")) writing.insert(c.name);
    if (c.kind == "write") writing.erase(c.name);
    if (c.kind == "cut" && writing.count(c.name)) return c.name;
  }
  return "";
}

// Calls whose failure the run works around: laying out or sharing blocks,
// which a filesystem may not do, and the open that sharing needs. Only room
// that runs out is a failure there. A folder that cannot be held ends the
// run before it touches anything, as does one that cannot be listed.
bool worked_around(const std::vector<call>& calls, std::size_t at, int error) {
  const call& c = calls[at];
  // The open for sharing is checked to be of the same file, then let go.
  const auto after = [&](std::size_t back, const char* kind) {
    return at >= back && calls[at - back].kind == kind;
  };
  if (c.kind == "reopen" || (c.kind == "stat" && after(1, "reopen")) ||
      (c.kind == "close" && after(2, "reopen"))) {
    return true;
  }
  if (c.kind == "probe") return true;
  return (c.kind == "reserve" || c.kind == "share") && error != ENOSPC;
}

class FailurePoints : public Rungen, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    Rungen::SetUp();
    if (GetParam() != "here") {
      if (const auto why = use_filesystem(GetParam()); !why.empty()) GTEST_SKIP() << why;
    }
  }

  // A run on `input` with the shim, set as `settings` say.
  static launch with_shim(const std::string& input,
                          const std::vector<std::string>& settings) {
    launch how{input};
    how.environment = {"LD_PRELOAD=" RUNGEN_FAULT_SHIM,
                       // The sanitizers' runtime need not come first.
                       "ASAN_OPTIONS=verify_asan_link_order=0"};
    how.environment.insert(how.environment.end(), settings.begin(), settings.end());
    return how;
  }

  // The same, of `s` over its earlier run.
  outcome run_with(const scenario& s, const std::vector<std::string>& settings) {
    reset();
    plant(s.earlier);
    return run(with_shim(s.input, settings));
  }

  // What a clean run of a scenario showed, for the runs that fault it.
  struct clean_run {
    std::string reads;  // the setting of how much a read of its input takes
    folder earlier;     // what it ran over
    folder whole;       // what it made
    std::vector<call> calls;
  };

  // Runs each scenario clean, its input read whole and two bytes at a time,
  // and hands what it showed to `fault_it`, which returns false to stop.
  void after_clean_runs(
      const std::vector<scenario>& all,
      const std::function<bool(const scenario&, const clean_run&)>& fault_it) {
    const auto log_file = root_ / "calls";
    for (const auto& s : all) {
      for (const std::string read_max : {"0", "2"}) {
        SCOPED_TRACE(std::string(s.what) +
                     (read_max == "0" ? "" : ", input read 2 bytes at a time"));
        clean_run clean{"RUNGEN_FAULT_READ_MAX=" + read_max,
                        shown(as_planted(s.earlier)),
                        shown(made(s.lengths)),
                        {}};
        expect_outcome(
            run_with(s, {clean.reads, "RUNGEN_FAULT_LOG=" + log_file.string()}), 0, "");
        ASSERT_EQ(left(), clean.earlier + clean.whole);
        clean.calls = read_log(log_file);
        ASSERT_FALSE(clean.calls.empty()) << "the shim saw no call";
        if (!fault_it(s, clean) || HasFailure()) return;
      }
    }
  }
};

// A fault: an error number the call fails with, or a signal raised just
// before it.
struct fault {
  int error = 0;
  int signal = 0;
  std::string what() const {
    return signal != 0 ? std::string("SIGINT before") : std::strerror(error);
  }
};

TEST_P(FailurePoints, EveryTestIsWholeUntouchedOrAbsent) {
  long tried = 0;
  after_clean_runs(scenarios(), [&](const scenario& s, const clean_run& clean) {
    const auto& [reads, earlier, whole, calls] = clean;
    // Each file is opened once, and again only to share its blocks; a
    // guess that a name is new, or that it exists, misses once at most.
    std::map<std::string, int> opens;
    for (const call& c : calls) {
      if (c.kind == "create" || c.kind == "open") ++opens[c.name];
    }
    int missed = 0;
    for (const auto& [name, n] : opens) {
      EXPECT_LE(n, 2) << name << " opened " << n << " times";
      missed += n - 1;
    }
    EXPECT_LE(missed, 1) << "names opened twice where once serves";
    if (reads == "RUNGEN_FAULT_READ_MAX=0") {
      EXPECT_EQ(cut_before_written_over(calls), "");
    }

    for (const fault f : {fault{EIO}, fault{ENOSPC}, fault{0, SIGINT}}) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        ++tried;
        const call& c = calls[i];
        SCOPED_TRACE(f.what() + " at call " + std::to_string(i + 1) + ", " + c.kind +
                     " " + c.name);
        const outcome got = run_with(
            s, {reads, "RUNGEN_FAULT_AT=" + std::to_string(i + 1),
                f.signal != 0 ? "RUNGEN_FAULT_SIGNAL=" + std::to_string(f.signal)
                              : "RUNGEN_FAULT_ERRNO=" + std::to_string(f.error)});
        const folder now = left();
        if (f.signal != 0) {
          expect_ended_by(got, f.signal);
          EXPECT_EQ(now, left_by(stop_at(calls, i), earlier, whole));
        } else if (worked_around(calls, i, f.error)) {
          expect_outcome(got, 0, "");
          EXPECT_EQ(now, earlier + whole);
        } else {
          expect_outcome(got, 1,
                         "rungen: " + c.name + ": " + std::strerror(f.error) + "\n");
          EXPECT_EQ(now, left_by(stop_at(calls, i), earlier, whole));
        }
        if (HasFailure()) return false;
      }
    }
    return true;
  });
  std::printf("failure points tried on %s: %ld\n", GetParam().c_str(), tried);
}

// Input that comes a byte at a time reads as it does whole: a mark of its
// encoding, a UTF-16 unit and a CR LF may each come in pieces.
TEST_P(FailurePoints, InputThatComesAByteAtATimeReadsAsWhole) {
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"a UTF-8 mark",
       "\xEF\xBB\xBF"
       "2 3 4"},
      {"a UTF-16 mark and CR LF lines", std::string("\xFF\xFE"
                                                    "2\0\r\0\n\0"
                                                    "3\0\r\0\n\0"
                                                    "4\0\r\0\n\0",
                                                    20)},
      {"CR LF lines", "2\r\n3\r\n4\r\n"},
  };
  for (const auto& [what, input] : inputs) {
    SCOPED_TRACE(what);
    const outcome got = run_with({what, {}, input, {3, 4}}, {"RUNGEN_FAULT_READ_MAX=1"});
    expect_outcome(got, 0, "");
    EXPECT_EQ(left(), made({3, 4}));
  }
}

// A mark whose first byte comes alone in the first read, and the rest of it
// in a read that fills the buffer: that read takes only the room the first
// byte left, whichever the mark. Reading past the buffer shows only in the
// sanitizers' build, as their report and a failing status.
TEST_P(FailurePoints, MarkWhoseFirstByteComesAloneIsReadIntoTheRoomLeft) {
  const std::string spaces(70000, ' ');
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"UTF-8", "\xEF\xBB\xBF" + spaces + "1 5"},
      {"UTF-16LE", utf16(spaces + "1 5", true)},
      {"UTF-16BE", utf16(spaces + "1 5", false)},
  };
  for (const auto& [what, input] : inputs) {
    SCOPED_TRACE(what);
    const outcome got =
        run_with({what, {}, input, {5}}, {"RUNGEN_FAULT_FIRST_READ_MAX=1"});
    expect_outcome(got, 0, "");
    EXPECT_EQ(left(), made({5}));
  }
}

// A length that came whole is known to have, however the input is encoded,
// the last one too, after which the input has ended, and the earlier file
// it is for is written over in place.
TEST_P(FailurePoints, EarlierInputsAreWrittenOverInPlaceInEveryEncoding) {
  const auto log_file = root_ / "calls";
  struct row {
    const char* what;
    std::string input;
    const char* read_max;  // bytes a read takes at most; 0 for all there is
  };
  const std::string utf16le(
      "\xFF\xFE"
      "2\0 \0"
      "3\0 \0"
      "4\0",
      12);
  const std::vector<row> rows = {
      {"bytes", "2 3 4", "0"},
      {"UTF-8 with a mark",
       "\xEF\xBB\xBF"
       "2 3 4",
       "0"},
      {"UTF-16LE", utf16le, "0"},
      {"UTF-16BE",
       std::string("\xFE\xFF"
                   "\0"
                   "2\0 \0"
                   "3\0 \0"
                   "4",
                   12),
       "0"},
      {"UTF-16LE, read up to the space after test 1's length", utf16le, "10"},
  };
  for (const auto& [what, input, read_max] : rows) {
    SCOPED_TRACE(what);
    const outcome got = run_with({what, made({5, 6}), input, {3, 4}},
                                 {"RUNGEN_FAULT_LOG=" + log_file.string(),
                                  std::string("RUNGEN_FAULT_READ_MAX=") + read_max});
    expect_outcome(got, 0, "");
    EXPECT_EQ(left(), made({3, 4}));
    EXPECT_EQ(cut_before_written_over(read_log(log_file)), "")
        << "the last length too is known whole: the input ends there";
  }
}

// An interrupt that comes while a failure is being undone neither stops the
// undo nor turns the failure into death by the signal.
TEST_P(FailurePoints, InterruptDuringTheUndoOfAFailureIsHeldOff) {
  const scenario& s = scenarios()[1];
  const auto log_file = root_ / "calls";
  expect_outcome(run_with(s, {"RUNGEN_FAULT_LOG=" + log_file.string()}), 0, "");
  const std::vector<call> calls = read_log(log_file);
  const std::size_t write = first_write(calls);
  ASSERT_LT(write, calls.size());
  const outcome got =
      run_with(s, {"RUNGEN_FAULT_AT=" + std::to_string(write + 1),
                   "RUNGEN_FAULT_UNLINK_SIGNAL=" + std::to_string(SIGINT)});
  expect_outcome(got, 1,
                 "rungen: " + calls[write].name + ": " + std::strerror(EIO) + "\n");
  EXPECT_EQ(left(),
            left_by(stop_at(calls, write), shown(s.earlier), shown(made(s.lengths))));
}

// A folder that cannot be held, or listed, ends the run before anything is
// touched, with the reason; only a filesystem that takes no locks at all
// lets the run go on without.
TEST_P(FailurePoints, FolderThatCannotBeHeldEndsTheRunUntouched) {
  const scenario s{"a rerun", made({5, 6}), "2 3 4", {3, 4}};
  struct row {
    const char* kind;
    int error;
    int status;
  };
  const std::vector<row> rows = {
      {"folder", EMFILE, 1}, {"folder", ENFILE, 1}, {"folder", EACCES, 1},
      {"lock", EIO, 1},      {"lock", ENOLCK, 0},   {"lock", EOPNOTSUPP, 0},
      {"list", EIO, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + " fails with " + std::strerror(r.error));
    const outcome got = run_with(s, {std::string("RUNGEN_FAULT_KIND=") + r.kind,
                                     "RUNGEN_FAULT_ERRNO=" + std::to_string(r.error)});
    expect_outcome(
        got, r.status,
        r.status == 0 ? "" : "rungen: .: " + std::string(std::strerror(r.error)) + "\n");
    EXPECT_EQ(left(), r.status == 0 ? made({3, 4}) : s.earlier);
  }
  // Beside a run that holds the folder, one with no descriptor for the lock
  // does not go on without it.
  reset();
  while_a_run_holds_the_folder([&] {
    expect_outcome(
        run(with_shim("1 9", {"RUNGEN_FAULT_KIND=folder",
                              "RUNGEN_FAULT_ERRNO=" + std::to_string(EMFILE)})),
        1, "rungen: .: " + std::string(std::strerror(EMFILE)) + "\n");
  });
}

// Every long case is laid out before its first digit is written, and where
// the filesystem refuses, it is asked once a run rather than once a case.
TEST_P(FailurePoints, EveryLongCaseIsReservedUntilTheFilesystemRefuses) {
#ifndef RUNGEN_HAVE_FALLOCATE
  GTEST_SKIP() << "this build reserves nothing: it has no fallocate";
#endif
  const auto log_file = root_ / "calls";
  // Longer than a write, too short to share blocks.
  // A short case between them is not worth laying out.
  const scenario s{"two long cases", {}, "3 2000000 5 2000001", {2000000, 5, 2000001}};
  struct row {
    const char* what;
    std::vector<std::string> settings;
    std::vector<std::string> reserved;
  };
  const std::vector<row> rows = {
      {"a filesystem that reserves", {}, {".1.in", ".3.in"}},
      {"one that refuses",
       {"RUNGEN_FAULT_KIND=reserve", "RUNGEN_FAULT_ERRNO=" + std::to_string(EOPNOTSUPP)},
       {".1.in"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> settings = r.settings;
    settings.push_back("RUNGEN_FAULT_LOG=" + log_file.string());
    expect_outcome(run_with(s, settings), 0, "");
    EXPECT_EQ(left(), shown(made(s.lengths)));
    std::vector<std::string> reserved;
    std::set<std::string> written;
    for (const call& c : read_log(log_file)) {
      if (c.kind == "write") written.insert(c.name);
      if (c.kind == "reserve") {
        reserved.push_back(c.name);
        EXPECT_EQ(written.count(c.name), 0u) << c.name << " reserved after a write";
      }
    }
    EXPECT_EQ(reserved, r.reserved);
  }
}

// A kill that nothing can catch, just before or just after each call of a
// few small reruns in turn, leaves no test wrong: this run's tests up to
// some test, then at most one incomplete, its answer empty or none, then
// the earlier run's.
TEST_P(FailurePoints, KillAtEveryCallLeavesNoTestWrong) {
  const std::vector<scenario> reruns = {
      {"the same lengths", made({4, 0, 5, 2}), "4 4 0 5 2\n", {4, 0, 5, 2}},
      {"other lengths", made({2, 7, 9, 0}), "4 4 0 5 3\n", {4, 0, 5, 3}},
      {"mixed, with lengths whose answers agree",
       made({4, -50, 9, -3}),
       "4 4 -3 5 -50\n",
       {4, -3, 5, -50}},
      {"a long case of the same length",
       made({kLong, 3}),
       "2 " + std::to_string(kLong) + " 3\n",
       {kLong, 3}},
  };
  long tried = 0;
  after_clean_runs(reruns, [&](const scenario& s, const clean_run& clean) {
    for (std::size_t i = 1; i <= clean.calls.size(); ++i) {
      for (const bool after : {false, true}) {
        ++tried;
        SCOPED_TRACE("killed " + std::string(after ? "after" : "before") + " call " +
                     std::to_string(i));
        std::vector<std::string> settings = {
            clean.reads, "RUNGEN_FAULT_AT=" + std::to_string(i),
            "RUNGEN_FAULT_SIGNAL=" + std::to_string(SIGKILL)};
        if (after) settings.push_back("RUNGEN_FAULT_AFTER=1");
        expect_ended_by(run_with(s, settings), SIGKILL);
        EXPECT_EQ(
            out_of_order(left(), clean.earlier, clean.whole, s.lengths.size(), false),
            "");
        if (HasFailure()) return false;
      }
    }
    return true;
  });
  std::printf("kills tried on %s: %ld\n", GetParam().c_str(), tried);
}

// An earlier answer stays only where it is the test's own and the new input,
// as long as the earlier one, goes out in one whole write: elsewhere it is
// emptied before the input is touched, so that a kill just before the
// input's first write leaves it empty.
TEST_P(FailurePoints, EarlierAnswerStaysOnlyWhereNoKillCanLeaveItWrong) {
  const auto log_file = root_ / "calls";
  struct row {
    scenario s;
    const char* read_max;
    std::string answer_left;  // at the kill
    // Where its input is cut in two, and the rest comes only once the run
    // has begun its test, as typed; 0 where it comes whole.
    std::size_t typed_at = 0;
  };
  const std::string long_case = std::to_string(kLong);
  // "1 5", its length padded with `zeros` zeros that end the first 64 KiB.
  const auto padded_cut = [](std::size_t zeros) {
    constexpr std::size_t kChunk = 64 << 10;
    return "1" + std::string(kChunk - 1 - zeros, ' ') + std::string(zeros, '0') + "5\n";
  };
  const std::vector<row> rows = {
      {{"the same length, there to be read", made({5}), "1 5\n", {5}}, "0", "5\n"},
      {{"a length that changes", made({5}), "1 6\n", {6}}, "0", ""},
      // A length of 0 or less taken for one digit would make this input as
      // long as the earlier one, and its answer 1.
      {{"a length of 0 over an input of one digit",
        {{".1.in", "1\n1"}, {".1.out", "1\n"}},
        "1 0\n",
        {0}},
       "0",
       ""},
      {{"lengths whose answers agree, the input shorter",
        {{".1.in", "-50\n"}, {".1.out", "0\n"}},
        "1 -3\n",
        {-3}},
       "0",
       ""},
      {{"a long case of the same length",
        made({kLong}),
        "1 " + long_case + "\n",
        {kLong}},
       "0",
       ""},
      {{"an answer edited by hand",
        {{".1.in", "5\n11111"}, {".1.out", "7\n"}},
        "1 5\n",
        {5}},
       "0",
       ""},
      {{"an input that a killed run left partial",
        {{".1.in", "5\n11"}, {".1.out", ""}},
        "1 5\n",
        {5}},
       "0",
       ""},
      {{"a length not there yet", made({5}), "1 5\n", {5}}, "0", "", 2},
      {{"a length of which a digit is there, the rest to come", made({5}), "1 5\n", {5}},
       "0",
       "",
       3},
      {{"an answer that begins with the test's own, more after it",
        {{".1.in", "5\n11111"}, {".1.out", "5\n5\n"}},
        "1 5\n",
        {5}},
       "0",
       ""},
      // A length cut by the end of the first 64 KiB read is there to be
      // read where the part before that end is moved to make room: 64
      // bytes at most.
      {{"a padded length cut by the first read, 64 of its bytes before",
        made({5}),
        padded_cut(64),
        {5}},
       "0",
       "5\n"},
      {{"the same, 65 of its bytes before", made({5}), padded_cut(65), {5}}, "0", ""},
      // "4091\n" and its digits: 4096 bytes, one page.
      {{"an input of one page", made({4091}), "1 4091\n", {4091}}, "0", "4091\n"},
      {{"an input of one byte more", made({4092}), "1 4092\n", {4092}}, "0", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.s.what);
    const std::string reads = std::string("RUNGEN_FAULT_READ_MAX=") + r.read_max;
    // The first piece, and the rest once the run awaits it, its answer
    // emptied.
    const auto run_it = [&](const std::vector<std::string>& settings) {
      if (r.typed_at == 0) return run_with(r.s, settings);
      reset();
      plant(r.s.earlier);
      child session = feed(with_shim("", settings));
      session.say(r.s.input.substr(0, r.typed_at));
      EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".1.out"); }));
      session.say(r.s.input.substr(r.typed_at));
      session.end();
      return wait_for(session);
    };
    expect_outcome(run_it({reads, "RUNGEN_FAULT_LOG=" + log_file.string()}), 0, "");
    EXPECT_EQ(left(), shown(made(r.s.lengths)));
    const std::vector<call> calls = read_log(log_file);
    ASSERT_LT(first_write(calls, ".1.in"), calls.size());
    // Picked by what it is: a run that waits makes more calls before it.
    expect_ended_by(run_it({reads, "RUNGEN_FAULT_ON=write .1.in",
                            "RUNGEN_FAULT_SIGNAL=" + std::to_string(SIGKILL)}),
                    SIGKILL);
    const folder now = left();
    ASSERT_TRUE(now.count(".1.out"));
    EXPECT_EQ(now.at(".1.out"), r.answer_left);
  }
}

// Where the listing tells no entry's type, as some filesystems' do not, each
// entry is asked; where it numbers files apart from what an open tells, a
// link's end is found by its name: either way, the same names are found one
// file.
TEST_P(FailurePoints, ListingThatTellsLessFindsTheSameNames) {
  const folder merged = made({3, 1, 1, 1, 3}) + folder{{".5.out", "=> .1.out"}};
  const folder linked = made({4, 5, 4}) + folder{{".3.in", "-> .1.in"}};
  struct row {
    scenario s;
    int status;
    std::string err;
    folder expected;
  };
  const std::vector<row> rows = {
      {{"equal answers made one file", merged, "1 9", {}},
       1,
       "rungen: .1.out: is the same file as .5.out\n",
       made({3, 1, 1, 1, 3})},
      {{"a later input a link to an earlier one", linked, "2 7 8", {}},
       1,
       "rungen: .1.in: is the same file as .3.in\n",
       linked},
      {{"a rerun of plain files", made({2, 3}), "2 4 5", {}}, 0, "", made({4, 5})},
  };
  for (const char* listing : {"RUNGEN_FAULT_NO_TYPES=1", "RUNGEN_FAULT_LISTED_APART=1"}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.s.what) + ", " + listing);
      expect_outcome(run_with(r.s, {listing}), r.status, r.err);
      EXPECT_EQ(left(), r.expected);
    }
  }
  // Test 1's input has a name outside the folder, which makes the run look
  // at every name; the numbers listed apart are then let go of, and the
  // names listed are asked for the pair of two other names.
  SCOPED_TRACE("two later answers one file, found once the numbers are let go of");
  reset();
  const folder earlier = made({3, 1, 1}) + folder{{".3.out", "=> .2.out"}};
  plant(earlier);
  fs::create_hard_link(work_ / ".1.in", work_.parent_path() / "kept");
  expect_outcome(run(with_shim("3 3 5 6", {"RUNGEN_FAULT_LISTED_APART=1"})), 1,
                 "rungen: .2.out: is the same file as .3.out\n");
  EXPECT_EQ(left(), made({3, 1, 1}));
}

// The input of a run of these lengths.
std::string input_of(const std::vector<std::int64_t>& lengths) {
  std::string input = std::to_string(lengths.size());
  for (const std::int64_t n : lengths) input += " " + std::to_string(n);
  return input + "\n";
}

// Whether the process `pid` is stopped, as Linux tells.
bool stopped(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// A run fed a length at a time reads the notice of changes at each wait,
// and finds there the files it made itself, each told apart from
// another's: it lists the folder once, at its start.
TEST_P(FailurePoints, RunFedALengthAtATimeListsTheFolderOnce) {
  if (!kChangesTold) GTEST_SKIP() << "without a notice of changes, no notice is read";
  const auto log_file = root_ / "calls";
  constexpr int kTests = 5;
  child session = feed(with_shim("", {"RUNGEN_FAULT_LOG=" + log_file.string()}));
  session.say(std::to_string(kTests) + " 3 ");
  std::vector<std::int64_t> lengths = {3};
  for (int k = 2; k <= kTests; ++k) {
    const std::string input = "." + std::to_string(k) + ".in";
    ASSERT_TRUE(eventually([&] { return exists_empty(work_ / input); }));
    session.say("3 ");
    lengths.push_back(3);
  }
  session.end();
  expect_outcome(wait_for(session), 0, "");
  EXPECT_EQ(left(), made(lengths));
  EXPECT_EQ(count_of(read_log(log_file), "list"), 1u);
}

// A rerun whose inputs have other names outside the folder as well, as a
// snapshot of hard links beside it (`cp -al`) gives them, and whose answers
// it makes again, lists the folder a few times however many tests it has:
// each answer it makes changes the folder, but a name beyond the folder is
// no reason to list the folder again at each test.
TEST_P(FailurePoints, RerunOfInputsNamedElsewhereListsTheFolderAFewTimes) {
  const auto log_file = root_ / "calls";
  const fs::path backup = work_.parent_path() / "backup";
  // The listing at the start, and a few more at most.
  constexpr std::size_t kListingsMax = 3;
  std::vector<std::size_t> listings;
  for (const std::size_t tests : {std::size_t{100}, std::size_t{400}}) {
    SCOPED_TRACE(std::to_string(tests) + " tests");
    std::vector<std::int64_t> lengths;
    for (std::size_t k = 1; k <= tests; ++k) {
      lengths.push_back(static_cast<std::int64_t>(k % 7));
    }
    const folder whole = made(lengths);
    folder inputs;
    for (const auto& [name, content] : whole) {
      if (ends_with(name, ".in")) inputs[name] = content;
    }
    reset();
    fs::remove_all(backup);
    fs::create_directory(backup);
    plant(inputs);
    for (const auto& [name, content] : inputs) {
      fs::create_hard_link(work_ / name, backup / name);
    }
    expect_outcome(
        run(with_shim(input_of(lengths), {"RUNGEN_FAULT_LOG=" + log_file.string()})), 0,
        "");
    EXPECT_EQ(left(), whole);
    folder kept;
    for (const auto& entry : fs::directory_iterator(backup)) {
      kept[entry.path().filename().string()] = slurp(entry.path());
    }
    EXPECT_EQ(kept, inputs) << "the snapshot's names lead to other content";
    listings.push_back(count_of(read_log(log_file), "list"));
  }
  EXPECT_EQ(listings[0], listings[1]) << "the folder is listed more for more tests";
  EXPECT_LE(listings[1], kListingsMax);
}

// A name of one file, reached by no link, costs nothing to rule out: in a
// rerun, each test name is looked at only by the open of it, and a link
// costs a look at where it ends, but only a file of other names, met or at
// a link's end, makes the run look at every test name, once, which the
// listing's numbers serve where they are the files' own: the folder is
// listed once more, and no name asked. Where a file met at its own name is
// listed by another number, the numbers are let go of, and every name is
// asked. A run that is told of no change lists the folder and asks every
// test name when it starts, and then asks a file of other names met nothing
// but its open tells: its count of names is as it was.
TEST_P(FailurePoints, OnlyAFileOfOtherNamesMakesTheRunLookAtEveryName) {
  const auto log_file = root_ / "calls";
  const fs::path elsewhere = work_.parent_path() / "x";
  struct row {
    const char* what;
    folder planted;       // beside an earlier run of three tests
    bool shared;          // elsewhere has a second name
    int input_elsewhere;  // how many names test 1's input has elsewhere
    bool listed_apart;    // the listing numbers files apart from what they are
    int looks;            // at each test name
    std::size_t listings;
  };
  const std::vector<row> rows = {
      {"plain files", {}, false, 0, false, 1, 1},
      {"a link beyond the count that cannot be followed",
       {{".9.in", "-> .9.in"}},
       false,
       0,
       false,
       1,
       1},
      {"a link beyond the count to a file of one name elsewhere",
       {{".9.in", "-> ../x"}},
       false,
       0,
       false,
       1,
       1},
      {"a link beyond the count to a file of two names",
       {{".9.in", "-> ../x"}},
       true,
       0,
       false,
       1,
       2},
      {"a test's input a link to a file of one name elsewhere",
       {{".1.in", "-> ../x"}},
       false,
       0,
       false,
       1,
       1},
      {"a test's input a second name of a file elsewhere", {}, false, 1, false, 1, 2},
      {"a test's input with two other names elsewhere", {}, false, 2, false, 1, 2},
      {"the same, the listing numbering files apart from what they are",
       {},
       false,
       1,
       true,
       2,
       3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A mount made elsewhere meanwhile (another suite's, beside this one)
    // may be on a link's way, and makes the run look again: the run is
    // counted again where the mount table did not stay as it was.
    for (int tries = 1;; ++tries) {
      reset();
      for (const std::string& name : {elsewhere.string() + "2", elsewhere.string() + "3",
                                      elsewhere.string() + "4"}) {
        fs::remove(name);
      }
      spill(elsewhere, "x");
      if (r.shared) fs::create_hard_link(elsewhere, elsewhere.string() + "2");
      plant(made({3, 4, 5}) + r.planted);
      for (int i = 0; i < r.input_elsewhere; ++i) {
        fs::create_hard_link(work_ / ".1.in", elsewhere.string() + std::to_string(3 + i));
      }
      std::vector<std::string> settings = {"RUNGEN_FAULT_LOG=" + log_file.string()};
      if (r.listed_apart) settings.push_back("RUNGEN_FAULT_LISTED_APART=1");
      const std::string table = slurp("/proc/self/mountinfo");
      expect_outcome(run(with_shim("3 3 4 5\n", settings)), 0, "");
      if (slurp("/proc/self/mountinfo") == table || tries == 20) break;
    }
    EXPECT_EQ(left(), made({3, 4, 5}) + r.planted);
    // Each of the six files is opened, and asked what it is, once.
    std::map<std::string, int> looks;
    const std::vector<call> calls = read_log(log_file);
    for (const call& c : calls) {
      if (c.kind == "stat" && c.name.rfind(".", 0) == 0 && c.name.size() > 1 &&
          c.name[1] != '.') {
        ++looks[c.name];
      }
    }
    // Told of no change, each name is asked by its open and by the first
    // look, which reads a link rather than asks it, and the folder listed
    // twice to begin with.
    for (const auto& [name, content] : made({3, 4, 5})) {
      const int untold = r.planted.count(name) != 0 ? 1 : 2;
      EXPECT_EQ(looks[name], kChangesTold ? r.looks : untold) << name;
    }
    EXPECT_EQ(count_of(calls, "list"), kChangesTold ? r.listings : 2);
  }
}

// A name that another program makes or removes between the run's looks at
// it is taken as it is found: a create refused as the name being there, and
// then no file there to open, is made again; and where the system has no
// statx, what an open file is is asked of fstat, the refusal met once.
TEST_P(FailurePoints, NamesTakenAsFoundAndFstatWhereStatxIsRefused) {
  const auto log_file = root_ / "calls";
  // A fresh run's first call on a name is the create of .1.in.
  expect_outcome(
      run_with({"fresh", {}, "2 3 4", {3, 4}}, {"RUNGEN_FAULT_LOG=" + log_file.string()}),
      0, "");
  const std::vector<call> calls = read_log(log_file);
  const auto create = std::find_if(calls.begin(), calls.end(),
                                   [](const call& c) { return c.kind == "create"; });
  ASSERT_NE(create, calls.end());
  expect_outcome(
      run_with({"fresh", {}, "2 3 4", {3, 4}},
               {"RUNGEN_FAULT_AT=" + std::to_string(create - calls.begin() + 1),
                "RUNGEN_FAULT_ERRNO=" + std::to_string(EEXIST)}),
      0, "");
  EXPECT_EQ(left(), made({3, 4}));

  const folder earlier = made({5, 6}) + folder{{".1.out", "=> ../x"}};
  spill(work_.parent_path() / "x", "");
  expect_outcome(
      run_with({"no statx", earlier, "2 3 4", {3, 4}},
               {"RUNGEN_FAULT_NO_STATX=1", "RUNGEN_FAULT_LOG=" + log_file.string()}),
      0, "");
  EXPECT_EQ(left(), made({3, 4}));
#ifdef RUNGEN_HAVE_STATX
  EXPECT_EQ(count_of(read_log(log_file), "statx-refused"), 1u);
#else
  EXPECT_EQ(count_of(read_log(log_file), "statx-refused"), 0u) << "a build without statx";
#endif
}

// In a fresh folder each file of a test takes three calls, its exclusive
// create, its write and its close: a file that the run has just made is no
// other name's, so neither file is looked at, by its name or as opened.
TEST_P(FailurePoints, FreshFolderTakesThreeCallsAFile) {
  const auto log_file = root_ / "calls";
  const std::vector<std::int64_t> lengths = {3, 0, 7};
  expect_outcome(
      run(with_shim(input_of(lengths), {"RUNGEN_FAULT_LOG=" + log_file.string()})), 0,
      "");
  EXPECT_EQ(left(), made(lengths));
  std::vector<std::string> on_files;
  for (const call& c : read_log(log_file)) {
    if (c.name != "." && c.name.rfind('.', 0) == 0)
      on_files.push_back(c.kind + " " + c.name);
  }
  std::vector<std::string> expected;
  for (std::size_t k = 1; k <= lengths.size(); ++k) {
    for (const char* suffix : {".in", ".out"}) {
      const std::string name = "." + std::to_string(k) + suffix;
      for (const char* kind : {"create", "write", "close"}) {
        expected.push_back(std::string(kind) + " " + name);
      }
    }
  }
  EXPECT_EQ(on_files, expected);
}

// A rerun of the same lengths over its own earlier run writes every input
// over in place, and keeps every earlier answer that no kill can leave
// beside an input not its own: it cuts nothing, but the answer of a case
// longer than a page, which is emptied once before its input is touched
// (see EarlierAnswerStaysOnlyWhereNoKillCanLeaveItWrong).
TEST_P(FailurePoints, RerunOfTheSameLengthsCutsOnlyTheAnswerOfALongCase) {
  const auto log_file = root_ / "calls";
  const std::vector<std::int64_t> lengths = {4, 0, kLong, -3, 5};
  const std::string input = input_of(lengths);
  expect_outcome(run(with_shim(input, {})), 0, "");
  expect_outcome(run(with_shim(input, {"RUNGEN_FAULT_LOG=" + log_file.string()})), 0, "");
  EXPECT_EQ(left(), shown(made(lengths)));
  std::vector<std::string> cut;
  for (const call& c : read_log(log_file)) {
    if (c.kind == "cut") cut.push_back(c.name);
  }
  EXPECT_EQ(cut, std::vector<std::string>{".3.out"});

  // An answer that a kill left empty is no test's, and there is nothing of
  // it to empty: nothing is cut.
  reset();
  plant(made({4}) + folder{{".1.out", ""}});
  expect_outcome(run(with_shim("1 5\n", {"RUNGEN_FAULT_LOG=" + log_file.string()})), 0,
                 "");
  EXPECT_EQ(left(), made({5}));
  EXPECT_EQ(count_of(read_log(log_file), "cut"), 0u);
}

// Standard input is read 64 KiB at a time, once what was read is spent. An
// input of N bytes in a file, which gives a read all it asks, takes
// ceil(N / 64 KiB) reads that bring bytes, and where its last length ends it
// with no white space after it, as in each row, one more that returns the
// end, after which nothing is read: no more are allowed. A rerun looks
// whether a length is there whole before it writes a test, and where the
// buffer ends inside one, moves that part to the front and reads into the
// room left: a read short of 64 KiB by that part and the white space before
// it, at most 40 bytes in the rerun here, too few to cost a read at its size.
TEST_P(FailurePoints, InputIsReadInOneCallPer64KiB) {
  constexpr std::size_t kChunk = 64 << 10;
  const auto log_file = root_ / "calls";
  const std::string spread =
      "3" + std::string(100000, ' ') + " 4 " + std::string(150000, '0') + "5 6";
  std::vector<std::int64_t> many;
  std::string padded = "4000";
  for (std::int64_t k = 1; k <= 4000; ++k) {
    many.push_back(k % 7);
    padded += " +" + std::string(37, '0') + std::to_string(k % 7);
  }
  struct row {
    const char* what;
    std::string input;
    std::vector<std::int64_t> lengths;
    bool rerun;
  };
  const std::vector<row> rows = {
      {"values spread over four buffers", spread, {4, 5, 6}, false},
      {"the same in UTF-16", utf16(spread, true), {4, 5, 6}, false},
      {"4000 lengths of 40 bytes each, over their earlier run", padded, many, true},
      // White space before a length is no part of it, and takes no room
      // that the rest of the length is read into.
      {"values spread over four buffers, over their earlier run",
       spread,
       {4, 5, 6},
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    if (r.rerun) plant(made(r.lengths));
    expect_outcome(run(with_shim(r.input, {"RUNGEN_FAULT_LOG=" + log_file.string()})), 0,
                   "");
    EXPECT_EQ(left(), made(r.lengths));
    const std::size_t n = r.input.size();
    EXPECT_LE(count_of(read_log(log_file), "read"), (n + kChunk - 1) / kChunk + 1)
        << "reads of " << n << " bytes";
  }
}

// Whether the filesystem can share blocks is asked once a run, at its first
// long case, whether it can or not: not at each long case, in a fresh
// folder or over an earlier run whose files are opened again to be read.
TEST_P(FailurePoints, SharingIsAskedOnceARun) {
  const auto log_file = root_ / "calls";
  const std::vector<std::int64_t> lengths = {kLong, 5, kLong + 1, kLong + 2};
  const std::string input = input_of(lengths);
#ifdef RUNGEN_HAVE_FICLONERANGE
  const std::size_t asked = 1;
#else
  const std::size_t asked = 0;
#endif
  const std::set<std::string> long_cases = {".1.in", ".3.in", ".4.in"};
  struct row {
    const char* what;
    std::vector<std::string> settings;
    // The cases that share blocks; unknown of the filesystem the tests run
    // on.
    std::optional<std::set<std::string>> shared;
  };
  const std::vector<row> rows = {
      {"the filesystem as it is",
       {},
       GetParam() == "xfs" && asked == 1
           ? std::optional<std::set<std::string>>(long_cases)
           : std::nullopt},
      {"one that refuses, as ext4 and tmpfs do",
       {"RUNGEN_FAULT_KIND=probe", "RUNGEN_FAULT_ERRNO=" + std::to_string(EOPNOTSUPP)},
       std::set<std::string>{}},
      // Refused at the first share, the rest of the run writes its cases.
      {"one that says it can, then refuses",
       {"RUNGEN_FAULT_KIND=share", "RUNGEN_FAULT_ERRNO=" + std::to_string(EOPNOTSUPP)},
       GetParam() == "xfs" && asked == 1
           ? std::optional<std::set<std::string>>(std::set<std::string>{".1.in"})
           : std::nullopt},
  };
  for (const auto& r : rows) {
    reset();
    for (const char* run_of : {"a fresh run", "a rerun over it"}) {
      SCOPED_TRACE(std::string(r.what) + ", " + run_of);
      std::vector<std::string> settings = r.settings;
      settings.push_back("RUNGEN_FAULT_LOG=" + log_file.string());
      expect_outcome(run(with_shim(input, settings)), 0, "");
      EXPECT_EQ(left(), shown(made(lengths)));
      const std::vector<call> calls = read_log(log_file);
      EXPECT_EQ(count_of(calls, "probe"), asked);
      // Where the answer is yes, every long case shares, so that a question
      // at each case would show.
      std::set<std::string> shared;
      for (const call& c : calls) {
        if (c.kind == "share") shared.insert(c.name);
      }
      if (r.shared) {
        EXPECT_EQ(shared, *r.shared);
      }
    }
  }
}

// With no descriptor to spare beside the input file, an earlier answer that
// must be emptied is emptied by its name; where that fails, the test stops
// there, before its input is touched, and is undone.
TEST_P(FailurePoints, EarlierAnswerThatCannotBeEmptiedByItsNameStopsTheTest) {
  const scenario s{"a rerun of another length", made({5}), "1 6", {6}};
  launch how = with_shim(
      s.input, {"RUNGEN_FAULT_KIND=cut", "RUNGEN_FAULT_ERRNO=" + std::to_string(EIO)});
  // The standard three and the folder's, and none beside.
  how.open_files_max = 4;
  reset();
  plant(s.earlier);
  expect_outcome(run(how), 1,
                 "rungen: .1.out: " + std::string(std::strerror(EIO)) + "\n");
  EXPECT_EQ(left(), folder{});
}

// A signal that comes just as a test's answer file is closed finds the test
// complete: nothing of it is undone.
TEST_P(FailurePoints, InterruptJustAfterATestIsCompleteLeavesItWhole) {
  const auto log_file = root_ / "calls";
  const scenario s{"a fresh run", {}, "2 3 4", {3, 4}};
  expect_outcome(run_with(s, {"RUNGEN_FAULT_LOG=" + log_file.string()}), 0, "");
  const std::vector<call> calls = read_log(log_file);
  const auto close = std::find_if(calls.begin(), calls.end(), [](const call& c) {
    return c.kind == "close" && c.name == ".1.out";
  });
  ASSERT_NE(close, calls.end());
  expect_ended_by(
      run_with(s,
               {"RUNGEN_FAULT_AT=" + std::to_string(close - calls.begin() + 1),
                "RUNGEN_FAULT_SIGNAL=" + std::to_string(SIGINT), "RUNGEN_FAULT_AFTER=1"}),
      SIGINT);
  EXPECT_EQ(left(), made({3}));
}

// Where the input ends right after a length, the earlier answer of a rerun
// of that length stays, as where a line end follows it: the end is seen
// without waiting, so neither file is cut. Where more may still come, the
// length is not known whole, and the run empties the answer, then the input
// file, and waits.
TEST_P(FailurePoints, LengthThatEndsTheInputKeepsTheEarlierAnswer) {
  enum class fed { file, pipe_ended, pipe_open };
  struct row {
    const char* what;
    std::string input;
    fed by;
    const char* read_max;          // bytes a read takes at most; 0 for all there is
    std::vector<std::string> cut;  // the files cut, in turn
  };
  const std::vector<row> rows = {
      {"a line end after the length", "1 3\n", fed::file, "0", {}},
      {"the end of the input after the length", "1 3", fed::file, "0", {}},
      {"the same, read a byte at a time", "1 3", fed::file, "1", {}},
      {"a pipe whose writer is gone before the run reads it",
       "1 3",
       fed::pipe_ended,
       "0",
       {}},
      {"a pipe still open after the length",
       "1 3",
       fed::pipe_open,
       "0",
       {".1.out", ".1.in"}},
      // A line end after it says the length is whole, the input's end or not.
      {"a pipe still open after the length and a line end",
       "1 3\n",
       fed::pipe_open,
       "0",
       {}},
  };
  const auto log_file = root_ / "calls";
  const std::string log = "RUNGEN_FAULT_LOG=" + log_file.string();
  const folder earlier = made({3});
  // Where the run first reads its input.
  plant(earlier);
  expect_outcome(run(with_shim("1 3\n", {log})), 0, "");
  const std::vector<call> clean = read_log(log_file);
  const auto first_read = std::find_if(clean.begin(), clean.end(),
                                       [](const call& c) { return c.kind == "read"; });
  ASSERT_NE(first_read, clean.end());
  const std::string stop_at_read =
      "RUNGEN_FAULT_AT=" + std::to_string(first_read - clean.begin() + 1);
  const auto logged = [&](const std::string& kind, const std::string& name) {
    for (const call& c : read_log(log_file)) {
      if (c.kind == kind && c.name == name) return true;
    }
    return false;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    plant(earlier);
    fs::remove(log_file);  // what the last row's run did is not this one's
    std::vector<std::string> settings = {
        log, std::string("RUNGEN_FAULT_READ_MAX=") + r.read_max};
    outcome got;
    if (r.by == fed::file) {
      got = run(with_shim(r.input, settings));
    } else if (r.by == fed::pipe_ended) {
      // Stopped just before its first read until the input is all there and
      // its writer gone.
      settings.push_back(stop_at_read);
      settings.push_back("RUNGEN_FAULT_SIGNAL=" + std::to_string(SIGSTOP));
      child session = feed(with_shim("", settings));
      EXPECT_TRUE(eventually([&] { return stopped(session.pid); }));
      session.say(r.input);
      session.end();
      kill(session.pid, SIGCONT);
      got = wait_for(session);
    } else {
      child session = feed(with_shim("", settings));
      session.say(r.input);
      // Until it waits, its input file emptied, or writes without waiting.
      EXPECT_TRUE(
          eventually([&] { return logged("cut", ".1.in") || logged("write", ".1.in"); }));
      session.end();
      got = wait_for(session);
    }
    expect_outcome(got, 0, "");
    EXPECT_EQ(left(), earlier);
    std::vector<std::string> cut;
    for (const call& c : read_log(log_file)) {
      if (c.kind == "cut") cut.push_back(c.name);
    }
    EXPECT_EQ(cut, r.cut);
  }
}

// Where the answer's name appears once the input is made, another
// program's, the input made with no look at what it is is looked at by its
// name: a failure to look is named, and the test undone.
TEST_P(FailurePoints, FailedLookAtTheInputWhereItsAnswerAppearedIsNamed) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the look fails" : "the look succeeds");
    reset();
    std::vector<std::string> settings = {"RUNGEN_FAULT_STOP_ON=create .1.out"};
    if (fails) settings.push_back("RUNGEN_FAULT_ON=stat .1.in");
    child session = feed(with_shim("", settings));
    session.say("1 3\n");
    session.end();
    ASSERT_TRUE(eventually([&] { return stopped(session.pid); }));
    spill(work_ / ".1.out", "x");
    kill(session.pid, SIGCONT);
    if (fails) {
      expect_outcome(wait_for(session), 1,
                     "rungen: .1.in: " + std::string(std::strerror(EIO)) + "\n");
      EXPECT_EQ(left(), folder{});
    } else {
      expect_outcome(wait_for(session), 0, "");
      EXPECT_EQ(left(), made({3}));
    }
  }
}

// What a run holds in memory is the same on any filesystem, so it is
// measured on the one the tests run on alone.
class PeakMemory : public FailurePoints {};

// A rerun keeps no memory for each earlier test in the folder: over tens of
// thousands of them it holds at its peak what it holds over a few hundred,
// and where a limit can be set, runs under the limit that a rerun over a
// few hundred needs.
TEST_P(PeakMemory, RerunMemoryDoesNotGrowWithTheEarlierTests) {
#ifdef RUNGEN_EMULATOR
  GTEST_SKIP() << "the memory measured would be the emulator's";
#endif
  // Growth of some 27 bytes an earlier test, which this guards against, is
  // too little over a few thousand to stand out from what an allocator takes
  // from the system at a time (the C library's heap grows by 128 KiB) and
  // from the peak's own variation: over 30,000 it is some 800 KiB.
  const std::vector<std::int64_t> few(300, 0);
  const std::vector<std::int64_t> many(30000, 0);
  const fs::path peak_file = root_ / "peak";
  // The peaks of three reruns of `lengths` over their own earlier run, in
  // KiB; none where the system does not tell. The sanitizers keep no freed
  // memory aside, so that it is used again as by the system's allocator, and
  // what is measured is what the run holds.
  const auto peaks_of = [&](const std::vector<std::int64_t>& lengths) {
    reset();
    plant(made(lengths));
    launch how =
        with_shim(input_of(lengths), {"RUNGEN_FAULT_PEAK=" + peak_file.string()});
    for (auto& setting : how.environment) {
      if (setting.rfind("ASAN_OPTIONS=", 0) == 0) setting += ":quarantine_size_mb=0";
    }
    std::vector<long> peaks;
    for (int i = 0; i < 3; ++i) {
      fs::remove(peak_file);
      expect_outcome(run(how), 0, "");
      if (!fs::exists(peak_file)) return std::vector<long>{};
      peaks.push_back(std::stol(slurp(peak_file)));
    }
    EXPECT_EQ(left(), made(lengths));
    return peaks;
  };
  const std::vector<long> small = peaks_of(few);
  if (small.empty()) GTEST_SKIP() << "this system tells no process its peak memory";
  const std::vector<long> large = peaks_of(many);
  ASSERT_EQ(large.size(), small.size());
  // A run that keeps nothing an earlier test peaks within 100 KiB of the
  // same over a few: it fills more of its 64 KiB input buffer, and the peak
  // varies by tens of KiB from run to run. Such growth adds 900 KiB to 1 MiB
  // under the sanitizers: half a MiB tells the two apart. Without them, less
  // of what it reserves is touched (some 400 KiB), and the limit below is
  // what tells.
  const long least_large = *std::min_element(large.begin(), large.end());
  const long most_small = *std::max_element(small.begin(), small.end());
  std::printf("peak memory over %zu and %zu earlier tests: %ld and %ld KiB\n", few.size(),
              many.size(), most_small, least_large);
  EXPECT_LE(least_large - most_small, 512) << "peak memory grows with the earlier tests";

  if (!no_memory_limit_here().empty()) return;
  // The least address space a rerun over a few hundred tests needs, to a page.
  std::uint64_t low = 0;
  std::uint64_t high = std::uint64_t{1} << 30;
  while (high - low > 4096) {
    const std::uint64_t mid = (low + high) / 2;
    reset();
    plant(made(few));
    (run({.input = input_of(few), .address_space_max = mid}).status == 0 ? high : low) =
        mid;
  }
  // The address space of a run that needs no more is the same to the byte;
  // the room left above it is two of the steps by which the C library's
  // allocator grows its heap (128 KiB and a page each), and a third of the
  // growth this guards against.
  reset();
  plant(made(many));
  expect_outcome(run({.input = input_of(many), .address_space_max = high + (256 << 10)}),
                 0, "");
  EXPECT_EQ(left(), made(many));
}

// A rerun whose every file has a second name in a backup beside the folder
// (cp -al) keeps an identity of some 8 bytes a name, 16 a test, for the
// files that other names lead to: over tens of thousands of tests it peaks
// within 32 bytes a test of the same rerun without the backup, and where a
// limit can be set, runs under the address space that rerun needs and as
// much again, which 64 bytes a test would break.
TEST_P(PeakMemory, RerunOfBackedUpTestsKeepsAFewBytesATest) {
#ifdef RUNGEN_EMULATOR
  GTEST_SKIP() << "the memory measured would be the emulator's";
#endif
  const std::vector<std::int64_t> lengths(30000, 0);
  constexpr std::uint64_t kBytesATest = 32;
  const std::uint64_t room = kBytesATest * lengths.size();
  const fs::path peak_file = root_ / "peak";
  const fs::path backup = work_.parent_path() / "backup";
  const auto plant_with = [&](bool backed_up) {
    reset();
    fs::remove_all(backup);
    plant(made(lengths));
    if (backed_up) {
      fs::create_directory(backup);
      for (const auto& entry : fs::directory_iterator(work_)) {
        fs::create_hard_link(entry.path(), backup / entry.path().filename());
      }
    }
  };
  // The least peak of three reruns, in KiB; none where the system does not
  // tell.
  const auto peak_of = [&](bool backed_up) -> long {
    launch how =
        with_shim(input_of(lengths), {"RUNGEN_FAULT_PEAK=" + peak_file.string()});
    for (auto& setting : how.environment) {
      if (setting.rfind("ASAN_OPTIONS=", 0) == 0) setting += ":quarantine_size_mb=0";
    }
    long least = -1;
    // Each rerun writes the same tests over in place, so that the files keep
    // their names in the backup.
    plant_with(backed_up);
    for (int i = 0; i < 3; ++i) {
      fs::remove(peak_file);
      expect_outcome(run(how), 0, "");
      EXPECT_EQ(left(), made(lengths));
      if (!fs::exists(peak_file)) return -1;
      const long peak = std::stol(slurp(peak_file));
      least = least < 0 ? peak : std::min(least, peak);
    }
    return least;
  };
  const long plain = peak_of(false);
  if (plain < 0) GTEST_SKIP() << "this system tells no process its peak memory";
  const long backed_up = peak_of(true);
  std::printf("peak memory of a rerun of %zu tests: %ld KiB, with a backup %ld KiB\n",
              lengths.size(), plain, backed_up);
  EXPECT_LE(backed_up - plain, static_cast<long>(room / 1024))
      << "more than " << kBytesATest << " bytes a test";

  if (!no_memory_limit_here().empty()) return;
  // The least address space the rerun without the backup needs, to a page.
  std::uint64_t low = 0;
  std::uint64_t high = std::uint64_t{1} << 30;
  plant_with(false);
  while (high - low > 4096) {
    const std::uint64_t mid = (low + high) / 2;
    // A run refused memory undoes the test it was making; the rest stay.
    if (run({.input = input_of(lengths), .address_space_max = mid}).status == 0) {
      high = mid;
    } else {
      low = mid;
      plant_with(false);
    }
  }
  plant_with(true);
  expect_outcome(run({.input = input_of(lengths), .address_space_max = high + room}), 0,
                 "");
  EXPECT_EQ(left(), made(lengths));
}

INSTANTIATE_TEST_SUITE_P(Here, PeakMemory, ::testing::Values("here"),
                         [](const auto& param) { return param.param; });

INSTANTIATE_TEST_SUITE_P(Filesystems, FailurePoints, ::testing::Values("here", "xfs"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace rungen_test
