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
#include <winioctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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
file_id folder_id;                     // which it is, once asked
FILE_BASIC_INFO folder_stamp{};        // as it stood when its listing began
// The listing, on a handle of its own, read a block at a time: a handle
// that lists a folder again may give what it gave the first time, as Wine's
// does.
HANDLE listing = INVALID_HANDLE_VALUE;
bool listing_begun = false;
alignas(8) char listed_block[1 << 16];
const FILE_ID_BOTH_DIR_INFO* listed = nullptr;  // in the block
char listed_name[MAX_PATH];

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

// The name of the file at the final `path` of an open handle, where that is
// in the working folder.
std::string_view in_working_folder(std::string_view path) {
  if (folder_path[0] == '\0' && folder != INVALID_HANDLE_VALUE) {
    const DWORD size =
        GetFinalPathNameByHandleA(folder, folder_path, MAX_PATH, FILE_NAME_NORMALIZED);
    if (size == 0 || size >= MAX_PATH) {
      folder_path[0] = '\0';
    }
  }
  const std::string_view where = folder_of(path);
  return !where.empty() && where == std::string_view(folder_path)
             ? path.substr(where.size() + 1)
             : std::string_view();
}

// Where the file open on `h`, reached through a link, ends: its name, where
// that is in the working folder, kept in `path`.
std::string_view leads_to(HANDLE h, char (&path)[MAX_PATH]) {
  const DWORD n = GetFinalPathNameByHandleA(h, path, MAX_PATH, FILE_NAME_NORMALIZED);
  return n == 0 || n >= MAX_PATH ? std::string_view() : in_working_folder({path, n});
}

std::string_view leads_to(slot s) { return leads_to(handle[s], final_path[s]); }

// Opens `name` with `disposition`, telling whether the name is a link, and
// whether it existed: it is asked first not to follow a link, and where it
// finds one, it follows it then. The error, where it fails, is the last.
HANDLE open_following(const char* name, DWORD disposition, bool& linked, bool& existed,
                      DWORD access = GENERIC_WRITE) {
  HANDLE h = open_name(name, access, disposition, FILE_FLAG_OPEN_REPARSE_POINT);
  existed = GetLastError() == ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info{};
  linked = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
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
  out.regular = GetFileType(handle[s]) == FILE_TYPE_DISK;
  if (!out.regular) {
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle[s], &info)) {
    fail_on(name);
  }
  out.id = id_of(info);
  out.more_names = info.nNumberOfLinks > 1;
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
      out.linked = true;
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

// The identity of the regular file open on `h`, if it is one.
file_id regular_id(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                 !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
             ? id_of(info)
             : file_id{};
}

HANDLE open_to_look(const wchar_t* name, DWORD flags = 0) {
  return CreateFileW(name, FILE_READ_ATTRIBUTES, kShared | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

HANDLE open_to_look(const char* name, DWORD flags = 0) {
  return CreateFileA(name, FILE_READ_ATTRIBUTES, kShared | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// A folder's handle may be refused by a filesystem that has none to give,
// as some network redirectors do.
bool holding_refused(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

}  // namespace

bool start() {
  InitializeCriticalSection(&transition);
  SetConsoleCtrlHandler(on_interrupt, TRUE);
  // Held by the folder's own handle, which lets others read it and remove
  // names in it but not write it as this one does: a second run is refused,
  // whatever path it took to the folder, and other programs are not.
  folder = CreateFileW(L".", FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder != INVALID_HANDLE_VALUE) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION) {
    return false;
  }
  if (!holding_refused(error)) {
    fail_on(".", error);
  }
  folder = open_to_look(L".");
  if (folder == INVALID_HANDLE_VALUE) {
    fail_on(".");
  }
  return true;
}

namespace {

// A name of ASCII only, as every test name is, or nothing.
std::string_view narrow(const wchar_t* wide, std::size_t size, char (&to)[MAX_PATH]) {
  if (size >= MAX_PATH) {
    return {};
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (wide[i] >= 0x80) {
      return {};
    }
    to[i] = static_cast<char>(wide[i]);
  }
  return {to, size};
}

// What a symbolic link holds, as the system keeps it.
struct symbolic_link_data {
  ULONG tag;
  USHORT size;
  USHORT reserved;
  USHORT target_offset;
  USHORT target_size;
  USHORT shown_offset;
  USHORT shown_size;
  ULONG flags;
  wchar_t paths[1];
};
constexpr ULONG kRelativeLink = 1;

// Where the link at `name` leads, read from the link itself: for a link
// that leads nowhere yet.
bool link_target(const char* name, wchar_t (&full)[MAX_PATH]) {
  alignas(8) static char data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  const HANDLE link = open_to_look(name, FILE_FLAG_OPEN_REPARSE_POINT);
  DWORD got = 0;
  const bool read = link != INVALID_HANDLE_VALUE &&
                    DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data,
                                    sizeof data, &got, nullptr);
  if (link != INVALID_HANDLE_VALUE) {
    CloseHandle(link);
  }
  const auto* held = reinterpret_cast<const symbolic_link_data*>(data);
  if (!read || held->tag != IO_REPARSE_TAG_SYMLINK) {
    return false;
  }
  std::wstring_view target(held->paths + held->target_offset / sizeof(wchar_t),
                           held->target_size / sizeof(wchar_t));
  constexpr std::wstring_view kNtPrefix = L"\\??\\";
  if (!(held->flags & kRelativeLink) && target.substr(0, kNtPrefix.size()) == kNtPrefix) {
    target.remove_prefix(kNtPrefix.size());
  }
  wchar_t given[MAX_PATH] = {};
  if (target.size() >= MAX_PATH) {
    return false;
  }
  target.copy(given, target.size());
  // A relative target is read from the folder that holds the link: this one.
  const DWORD n = GetFullPathNameW(given, MAX_PATH, full, nullptr);
  return n > 0 && n < MAX_PATH;
}

}  // namespace

void rewind_folder() {
  if (!folder_id.known) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) {
      fail_on(".");
    }
    folder_id = id_of(info);
  }
  if (!GetFileInformationByHandleEx(folder, FileBasicInfo, &folder_stamp,
                                    sizeof folder_stamp)) {
    fail_on(".");
  }
  if (listing != INVALID_HANDLE_VALUE) {
    CloseHandle(listing);
  }
  listing = CreateFileW(L".", FILE_LIST_DIRECTORY, kShared | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (listing == INVALID_HANDLE_VALUE) {
    fail_on(".");
  }
  listing_begun = true;
  listed = nullptr;
}

bool next_entry(folder_entry& entry) {
  if (listed != nullptr && listed->NextEntryOffset != 0) {
    listed = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
        reinterpret_cast<const char*>(listed) + listed->NextEntryOffset);
  } else {
    const FILE_INFO_BY_HANDLE_CLASS block =
        listing_begun ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
    listing_begun = false;
    if (!GetFileInformationByHandleEx(listing, block, listed_block,
                                      sizeof listed_block)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) {
        fail_on(".");
      }
      CloseHandle(listing);
      listing = INVALID_HANDLE_VALUE;
      return false;
    }
    listed = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listed_block);
  }
  entry.name =
      narrow(listed->FileName, listed->FileNameLength / sizeof(wchar_t), listed_name);
  const DWORD attributes = listed->FileAttributes;
  entry.kind = attributes & FILE_ATTRIBUTE_DIRECTORY       ? entry_kind::other
               : attributes & FILE_ATTRIBUTE_REPARSE_POINT ? entry_kind::link
                                                           : entry_kind::regular;
  entry.id = {true, folder_id.volume,
              static_cast<std::uint64_t>(listed->FileId.QuadPart)};
  return true;
}

// An entry made or removed changes the folder's times.
bool folder_changed() {
  FILE_BASIC_INFO now{};
  return !GetFileInformationByHandleEx(folder, FileBasicInfo, &now, sizeof now) ||
         now.LastWriteTime.QuadPart != folder_stamp.LastWriteTime.QuadPart ||
         now.ChangeTime.QuadPart != folder_stamp.ChangeTime.QuadPart;
}

link_end end_of_link(const char* name) {
  static char end_path[MAX_PATH];
  link_end end;
  if (const HANDLE h = open_to_look(name); h != INVALID_HANDLE_VALUE) {
    end.file = regular_id(h);
    end.name = end.file.known ? leads_to(h, end_path) : std::string_view();
    end.in_working_folder = !end.name.empty();
    CloseHandle(h);
    return end;
  }
  wchar_t full[MAX_PATH];
  if (!link_target(name, full)) {
    return end;
  }
  const std::wstring_view path(full);
  const auto slash = path.rfind(L'\\');
  if (slash == path.npos) {
    return end;
  }
  std::wstring folder_part(path.substr(0, slash));
  if (folder_part.size() == 2) {
    folder_part += L'\\';  // the root of a drive
  }
  if (const HANDLE h = open_to_look(folder_part.c_str()); h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info)) {
      end.folder = id_of(info);
    }
    CloseHandle(h);
  }
  const std::wstring_view last = path.substr(slash + 1);
  end.name =
      end.folder.known ? narrow(last.data(), last.size(), end_path) : std::string_view();
  end.in_working_folder = same_file(end.folder, folder_id);
  return end;
}

file_id identify(const char* name) {
  const HANDLE h = open_to_look(name);
  if (h == INVALID_HANDLE_VALUE) {
    return {};
  }
  const file_id id = regular_id(h);
  CloseHandle(h);
  return id;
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
    fail_on(test_file[kAnswer]);
  }
  // Read from where the answer is then written.
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle[kAnswer], start, nullptr, FILE_BEGIN)) {
    fail_on(test_file[kAnswer]);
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
