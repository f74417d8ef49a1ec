// Auto-start through the user's "Run" registry key.
#include <windows.h>

#include "internal/base/win32/executable_path.h"
#include "internal/base/win32/wide.h"
#include "internal/winui/system/system_integration.h"
#include "internal/winui/system/win32/system_win32.h"

namespace velto::winui {

namespace win32 {

namespace {

base::Error registryError(std::string_view op, LONG code) {
  return base::MakeError(std::string(op) + ": " +
                         base::win32::SystemMessage(static_cast<unsigned long>(code)));
}

}  // namespace

// Both directions share one path: open the key, change the value, close the key. The views are
// copied first because the registry calls need NUL-terminated strings.
base::Error writeRunEntry(std::wstring_view keyPath, std::wstring_view valueName,
                          const std::string& exePath, bool enable) {
  const std::wstring key(keyPath);
  const std::wstring name(valueName);
  HKEY handle = nullptr;
  // Creates the key if it is missing, even when disabling, so the delete below has a handle to
  // work on. KEY_SET_VALUE is enough for both writing and deleting a value.
  LONG opened = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &handle, nullptr);
  if (opened != ERROR_SUCCESS) return registryError("open the Run key", opened);
  base::Error result;
  if (enable) {
    const std::wstring data = L"\"" + base::win32::ToWide(exePath) + L"\"";
    // The size is in bytes and includes the terminating NUL: C:\velto.exe has 12 characters, 14
    // with quotes, 15 with the NUL, hence 30 bytes.
    LONG set =
        RegSetValueExW(handle, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (set != ERROR_SUCCESS) result = registryError("write the Run value", set);
  } else {
    LONG deleted = RegDeleteValueW(handle, name.c_str());
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
      result = registryError("delete the Run value", deleted);
    }
  }
  // Errors above are stored rather than returned, so that the handle is closed on every path.
  RegCloseKey(handle);
  return result;
}

}  // namespace win32

base::Error setAutoStart(bool enable) {
  std::string exe;
  // Removal needs no path, so a failed lookup cannot keep the entry from being deleted.
  if (enable) {
    base::Result<std::string> path = base::win32::ExecutablePath();
    if (!path.ok()) return path.error();
    exe = *path;
  }
  return win32::writeRunEntry(win32::kRunKey, win32::kRunValueName, exe, enable);
}

base::Error SyncAutoStart(const discovery::Config* config) {
  return SyncAutoStart(config, setAutoStart);
}

}  // namespace velto::winui
