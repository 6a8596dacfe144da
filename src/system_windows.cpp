// The system on Windows: this file opens, writes and closes the files of
// a test, and handles interrupts; windows_folder.cpp holds the working
// folder, lists it, and follows its links.
//
// An interrupt (Ctrl-C, Ctrl-Break, the console window closed) is handled on
// a thread of its own. The main thread holds `transition` around each step
// on the test's files (an open, a write, a cut, a seek, a close), and the
// handler takes it, undoes and ends the process, never to leave it: it finds
// every step either done or not begun, and the test untouched, unfinished or
// complete. The main thread never waits for the lock while it holds another,
// so whatever the handler needs besides (the heap's lock, say) is let go of
// in time.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "windows_system.h"

namespace rungen {

const std::string_view kNewline = "\r\n";

namespace windows {

std::string_view reason(DWORD error) {
  static char words[kMessageMax];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, words, sizeof words, nullptr);
  while (n > 0 && (words[n - 1] == '\n' || words[n - 1] == '\r' || words[n - 1] == ' ')) {
    --n;
  }
  if (n == 0) {
    n = static_cast<DWORD>(std::snprintf(words, sizeof words, "error %lu", error));
  }
  return {words, n};
}

[[noreturn]] void fail_on(std::string_view name, DWORD error) {
  fail({name, ": ", reason(error)});
}

}  // namespace windows

using namespace windows;

namespace {

constexpr DWORD kInterruptWait = 100;  // ms

// How far the test being made has come (its names and the rest are in
// `being_made`). Two states serve, where POSIX needs two more for an open
// and a close under way: the handler takes `transition` before it looks,
// so it never finds a step half done.
enum test_state : int {
  kNone,        // nothing of a test to undo: none begun, or none changed yet
  kUnfinished,  // touched, and not complete
};

CRITICAL_SECTION transition;
test_state state = kNone;
HANDLE handle[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
slot current = kInput;      // the file being written
bool input_closed = false;  // Ctrl-Z was read

// Where this run made the file at the end of a link that led nowhere: the
// undo removes it there and keeps the link.
char made_path[2][MAX_PATH];

std::int64_t earlier_answer_size = 0;  // nothing to empty where it is 0

// Set by the handler before it waits for `transition`. A critical section
// is not fair: the main thread, letting go at the end of one step and taking
// it again at the start of the next, wins nearly every time over a handler
// that has first to be woken, so that a Ctrl-C during a long case would be
// honoured only at its end. Once the flag is set, the main thread begins no
// further step but waits for the handler to end the process, so the handler
// waits out at most the one step under way.
std::atomic<bool> interrupted{false};

// Holds `transition` for one step; the handler, once it has it, never lets go.
struct step {
  step() {
    while (interrupted.load()) {
      Sleep(INFINITE);
    }
    EnterCriticalSection(&transition);
  }
  ~step() { LeaveCriticalSection(&transition); }
  step(const step&) = delete;
  step& operator=(const step&) = delete;
};

HANDLE open_name(const char* name, DWORD access, DWORD disposition, DWORD flags = 0) {
  return disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING
             ? CreateFileA(name, access, kShared, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr)
             : make_entry(name, access, disposition, flags);
}

// Called with `transition` held. Its files are closed first: Windows
// removes no file while it is open.
void undo_test() {
  if (state != kUnfinished) {
    return;
  }
  for (HANDLE& h : handle) {
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
  }
  undo_recorded_test();
  state = kNone;
}

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  interrupted.store(true);
  EnterCriticalSection(&transition);
  undo_test();
  // The status of a program that Ctrl-C ended.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// Opens `name` with `disposition`, telling whether the name is a link, and
// whether it existed: it is asked first not to follow a link, and where it
// finds one, it follows it then. The error, where it fails, is the last;
// where a file on a disk cannot be asked whether it is a link, it fails, as
// writing to a link's own data would be no test's. A device is none.
HANDLE open_following(const char* name, DWORD disposition, bool& linked, bool& existed,
                      DWORD access = GENERIC_WRITE) {
  HANDLE h = open_name(name, access, disposition, FILE_FLAG_OPEN_REPARSE_POINT);
  existed = GetLastError() == ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info{};
  if (h != INVALID_HANDLE_VALUE && !GetFileInformationByHandle(h, &info) &&
      GetFileType(h) == FILE_TYPE_DISK) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  linked =
      h != INVALID_HANDLE_VALUE && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (linked) {
    CloseHandle(h);
    h = open_name(name, access, disposition);
    existed = GetLastError() == ERROR_ALREADY_EXISTS;
  }
  return h;
}

// What the open file at `s` is: which, how long, and whether other names
// have it.
void describe(slot s, const char* name, output& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  out.regular = regular_info(handle[s], info);
  if (!out.regular) {
    // Not a file on a disk (a console, a pipe), or one that cannot be asked.
    if (GetFileType(handle[s]) == FILE_TYPE_DISK) {
      fail_on(name);
    }
    return;
  }
  out.facts = facts_of(info);
  if (!out.created) {
    out.old_size =
        static_cast<std::int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  }
}

// Opens `name` without truncating it: writing over the blocks of an earlier
// run and cutting what is left over spares the filesystem freeing and
// allocating them again. Where `expect_new`, it is made first, and made
// where it is missing; else a missing one is told, not made.
output open_file(slot s, bool expect_new) {
  step held;
  const char* const name = being_made.name[s].load();
  current = s;
  output out;
  if (expect_new) {
    handle[s] = open_name(name, GENERIC_WRITE, CREATE_NEW);
    out.created = handle[s] != INVALID_HANDLE_VALUE;
    if (!out.created && GetLastError() != ERROR_FILE_EXISTS) {
      fail_on(name);
    }
  }
  if (out.created) {
    out.regular = true;
  } else {
    bool linked = false;
    bool existed = false;
    handle[s] =
        open_following(name, expect_new ? OPEN_ALWAYS : OPEN_EXISTING, linked, existed);
    if (handle[s] == INVALID_HANDLE_VALUE && !expect_new &&
        (GetLastError() == ERROR_FILE_NOT_FOUND ||
         GetLastError() == ERROR_PATH_NOT_FOUND)) {
      out.missing = true;
      return out;
    }
    if (handle[s] == INVALID_HANDLE_VALUE) {
      fail_on(name);
    }
    // Only OPEN_ALWAYS tells whether the name was there.
    out.created = expect_new && !existed;
    // Made, though the name was there, or where it may have been: a link
    // that led nowhere, whose undo must remove what it led to.
    if (out.created) {
      const DWORD n = GetFinalPathNameByHandleA(handle[s], made_path[s], MAX_PATH, 0);
      if (n > 0 && n < MAX_PATH) {
        being_made.made_at[s] = made_path[s];
      }
    }
    if (linked) {
      out.linked = true;
    }
    if (!out.created || linked) {
      describe(s, name, out);
    }
  }
  if (s == kInput && state != kUnfinished) {
    state = out.created ? kUnfinished : kNone;
  }
  return out;
}

// What a read gave: up to a Ctrl-Z, which ends the input as the C runtime
// reads text.
std::size_t up_to_ctrl_z(const char* buffer, DWORD n) {
  if (const void* z = std::memchr(buffer, '\x1a', n)) {
    input_closed = true;
    n = static_cast<DWORD>(static_cast<const char*>(z) - buffer);
  }
  return n;
}

// Called with `transition` held.
void close_file(slot s) {
  const HANDLE closing = handle[s];
  handle[s] = INVALID_HANDLE_VALUE;
  if (!CloseHandle(closing)) {
    fail_on(being_made.name[s].load());
  }
}

}  // namespace

bool start() {
  InitializeCriticalSection(&transition);
  SetConsoleCtrlHandler(on_interrupt, TRUE);
  return hold_folder();
}

// Standard input is read as text, as the C runtime does: Ctrl-Z ends it, so
// that at a console Ctrl-Z and Enter end the input. A closed pipe is its end.
//
// At a console, Ctrl-C also cuts a read short, while its handler starts on a
// thread of its own: the read waits for it, and goes on where Ctrl-C is
// ignored.
std::size_t read_stdin(char* buffer, std::size_t size) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (input_closed || in == nullptr || in == INVALID_HANDLE_VALUE) {
    return 0;
  }
  DWORD n = 0;
  for (;;) {
    const bool read = ReadFile(in, buffer, static_cast<DWORD>(size), &n, nullptr);
    const DWORD error = read ? ERROR_SUCCESS : GetLastError();
    DWORD mode = 0;
    const bool at_console = GetConsoleMode(in, &mode);
    if (error == ERROR_OPERATION_ABORTED || (read && n == 0 && at_console)) {
      Sleep(kInterruptWait);
      continue;
    }
    if (read || error == ERROR_BROKEN_PIPE) {
      break;
    }
    fail_on("standard input", error);
  }
  return up_to_ctrl_z(buffer, n);
}

// A pipe tells what it holds, and that its writer is gone, without a wait;
// a file is read, which never waits; a console cannot say what is typed
// without taking it, and is taken as not ready, as is anything that cannot
// be looked at without a wait.
std::size_t read_stdin_now(char* buffer, std::size_t size, bool& ended) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  ended = input_closed || in == nullptr || in == INVALID_HANDLE_VALUE;
  if (ended) {
    return 0;
  }
  const DWORD type = GetFileType(in);
  if (type == FILE_TYPE_PIPE) {
    DWORD there = 0;
    if (!PeekNamedPipe(in, nullptr, 0, nullptr, &there, nullptr)) {
      // A pipe that cannot be looked into (Wine's over a host's pipe) is
      // taken as not ready: the read that waits says what it holds.
      ended = GetLastError() == ERROR_BROKEN_PIPE;
      return 0;
    }
    if (there == 0) {
      return 0;
    }
    size = std::min<std::size_t>(size, there);
  } else if (type != FILE_TYPE_DISK) {
    return 0;
  }
  DWORD n = 0;
  if (!ReadFile(in, buffer, static_cast<DWORD>(size), &n, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_BROKEN_PIPE) {
      fail_on("standard input", error);
    }
  }
  const std::size_t got = up_to_ctrl_z(buffer, n);
  ended = got == 0;
  return got;
}

void begin_test(const char* infile, const char* outfile) {
  step held;
  record_test(infile, outfile);
}

output open_input_file(bool expect_new) { return open_file(kInput, expect_new); }

output open_earlier_answer() {
  step held;
  const char* const name = being_made.name[kAnswer].load();
  output out;
  bool linked = false;
  bool existed = false;
  // To be read as well, where it may be, to tell whether it can stay.
  handle[kAnswer] =
      open_following(name, OPEN_EXISTING, linked, existed, GENERIC_READ | GENERIC_WRITE);
  if (handle[kAnswer] == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    handle[kAnswer] = open_following(name, OPEN_EXISTING, linked, existed);
  }
  if (handle[kAnswer] == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesA(name);
    // None, or a folder, which the answer's own open names: an answer that
    // cannot be emptied is left with its test.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
        (attributes == INVALID_FILE_ATTRIBUTES ||
         !(attributes & FILE_ATTRIBUTE_DIRECTORY))) {
      fail_on(name, error);
    }
  } else {
    if (linked) {
      out.linked = true;
    }
    describe(kAnswer, name, out);
    earlier_answer_size = out.old_size;
    if (!out.regular) {
      CloseHandle(handle[kAnswer]);  // opened again, when the answer is written
      handle[kAnswer] = INVALID_HANDLE_VALUE;
    }
  }
  state = kUnfinished;
  return out;
}

file_facts facts_now(slot s) {
  step held;
  return handle[s] == INVALID_HANDLE_VALUE ? file_facts{} : regular_facts(handle[s]);
}

std::size_t read_earlier_answer(char* buffer, std::size_t size) {
  if (handle[kAnswer] == INVALID_HANDLE_VALUE) {
    return 0;
  }
  step held;
  DWORD n = 0;
  if (!ReadFile(handle[kAnswer], buffer, static_cast<DWORD>(size), &n, nullptr)) {
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      return 0;  // opened for writing only, as it may not be read
    }
    fail_on(being_made.name[kAnswer].load());
  }
  // Read from where the answer is then written.
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle[kAnswer], start, nullptr, FILE_BEGIN)) {
    fail_on(being_made.name[kAnswer].load());
  }
  return n;
}

void empty_earlier_answer() {
  if (handle[kAnswer] == INVALID_HANDLE_VALUE || earlier_answer_size == 0) {
    return;
  }
  FILE_END_OF_FILE_INFO end{};
  step held;
  if (!SetFileInformationByHandle(handle[kAnswer], FileEndOfFileInfo, &end, sizeof end)) {
    fail_on(being_made.name[kAnswer].load());
  }
}

void refuse_test(spared_file spared) {
  step held;
  being_made.spared[kInput] = spared == spared_file::input;
  being_made.spared[kAnswer] = spared == spared_file::answer;
  state = kUnfinished;
}

void leave_test() {
  step held;
  state = kNone;
}

output open_answer_file() {
  if (handle[kAnswer] != INVALID_HANDLE_VALUE) {
    current = kAnswer;
    output out;
    out.regular = true;
    return out;
  }
  return open_file(kAnswer, true);
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    step held;
    if (!WriteFile(handle[current], bytes.data(), static_cast<DWORD>(bytes.size()), &n,
                   nullptr)) {
      fail_on(being_made.name[current].load());
    }
    bytes.remove_prefix(n);
  }
}

void cut_output(std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  step held;
  if (!SetFileInformationByHandle(handle[current], FileEndOfFileInfo, &end, sizeof end)) {
    fail_on(being_made.name[current].load());
  }
}

void seek_output(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  step held;
  if (!SetFilePointerEx(handle[current], to, nullptr, FILE_BEGIN)) {
    fail_on(being_made.name[current].load());
  }
}

void close_input_file() {
  step held;
  close_file(kInput);
}

void end_test() {
  step held;
  close_file(kAnswer);
  state = kNone;
}

// Neither is done on Windows.
void reserve(std::int64_t) {}
bool blocks_can_be_shared() { return false; }
bool share_blocks(std::int64_t, std::int64_t, std::int64_t) { return false; }

void abandon_test() {
  EnterCriticalSection(&transition);  // and never left: the run ends here
  undo_test();
}

name_holds what_is_at(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return {};
  }
  // What the name leads to: a file on a disk or not, and how many names it has.
  const HANDLE query = open_to_look(wide_name(name).text);
  if (query == INVALID_HANDLE_VALUE) {
    return {at_name::other, false};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = regular_info(query, info);
  CloseHandle(query);
  if (!regular) {
    return {at_name::other, false};
  }
  const bool linked = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  return {linked ? at_name::linked_file : at_name::file, info.nNumberOfLinks > 1};
}

bool remove_name(const char* name) { return DeleteFileA(name); }

void empty_file(const char* name) {
  const HANDLE emptied = open_name(name, GENERIC_WRITE, TRUNCATE_EXISTING);
  if (emptied != INVALID_HANDLE_VALUE) {
    CloseHandle(emptied);
  }
}

void say(std::string_view line) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD n = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  }
}

}  // namespace rungen
