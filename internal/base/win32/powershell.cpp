/*
 * Builds a PowerShell command line and runs it as a hidden child process. The script is turned
 * into Base64, so it needs no quoting of its own, while the program path is quoted as a Windows
 * argument. RunPowerShell then starts the process, waits with a limit and turns the exit code into
 * an error. PowerShellLiteral stands apart: it is for values placed inside a script before that
 * script is encoded.
 */
#include "internal/base/win32/powershell.h"

#include <openssl/evp.h>
#include <windows.h>

#include <vector>

#include "internal/base/win32/wide.h"

namespace velto::base::win32 {

namespace {

// The command line CreateProcess accepts at most, terminator included.
constexpr size_t kMaxCommandLine = 32767;
// How long RunPowerShell waits for its script.
constexpr DWORD kRunLimitMillis = 60000;

// The UTF-8 sequences of the typographic single quotes U+2018 to U+201B.
bool typographicQuote(std::string_view text, size_t at) {
  // The length test must come first, as it guards the two bytes read after this one.
  return text.size() - at >= 3 && static_cast<unsigned char>(text[at]) == 0xE2 &&
         static_cast<unsigned char>(text[at + 1]) == 0x80 &&
         static_cast<unsigned char>(text[at + 2]) >= 0x98 &&
         static_cast<unsigned char>(text[at + 2]) <= 0x9B;
}

}  // namespace

std::string PowerShellLiteral(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (typographicQuote(text, i)) {
      // The whole three-byte sequence is doubled, not its single bytes, which would break the
      // UTF-8. The index then skips two bytes and the loop steps over the third.
      out.append(text.substr(i, 3)).append(text.substr(i, 3));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

std::string WindowsArgument(std::string_view argument) {
  std::string out = "\"";
  // Backslashes are held back until the next character shows what they mean. One before a quote
  // becomes three, one before a letter stays one, and one at the end becomes two.
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote each backslash is doubled and one more escapes it.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote each backslash is doubled.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string EncodedPowerShell(std::string_view script) {
  const std::wstring wide = ToWide(script);
  std::vector<unsigned char> bytes;
  bytes.reserve(wide.size() * 2);
  for (wchar_t c : wide) {
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
    bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
  }
  // Base64 makes four characters of every three bytes begun, and EVP_EncodeBlock also writes a
  // terminating NUL. For "ls", 4 bytes need 8 characters plus 1; the returned count leaves the NUL
  // out, so the resize removes it.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string PowerShellPath() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // A result of MAX_PATH or more is the size that would be needed, and the buffer then holds no
  // path.
  if (n == 0 || n >= MAX_PATH) return "";
  return FromWide(std::wstring_view(system, n)) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::wstring PowerShellCommandLine(const std::string& powershell, std::string_view script) {
  return ToWide(WindowsArgument(powershell) +
                " -NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand " +
                EncodedPowerShell(script));
}

base::Error RunPowerShell(std::string_view script) {
  const std::string powershell = PowerShellPath();
  if (powershell.empty()) {
    return base::Error::New("GetSystemDirectory: " + SystemMessage(GetLastError()));
  }
  // This string cannot be const, because CreateProcessW may write to the command line it is given.
  std::wstring commandLine = PowerShellCommandLine(powershell, script);
  // Each UTF-16 unit of the script costs about 2.7 characters here, so the limit is reached at
  // roughly 12,000 units.
  if (commandLine.size() >= kMaxCommandLine) {
    return base::Error::New("start PowerShell: the script is too long");
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag Windows ignores wShowWindow.
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  // No handles are inherited: the program's sockets and files stay its own.
  if (!CreateProcessW(ToWide(powershell).c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return base::Error::New("start " + powershell + ": " + SystemMessage(GetLastError()));
  }
  CloseHandle(process.hThread);
  // A script that hangs must not hold its caller (the UI thread) forever.
  if (WaitForSingleObject(process.hProcess, kRunLimitMillis) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    return base::Error::New("PowerShell did not finish in time");
  }
  DWORD code = 0;
  // The handle is closed before either result is looked at, so no return below can leak it.
  const bool known = GetExitCodeProcess(process.hProcess, &code) != 0;
  CloseHandle(process.hProcess);
  if (!known) return base::Error::New("PowerShell: exit code unknown");
  if (code != 0) return base::Error::New("PowerShell exited with code " + std::to_string(code));
  return base::Error();
}

}  // namespace velto::base::win32
