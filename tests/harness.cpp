// The part of the harness that is the same on every system.

#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace rungen_test {

// Turns a map of names and contents into a real work folder, runs the program under test in it,
// and reads the folder back into the same kind of map, so that a test compares two maps. SetUp
// makes `root_` with `work_` inside it; plant() fills `work_`, run() goes through start() and
// wait_for() to give an outcome, and left() reads `work_` again. Table tests call reset() between
// rows, since plant() only adds. The free functions build expected maps and shorten long contents
// for failure messages.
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

// made({3, -2}) gives ".1.in" as "3\n111" and ".1.out" as "3\n", then ".2.in" as "-2\n" and
// ".2.out" as "0\n": a negative length stays in the header but yields no digits. Odd tests are
// filled with '1', even ones with '0'.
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

std::string utf16(std::string_view ascii, bool little_endian) {
  std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char c : ascii) {
    // The braces pick the list constructor, so the zero byte is kept as a character: 'A' becomes
    // 41 00 in little endian, 00 41 in big.
    bytes += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return bytes;
}

namespace {

// Leaves the "<" open: shown() closes it after a digest, left() at once.
std::string shown_long(std::uintmax_t size, const std::string& start) {
  return "<" + std::to_string(size) + " bytes: " + start.substr(0, 32) + "...";
}

}  // namespace

std::string shown(const std::string& content) {
  if (content.size() <= kFileShownMax) return content;
  // Sixteen hex digits and the terminating zero.
  char hex[17];
  // std::hash need only agree within one execution, so a digest serves to compare contents in this
  // process, not to be written into a test.
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(std::hash<std::string>{}(content)));
  return shown_long(content.size(), content) + " digest " + hex + ">";
}

folder shown(folder files) {
  for (auto& [name, content] : files) content = shown(content);
  return files;
}

folder as_planted(folder planted) {
  for (auto& [name, content] : planted) {
    if (content.rfind(kHardLink, 0) == 0) {
      const auto target = planted.find(content.substr(kHardLink.size()));
      // A target that was not planted leaves the "=> " text as it is.
      if (target != planted.end()) content = target->second;
    }
  }
  return planted;
}

folder operator+(folder a, const folder& b) {
  for (const auto& [name, content] : b) a[name] = content;
  return a;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // A file that cannot be opened reads as empty, the same as one with no bytes.
  bytes << in.rdbuf();
  return bytes.str();
}

std::string head(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A file shorter than `size` gives only the bytes it has, without zero padding.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void spill(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void make_sparse(const fs::path& path, std::uintmax_t size) {
  // resize_file works only on a file that exists; the bytes it adds read as zeros.
  spill(path, "");
  fs::resize_file(path, size);
}

::testing::AssertionResult is_case(const std::string& content, std::int64_t n,
                                   char digit) {
  const std::string header = text(std::to_string(n) + "\n");
  // `n` must not be negative, as the cast would wrap. With a one-byte line end, n = 3 expects 2 +
  // 3 = 5 bytes.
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

fs::path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    std::error_code ec;
    // With an error code, a folder that cannot be searched counts as no match instead of throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    // The last entry has no colon after it, and npos + 1 would wrap to 0 and loop for ever.
    dirs.remove_prefix(colon == dirs.npos ? dirs.size() : colon + 1);
  }
  return {};
}

std::string out_of_order(const folder& got, const folder& earlier, const folder& whole,
                         std::size_t tests, bool undone) {
  const auto part = [](const folder& f, std::size_t k, const char* suffix) {
    const auto it = f.find("." + std::to_string(k) + suffix);
    // Keeps an absent file distinct from an empty one.
    return it == f.end() ? std::string("(none)") : it->second;
  };
  const auto pair = [&](const folder& f, std::size_t k) {
    return part(f, k, ".in") + " | " + part(f, k, ".out");
  };
  const auto incomplete = [&](std::size_t k) {
    const std::string answer = part(got, k, ".out");
    // Where the run was undone, both files must be gone; otherwise only the answer is looked at,
    // whatever the input file holds.
    return undone ? pair(got, k) == pair({}, k) : answer == "(none)" || answer.empty();
  };
  std::size_t k = 1;
  while (k <= tests && pair(got, k) == pair(whole, k)) ++k;
  // Steps over one interrupted test at most. With three tests, 1 as in `whole`, 2 absent and 3 as
  // in `earlier` pass; if 3 were absent too, though `earlier` has it, the loop below reports it.
  if (k <= tests && incomplete(k)) ++k;
  for (; k <= tests; ++k) {
    if (pair(got, k) != pair(earlier, k)) {
      return "test " + std::to_string(k) + " holds " + pair(got, k);
    }
  }
  // Catches stray names, such as a leftover temporary file, which the numbered tests above would
  // not show.
  for (const auto& [name, content] : got) {
    if (!earlier.count(name) && !whole.count(name)) return name + " is no test's file";
  }
  return "";
}

bool skipped_without_links(bool needs_links, const char* what) {
  const auto why = needs_links ? no_links_here() : "";
  if (why.empty()) return false;
  std::printf("skipped here (%s): %s\n", why.c_str(), what);
  return true;
}

bool exists_empty(const fs::path& path) {
  std::error_code ec;
  // On failure file_size returns a huge value and sets `ec`, so a missing file is not taken for an
  // empty one.
  return fs::file_size(path, ec) == 0 && !ec;
}

bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // `ready` is asked before the clock, so it runs at least once, and not again after it holds;
  // callers that reap a process in it rely on that.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<call> read_log(const fs::path& path) {
  std::vector<call> calls;
  std::istringstream log(slurp(path));
  for (std::string line; std::getline(log, line);) {
    const auto space = line.find(' ');
    // Splits at the first space, so a name may hold spaces. Without one, npos + 1 is 0 and both
    // fields get the whole line.
    calls.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return calls;
}

std::size_t count_of(const std::vector<call>& calls, const std::string& kind) {
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(), [&](const call& c) { return c.kind == kind; }));
}

// Drops the leading dot, and stoi stops at the next one; a name with no number there throws.
int test_of(const std::string& name) { return std::stoi(name.substr(1)); }

void expect_outcome(const outcome& got, int status, const std::string& err) {
  EXPECT_EQ(got.signal, 0) << "ended by a signal";
  EXPECT_EQ(got.status, status);
  EXPECT_EQ(got.err, text(err));
  EXPECT_EQ(got.out, "") << "the standard output it was given was written";
}

void expect_ended_by(const outcome& got, int sig) {
  EXPECT_EQ(got.signal, sig) << "exited with status " << got.status;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, "") << "the standard output it was given was written";
}

namespace {

fs::path fresh_folder() {
  std::random_device random;
  for (;;) {
    const auto path =
        fs::temp_directory_path() / ("rungen-test-" + std::to_string(random()));
    // False means the name is taken, so another is drawn; other failures throw.
    if (fs::create_directory(path)) return path;
  }
}

}  // namespace

void Rungen::SetUp() {
  root_ = fresh_folder();
  // Input and output files go in `root_`, beside the work folder, so that left() does not list
  // them.
  work_ = root_ / "work";
  fs::create_directory(work_);
}

void Rungen::TearDown() {
  // A mount point cannot be removed while in use, so this comes before remove_all.
  if (!mounted_.empty()) {
    EXPECT_EQ(std::system(("umount '" + mounted_.string() + "'").c_str()), 0);
  }
  fs::remove_all(root_);
}

void Rungen::reset() {
  fs::remove_all(work_);
  // The new folder belongs to the test's own user, even if the old one had been handed to another.
  fs::create_directory(work_);
}

void Rungen::plant(const folder& files) {
  // Goes in name order, so a folder is made before the files planted in it.
  for (const auto& [name, content] : files) {
    if (content == kDir) {
      fs::create_directory(work_ / name);
    } else if (content == kFifo) {
      make_fifo(work_ / name);
    } else if (content == kCharDevice) {
      make_full_device(work_ / name);
    } else if (content.rfind(kLink, 0) == 0) {
      fs::create_symlink(content.substr(kLink.size()), work_ / name);
    } else if (content.rfind(kHardLink, 0) == 0) {
      // The target must sort before this name or already be there, else this throws.
      fs::create_hard_link(work_ / content.substr(kHardLink.size()), work_ / name);
    } else {
      spill(work_ / name, content);
    }
  }
}

folder Rungen::left() const {
  folder files;
  for (const auto& entry : fs::directory_iterator(work_)) {
    const auto name = entry.path().filename().string();
    // Asked first, because the other queries follow a link and would describe its target.
    if (entry.is_symlink()) {
      files[name] = std::string(kLink) + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      files[name] = kDir;
    } else if (entry.is_fifo()) {
      files[name] = kFifo;
    } else if (entry.is_character_file()) {
      files[name] = kCharDevice;
    } else if (entry.file_size() > kDigestMax) {
      files[name] = shown_long(entry.file_size(), head(entry.path(), 32)) + ">";
    } else {
      files[name] = shown(slurp(entry.path()));
    }
  }
  return files;
}

void Rungen::expect_runs(const std::vector<planted_run>& runs) {
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    reset();
    // Runs after reset(), which would otherwise erase what it puts in the work folder.
    if (r.before) r.before();
    plant(r.planted);
    expect_outcome(run(r.how), r.status, r.err);
    EXPECT_EQ(left(), r.expected);
    if (r.check) r.check();
  }
}

void Rungen::while_a_run_holds_the_folder(const std::function<void()>& meanwhile,
                                          const folder& earlier) {
  child first = feed();
  first.say("2\n");
  // An empty ".1.in" is the sign that the run has begun, so `earlier` must not plant one, or the
  // wait would end too soon.
  EXPECT_TRUE(eventually([&] { return exists_empty(work_ / ".1.in"); }));
  meanwhile();
  first.say("3 4\n");
  first.end();
  expect_outcome(wait_for(first), 0, "");
  EXPECT_EQ(left(), earlier + made({3, 4}));
}

child Rungen::start(const launch& how, const fs::path& input) {
  launch started = how;
  // The copy is made by give_work_to_ordinary_user(), which must have been called; it replaces any
  // `program` given.
  if (how.as_ordinary_user) started.program = root_ / "rungen";
  const fs::path dir = how.folder.empty() ? work_ : root_ / how.folder;
  // Files of its own, for runs that go on side by side.
  const std::string n = std::to_string(++started_);
  const fs::path out = root_ / ("stdout." + n);
  const fs::path err = root_ / ("stderr." + n);
  child c = start_rungen(started, dir, input, out, err);
  c.out = out;
  c.err = err;
  return c;
}

outcome Rungen::wait_for(child& started) const {
  // Comes first, since the output files are complete only once the process has ended.
  outcome result = finish(started);
  result.err = printed(slurp(started.err));
  result.out = slurp(started.out);
  return result;
}

outcome Rungen::run(const launch& how) {
  const auto input_path = root_ / "stdin";
  // Each call rewrites this one file, so runs that overlap should use start() with inputs of their
  // own.
  spill(input_path, how.input);
  child started = start(how, input_path);
  return wait_for(started);
}

}  // namespace rungen_test
