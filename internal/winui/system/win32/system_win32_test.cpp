#include "internal/winui/system/win32/system_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "internal/base/win32/wide.h"

namespace velto::winui::win32 {
namespace {

// A key of the test's own under the current user, removed afterwards.
class RunEntryTest : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }

  static std::optional<std::wstring> readValue() {
    wchar_t data[1024];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, L"Velto", RRF_RT_ANY, &type, data, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    if (type != REG_SZ) return L"<not a string>";
    return std::wstring(data);
  }

  static constexpr const wchar_t* kKey = L"Software\\VeltoTest\\Run";
};

TEST_F(RunEntryTest, WritesTheQuotedPathAndRemovesItOnceOrTwice) {
  // Removing an entry that was never written is no error.
  EXPECT_FALSE(writeRunEntry(kKey, kRunValueName, "", false));
  const std::string exe = "C:\\Program Files\\Velto 远程\\velto.exe";
  ASSERT_FALSE(writeRunEntry(kKey, kRunValueName, exe, true));
  EXPECT_EQ(readValue(), L"\"" + base::win32::ToWide(exe) + L"\"");
  // A second enable replaces the value rather than adding one.
  ASSERT_FALSE(writeRunEntry(kKey, kRunValueName, "C:\\velto.exe", true));
  EXPECT_EQ(readValue(), L"\"C:\\velto.exe\"");
  EXPECT_FALSE(writeRunEntry(kKey, kRunValueName, "", false));
  EXPECT_EQ(readValue(), std::nullopt);
  EXPECT_FALSE(writeRunEntry(kKey, kRunValueName, "", false));
}

TEST(ShortcutScriptTest, EveryValueIsOneLiteralWithItsQuotesDoubled) {
  // A remark with the apostrophe and a typographic quote (U+2019), an
  // executable in a folder with a space and an apostrophe.
  const std::string script = shortcutScript("Velto - Bob's PC’s.lnk",
                                            "C:\\Users\\o'neil\\Velto App\\velto.exe", "123456789");
  EXPECT_EQ(script,
            "$ErrorActionPreference='Stop'; $desktop=[Environment]::GetFolderPath('Desktop'); "
            "$link=Join-Path $desktop 'Velto - Bob''s PC’’s.lnk'; "
            "$shell=New-Object -ComObject WScript.Shell; $shortcut=$shell.CreateShortcut($link); "
            "$shortcut.TargetPath='C:\\Users\\o''neil\\Velto App\\velto.exe'; "
            "$shortcut.Arguments='--connect \"123456789\"'; "
            "$shortcut.WorkingDirectory='C:\\Users\\o''neil\\Velto App'; $shortcut.Save()");
}

}  // namespace
}  // namespace velto::winui::win32
