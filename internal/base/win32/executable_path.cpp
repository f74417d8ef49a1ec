#include "internal/base/win32/executable_path.h"

#include <windows.h>

#include <vector>

#include "internal/base/win32/wide.h"

namespace velto::base::win32 {

base::Result<std::string> ExecutablePath() {
  // The longest path Windows knows of, terminator included.
  constexpr size_t kMaxPath = 32767;
  // The buffer grows until the whole path fits.
  std::vector<wchar_t> path(MAX_PATH);
  while (path.size() <= kMaxPath) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::Error::New("GetModuleFileName: " + SystemMessage(GetLastError()));
    if (n < path.size()) return FromWide(std::wstring_view(path.data(), n));
    path.resize(path.size() * 2);
  }
  return base::Error::New("GetModuleFileName: path too long");
}

}  // namespace velto::base::win32
