/*
 * Reads and writes Unicode text on the Windows clipboard and lists the files copied to it. Each
 * operation opens the clipboard for itself, and small owning objects close it, destroy the owner
 * window and free memory on every way out. Text is UTF-8 for callers and UTF-16 on the clipboard.
 */
#include "internal/input/win32/clipboard.h"
#include "internal/base/win32/wide.h"

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <chrono>
#include <thread>

#include "internal/input/text_encoding.h"
#include "internal/input/win32/win32_error.h"

namespace velto::input::win32 {

namespace {

// Another program may hold the clipboard for a moment: five tries, 10 ms
// apart. The clipboard is closed when the object goes away.
class OpenedClipboard {
 public:
  static base::Result<std::unique_ptr<OpenedClipboard>> Open(HWND owner) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      SetLastError(0);
      if (OpenClipboard(owner)) return std::unique_ptr<OpenedClipboard>(new OpenedClipboard());
      // Read at once, before another call can overwrite the thread's error code.
      DWORD code = GetLastError();
      if (attempt == 4) return base::Wrap("OpenClipboard", SystemCause(code));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::MakeError("OpenClipboard");  // not reached
  }
  ~OpenedClipboard() { CloseClipboard(); }

 private:
  OpenedClipboard() = default;
};

base::Result<std::string> readText() {
  auto opened = OpenedClipboard::Open(nullptr);
  if (!opened.ok()) return opened.error();
  // No text on the clipboard is an empty result and not an error. With the clipboard open, no
  // other program can change it between this check and the read.
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::string();
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (!data) return Failed("GetClipboardData");
  SIZE_T size = GlobalSize(data);
  if (size < 2 || size > kMaxClipboardReadBytes) {
    return base::Wrap("invalid clipboard allocation size " + std::to_string(size),
                      LastErrorCause());
  }
  const auto* locked = static_cast<const wchar_t*>(GlobalLock(data));
  if (!locked) return Failed("GlobalLock");
  // The copy is bounded by the block's size, so a text without a terminator is not read past its
  // end. A block may be larger than its text, which is why the string is then cut at the first
  // NUL.
  std::wstring text(locked, size / 2);
  GlobalUnlock(data);
  size_t end = text.find(L'\0');
  if (end != std::wstring::npos) text.resize(end);
  return base::win32::FromWide(text);
}

// The clipboard's owner for a write: a message-only window that lives as
// long as the write.
class OwnerWindow {
 public:
  OwnerWindow()
      : window_(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr)) {}
  ~OwnerWindow() {
    if (window_) DestroyWindow(window_);
  }
  HWND get() const { return window_; }

 private:
  HWND window_;
};

// Owns a global memory block until handOver, after which the destructor leaves it alone.
class GlobalBlock {
 public:
  explicit GlobalBlock(size_t bytes) : block_(GlobalAlloc(GMEM_MOVEABLE, bytes)) {}
  ~GlobalBlock() {
    if (block_) GlobalFree(block_);
  }
  HGLOBAL get() const { return block_; }
  void handOver() { block_ = nullptr; }

 private:
  HGLOBAL block_;
};

base::Error writeText(const std::string& text) {
  std::u16string wide = ToUTF16(text);
  // Declared before opened, so the clipboard is closed before its owner window is destroyed.
  OwnerWindow owner;
  if (!owner.get()) return Failed("CreateWindowExW clipboard owner");
  auto opened = OpenedClipboard::Open(owner.get());
  if (!opened.ok()) return opened.error();
  // One unit more than the text, for the terminating NUL. An empty text still gets a two-byte
  // block.
  GlobalBlock block((wide.size() + 1) * sizeof(char16_t));
  if (!block.get()) return Failed("GlobalAlloc");
  auto* locked = static_cast<char16_t*>(GlobalLock(block.get()));
  if (!locked) return Failed("GlobalLock");
  std::copy(wide.begin(), wide.end(), locked);
  locked[wide.size()] = u'\0';
  GlobalUnlock(block.get());
  // Comes after the block is filled, so a failed allocation leaves the previous clipboard contents
  // in place. It also makes the owner window the clipboard's owner, which SetClipboardData needs.
  if (!EmptyClipboard()) return Failed("EmptyClipboard");
  if (!SetClipboardData(CF_UNICODETEXT, block.get())) return Failed("SetClipboardData");
  // From here the system owns the memory and freeing it would corrupt the clipboard. If
  // SetClipboardData fails, the block is still ours and its destructor frees it.
  block.handOver();
  return base::Error();
}

class Win32Clipboard final : public ClipboardBackend {
 public:
  uint32_t SequenceNumber() override { return GetClipboardSequenceNumber(); }
  base::Result<std::string> ReadText(const base::Context&) override { return readText(); }
  base::Error WriteText(const std::string& text) override { return writeText(text); }
};

}  // namespace

std::unique_ptr<ClipboardBackend> NewClipboard() { return std::make_unique<Win32Clipboard>(); }

base::Result<std::vector<std::string>> ReadCopiedFiles() {
  std::vector<std::string> paths;
  // Checked before opening, so a busy clipboard without files gives an empty list and not an
  // error.
  if (!IsClipboardFormatAvailable(CF_HDROP)) return paths;
  auto opened = OpenedClipboard::Open(nullptr);
  if (!opened.ok()) return opened.error();
  auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP));
  if (!drop) return base::Wrap("read file clipboard", LastErrorCause());
  // The index 0xFFFFFFFF asks for the number of files instead of a path.
  UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  // Too many files, or one bad path below, fails the whole call; no partial list is returned.
  if (count > kMaxClipboardFiles) return base::MakeError("too many clipboard files");
  for (UINT i = 0; i < count; ++i) {
    UINT length = DragQueryFileW(drop, i, nullptr, 0);
    if (length == 0 || length > 32767) return base::MakeError("invalid clipboard file path");
    // The reported length leaves out the terminating NUL, which DragQueryFileW also writes; the
    // view below drops it again.
    std::wstring path(length + 1, L'\0');
    UINT copied = DragQueryFileW(drop, i, path.data(), length + 1);
    if (copied != length) return base::MakeError("clipboard file changed while reading");
    paths.push_back(base::win32::FromWide(std::wstring_view(path.data(), length)));
  }
  return paths;
}

}  // namespace velto::input::win32
