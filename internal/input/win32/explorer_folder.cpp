/*
 * Asks the shell's window list over COM which entry has the foreground window's handle, takes that
 * entry's location URL and turns it into a backslash path, which is returned only if it names an
 * existing directory. The window class is checked first, so COM is not started while another
 * program is in front. Failing to start COM or reach the window list is an error; other dead ends
 * give empty text.
 */
#include "internal/input/win32/explorer_folder.h"
#include "internal/base/win32/wide.h"

#include <windows.h>
// Must follow windows.h.
#include <exdisp.h>
#include <oleauto.h>
#include <shlobj.h>

#include <cctype>

namespace velto::input::win32 {

namespace {

// A larger count gives up with empty text; the list is not cut to its first 1024 entries.
constexpr long kMaxShellWindows = 1024;
constexpr size_t kMaxLocationUnits = 32767;

// Returns -1 for a character that is no hex digit; unescape relies on the sign to reject it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a malformed escape makes the whole text invalid.
bool unescape(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must be present: "%2" has size 2, so 0 + 2 >= 2 fails, while "%20" has size 3
    // and passes.
    if (i + 2 >= in.size()) return false;
    int high = hexValue(in[i + 1]), low = hexValue(in[i + 2]);
    if (high < 0 || low < 0) return false;
    // Each escape is one byte, not one character: %E6%96%87 becomes three bytes that together form
    // one UTF-8 character.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool isDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesW(base::win32::ToWide(path).c_str());
  // The invalid value has all bits set, the directory bit included, so without the first test a
  // missing path would count as a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Gives back one COM reference at the end of the scope. It cannot be copied, since two holders
// would release the same reference twice.
template <class T>
class Releaser {
 public:
  explicit Releaser(T* object) : object_(object) {}
  ~Releaser() {
    if (object_) object_->Release();
  }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

 private:
  T* object_;
};

// Enters a COM apartment and leaves it only if entering succeeded. A thread that is already in one
// of the same kind gets S_FALSE, which counts as success and must be balanced as well.
class Apartment {
 public:
  Apartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~Apartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  bool ok() const { return SUCCEEDED(result_); }

 private:
  HRESULT result_;
};

// The location of the browser item at index when it is the window foreground.
std::string locationOf(IShellWindows* windows, long index, HWND foreground) {
  VARIANT which;
  VariantInit(&which);
  which.vt = VT_I4;
  which.lVal = index;
  IDispatch* item = nullptr;
  if (FAILED(windows->Item(which, &item)) || !item) return std::string();
  IWebBrowser2* browser = nullptr;
  HRESULT queried = item->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser));
  // The query took a reference of its own, so the item can go before the outcome is looked at;
  // that way no return below leaks it.
  item->Release();
  if (FAILED(queried) || !browser) return std::string();
  Releaser<IWebBrowser2> releaseBrowser(browser);
  SHANDLE_PTR handle = 0;
  if (FAILED(browser->get_HWND(&handle)) || reinterpret_cast<HWND>(handle) != foreground) {
    return std::string();
  }
  BSTR location = nullptr;
  if (FAILED(browser->get_LocationURL(&location)) || !location) return std::string();
  size_t units = SysStringLen(location);
  std::string url;
  if (units >= 1 && units <= kMaxLocationUnits)
    url = base::win32::FromWide(std::wstring_view(location, units));
  // The string belongs to the caller, so it is freed whether or not its length was accepted.
  SysFreeString(location);
  return url;
}

}  // namespace

std::string ExplorerPathFromURL(const std::string& url) {
  constexpr std::string_view kScheme = "file:";
  if (url.size() < kScheme.size()) return std::string();
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::string();
  }
  std::string rest = url.substr(kScheme.size());
  std::string host, path;
  if (rest.rfind("//", 0) == 0) {
    size_t slash = rest.find('/', 2);
    host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    path = slash == std::string::npos ? std::string() : rest.substr(slash);
  } else {
    path = rest;
  }
  // Cut before decoding, so that an escaped "%23" stays in the name as '#' and does not end the
  // path.
  size_t cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.resize(cut);
  std::string decoded;
  if (!unescape(path, decoded)) return std::string();
  std::string result;
  if (!host.empty()) {
    result = "//" + host + decoded;
  } else if (!decoded.empty() && decoded[0] == '/') {
    // Without a host, "/C:/a b" has to lose its first slash to become a drive path.
    result = decoded.substr(1);
  } else {
    result = decoded;
  }
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  return result;
}

base::Result<std::string> ActiveExplorerFolder() {
  HWND foreground = GetForegroundWindow();
  if (!foreground) return std::string();
  wchar_t className[257] = {};
  int length = GetClassNameW(foreground, className, 256);
  std::wstring name(className, length > 0 ? static_cast<size_t>(length) : 0);
  if (name != L"CabinetWClass" && name != L"ExploreWClass") return std::string();

  // Declared ahead of releaseWindows and so destroyed after it: the interface must be released
  // before COM is shut down on this thread.
  Apartment apartment;
  if (!apartment.ok()) return base::MakeError("Explorer COM apartment unavailable");
  IShellWindows* windows = nullptr;
  HRESULT created = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                                     IID_IShellWindows, reinterpret_cast<void**>(&windows));
  if (FAILED(created) || !windows) return base::MakeError("Explorer windows unavailable");
  Releaser<IShellWindows> releaseWindows(windows);
  long count = 0;
  if (FAILED(windows->get_Count(&count)) || count > kMaxShellWindows) return std::string();
  for (long i = 0; i < count; ++i) {
    std::string url = locationOf(windows, i, foreground);
    if (url.empty()) continue;
    std::string path = ExplorerPathFromURL(url);
    if (!path.empty() && isDirectory(path)) return path;
  }
  return std::string();
}

}  // namespace velto::input::win32
