// What the files of the Windows system share with one another, and with
// nothing else in rungen: the system's words for an error, and the working
// folder, held and listed, and the links in it (windows_folder.cpp), which
// the test's files (system_windows.cpp) ask about.

#ifndef RUNGEN_WINDOWS_SYSTEM_H
#define RUNGEN_WINDOWS_SYSTEM_H

#include <windows.h>

#include <cstddef>
#include <string_view>

#include "system.h"

namespace rungen::windows {

// What files are opened with: others may read and write them, not remove
// them while they are open.
constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The system's words for `error`, without the line end they come with.
std::string_view reason(DWORD error);

[[noreturn]] void fail_on(std::string_view name, DWORD error = GetLastError());

inline file_id identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {true, info.dwVolumeSerialNumber,
          std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// The facts of a regular file, as the system tells of it: no mount is ever
// told.
inline file_facts facts_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {identity_of(info), false, info.nNumberOfLinks};
}

// Opens `name` only to look at what it is, following a link where `flags`
// does not say otherwise.
HANDLE open_to_look(const wchar_t* name, DWORD flags = 0);

// A name of ASCII, as every name that rungen gives, made wide for the
// system's calls that take wide names.
struct wide_name {
  explicit wide_name(const char* name) {
    for (std::size_t i = 0; i + 1 < MAX_PATH && name[i] != '\0'; ++i) {
      text[i] = static_cast<unsigned char>(name[i]);
    }
  }
  wchar_t text[MAX_PATH] = {};
};

// What the file open on `h` is, where it is a regular file on a disk.
bool regular_info(HANDLE h, BY_HANDLE_FILE_INFORMATION& info);

// The facts of the regular file open on `h`, if it is one.
file_facts regular_facts(HANDLE h);

// Opens `name` with `disposition`, which may make it: a name made in the
// folder is noted as this run's own, so that the notice of it is not taken
// as another's change. The error, where it fails, is the last.
HANDLE make_entry(const char* name, DWORD access, DWORD disposition, DWORD flags = 0);

// Where the file open on `h`, reached through a link, ends: its name, where
// that is in the working folder, kept in `path`.
std::string_view leads_to(HANDLE h, char (&path)[MAX_PATH]);

// Holds the working folder for the run, and takes notice of the names
// others make in it: false where another run or process holds it.
bool hold_folder();

}  // namespace rungen::windows

#endif
