// The system on Windows.
//
// An interrupt (Ctrl-C, Ctrl-Break, the console window closed) is handled on
// a thread of its own, which takes `transition` and stops the main thread
// before undoing anything. The main thread holds it while a file is being
// opened or closed, so the handler always finds a file either not yet open,
// open and named in `unfinished`, or closed.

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
const char* unfinished = nullptr;
bool input_closed = false;  // Ctrl-Z was read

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

void discard() {
  if (unfinished == nullptr) {
    return;
  }
  if (file != INVALID_HANDLE_VALUE && GetFileType(file) != FILE_TYPE_DISK) {
    return;
  }
  const DWORD attributes = GetFileAttributesA(unfinished);
  const bool linked = attributes != INVALID_FILE_ATTRIBUTES &&
                      (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (linked && file != INVALID_HANDLE_VALUE) {
    FILE_END_OF_FILE_INFO empty{};
    SetFileInformationByHandle(file, FileEndOfFileInfo, &empty, sizeof empty);
  }
  // Windows removes no file while it is open.
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  if (!linked) {
    DeleteFileA(unfinished);
  }
}

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  EnterCriticalSection(&transition);
  SuspendThread(main_thread);
  discard();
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

// The file is not truncated: writing over the blocks of an earlier run and
// cutting what is left over spares the filesystem freeing and allocating
// them again.
output open_output(const char* name, bool) {
  EnterCriticalSection(&transition);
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
  unfinished = name;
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
      fail_on(unfinished);
    }
    bytes.remove_prefix(n);
  }
}

void cut_output(std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
    fail_on(unfinished);
  }
}

void seek_output(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) {
    fail_on(unfinished);
  }
}

void close_output() {
  EnterCriticalSection(&transition);
  const HANDLE closing = file;
  file = INVALID_HANDLE_VALUE;
  if (!CloseHandle(closing)) {
    fail_on(unfinished);  // removed by name
  }
  unfinished = nullptr;
  LeaveCriticalSection(&transition);
}

// Neither is done on Windows.
void reserve(std::int64_t) {}
bool sharing_possible() { return false; }
bool share(std::int64_t, std::int64_t, std::int64_t) { return false; }

void abandon_output() {
  EnterCriticalSection(&transition);  // and never left: the run ends here
  discard();
}

void say(std::string_view line) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD n = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  }
}

}  // namespace rungen
