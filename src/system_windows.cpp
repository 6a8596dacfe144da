// The system on Windows.
//
// An interrupt (Ctrl-C, Ctrl-Break, the console window closed) is handled on
// a thread of its own, which takes `transition` and stops the main thread
// before undoing anything. The main thread holds it while a file is being
// opened or closed, so the handler always finds the test either untouched,
// unfinished (`making`), or complete.

#include <windows.h>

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
HANDLE main_thread = nullptr;
HANDLE file = INVALID_HANDLE_VALUE;
const char* test_input = nullptr;
const char* test_answer = nullptr;
const char* current = nullptr;  // the open file, for messages
bool making = false;            // the test is unfinished
bool input_closed = false;      // Ctrl-Z was read

// While every name so far was new, a file is first created as new, which also
// tells that it is empty. After the first name that exists, as in a rerun,
// the rest most likely exist too.
bool names_new = true;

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
  fail(std::string(name) + ": " + reason(error));
}

// Undoes one file of an unfinished test, by its name, once it is closed:
// Windows removes no file while it is open.
void undo(const char* name) {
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
  undo(test_input);
  undo(test_answer);
}

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  EnterCriticalSection(&transition);
  SuspendThread(main_thread);
  undo_test();
  // The status of a program that Ctrl-C ended.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

HANDLE open_file(const char* name, DWORD disposition) {
  return CreateFileA(name, GENERIC_WRITE, kShared, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

void start() {
  InitializeCriticalSection(&transition);
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                  &main_thread, THREAD_SUSPEND_RESUME, FALSE, 0);
  SetConsoleCtrlHandler(on_interrupt, TRUE);
}

// Standard input is read as text, as the C runtime does: Ctrl-Z ends it, so
// that at a console Ctrl-Z and Enter end the input. A closed pipe is its end.
//
// At a console, Ctrl-C also cuts a read short, while its handler starts on a
// thread of its own: the read waits for it, and goes on where Ctrl-C is
// ignored.
std::size_t read_input(char* buffer, std::size_t size) {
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

void begin_test(const char* input, const char* answer) {
  test_input = input;
  test_answer = answer;
}

// The file is not truncated: writing over the blocks of an earlier run and
// cutting what is left over spares the filesystem freeing and allocating
// them again.
output open_output(const char* name, bool) {
  EnterCriticalSection(&transition);
  current = name;
  bool created = false;
  if (names_new) {
    file = open_file(name, CREATE_NEW);
    created = file != INVALID_HANDLE_VALUE;
    if (!created && GetLastError() != ERROR_FILE_EXISTS) {
      fail_on(name);
    }
    names_new = created;
  }
  if (!created) {
    file = open_file(name, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
      fail_on(name);
    }
  }
  making = true;
  LeaveCriticalSection(&transition);
  output out;
  out.regular = created || GetFileType(file) == FILE_TYPE_DISK;
  LARGE_INTEGER size{};
  if (!created && out.regular) {
    if (!GetFileSizeEx(file, &size)) {
      fail_on(name);
    }
    out.old_size = size.QuadPart;
  }
  return out;
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      fail_on(current);
    }
    bytes.remove_prefix(n);
  }
}

void cut_output(std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
    fail_on(current);
  }
}

void seek_output(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) {
    fail_on(current);
  }
}

void close_output() {
  EnterCriticalSection(&transition);
  const HANDLE closing = file;
  file = INVALID_HANDLE_VALUE;
  if (!CloseHandle(closing)) {
    fail_on(current);
  }
  if (current == test_answer) {
    making = false;
  }
  LeaveCriticalSection(&transition);
}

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
