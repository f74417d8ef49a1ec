// The updater's system calls on Windows: wide-character paths, the swap
// handed to the system's PowerShell, hidden and without a console.
#include <io.h>
#include <windows.h>

#include <filesystem>

#include "internal/base/win32/executable_path.h"
#include "internal/base/win32/powershell.h"
#include "internal/base/win32/wide.h"
#include "internal/updater/platform.h"

namespace velto::updater {

using base::win32::PowerShellCommandLine;
using base::win32::PowerShellPath;

namespace {

// The command line CreateProcess accepts at most, terminator included.
constexpr size_t kMaxCommandLine = 32767;

// "op path: reason" in the lower-case style of the program's other errors.
base::Error win32Error(std::string_view op, const std::string& path, DWORD code) {
  std::string reason = base::win32::SystemMessage(code);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return base::Error::New(std::string(op) + " " + path + ": " + reason);
}

}  // namespace

std::string PlatformName() { return "windows"; }

std::string StagedFileName(std::string_view version) {
  return "velto-" + std::string(version) + ".exe";
}

base::Result<std::string> RunningExecutable() { return base::win32::ExecutablePath(); }

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

base::Error MakeOwnerOnlyDirs(const std::string& path) {
  // The folders inherit the access list of the user's profile, which is the
  // user's alone.
  std::error_code ec;
  const std::filesystem::path folder(base::win32::ToWide(path));
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Error::New("mkdir " + path + ": " + ec.message());
  if (!std::filesystem::is_directory(folder, ec)) {
    return base::Error::New("mkdir " + path + ": not a directory");
  }
  return base::Error();
}

base::Error SyncToStorage(std::FILE* file, const std::string& path) {
  const intptr_t handle = _get_osfhandle(_fileno(file));
  if (handle == -1) return base::Error::New("sync " + path + ": not an open file");
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) {
    return win32Error("sync", path, GetLastError());
  }
  return base::Error();
}

// Windows has no execute bit: the file inherits the updates folder's access
// list, which is the user's alone.
base::Error MakeOwnerExecutable(const std::string&) { return base::Error(); }

base::Error LaunchSwapper(const std::string& script) {
  const std::string powershell = PowerShellPath();
  if (powershell.empty()) return win32Error("GetSystemDirectory", "", GetLastError());
  std::wstring commandLine = PowerShellCommandLine(powershell, script);
  if (commandLine.size() >= kMaxCommandLine) {
    return base::Error::New("start update script: its command line is too long");
  }
  std::wstring application = base::win32::ToWide(powershell);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  // No handles are inherited, so the program's sockets and files do not live
  // on in the script; it runs without a console of its own and is not waited
  // for.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return win32Error("start", powershell, GetLastError());
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return base::Error();
}

}  // namespace velto::updater
