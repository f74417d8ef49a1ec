// The swap script's text for Windows PowerShell: every value the script is
// given must come back out of it unchanged and never end its literal early.
// Values are read back by a reader of PowerShell's single-quoted literals
// and the arguments by the system's own command-line parser. Where a real
// PowerShell exists (not in Wine) it reads the literals itself.
#include <openssl/evp.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/base/win32/powershell.h"
#include "internal/base/win32/wide.h"
#include "internal/updater/platform.h"

namespace velto::updater {
namespace {

using base::win32::EncodedPowerShell;
using base::win32::FromWide;
using base::win32::PowerShellCommandLine;
using base::win32::PowerShellLiteral;
using base::win32::PowerShellPath;
using base::win32::ToWide;
using base::win32::WindowsArgument;
namespace fs = std::filesystem;

// Texts a path or an argument may hold that would be code, a second value
// or a line of their own if they left their literal.
const std::vector<std::string> kHostile = {
    "C:\\Program Files\\Velto\\velto.exe",
    "it's",
    "''",
    "end'",
    "'; Remove-Item -Recurse C:\\ #",
    "\xE2\x80\x98left\xE2\x80\x99 right\xE2\x80\x9A low\xE2\x80\x9B reversed",
    "\xE2\x80\x99; calc #",
    "$env:USERPROFILE",
    "$(Start-Process calc)",
    "${x}",
    "`n backtick `$ `'",
    "two\r\nlines",
    "line\nbreak",
    "\"double\" quotes",
    "trailing backslash\\",
    "\\\\server\\share\\",
    "tab\there",
    "",
    "用户 文件夹",
    "[brackets]*?",
};

// Reads the PowerShell single-quoted literal at text[at]: any of the
// characters PowerShell takes for a single quote opens and closes it, and
// two of them in a row stand for the second. Returns the value and moves at
// past the closing quote; nullopt when no literal starts there or it does
// not end.
std::optional<std::wstring> readLiteral(const std::wstring& text, size_t& at) {
  auto isQuote = [](wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); };
  if (at >= text.size() || !isQuote(text[at])) return std::nullopt;
  std::wstring value;
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (!isQuote(text[i])) {
      value += text[i];
      continue;
    }
    if (i + 1 < text.size() && isQuote(text[i + 1])) {
      value += text[++i];
      continue;
    }
    at = i + 1;
    return value;
  }
  return std::nullopt;
}

// The value assigned to variable on a line of its own ("$name = '...'"),
// checked to end with the line.
std::optional<std::string> assigned(const std::string& script, const std::string& name) {
  const std::wstring text = ToWide(script);
  const std::wstring prefix = ToWide("\r\n$" + name + " = ");
  size_t at = text.find(prefix);
  if (text.rfind(ToWide("$" + name + " = "), 0) == 0) {
    at = 0;
  } else if (at == std::wstring::npos) {
    return std::nullopt;
  } else {
    at += 2;
  }
  at += prefix.size() - 2;
  std::optional<std::wstring> value = readLiteral(text, at);
  if (!value || text.compare(at, 2, L"\r\n") != 0) return std::nullopt;
  return FromWide(*value);
}

// The arguments a Windows program gets from tail as its command line's
// rest, as the system parses them.
std::vector<std::string> parsedArguments(const std::string& tail) {
  const std::wstring line = L"velto.exe " + ToWide(tail);
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> out;
  for (int i = 1; argv && i < count; ++i) out.push_back(FromWide(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(PowerShellLiteralTest, EveryValueReadsBackWholeAndEndsTheLiteral) {
  for (const std::string& value : kHostile) {
    SCOPED_TRACE(value);
    const std::wstring literal = ToWide(PowerShellLiteral(value)) + L" + 'next'";
    size_t at = 0;
    std::optional<std::wstring> read = readLiteral(literal, at);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(FromWide(*read), value);
    EXPECT_EQ(literal.substr(at), L" + 'next'");
  }
}

TEST(WindowsArgumentTest, TheSystemParsesEveryArgumentBackAsOne) {
  EXPECT_EQ(WindowsArgument("a b"), "\"a b\"");
  EXPECT_EQ(WindowsArgument("end\\"), "\"end\\\\\"");
  EXPECT_EQ(WindowsArgument("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(WindowsArgument("a\\\\\"b"), "\"a\\\\\\\\\\\"b\"");
  std::string tail;
  for (const std::string& argument : kHostile) {
    if (!tail.empty()) tail += " ";
    tail += WindowsArgument(argument);
  }
  EXPECT_EQ(parsedArguments(tail), kHostile);
}

TEST(SwapScriptTest, EveryValueIsOneLiteralOnItsOwnLine) {
  for (const std::string& value : kHostile) {
    SCOPED_TRACE(value);
    SwapPlan plan;
    plan.target = value + "\\velto.exe";
    plan.staged = value;
    plan.record = value + "\\pending.json";
    plan.sha256 = value;
    plan.folder = value;
    plan.processId = 4321;
    plan.arguments = {value, "-connect", value};
    plan.token = "0123456789abcdef0123456789ABCDEF'; rm -r";
    const std::string script = SwapScript(plan);

    EXPECT_EQ(assigned(script, "target"), plan.target);
    EXPECT_EQ(assigned(script, "staged"), plan.staged);
    EXPECT_EQ(assigned(script, "record"), plan.record);
    EXPECT_EQ(assigned(script, "digest"), plan.sha256);
    EXPECT_EQ(assigned(script, "folder"), plan.folder);
    std::optional<std::string> arguments = assigned(script, "arguments");
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(parsedArguments(*arguments), plan.arguments);
    // The token names files: only its hexadecimal digits are used.
    EXPECT_NE(
        script.find("\r\n$claim = $record + '.applying-0123456789abcdef0123456789ABCDEF'\r\n"),
        std::string::npos);
    EXPECT_NE(script.find("\r\n$oldProcess = 4321\r\n"), std::string::npos);
  }
}

TEST(SwapScriptTest, LinesEndInCarriageReturnAndLineFeed) {
  SwapPlan plan;
  plan.target = "C:\\Velto\\velto.exe";
  plan.staged = "C:\\Users\\u\\AppData\\Roaming\\Velto\\updates\\velto-2.1.0.exe";
  plan.record = "C:\\Users\\u\\AppData\\Roaming\\Velto\\updates\\pending.json";
  plan.folder = "C:\\Velto";
  const std::string script = SwapScript(plan);
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\n') {
      ASSERT_TRUE(i > 0 && script[i - 1] == '\r') << "at " << i;
    }
  }
  EXPECT_NE(script.find("\r\n$arguments = ''\r\n"), std::string::npos);
}

TEST(EncodedPowerShellTest, IsTheScriptInUTF16LEAndPaddedBase64) {
  // Lengths of 1, 2 and 3 code units leave each padding; the last has a
  // character outside the basic plane (a surrogate pair).
  const std::vector<std::string> scripts = {"a", "ab", "abc", "exit 7\r\n",
                                            "'用户' \xF0\x9F\x98\x80"};
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    const std::string encoded = EncodedPowerShell(script);
    ASSERT_EQ(encoded.size() % 4, 0u);
    std::vector<unsigned char> bytes(encoded.size());
    const int n =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                        static_cast<int>(encoded.size()));
    ASSERT_GE(n, 0);
    const size_t padding = std::count(encoded.begin(), encoded.end(), '=');
    bytes.resize(static_cast<size_t>(n) - padding);
    const std::wstring wide = ToWide(script);
    ASSERT_EQ(bytes.size(), wide.size() * 2);
    for (size_t i = 0; i < wide.size(); ++i) {
      EXPECT_EQ(bytes[2 * i] | (bytes[2 * i + 1] << 8), static_cast<int>(wide[i]));
    }
  }
}

// Runs script with the system's PowerShell as the updater does, waiting at
// most limit; its exit code, or nullopt when it could not run or did not
// end in time.
std::optional<DWORD> runPowerShell(const std::string& script,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const std::string powershell = PowerShellPath();
  if (powershell.empty() || !fs::exists(fs::path(ToWide(powershell)))) return std::nullopt;
  std::wstring commandLine = PowerShellCommandLine(powershell, script);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(ToWide(powershell).c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return std::nullopt;
  }
  CloseHandle(process.hThread);
  std::optional<DWORD> result;
  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &code)) {
    result = code;
  } else {
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hProcess);
  return result;
}

TEST(PowerShellTest, ReadsEveryLiteralBackAsTheValue) {
  // A stand-in that ignores its script (or none at all) does not count.
  if (runPowerShell("exit 7") != 7u) {
    GTEST_SKIP() << "no working Windows PowerShell here (Wine ships none)";
  }
  const fs::path folder =
      fs::temp_directory_path() / ("velto-literal-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  std::string script = "$ErrorActionPreference = 'Stop'\r\n";
  for (size_t i = 0; i < kHostile.size(); ++i) {
    const std::string path = FromWide((folder / std::to_wstring(i)).wstring());
    script += "[IO.File]::WriteAllText(" + PowerShellLiteral(path) + ", " +
              PowerShellLiteral(kHostile[i]) + ")\r\n";
  }
  ASSERT_EQ(runPowerShell(script), 0u);
  for (size_t i = 0; i < kHostile.size(); ++i) {
    SCOPED_TRACE(kHostile[i]);
    std::ifstream in(folder / std::to_wstring(i), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), kHostile[i]);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace velto::updater
