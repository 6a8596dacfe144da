// The working folder on Windows, held for the run by its own handle and
// listed, and the links in it: a reparse point followed to where it ends,
// or, where it leads nowhere yet, read for its target.

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "windows_system.h"

namespace rungen {
namespace windows {
namespace {

HANDLE folder = INVALID_HANDLE_VALUE;  // held for the run
char folder_path[MAX_PATH];            // where it is, once asked
file_id folder_id;                     // which it is, once asked
// How the folder's entries last stood as far as the run has seen them: when
// its listing began, or where it is watched, after each entry the run made
// since; and whether another's change has been seen meanwhile.
FILE_BASIC_INFO folder_stamp{};
bool watched = false;
bool changed_by_another = false;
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

// How the folder stands now: an entry made, removed or renamed changes its
// times.
bool stamp_now(FILE_BASIC_INFO& now) {
  return GetFileInformationByHandleEx(folder, FileBasicInfo, &now, sizeof now);
}

bool same_stamp(const FILE_BASIC_INFO& a, const FILE_BASIC_INFO& b) {
  return a.LastWriteTime.QuadPart == b.LastWriteTime.QuadPart &&
         a.ChangeTime.QuadPart == b.ChangeTime.QuadPart;
}

// A name of ASCII only, as every test name is, or nothing.
std::string_view narrow(const wchar_t* wide, std::size_t size, char (&to)[MAX_PATH]) {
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
  const HANDLE link = open_to_look(wide_name(name).text, FILE_FLAG_OPEN_REPARSE_POINT);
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

bool regular_info(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

file_facts regular_facts(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return regular_info(h, info) ? facts_of(info) : file_facts{};
}

HANDLE make_entry(const char* name, DWORD access, DWORD disposition, DWORD flags) {
  FILE_BASIC_INFO now{};
  if (watched && (!stamp_now(now) || !same_stamp(now, folder_stamp))) {
    changed_by_another = true;
  }
  const HANDLE h = CreateFileA(name, access, kShared, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  const DWORD error = GetLastError();
  if (watched && !stamp_now(folder_stamp)) {
    changed_by_another = true;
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

}  // namespace windows

using namespace windows;

void rewind_folder() {
  if (!folder_id.known) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) {
      fail_on(".");
    }
    folder_id = identity_of(info);
  }
  if (!stamp_now(folder_stamp)) {
    fail_on(".");
  }
  changed_by_another = false;
  // Under Wine a host's link shows as a plain file of one name, numbered as
  // its target is: that the listing numbers two names alike is then the only
  // sign that they are one file, so the numbers are gone through first.
  std::vector<std::uint64_t> numbers;
  begin_listing();
  while (const FILE_ID_BOTH_DIR_INFO* const e = next_listed()) {
    if (kind_of(e->FileAttributes) == entry_kind::regular) {
      numbers.push_back(static_cast<std::uint64_t>(e->FileId.QuadPart));
    }
  }
  std::sort(numbers.begin(), numbers.end());
  numbered_alike.clear();
  for (auto alike = std::adjacent_find(numbers.begin(), numbers.end());
       alike != numbers.end(); alike = std::adjacent_find(alike + 1, numbers.end())) {
    numbered_alike.push_back(*alike);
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
  entry.listed_alike = entry.kind == entry_kind::regular &&
                       std::binary_search(numbered_alike.begin(), numbered_alike.end(),
                                          static_cast<std::uint64_t>(e->FileId.QuadPart));
  return true;
}

file_facts facts_of_entry(const char* name) {
  const HANDLE h = open_to_look(wide_name(name).text, FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      fail_on(name, error);
    }
    return {};  // gone since it was listed
  }
  const file_facts facts = regular_facts(h);
  CloseHandle(h);
  return facts;
}

void watch_folder(bool watch) { watched = watch; }

bool folder_changed() {
  FILE_BASIC_INFO now{};
  return changed_by_another || !stamp_now(now) || !same_stamp(now, folder_stamp);
}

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
      end.folder = identity_of(info);
    }
    CloseHandle(h);
  }
  const std::wstring_view last = path.substr(slash + 1);
  end.name =
      end.folder.known ? narrow(last.data(), last.size(), end_path) : std::string_view();
  end.in_working_folder = same_file(end.folder, folder_id);
  return end;
}

file_id identity_at(const char* name) {
  const HANDLE h = open_to_look(wide_name(name).text);
  if (h == INVALID_HANDLE_VALUE) {
    return {};
  }
  const file_id id = regular_facts(h).id;
  CloseHandle(h);
  return id;
}

}  // namespace rungen
