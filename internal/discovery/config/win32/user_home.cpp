// The account's home folder on Windows: the profile folder the shell knows.
#include <windows.h>
// After windows.h.
#include <shlobj.h>

#include "internal/base/win32/wide.h"
#include "internal/discovery/config/paths.h"

namespace velto::discovery {

base::Result<std::string> AccountHomeDir() {
  wchar_t* folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder);
  if (FAILED(result) || folder == nullptr) {
    if (folder) CoTaskMemFree(folder);
    return base::Error::New("the profile folder is unknown (SHGetKnownFolderPath failed)");
  }
  std::string home = base::win32::FromWide(folder);
  CoTaskMemFree(folder);
  return home;
}

}  // namespace velto::discovery
