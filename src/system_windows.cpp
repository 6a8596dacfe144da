// The system on Windows.
//
// An interrupt (Ctrl-C, Ctrl-Break, the console window closed) is handled on
// a thread of its own. The main thread holds `transition` around each step
// on the test's files (an open, a write, a cut, a seek, a close), and the
// handler takes it, undoes and ends the process, never to leave it: it finds
// every step either done or not begun, and the test untouched, unfinished or
// complete. The main thread never waits for the lock while it holds another,
// so whatever the handler needs besides (the heap's lock, say) is let go of
// in time.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system.h"

namespace rungen {

const std::string_view kNewline = "\r\n";

namespace {

constexpr DWORD kInterruptWait = 100;  // ms
constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;

enum slot : int { kInput, kAnswer };

enum test_state : int {
  kNone,        // no test begun, or the last one complete: nothing to undo
  kOpened,      // an existing input file is open; nothing of the test is changed
  kUnfinished,  // touched, and not complete
};

CRITICAL_SECTION transition;
test_state state = kNone;
HANDLE handle[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
const char* test_file[2] = {nullptr, nullptr};
bool spared[2] = {false, false};  // another test's file: what it holds stays
slot current = kInput;            // the file being written
bool input_closed = false;        // Ctrl-Z was read

// Where this run made the file at the end of a link that led nowhere: the
// undo removes it there and keeps the link. And where a link at a name ends.
char made_path[2][MAX_PATH];
const char* made_at[2] = {nullptr, nullptr};
char final_path[2][MAX_PATH];

std::int64_t earlier_answer_size = 0;  // nothing to empty where it is 0

HANDLE folder = INVALID_HANDLE_VALUE;  // held for the run
char folder_path[MAX_PATH];            // where it is, once asked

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

// The system's words for `error`, without the line end they come with.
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

[[noreturn]] void fail_on(std::string_view name, DWORD error = GetLastError()) {
  fail({name, ": ", reason(error)});
}

HANDLE open_name(const char* name, DWORD access, DWORD disposition, DWORD flags = 0) {
  return CreateFileA(name, access, kShared, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// Empties what `name` leads to.
void empty(const char* name) {
  const HANDLE emptied = open_name(name, GENERIC_WRITE, TRUNCATE_EXISTING);
  if (emptied != INVALID_HANDLE_VALUE) {
    CloseHandle(emptied);
  }
}

// Where a name cannot be removed, the file is emptied instead, so that no
// answer is left beside an input that is not its own.
void remove_or_empty(const char* name) {
  if (!DeleteFileA(name)) {
    empty(name);
  }
}

// Undoes one file of an unfinished test, by its name, once it is closed:
// Windows removes no file while it is open.
void undo(slot s) {
  if (made_at[s] != nullptr) {
    remove_or_empty(made_at[s]);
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
  if (spared[s]) {
    if (s == kAnswer && (linked || info.nNumberOfLinks > 1)) {
      DeleteFileA(name);
    }
    return;
  }
  if (linked || info.nNumberOfLinks > 1) {
    empty(name);
  }
  if (!linked) {
    remove_or_empty(name);
  }
}

// Called with `transition` held.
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
  undo(kInput);
  undo(kAnswer);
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

file_id id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {true, info.dwVolumeSerialNumber,
          std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// The folder part of a final path, the last backslash excluded.
std::string_view folder_of(std::string_view path) {
  const auto slash = path.rfind('\\');
  return slash == path.npos ? std::string_view() : path.substr(0, slash);
}

// Where the open file at `s`'s name, reached through a link, ends: its name,
// where that is in the working folder.
std::string_view leads_to(slot s) {
  const DWORD n =
      GetFinalPathNameByHandleA(handle[s], final_path[s], MAX_PATH, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= MAX_PATH) {
    return {};
  }
  if (folder_path[0] == '\0' && folder != INVALID_HANDLE_VALUE) {
    const DWORD size =
        GetFinalPathNameByHandleA(folder, folder_path, MAX_PATH, FILE_NAME_NORMALIZED);
    if (size == 0 || size >= MAX_PATH) {
      folder_path[0] = '\0';
    }
  }
  const std::string_view path(final_path[s], n);
  const std::string_view where = folder_of(path);
  return !where.empty() && where == std::string_view(folder_path)
             ? path.substr(where.size() + 1)
             : std::string_view();
}

// Opens `name` with `disposition`, telling whether the name is a link, and
// whether it existed: it is asked first not to follow a link, and where it
// finds one, it follows it then. The error, where it fails, is the last.
HANDLE open_following(const char* name, DWORD disposition, bool& linked, bool& existed) {
  HANDLE h = open_name(name, GENERIC_WRITE, disposition, FILE_FLAG_OPEN_REPARSE_POINT);
  existed = GetLastError() == ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info{};
  linked = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (linked) {
    CloseHandle(h);
    h = open_name(name, GENERIC_WRITE, disposition);
    existed = GetLastError() == ERROR_ALREADY_EXISTS;
  }
  return h;
}

// What the open file at `s` is: which, how long, and whether other names
// have it.
void describe(slot s, const char* name, output& out) {
  out.regular = GetFileType(handle[s]) == FILE_TYPE_DISK;
  if (!out.regular) {
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle[s], &info)) {
    fail_on(name);
  }
  out.id = id_of(info);
  out.shared = out.shared || info.nNumberOfLinks > 1;
  if (!out.created) {
    out.old_size =
        static_cast<std::int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  }
}

// Opens `name`, making it where it is missing, without truncating it:
// writing over the blocks of an earlier run and cutting what is left over
// spares the filesystem freeing and allocating them again.
output open_file(slot s, bool expect_new) {
  step held;
  const char* const name = test_file[s];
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
    handle[s] = open_following(name, OPEN_ALWAYS, linked, existed);
    if (handle[s] == INVALID_HANDLE_VALUE) {
      fail_on(name);
    }
    out.created = !existed;
    // Made, though the name was there, or where it may have been: a link
    // that led nowhere, whose undo must remove what it led to.
    if (out.created && (expect_new || linked)) {
      const DWORD n = GetFinalPathNameByHandleA(handle[s], made_path[s], MAX_PATH, 0);
      if (n > 0 && n < MAX_PATH) {
        made_at[s] = made_path[s];
      }
    }
    if (linked) {
      out.shared = true;
      out.leads_to = leads_to(s);
    }
    if (!out.created || linked) {
      describe(s, name, out);
    }
  }
  if (s == kInput) {
    state = out.created ? kUnfinished : kOpened;
  }
  return out;
}

}  // namespace

bool start() {
  InitializeCriticalSection(&transition);
  SetConsoleCtrlHandler(on_interrupt, TRUE);
  // Held by the folder's own handle, which lets others read it and remove
  // names in it but not write it as this one does: a second run is refused,
  // whatever path it took to the folder, and other programs are not.
  folder = CreateFileW(L".", FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return folder != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION;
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

void begin_test(const char* infile, const char* outfile) {
  step held;
  test_file[kInput] = infile;
  test_file[kAnswer] = outfile;
  // Cleared with the names, so that an interrupt before the answer file is
  // open never removes what an earlier test made through a link.
  for (const slot s : {kInput, kAnswer}) {
    made_at[s] = nullptr;
    spared[s] = false;
  }
}

output open_input_file(bool expect_new) { return open_file(kInput, expect_new); }

output open_earlier_answer() {
  step held;
  const char* const name = test_file[kAnswer];
  output out;
  bool linked = false;
  bool existed = false;
  handle[kAnswer] = open_following(name, OPEN_EXISTING, linked, existed);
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
      out.shared = true;
      out.leads_to = leads_to(kAnswer);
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

void empty_earlier_answer() {
  if (handle[kAnswer] == INVALID_HANDLE_VALUE || earlier_answer_size == 0) {
    return;
  }
  FILE_END_OF_FILE_INFO end{};
  step held;
  if (!SetFileInformationByHandle(handle[kAnswer], FileEndOfFileInfo, &end, sizeof end)) {
    fail_on(test_file[kAnswer]);
  }
}

void spare_other_tests_file(bool answer) {
  step held;
  spared[answer ? kAnswer : kInput] = true;
  state = kUnfinished;
}

output open_answer_file(bool expect_new) {
  if (handle[kAnswer] != INVALID_HANDLE_VALUE) {
    current = kAnswer;
    output out;
    out.regular = true;
    return out;
  }
  return open_file(kAnswer, expect_new);
}

void write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    step held;
    if (!WriteFile(handle[current], bytes.data(), static_cast<DWORD>(bytes.size()), &n,
                   nullptr)) {
      fail_on(test_file[current]);
    }
    bytes.remove_prefix(n);
  }
}

void cut_output(std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  step held;
  if (!SetFileInformationByHandle(handle[current], FileEndOfFileInfo, &end, sizeof end)) {
    fail_on(test_file[current]);
  }
}

void seek_output(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  step held;
  if (!SetFilePointerEx(handle[current], to, nullptr, FILE_BEGIN)) {
    fail_on(test_file[current]);
  }
}

namespace {

// Called with `transition` held.
void close_file(slot s) {
  const HANDLE closing = handle[s];
  handle[s] = INVALID_HANDLE_VALUE;
  if (!CloseHandle(closing)) {
    fail_on(test_file[s]);
  }
}

}  // namespace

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
