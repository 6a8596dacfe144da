// The working folder on Windows, held for the run by its own handle and
// listed, what the system tells of the names others make in it, and the
// links in it: a reparse point followed to where it ends, or, where it
// leads nowhere yet, read for its target.

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "own_names.h"
#include "reparse_data.h"
#include "windows_system.h"

namespace rungen {
namespace windows {
namespace {

HANDLE folder = INVALID_HANDLE_VALUE;  // held for the run
char folder_path[MAX_PATH];            // where it is, once asked
file_id folder_id;                     // which it is, once asked

// The notice of the names made, removed and renamed in the folder, on a
// handle of its own that is asked without waiting: a read of it is always
// under way, and what comes between two reads the system keeps for the next.
HANDLE notice = INVALID_HANDLE_VALUE;
OVERLAPPED notice_read{};
alignas(DWORD) char notice_block[1 << 16];
// Whether another's change has been told since the look began, or some of
// the notice was lost.
bool told = false;
// The one watch there is: the notice tells of this folder alone.
constexpr int kFolderWatch = 0;

// Whether the look under way has listed a link.
bool links_listed = false;
// The listing, on a handle of its own, read a block at a time, and the
// numbers it gives more than one regular file, sorted.
HANDLE listing = INVALID_HANDLE_VALUE;
std::vector<std::uint64_t> numbered_alike;
bool listing_begun = false;
alignas(8) char listed_block[1 << 16];
const FILE_ID_BOTH_DIR_INFO* listed = nullptr;  // in the block
char listed_name[MAX_PATH];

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

// A folder's handle may be refused by a filesystem that has none to give,
// as some network redirectors do.
bool holding_refused(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

// A name of ASCII only, as every test name is, or nothing.
template <typename Unit>
std::string_view narrow(const Unit* wide, std::size_t size, char (&to)[MAX_PATH]) {
  to[0] = '\0';
  if (size >= MAX_PATH) {
    return {};
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (wide[i] >= 0x80) {
      to[0] = '\0';
      return {};
    }
    to[i] = static_cast<char>(wide[i]);
  }
  to[size] = '\0';
  return {to, size};
}

// Asks for the next notice, which comes while the run goes on.
void ask_for_notice() {
  constexpr DWORD kWhat = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
  if (!ReadDirectoryChangesW(notice, notice_block, sizeof notice_block, FALSE, kWhat,
                             nullptr, &notice_read, nullptr)) {
    CloseHandle(notice);
    notice = INVALID_HANDLE_VALUE;
  }
}

void take(const FILE_NOTIFY_INFORMATION& e) {
  char name_bytes[MAX_PATH];
  const std::string_view name =
      narrow(e.FileName, e.FileNameLength / sizeof(wchar_t), name_bytes);
  if (e.Action == FILE_ACTION_ADDED && is_next_own_name(name, kFolderWatch)) {
    return;
  }
  // A link in the folder may lead through any name in it.
  told = told || is_test_name(name) || links_listed;
}

// Reads the notice that has come, if any, without waiting, and asks for
// the next.
void read_notice() {
  for (;;) {
    DWORD n = 0;
    if (!GetOverlappedResult(notice, &notice_read, &n, FALSE)) {
      if (GetLastError() != ERROR_IO_INCOMPLETE) {
        told = true;
        CloseHandle(notice);
        notice = INVALID_HANDLE_VALUE;
      }
      return;
    }
    // Nothing told, where there was more than the block held.
    told = told || n == 0;
    for (DWORD at = 0; n > 0;) {
      const auto* e = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(notice_block + at);
      take(*e);
      if (e->NextEntryOffset == 0) {
        break;
      }
      at += e->NextEntryOffset;
    }
    ask_for_notice();
    if (notice == INVALID_HANDLE_VALUE) {
      told = true;
      return;
    }
  }
}

// Where the folder's filesystem tells of no change (some network
// redirectors), there is no notice, and every look may be out of date.
void take_notice() {
  notice = CreateFileW(L".", FILE_LIST_DIRECTORY, kShared | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                       nullptr);
  notice_read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (notice == INVALID_HANDLE_VALUE || notice_read.hEvent == nullptr) {
    if (notice != INVALID_HANDLE_VALUE) {
      CloseHandle(notice);
    }
    notice = INVALID_HANDLE_VALUE;
    return;
  }
  ask_for_notice();
}

// Whether the system is Wine, whose folders may hold the links of the
// system it runs on, as its own loader tells.
bool links_may_be_hosts() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

entry_kind kind_of(DWORD attributes) {
  return attributes & FILE_ATTRIBUTE_DIRECTORY       ? entry_kind::other
         : attributes & FILE_ATTRIBUTE_REPARSE_POINT ? entry_kind::link
                                                     : entry_kind::regular;
}

// Opens the listing anew: a handle that lists a folder again may give what
// it gave the first time, as Wine's does.
void begin_listing() {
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

// The next entry of the listing, read a block at a time; none after the last.
const FILE_ID_BOTH_DIR_INFO* next_listed() {
  if (listed != nullptr && listed->NextEntryOffset != 0) {
    listed = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
        reinterpret_cast<const char*>(listed) + listed->NextEntryOffset);
    return listed;
  }
  const FILE_INFO_BY_HANDLE_CLASS block =
      listing_begun ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
  listing_begun = false;
  if (!GetFileInformationByHandleEx(listing, block, listed_block, sizeof listed_block)) {
    if (GetLastError() != ERROR_NO_MORE_FILES) {
      fail_on(".");
    }
    CloseHandle(listing);
    listing = INVALID_HANDLE_VALUE;
    return listed = nullptr;
  }
  return listed = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listed_block);
}

// Where the link at `name` leads, read from the link itself, for a link
// that leads nowhere yet: a relative target is read from the folder that
// holds the link, this one.
bool target_of_link(const char* name, wchar_t (&full)[MAX_PATH]) {
  alignas(8) static unsigned char data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  const HANDLE link = open_to_look(wide_name(name).text, FILE_FLAG_OPEN_REPARSE_POINT);
  DWORD got = 0;
  const bool asked = link != INVALID_HANDLE_VALUE &&
                     DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data,
                                     sizeof data, &got, nullptr);
  if (link != INVALID_HANDLE_VALUE) {
    CloseHandle(link);
  }
  const link_target target = read_link_target(data, asked ? got : 0);
  if (!target.read) {
    return false;
  }
  wchar_t given[MAX_PATH] = {};
  std::copy(target.path, target.path + target.size, given);
  const DWORD n = GetFullPathNameW(given, MAX_PATH, full, nullptr);
  return n > 0 && n < MAX_PATH;
}

}  // namespace

bool regular_info(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

file_facts regular_facts(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return regular_info(h, info) ? facts_of(info) : file_facts{};
}

HANDLE make_entry(const char* name, DWORD access, DWORD disposition, DWORD flags) {
  const HANDLE h = CreateFileA(name, access, kShared, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  const DWORD error = GetLastError();
  // Made here where it was not there, but for a link's end, which is made
  // where the link leads.
  const bool made_here =
      h != INVALID_HANDLE_VALUE && error != ERROR_ALREADY_EXISTS &&
      (disposition == CREATE_NEW || (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0);
  if (made_here && notice != INVALID_HANDLE_VALUE) {
    if (!note_own_name(name, kFolderWatch)) {
      told = true;  // the notice of it could not be told from another's
    }
    // Read once full, so that there is always room for the next.
    if (own_names_full()) {
      read_notice();
    }
  }
  SetLastError(error);
  return h;
}

HANDLE open_to_look(const wchar_t* name, DWORD flags) {
  return CreateFileW(name, FILE_READ_ATTRIBUTES, kShared | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

std::string_view leads_to(HANDLE h, char (&path)[MAX_PATH]) {
  const DWORD n = GetFinalPathNameByHandleA(h, path, MAX_PATH, FILE_NAME_NORMALIZED);
  return n == 0 || n >= MAX_PATH ? std::string_view() : in_working_folder({path, n});
}

// Held by the folder's own handle, which lets others read it and remove
// names in it but not write it as this one does: a second run is refused,
// whatever path it took to the folder, and other programs are not.
bool hold_folder() {
  folder = CreateFileW(L".", FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder != INVALID_HANDLE_VALUE) {
    take_notice();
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
  take_notice();
  return true;
}

}  // namespace windows

using namespace windows;

void rewind_folder(bool again) {
  if (!folder_id.known) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) {
      fail_on(".");
    }
    folder_id = identity_of(info);
  }
  if (!again) {
    // What was told before the look is in what it finds.
    if (notice != INVALID_HANDLE_VALUE) {
      read_notice();
    }
    told = false;
    forget_own_names();
    links_listed = false;
  }
  // Under Wine a host's link shows as a plain file of one name, numbered as
  // its target is: that the listing numbers two names alike is then the only
  // sign that they are one file, so the numbers are gone through first.
  // Windows's own links show as links, and its other names in a file's
  // count of them, so elsewhere the folder is listed once.
  numbered_alike.clear();
  if (links_may_be_hosts()) {
    std::vector<std::uint64_t> numbers;
    begin_listing();
    while (const FILE_ID_BOTH_DIR_INFO* const e = next_listed()) {
      if (kind_of(e->FileAttributes) == entry_kind::regular) {
        numbers.push_back(static_cast<std::uint64_t>(e->FileId.QuadPart));
      }
    }
    std::sort(numbers.begin(), numbers.end());
    for (auto alike = std::adjacent_find(numbers.begin(), numbers.end());
         alike != numbers.end(); alike = std::adjacent_find(alike + 1, numbers.end())) {
      numbered_alike.push_back(*alike);
    }
  }
  begin_listing();
}

bool next_entry(folder_entry& entry) {
  const FILE_ID_BOTH_DIR_INFO* const e = next_listed();
  if (e == nullptr) {
    return false;
  }
  narrow(e->FileName, e->FileNameLength / sizeof(wchar_t), listed_name);
  entry.name = listed_name;  // empty where it is no name of ASCII
  entry.kind = kind_of(e->FileAttributes);
  entry.mounted = false;  // no file is mounted at a name on Windows
  links_listed = links_listed || entry.kind == entry_kind::link;
  entry.listed_alike = entry.kind == entry_kind::regular &&
                       std::binary_search(numbered_alike.begin(), numbered_alike.end(),
                                          static_cast<std::uint64_t>(e->FileId.QuadPart));
  return true;
}

namespace {

// What the name `name` of the working folder is, or where `flags` do not
// say otherwise, leads to.
file_facts facts_by_name(const char* name, DWORD flags) {
  const HANDLE h = open_to_look(wide_name(name).text, flags);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      fail_on(name, error);
    }
    return {};  // gone, or a link to nothing
  }
  const file_facts facts = regular_facts(h);
  CloseHandle(h);
  return facts;
}

}  // namespace

file_facts facts_of_entry(const char* name) {
  return facts_by_name(name, FILE_FLAG_OPEN_REPARSE_POINT);
}

file_facts facts_at(const char* name) { return facts_by_name(name, 0); }

bool changes_told() { return notice != INVALID_HANDLE_VALUE; }

// Without a notice, there is no mount table to ask either.
bool folder_changed() {
  if (notice != INVALID_HANDLE_VALUE) {
    read_notice();
  }
  return told;
}

second_names how_second_names_are_told() { return second_names::told; }

link_end end_of_link(const char* name) {
  static char end_path[MAX_PATH];
  link_end end;
  if (const HANDLE h = open_to_look(wide_name(name).text); h != INVALID_HANDLE_VALUE) {
    end.file = regular_facts(h);
    end.name = end.file.id.known ? leads_to(h, end_path) : std::string_view();
    end.in_working_folder = !end.name.empty();
    CloseHandle(h);
    return end;
  }
  wchar_t full[MAX_PATH];
  if (!target_of_link(name, full)) {
    return end;
  }
  char16_t path[MAX_PATH] = {};
  std::copy(full, full + wcslen(full), path);
  const path_parts parts = split_full_path(path);
  const std::wstring folder_part(parts.folder.begin(), parts.folder.end());
  if (const HANDLE h =
          parts.folder.empty() ? INVALID_HANDLE_VALUE : open_to_look(folder_part.c_str());
      h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info)) {
      end.folder = identity_of(info);
    }
    CloseHandle(h);
  }
  end.name = end.folder.known ? narrow(parts.last.data(), parts.last.size(), end_path)
                              : std::string_view();
  end.in_working_folder = same_file(end.folder, folder_id);
  return end;
}

}  // namespace rungen
