// The test harness: runs the built rungen in a fresh folder, as its users do,
// and gives the cases its exit status, what it printed and the files it left,
// byte for byte. What differs between POSIX and Windows (starting a program,
// feeding it, waiting for it) lives in harness_posix.cpp and
// harness_windows.cpp; the rest here and in harness.cpp.

#ifndef RUNGEN_TEST_HARNESS_H
#define RUNGEN_TEST_HARNESS_H

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rungen_test {

namespace fs = std::filesystem;

// The platform's text line end, as in the files rungen makes and the
// messages it prints.
extern const std::string_view kNewline;

// Whether the system of the rungen tested tells it of the changes others
// make to its folder (inotify on Linux, ReadDirectoryChangesW on Windows):
// where it does not, the run sees another's change only where a file it
// opens tells of it, or where a wait for a length changed the mount table
// or what the test's own names lead to.
#if defined(_WIN32) || defined(RUNGEN_HAVE_INOTIFY)
inline constexpr bool kChangesTold = true;
#else
inline constexpr bool kChangesTold = false;
#endif

// `lines` with each newline written as the platform's text line end.
std::string text(std::string_view lines);

// A folder's content: each name with its bytes, "-> target" for a symbolic
// link, "<dir>" for a folder, "<fifo>" for a FIFO, or "<char device>" for
// one (planted, it is the full device, /dev/full on Linux). Planted, "=>
// target" is another name of the file at target, which reads as a file.
using folder = std::map<std::string, std::string>;
inline constexpr const char* kDir = "<dir>";
inline constexpr const char* kFifo = "<fifo>";
inline constexpr const char* kCharDevice = "<char device>";
inline constexpr std::string_view kLink = "-> ";
inline constexpr std::string_view kHardLink = "=> ";

// A file of more than 64 KiB is shown by its size, its first bytes and a
// digest of all of it, so that a failure does not print a long case whole;
// one of more than 64 MiB, which no test expects in a folder, by its size
// and first bytes.
inline constexpr std::uintmax_t kFileShownMax = 64 << 10;
inline constexpr std::uintmax_t kDigestMax = 64 << 20;
std::string shown(const std::string& content);
folder shown(folder files);

// What a folder planted as `planted` holds, as left() reads it: another name
// ("=> target") of a file in it reads as that file.
folder as_planted(folder planted);

// What a run leaves for tests 1, 2, ... with these case lengths, written
// out from the file formats rather than from the tool.
folder made(const std::vector<std::int64_t>& lengths);

// `ascii` as UTF-16 text, after its byte order mark.
std::string utf16(std::string_view ascii, bool little_endian);

// How rungen's message about a bad word ends, after the word.
inline const std::string kNotAValue = "\" is not a signed 64-bit decimal integer\n";

// `a` with the entries of `b` added or put in their place.
folder operator+(folder a, const folder& b);

std::string slurp(const fs::path& path);
std::string head(const fs::path& path, std::size_t size);
void spill(const fs::path& path, const std::string& bytes);
void make_sparse(const fs::path& path, std::uintmax_t size);

// Whether `content` is the input file of a case of `n` digits `digit`,
// without printing the whole of it when it is not.
::testing::AssertionResult is_case(const std::string& content, std::int64_t n,
                                   char digit);

// Why `got`, left by a run of `tests` tests over `earlier` that should have
// made `whole`, is not this run's tests up to some test, then at most one
// test absent, or where nothing undid it (`undone` false), incomplete (its
// answer empty or none), then the earlier run's; nothing where it is.
std::string out_of_order(const folder& got, const folder& earlier, const folder& whole,
                         std::size_t tests, bool undone);

bool exists_empty(const fs::path& path);

// Polls until `ready` holds, for at most a generous while.
bool eventually(const std::function<bool()>& ready);

// One call that a fault library loaded into rungen saw (tests/fault_shim.c,
// tests/windows_fault_shim.c): its kind and the name it concerns, as each
// writes them to its log, a line a call.
struct call {
  std::string kind;
  std::string name;
};
std::vector<call> read_log(const fs::path& path);
std::size_t count_of(const std::vector<call>& calls, const std::string& kind);

// The test number of a generated name, such as 3 for ".3.out".
int test_of(const std::string& name);

// How rungen is started; all but the input, the folder, the environment and
// the library loaded on POSIX only.
struct launch {
  std::string input;
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  bool stderr_reader_gone = false;         // standard error a pipe nobody reads
  std::uint64_t file_size_limit = 0;       // none
  unsigned cpu_seconds = 0;                // CPU time before SIGXCPU; 0 for none
  std::vector<int> ignored{};              // signals it starts with ignored
  bool as_ordinary_user = false;           // see Rungen::give_work_to_ordinary_user
  fs::path program{};                      // the rungen to run, where not the one tested
  std::vector<std::string> environment{};  // NAME=value, added to the test's own
  fs::path folder{};  // where it runs, from the test's root, where not the work folder
  std::uint64_t open_files_max = 0;     // descriptors it may hold; 0 for no limit
  std::uint64_t address_space_max = 0;  // bytes of memory it may map; 0 for no limit
  bool nonblocking_input =
      false;                      // its input pipe left not to block, as some programs do
  bool without_dev_null = false;  // in a mount namespace of its own with an empty /dev
  // A program and its words that start rungen, as `flock .` does: its full
  // path first. POSIX only.
  std::vector<std::string> wrapper{};
  // A library loaded into rungen before its first call of its own. Windows
  // only: POSIX names one in LD_PRELOAD.
  fs::path preload{};
};

struct outcome {
  int status = -1;  // the exit status, or -1 where a signal ended it
  int signal = 0;   // the signal that ended it, or 0
  std::string err;
  std::string out;       // what reached the standard output it was given
  long max_rss_kib = 0;  // where the system tells
  long writes = -1;      // write calls it made, where the system counts them
};

// That it exited with `status`, having printed `err`, in lines that end as
// the platform's text does, and nothing on the standard output it was given.
void expect_outcome(const outcome& got, int status, const std::string& err);

// That the signal `sig` ended it, and it printed nothing.
void expect_ended_by(const outcome& got, int sig);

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
  fs::path out;  // the files its standard output and error were given
  fs::path err;
  void say(std::string_view bytes) const;
  // Writes `bytes`; false once rungen no longer reads.
  bool pour(std::string_view bytes) const;
  void end();
  // Ends it at once, as nothing can catch.
  void kill_now() const;
};

// Starts rungen in `dir`, its standard input the file `input` or, where that
// is empty, a pipe, and its standard output and error the files `out` and
// `err`.
child start_rungen(const launch& how, const fs::path& dir, const fs::path& input,
                   const fs::path& out, const fs::path& err);

// Waits for it to end.
outcome finish(child& started);

// The full path of the program `name` on PATH, or nothing.
fs::path find_program(const std::string& name);

// Why a test cannot start a thread or fork beside rungen here, or nothing.
std::string no_threads_here();

// What rungen printed on standard error, from what reached the file: less
// what an emulator that ran it adds of its own (qemu-user's line on a
// signal that dumps core).
std::string printed(std::string err);

// The system's reason for a folder where a file is to be written.
std::string folder_in_the_way();

// Makes the full device at `path`; POSIX only, and as root.
void make_full_device(const fs::path& path);

// Makes a FIFO at `path`; POSIX only.
void make_fifo(const fs::path& path);

// Opens the FIFO at `path` for writing and closes it at once, so that a
// reader that waits for a writer gets the end of its input; POSIX only.
void wake_fifo_reader(const fs::path& path);

// Makes the file at `path` immutable, or again not; why it cannot, or
// nothing. Linux only, and as root.
std::string make_immutable(const fs::path& path, bool immutable);

// The signal that ends a writer whose reader is gone; 0 where there is none.
int broken_pipe_signal();

// Why names here cannot be symbolic links or FIFOs, or nothing.
std::string no_links_here();

// Whether a row of a table, `what`, is left out here for needing links that
// cannot be made, saying why.
bool skipped_without_links(bool needs_links, const char* what);

// Why the rungen tested cannot be given a limit on its memory, or nothing.
std::string no_memory_limit_here();

#ifdef _WIN32
// The system's words for an error, as rungen names it.
std::string system_reason(DWORD error);
#else
// Why no full device can be made in `dir` and written to, or nothing.
std::string no_full_device_here(const fs::path& dir);

// Why a run cannot be started here with a /dev of nothing (`without_dev_null`),
// or nothing.
std::string no_empty_dev_here();

// One of Linux's I/O counts of a process, or -1 where there are none.
long io_count(pid_t pid, std::string_view name);

// Why `sig` cannot reach a run here, or nothing: qemu-user keeps the last
// real-time signals for itself, and carries none of them to its guest.
std::string no_signal_here(int sig);

// The bytes in use on the filesystem of `dir`, once all is written back.
std::uintmax_t used_bytes(const fs::path& dir);

// A case long enough to be still going when the test acts: as long as the
// disk leaves room for, up to 1 GiB.
std::int64_t long_case_for(const fs::path& dir);
#endif

// A run over a planted work folder, and how it must end.
struct planted_run {
  const char* what;
  folder planted;
  launch how;
  int status;
  std::string err;
  folder expected;  // what the work folder holds after it
  // What else the row sets up before it plants, and checks after the run.
  std::function<void()> before{};
  std::function<void()> check{};
};

// Each test in a folder of its own, `root_`, which holds the work folder
// where rungen runs and what it was given and printed.
class Rungen : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Moves the work folder onto a small filesystem of `type` mounted for this
  // test: tmpfs of 4 MiB, or on a loop device over a sparse image of 1 GiB
  // xfs, btrfs, ext3, ext2, or "ext4-128", ext4 with inodes of 128 bytes,
  // whose times are kept to the second. Returns why it cannot, or nothing
  // once it has. POSIX only.
  std::string use_filesystem(const std::string& type);

#ifndef _WIN32
  // Moves the work folder onto a mount of `kind` made for this test, as
  // users have them, the work folder a folder in it, so that a file beside
  // it is on the mount too. Returns why it cannot, or nothing once it has.
  // Linux only, and as root. A fixture that calls it calls unmount() in its
  // TearDown, before Rungen's. The kinds:
  //   overlay               the kernel's overlay, its two layers on two tmpfs
  //   overlay_on_one_tmpfs  the same, both layers on one tmpfs
  //   fuse_overlayfs        FUSE's overlay, its two layers on two tmpfs
  //   bindfs                a bindfs view of a tmpfs mounted at "source" in
  //                         the test's root, the work folder source/work
  //   fusefat               FAT on a loop device, through fusefat
  //   exfat_fuse            exFAT on a loop device, through exfat-fuse
  //   nosymfollow           a tmpfs that follows no symbolic link
  //   sshfs                 sshfs of "remote" in the test's root, through an
  //                         sshd of the test's own on 127.0.0.1
  //   overlay_on_squashfs   the kernel's overlay over a squashfs image, as a
  //                         live system's is, its upper layer on a tmpfs
  //   indexed_overlay_on_squashfs  the same, mounted with index=on
  // An overlay's lower layer holds `lower` in the work folder.
  std::string use_mount(const std::string& kind, const folder& lower = {});

  // Undoes what use_mount made, the last first: each mount unmounted, and a
  // FUSE daemon waited for until it ends. Each wait is bounded: a mount that
  // does not go in time fails the test and is detached lazily, a daemon that
  // does not end is killed.
  void unmount();
#endif

  // Hands the work folder and all in it to an ordinary user, whom a run
  // with `as_ordinary_user` runs as, so that permissions are checked as they
  // are for the tool's users; that run starts a copy of rungen that the user
  // may reach, wherever the one tested is. Returns why it cannot, or nothing
  // once it has. POSIX only.
  std::string give_work_to_ordinary_user();

  // Empties the work folder, for the next case of a table.
  void reset();

  void plant(const folder& files);
  folder left() const;

  // Each run of `runs` in an emptied work folder, traced by its `what`.
  void expect_runs(const std::vector<planted_run>& runs);

  // Starts rungen in the work folder, reading `input`, or a pipe the test
  // feeds where that is empty.
  child start(const launch& how, const fs::path& input);
  outcome wait_for(child& started) const;
  outcome run(const launch& how);
  child feed(const launch& how = {}) { return start(how, {}); }

  // Calls `meanwhile` while another run holds the work folder, one that has
  // begun test 1 and awaits its lengths; that run then makes tests of
  // lengths 3 and 4 over `earlier`, and is checked to have ended well.
  void while_a_run_holds_the_folder(const std::function<void()>& meanwhile,
                                    const folder& earlier = {});

  fs::path root_;
  fs::path work_;
  fs::path mounted_;
#ifndef _WIN32
  std::vector<fs::path> mounts_;  // made by use_mount, in order
  pid_t daemon_ = -1;             // the FUSE daemon of the last of them
  pid_t server_ = -1;             // a server that a FUSE daemon speaks to
#endif
  int started_ = 0;  // runs started
};

}  // namespace rungen_test

#endif
