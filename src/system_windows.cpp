// The system on Windows.
//
// An interrupt (Ctrl-C, Ctrl-Break, the console window closed) is handled on
// a thread of its own. The main thread holds `transition` around each step
// on the test's files (an open, a write, a cut, a seek, a close), and the
// handler takes it, undoes and ends the process, never to leave it: it finds
// every step either done or not begun, and the test untouched, unfinished
// (`making`) or complete. Nothing in a step allocates, so the main thread
// never holds a lock of the heap or the C runtime that the handler needs;
// a message is made only once the test is undone.

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system.h"

namespace rungen {

const std::string_view kNewline = "\r\n";

namespace {

constexpr DWORD kInterruptWait = 100;  // ms
constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;

CRITICAL_SECTION transition;
HANDLE file = INVALID_HANDLE_VALUE;
const char* test_file[2] = {nullptr, nullptr};
const char* current = nullptr;  // the open file, for messages
bool making = false;            // the test is unfinished
bool input_closed = false;      // Ctrl-Z was read

enum slot : int { kInput, kAnswer };

// Where this run made the file at the end of a link that led nowhere: the
// undo removes it there and keeps the link.
char made_path[2][MAX_PATH];
const char* made_at[2] = {nullptr, nullptr};

// A file as the system knows it, so that the answer file is never the input.
struct identity {
  bool known = false;
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
};
identity input_id;
identity open_id;

identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {true, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool same(const identity& a, const identity& b) {
  return a.known && b.known && a.volume == b.volume && a.high == b.high && a.low == b.low;
}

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

std::string reason(DWORD error) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
    --n;
  }
  return n > 0 ? std::string(text, n) : "error " + std::to_string(error);
}

[[noreturn]] void fail_on(std::string_view name, DWORD error = GetLastError()) {
  abandon_test();
  fail(std::string(name) + ": " + reason(error));
}

// Undoes one file of an unfinished test, by its name, once it is closed:
// Windows removes no file while it is open.
void undo(slot s) {
  if (made_at[s] != nullptr) {
    DeleteFileA(made_at[s]);
    return;
  }
  const char* const name = test_file[s];
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return;
  }
  const bool linked = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  // What the name leads to: a file on a disk or not, and how many names it has.
  const HANDLE query =
      CreateFileA(name, FILE_READ_ATTRIBUTES, kShared | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (query == INVALID_HANDLE_VALUE) {
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = GetFileType(query) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(query, &info) &&
                       !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(query);
  if (!regular) {
    return;
  }
  if (linked || info.nNumberOfLinks > 1) {
    const HANDLE emptied = CreateFileA(name, GENERIC_WRITE, kShared, nullptr,
                                       TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (emptied != INVALID_HANDLE_VALUE) {
      CloseHandle(emptied);
    }
  }
  if (!linked) {
    DeleteFileA(name);
  }
}

// Called with `transition` held.
void undo_test() {
  if (!making) {
    return;
  }
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  undo(kInput);
  undo(kAnswer);
  making = false;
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

bool is_link(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

HANDLE create_file(const char* name, DWORD disposition) {
  return CreateFileA(name, GENERIC_WRITE, kShared, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What the system knows of the open file; false where it cannot tell.
bool query(BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(file, &info) != 0;
}

// Opens `name`, making it where it is missing, without truncating it:
// writing over the blocks of an earlier run and cutting what is left over
// spares the filesystem freeing and allocating them again.
output open_file(slot s, const char* name, bool expect_new) {
  step held;
  current = name;
  open_id.known = false;
  output out;
  if (expect_new) {
    file = create_file(name, CREATE_NEW);
    out.created = file != INVALID_HANDLE_VALUE;
    if (!out.created && GetLastError() != ERROR_FILE_EXISTS) {
      fail_on(name);
    }
  }
  if (!out.created) {
    file = create_file(name, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
      fail_on(name);
    }
    out.created = GetLastError() != ERROR_ALREADY_EXISTS;
    // Made, though the name was there, or where it may have been: a link
    // that led nowhere, whose undo must remove what it led to.
    if (out.created && (expect_new || is_link(name))) {
      const DWORD n = GetFinalPathNameByHandleA(file, made_path[s], MAX_PATH, 0);
      if (n > 0 && n < MAX_PATH) {
        made_at[s] = made_path[s];
      }
    }
  }
  making = true;
  if (out.created) {
    out.regular = true;
    return out;
  }
  out.regular = GetFileType(file) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info{};
  if (out.regular) {
    if (!query(info)) {
      fail_on(name);
    }
    open_id = identity_of(info);
    out.old_size =
        static_cast<std::int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  }
  return out;
}

}  // namespace

void start() {
  InitializeCriticalSection(&transition);
  SetConsoleCtrlHandler(on_interrupt, TRUE);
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
  if (const void* z = std::memchr(buffer, '\x1a', n)) {
    input_closed = true;
    n = static_cast<DWORD>(static_cast<const char*>(z) - buffer);
  }
  return n;
}

void begin_test(const char* input_file, const char* answer_file) {
  test_file[kInput] = input_file;
  test_file[kAnswer] = answer_file;
  // Cleared with the names, so that an interrupt before the answer file is
  // open never removes what an earlier test made through a link.
  made_at[kInput] = nullptr;
  made_at[kAnswer] = nullptr;
}

output open_input_file(bool expect_new) {
  const output out = open_file(kInput, test_file[kInput], expect_new);
  input_id = open_id;
  return out;
}

output open_answer_file(bool expect_new) {
  const output out = open_file(kAnswer, test_file[kAnswer], expect_new);
  if (out.created) {
    return out;
  }
  // Only a name that existed can be the input file's too; where the input
  // file was made by this run, it is looked up now.
  if (!input_id.known) {
    const char* input = made_at[kInput] != nullptr ? made_at[kInput] : test_file[kInput];
    const HANDLE h = CreateFileA(input, FILE_READ_ATTRIBUTES, kShared | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info)) {
      input_id = identity_of(info);
    }
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    }
  }
  if (same(input_id, open_id)) {
    abandon_test();
    fail(std::string(test_file[kAnswer]) + ": is the same file as " + test_file[kInput]);
  }
  return out;
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    step held;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      fail_on(current);
    }
    bytes.remove_prefix(n);
  }
}

void cut_output(std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  step held;
  if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
    fail_on(current);
  }
}

void seek_output(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  step held;
  if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) {
    fail_on(current);
  }
}

namespace {

// Called with `transition` held.
void close_file() {
  const HANDLE closing = file;
  file = INVALID_HANDLE_VALUE;
  if (!CloseHandle(closing)) {
    fail_on(current);
  }
}

}  // namespace

void close_input_file() {
  step held;
  close_file();
}

void end_test() {
  step held;
  close_file();
  making = false;
}

bool make_readable() { return false; }

// Neither is done on Windows.
void reserve(std::int64_t) {}
bool sharing_possible() { return false; }
bool share(std::int64_t, std::int64_t, std::int64_t) { return false; }

void abandon_test() {
  EnterCriticalSection(&transition);  // and never left: the run ends here
  undo_test();
}

void say(std::string_view line) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD n = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  }
}

}  // namespace rungen
