// The harness on Windows: rungen is started with CreateProcess and handles
// of its own for standard input, output and error.

#include <windows.h>

#include "harness.h"

namespace rungen_test {

const std::string_view kNewline = "\r\n";

// The bytes must go out in one write; a failed or short write fails the test, where pour goes on
// with the rest.
void child::say(std::string_view bytes) const {
  DWORD n = 0;
  EXPECT_TRUE(
      WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  EXPECT_EQ(n, bytes.size());
}

// Returns false once the pipe breaks instead of failing the test, so the caller decides whether a
// child that stopped reading early matters.
bool child::pour(std::string_view bytes) const {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

void child::kill_now() const { TerminateProcess(process, 1); }

int broken_pipe_signal() { return 0; }

// Closing the write end is what shows the child the end of its input. The null left behind makes a
// second call do nothing.
void child::end() {
  if (pipe != nullptr) CloseHandle(pipe);
  pipe = nullptr;
}

namespace {

// The test's own environment with `added` after it, as CreateProcess takes
// one: each NAME=value ended by a zero, and a zero after the last.
std::wstring environment_with(const std::vector<std::string>& added) {
  std::wstring block;
  if (wchar_t* const own = GetEnvironmentStringsW()) {
    for (const wchar_t* at = own; *at != 0; at += wcslen(at) + 1) {
      block.append(at, wcslen(at) + 1);
    }
    FreeEnvironmentStringsW(own);
  }
  for (const std::string& setting : added) {
    block.append(setting.begin(), setting.end());
    block.push_back(0);
  }
  block.push_back(0);
  return block;
}

// Loads `library` into the process started suspended, before its program's
// first call: an APC queued to its first thread runs once the loader has
// made the process ready, before the program's entry point.
bool load_before_start(const PROCESS_INFORMATION& info, const fs::path& library) {
  const std::wstring path = library.wstring();
  const SIZE_T size = (path.size() + 1) * sizeof(wchar_t);
  void* const there = VirtualAllocEx(info.hProcess, nullptr, size,
                                     MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  const auto load = reinterpret_cast<PAPCFUNC>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  return there != nullptr &&
         WriteProcessMemory(info.hProcess, there, path.c_str(), size, nullptr) &&
         QueueUserAPC(load, info.hThread, reinterpret_cast<ULONG_PTR>(there));
}

}  // namespace

child start_rungen(const launch& how, const fs::path& dir, const fs::path& input,
                   const fs::path& out, const fs::path& err) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  child started;
  HANDLE in = nullptr;
  if (input.empty()) {
    EXPECT_TRUE(CreatePipe(&in, &started.pipe, &inherited, 0));
    SetHandleInformation(started.pipe, HANDLE_FLAG_INHERIT, 0);
  } else {
    in = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherited,
                     OPEN_EXISTING, 0, nullptr);
  }
  const auto create = [&](const fs::path& path) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherited, CREATE_ALWAYS, 0, nullptr);
  };
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = create(out);
  startup.hStdError = create(err);
  PROCESS_INFORMATION info{};
  const std::wstring program = fs::path(RUNGEN_PATH).wstring();
  std::wstring command = L"rungen";
  std::wstring environment = environment_with(how.environment);
  const DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | (how.preload.empty() ? 0 : CREATE_SUSPENDED);
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                     environment.data(), dir.c_str(), &startup, &info)) {
    if (!how.preload.empty()) {
      if (!load_before_start(info, how.preload)) {
        ADD_FAILURE() << how.preload << " could not be loaded: " << GetLastError();
        TerminateProcess(info.hProcess, 1);
      }
      ResumeThread(info.hThread);
    }
    CloseHandle(info.hThread);
    started.process = info.hProcess;
  } else {
    ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
  }
  for (const HANDLE handle : {in, startup.hStdOutput, startup.hStdError}) {
    CloseHandle(handle);
  }
  return started;
}

outcome finish(child& started) {
  outcome result;
  DWORD code = 0;
  if (started.process == nullptr ||
      WaitForSingleObject(started.process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(started.process, &code)) {
    ADD_FAILURE() << "rungen could not be waited for";
    return result;
  }
  // The handle is closed but not cleared, so finish is called once for each child, after any
  // kill_now.
  CloseHandle(started.process);
  // A code above the range of int turns negative: 0xC0000005 becomes -1073741819.
  result.status = static_cast<int>(code);
  return result;
}

// Trimmed as rungen trims it, written out here on purpose: a message that
// rungen stopped trimming must fail the tests, not pass them.
std::string system_reason(DWORD error) {
  char words[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, words, sizeof words, nullptr);
  // "Access is denied.\r\n" goes from 19 characters to 17, its full stop kept. Where no message
  // was found, n is 0 and the result is empty.
  while (n > 0 &&
         std::string_view("\r\n ").find(words[n - 1]) != std::string_view::npos) {
    --n;
  }
  return std::string(words, n);
}

std::string printed(std::string err) { return err; }

// An empty reason means that there is nothing to skip.
std::string no_threads_here() { return ""; }

std::string folder_in_the_way() { return system_reason(ERROR_ACCESS_DENIED); }

// Mounting, devices and users are for POSIX systems.
std::string Rungen::use_filesystem(const std::string& type) {
  return "no " + type + " to mount on Windows";
}

void make_full_device(const fs::path& path) {
  ADD_FAILURE() << "no device can be made at " << path << " on Windows";
}

void make_fifo(const fs::path& path) {
  ADD_FAILURE() << "no FIFO can be made at " << path << " on Windows";
}

void wake_fifo_reader(const fs::path& path) {
  ADD_FAILURE() << "no FIFO at " << path << " on Windows";
}

// A reason that is not empty makes the tests that ask for it skip themselves.
std::string no_links_here() {
  return "Wine makes no symbolic links, and Windows no FIFOs";
}

std::string no_memory_limit_here() { return "no limit on memory is set on Windows"; }

std::string Rungen::give_work_to_ordinary_user() {
  return "no ordinary user to start a run as on Windows";
}

}  // namespace rungen_test
