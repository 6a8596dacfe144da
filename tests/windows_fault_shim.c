/* Loaded into rungen.exe by the Windows failure-point tests before its first
 * call (see `launch::preload` in harness.h): it takes the place of the
 * system's calls in the program's import table, counts those made on its
 * standard input, on the working folder (".") and on the files it generates
 * (the names it opens, which all begin with a dot, and the handles that hold
 * them), and makes one of them fail with an error of Windows's own, as the
 * system would: the call does nothing, and the error is the last. Set in the
 * environment:
 *
 *   RUNGEN_FAULT_AT=N     the Nth such call, from 1; none where unset
 *   RUNGEN_FAULT_ERROR=E  it fails with Windows error E (ERROR_IO_DEVICE
 *                         where unset)
 *   RUNGEN_FAULT_LOG=F    each call is written to file F as a line of its
 *                         kind and the name it concerns
 *
 * The kinds: folder (the folder opened: to be held or listed), watch (opened
 * to be told of its changes), list
 * (a block of its listing), notice (a read of what changed in it, asked or
 * taken), create (a name made new), open (of a name that may be there), stat
 * (what an open file is), attributes (what is at a name), path (where an open
 * file is), reparse (a link's data), read (of standard input), poll (of it,
 * which does not wait), pread (of a generated file), write, cut (its end
 * set), seek, remove and close. A failed close still closes: only what it
 * would have written back is lost. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static long calls;
static long fault_at;
static DWORD fault_error = ERROR_IO_DEVICE;
static HANDLE log_file = INVALID_HANDLE_VALUE;
static HANDLE input;

/* The generated name each open handle holds. */
#define HELD_MAX 64
static struct {
  HANDLE handle;
  char name[64];
} held[HELD_MAX];

/* Any call, as a function pointer of no type of its own. */
typedef void (*any_call)(void);

/* The system's own calls, taken before the table is changed. */
static HANDLE(WINAPI *real_CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES,
                                        DWORD, DWORD, HANDLE);
static HANDLE(WINAPI *real_CreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES,
                                        DWORD, DWORD, HANDLE);
static BOOL(WINAPI *real_CloseHandle)(HANDLE);
static BOOL(WINAPI *real_WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
static BOOL(WINAPI *real_ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

static const char *name_of(HANDLE h) {
  if (h == input) return "standard input";
  for (int i = 0; i < HELD_MAX; ++i) {
    if (held[i].handle == h && h != NULL) return held[i].name;
  }
  return NULL;
}

/* Keeps the name of `h`, just opened: the open's error, the last, is left
 * as it is, as it tells whether the name was there. */
static HANDLE hold(HANDLE h, const char *name) {
  if (h == INVALID_HANDLE_VALUE) return h;
  const DWORD error = GetLastError();
  for (int i = 0; i < HELD_MAX; ++i) {
    if (held[i].handle == NULL) {
      held[i].handle = h;
      snprintf(held[i].name, sizeof held[i].name, "%s", name);
      break;
    }
  }
  SetLastError(error);
  return h;
}

static void let_go(HANDLE h) {
  for (int i = 0; i < HELD_MAX; ++i) {
    if (held[i].handle == h) held[i].handle = NULL;
  }
}

/* Counts a call of `kind` on `name`; nonzero where this one is to fail,
 * with the last error set. */
static int fails_now(const char *kind, const char *name) {
  if (log_file != INVALID_HANDLE_VALUE) {
    char line[128];
    const int n = snprintf(line, sizeof line, "%s %s\n", kind, name);
    DWORD written = 0;
    real_WriteFile(log_file, line, (DWORD)n, &written, NULL);
  }
  if (++calls != fault_at) return 0;
  SetLastError(fault_error);
  return 1;
}

static int generated(const char *name) { return name != NULL && name[0] == '.'; }

static const char *open_kind(const char *name, DWORD disposition, DWORD flags) {
  if (strcmp(name, ".") == 0) return flags & FILE_FLAG_OVERLAPPED ? "watch" : "folder";
  return disposition == CREATE_NEW ? "create" : "open";
}

static HANDLE WINAPI fault_CreateFileA(LPCSTR name, DWORD access, DWORD share,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                       DWORD flags, HANDLE model) {
  if (!generated(name)) {
    return real_CreateFileA(name, access, share, security, disposition, flags, model);
  }
  if (fails_now(open_kind(name, disposition, flags), name)) return INVALID_HANDLE_VALUE;
  return hold(real_CreateFileA(name, access, share, security, disposition, flags, model),
              name);
}

static HANDLE WINAPI fault_CreateFileW(LPCWSTR wide, DWORD access, DWORD share,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                       DWORD flags, HANDLE model) {
  char name[64] = "";
  for (size_t i = 0; i + 1 < sizeof name && wide[i] != 0 && wide[i] < 0x80; ++i) {
    name[i] = (char)wide[i];
    name[i + 1] = '\0';
  }
  if (!generated(name) || wcslen(wide) >= sizeof name) {
    return real_CreateFileW(wide, access, share, security, disposition, flags, model);
  }
  if (fails_now(open_kind(name, disposition, flags), name)) return INVALID_HANDLE_VALUE;
  return hold(real_CreateFileW(wide, access, share, security, disposition, flags, model),
              name);
}

static BOOL WINAPI fault_CloseHandle(HANDLE h) {
  const char *name = name_of(h);
  if (name == NULL || h == input) return real_CloseHandle(h);
  const int fails = fails_now("close", name);
  let_go(h);
  const BOOL closed = real_CloseHandle(h);
  if (fails) {
    SetLastError(fault_error);
    return FALSE;
  }
  return closed;
}

static BOOL WINAPI fault_WriteFile(HANDLE h, LPCVOID bytes, DWORD n, LPDWORD written,
                                   LPOVERLAPPED overlapped) {
  const char *name = name_of(h);
  if (name != NULL && fails_now("write", name)) {
    if (written) *written = 0;
    return FALSE;
  }
  return real_WriteFile(h, bytes, n, written, overlapped);
}

static BOOL WINAPI fault_ReadFile(HANDLE h, LPVOID bytes, DWORD n, LPDWORD got,
                                  LPOVERLAPPED overlapped) {
  const char *name = name_of(h);
  if (name != NULL && fails_now(h == input ? "read" : "pread", name)) {
    if (got) *got = 0;
    return FALSE;
  }
  return real_ReadFile(h, bytes, n, got, overlapped);
}

/* The rest fail, or pass on, by the handle or name they are given. */
#define BY_HANDLE(h, kind)                                       \
  do {                                                           \
    const char *name_ = name_of(h);                              \
    if (name_ != NULL && h != input && fails_now(kind, name_)) { \
      return 0;                                                  \
    }                                                            \
  } while (0)

static BOOL WINAPI fault_SetFileInformationByHandle(HANDLE h,
                                                    FILE_INFO_BY_HANDLE_CLASS what,
                                                    LPVOID info, DWORD size) {
  BY_HANDLE(h, what == FileEndOfFileInfo ? "cut" : "set");
  return SetFileInformationByHandle(h, what, info, size);
}

static BOOL WINAPI fault_SetFilePointerEx(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER at,
                                          DWORD from) {
  BY_HANDLE(h, "seek");
  return SetFilePointerEx(h, to, at, from);
}

static BOOL WINAPI fault_GetFileInformationByHandle(HANDLE h,
                                                    LPBY_HANDLE_FILE_INFORMATION info) {
  BY_HANDLE(h, "stat");
  return GetFileInformationByHandle(h, info);
}

static BOOL WINAPI fault_GetFileInformationByHandleEx(HANDLE h,
                                                      FILE_INFO_BY_HANDLE_CLASS what,
                                                      LPVOID info, DWORD size) {
  BY_HANDLE(h, "list");
  return GetFileInformationByHandleEx(h, what, info, size);
}

static DWORD WINAPI fault_GetFinalPathNameByHandleA(HANDLE h, LPSTR path, DWORD size,
                                                    DWORD flags) {
  BY_HANDLE(h, "path");
  return GetFinalPathNameByHandleA(h, path, size, flags);
}

static BOOL WINAPI fault_DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size,
                                         LPVOID out, DWORD out_size, LPDWORD got,
                                         LPOVERLAPPED overlapped) {
  BY_HANDLE(h, "reparse");
  return DeviceIoControl(h, code, in, in_size, out, out_size, got, overlapped);
}

static BOOL WINAPI fault_ReadDirectoryChangesW(HANDLE h, LPVOID block, DWORD size,
                                               BOOL subtree, DWORD what, LPDWORD got,
                                               LPOVERLAPPED overlapped,
                                               LPOVERLAPPED_COMPLETION_ROUTINE done) {
  BY_HANDLE(h, "notice");
  return ReadDirectoryChangesW(h, block, size, subtree, what, got, overlapped, done);
}

static BOOL WINAPI fault_GetOverlappedResult(HANDLE h, LPOVERLAPPED overlapped,
                                             LPDWORD got, BOOL wait) {
  BY_HANDLE(h, "notice");
  return GetOverlappedResult(h, overlapped, got, wait);
}

static BOOL WINAPI fault_PeekNamedPipe(HANDLE h, LPVOID bytes, DWORD size, LPDWORD got,
                                       LPDWORD there, LPDWORD left) {
  if (h == input && fails_now("poll", "standard input")) return FALSE;
  return PeekNamedPipe(h, bytes, size, got, there, left);
}

static DWORD WINAPI fault_GetFileAttributesA(LPCSTR name) {
  if (generated(name) && fails_now("attributes", name)) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesA(name);
}

static BOOL WINAPI fault_DeleteFileA(LPCSTR name) {
  if (generated(name) && fails_now("remove", name)) return FALSE;
  return DeleteFileA(name);
}

static const struct {
  const char *name;
  any_call call;
} stand_ins[] = {
    {"CreateFileA", (any_call)fault_CreateFileA},
    {"CreateFileW", (any_call)fault_CreateFileW},
    {"CloseHandle", (any_call)fault_CloseHandle},
    {"WriteFile", (any_call)fault_WriteFile},
    {"ReadFile", (any_call)fault_ReadFile},
    {"SetFileInformationByHandle", (any_call)fault_SetFileInformationByHandle},
    {"SetFilePointerEx", (any_call)fault_SetFilePointerEx},
    {"GetFileInformationByHandle", (any_call)fault_GetFileInformationByHandle},
    {"GetFileInformationByHandleEx", (any_call)fault_GetFileInformationByHandleEx},
    {"GetFinalPathNameByHandleA", (any_call)fault_GetFinalPathNameByHandleA},
    {"DeviceIoControl", (any_call)fault_DeviceIoControl},
    {"ReadDirectoryChangesW", (any_call)fault_ReadDirectoryChangesW},
    {"GetOverlappedResult", (any_call)fault_GetOverlappedResult},
    {"PeekNamedPipe", (any_call)fault_PeekNamedPipe},
    {"GetFileAttributesA", (any_call)fault_GetFileAttributesA},
    {"DeleteFileA", (any_call)fault_DeleteFileA},
};

/* Puts the stand-ins in the program's import table, by the names it
 * imports them by. */
static void stand_in(HMODULE program) {
  BYTE *const base = (BYTE *)program;
  const IMAGE_NT_HEADERS *nt =
      (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (const IMAGE_IMPORT_DESCRIPTOR *d =
           (const IMAGE_IMPORT_DESCRIPTOR *)(base + imports.VirtualAddress);
       imports.Size != 0 && d->Name != 0; ++d) {
    const IMAGE_THUNK_DATA *names =
        (const IMAGE_THUNK_DATA *)(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk
                                                                 : d->FirstThunk));
    IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char *name =
          (const char *)((const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData))
              ->Name;
      for (size_t i = 0; i < sizeof stand_ins / sizeof stand_ins[0]; ++i) {
        if (strcmp(name, stand_ins[i].name) != 0) continue;
        DWORD was = 0;
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                       &was);
        slots->u1.Function = (ULONG_PTR)stand_ins[i].call;
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
      }
    }
  }
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD why, LPVOID reserved) {
  (void)self;
  (void)reserved;
  if (why != DLL_PROCESS_ATTACH) return TRUE;
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  real_CreateFileA =
      (__typeof__(real_CreateFileA))(any_call)GetProcAddress(kernel, "CreateFileA");
  real_CreateFileW =
      (__typeof__(real_CreateFileW))(any_call)GetProcAddress(kernel, "CreateFileW");
  real_CloseHandle =
      (__typeof__(real_CloseHandle))(any_call)GetProcAddress(kernel, "CloseHandle");
  real_WriteFile =
      (__typeof__(real_WriteFile))(any_call)GetProcAddress(kernel, "WriteFile");
  real_ReadFile = (__typeof__(real_ReadFile))(any_call)GetProcAddress(kernel, "ReadFile");
  char setting[MAX_PATH];
  if (GetEnvironmentVariableA("RUNGEN_FAULT_AT", setting, sizeof setting)) {
    fault_at = atol(setting);
  }
  if (GetEnvironmentVariableA("RUNGEN_FAULT_ERROR", setting, sizeof setting)) {
    fault_error = (DWORD)strtoul(setting, NULL, 10);
  }
  if (GetEnvironmentVariableA("RUNGEN_FAULT_LOG", setting, sizeof setting)) {
    log_file = real_CreateFileA(setting, GENERIC_WRITE, FILE_SHARE_READ, NULL,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  }
  input = GetStdHandle(STD_INPUT_HANDLE);
  stand_in(GetModuleHandleA(NULL));
  return TRUE;
}
