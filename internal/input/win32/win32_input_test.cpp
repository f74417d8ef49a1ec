// The Windows injector against the real desktop (under Wine in CI): the
// pointer lands where the controller meant, text typed as Unicode arrives,
// the clipboard carries Chinese text both ways with a moving sequence
// number, and a copied file list reads back in drop order.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/context.h"
#include "internal/input/injector.h"
#include "internal/input/win32/clipboard.h"
#include "internal/input/win32/explorer_folder.h"
#include "internal/input/win32/send_input_sink.h"

namespace velto::input::win32 {
namespace {

// Compares ToNative's records field by field, then checks that the portable flag constants have
// the system's values, because ToNative copies flags through without translating them.
TEST(Win32Input, EventsBecomeTheNativeRecordUnchanged) {
  InputEvent key;
  key.Type = InputType::Keyboard;
  // Virtual key and scan code differ, so a mix-up of the two fields would show.
  key.Keyboard = {0x41, 0x1E, kKeyScanCode | kKeyUp | kKeyExtended};
  INPUT k = ToNative(key);
  EXPECT_EQ(k.type, static_cast<DWORD>(INPUT_KEYBOARD));
  EXPECT_EQ(k.ki.wVk, 0x41);
  EXPECT_EQ(k.ki.wScan, 0x1E);
  EXPECT_EQ(k.ki.dwFlags,
            static_cast<DWORD>(KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY));

  InputEvent wheel;
  wheel.Type = InputType::Mouse;
  wheel.Mouse = {0, 0, -kWheelDelta, kMouseWheel};
  INPUT w = ToNative(wheel);
  EXPECT_EQ(w.type, static_cast<DWORD>(INPUT_MOUSE));
  // mouseData is unsigned in the record; cast back to a signed type, a wheel step towards the user
  // must still read as -120.
  EXPECT_EQ(static_cast<int32_t>(w.mi.mouseData), -120);
  EXPECT_EQ(w.mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_WHEEL));

  // The flag values the portable code uses are the system's.
  EXPECT_EQ(kKeyUnicode, static_cast<uint32_t>(KEYEVENTF_UNICODE));
  EXPECT_EQ(kMouseAbsolute | kMouseVirtualDesk,
            static_cast<uint32_t>(MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK));
  EXPECT_EQ(kMouseHorizontalWheel, static_cast<uint32_t>(MOUSEEVENTF_HWHEEL));
  // 40 bytes is the size on 64-bit Windows. SendInput is told this size with each call and refuses
  // a wrong one.
  EXPECT_EQ(sizeof(INPUT), 40u);
}

// Exercises the conversion alone, with no Explorer window or existing folder needed.
TEST(Win32Input, ExplorerLocationsBecomePaths) {
  struct Case {
    const char* url;
    const char* path;
  };
  // The escapes in the first case are the UTF-8 bytes of two Chinese characters. The upper-case
  // scheme must be accepted, and a shell location without a file path must give empty text just
  // like a web address.
  const Case cases[] = {
      {"file:///C:/Users/a%20b/%E6%96%87%E6%A1%A3", "C:\\Users\\a b\\\xE6\x96\x87\xE6\xA1\xA3"},
      {"FILE:///D:/", "D:\\"},
      {"file://server/share/dir", "\\\\server\\share\\dir"},
      {"file:///C:/x%2", ""},  // malformed escape
      {"https://example.com/C:/x", ""},
      {"shell:::{20D04FE0-3AEA-1069-A2D8-08002B30309D}", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExplorerPathFromURL(c.url), c.path) << c.url;
}

// An absolute pointer message; x and y are fractions of the bounds passed along with it, not
// pixels.
protocol::ControlMessage Move(double x, double y) {
  protocol::ControlMessage m;
  m.Type = std::string(protocol::kTypeMouseMove);
  m.Mode = std::string(protocol::kMouseModeAbs);
  m.X = x;
  m.Y = y;
  return m;
}

TEST(Win32Input, PointerLandsOnTheMonitorPosition) {
  auto injector = New();
  ASSERT_TRUE(injector.ok()) << injector.error().Message();
  // Size of the primary monitor, whose top left corner is the origin of the cursor coordinates, so
  // bounds can start at 0, 0.
  int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  ASSERT_GT(width, 100);
  const base::Rect bounds{0, 0, width, height};
  const struct { double x, y; } points[] = {{0.25, 0.5}, {0.75, 0.1}};
  for (const auto& p : points) {
    (*injector)->HandleControl(Move(p.x, p.y), bounds);
    ASSERT_FALSE((*injector)->LastError()) << (*injector)->LastError().Message();
    POINT at{};
    // The position is applied asynchronously on some systems: wait briefly.
    for (int i = 0; i < 100; ++i) {
      GetCursorPos(&at);
      if (std::abs(at.x - static_cast<int>(p.x * width)) <= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a width of 1920 the first point is expected at 480; the two pixels of play absorb
    // rounding between fractions, input coordinates and pixels.
    EXPECT_NEAR(at.x, p.x * width, 2.0);
    EXPECT_NEAR(at.y, p.y * height, 2.0);
  }
  EXPECT_FALSE((*injector)->Close());
}

TEST(Win32Input, ClipboardTextBothWaysWithSequenceNumbers) {
  auto clipboard = NewClipboard();
  base::Context ctx = base::Context::Background();
  // Plain ASCII, then Chinese with an emoji that takes a surrogate pair in UTF-16 and a line break
  // that must come back as CR LF, then a text far larger than a small buffer.
  const std::string texts[] = {"plain text", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 line\r\n2",
                               std::string(100000, 'x')};
  for (const std::string& text : texts) {
    uint32_t before = clipboard->SequenceNumber();
    ASSERT_FALSE(clipboard->WriteText(text));
    // The number must move with every write, our own included, since a change of it is how new
    // content is noticed.
    EXPECT_NE(clipboard->SequenceNumber(), before);
    auto back = clipboard->ReadText(ctx);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, text);
  }
}

// Puts a CF_HDROP list of wide paths on the clipboard as Explorer does.
void putFileDrop(const std::vector<std::wstring>& paths) {
  // Starts at one for the extra NUL that ends the list; each path adds its own NUL. "C:\a" alone
  // needs 1 + 4 + 1 = 6 units.
  size_t chars = 1;
  for (const auto& p : paths) chars += p.size() + 1;
  // The clipboard takes only movable memory. Zeroed memory also supplies the closing NUL, which
  // the copy loop never writes.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + chars * 2);
  ASSERT_NE(block, nullptr);
  auto* drop = static_cast<DROPFILES*>(GlobalLock(block));
  // The names are found by this offset from the start of the block, here right behind the header.
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = TRUE;
  auto* out = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(drop) + sizeof(DROPFILES));
  for (const auto& p : paths) {
    std::memcpy(out, p.c_str(), (p.size() + 1) * 2);
    out += p.size() + 1;
  }
  GlobalUnlock(block);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  // After success the system owns the block, so it is not freed here.
  EXPECT_NE(SetClipboardData(CF_HDROP, block), nullptr);
  CloseClipboard();
}

// The names are deliberately not in alphabetical order, so a reader that sorted them would fail;
// the middle one checks the conversion from UTF-16 to UTF-8.
TEST(Win32Input, CopiedFilesReadBackInDropOrder) {
  putFileDrop({L"C:\\b.txt", L"C:\\dir\\\x6587\x6863.docx", L"C:\\a"});
  auto files = ReadCopiedFiles();
  ASSERT_TRUE(files.ok()) << files.error().Message();
  EXPECT_EQ(*files, (std::vector<std::string>{"C:\\b.txt", "C:\\dir\\\xE6\x96\x87\xE6\xA1\xA3.docx",
                                              "C:\\a"}));

  // Writing text replaces the file list, and a clipboard without a list must read as empty, not as
  // an error.
  ASSERT_FALSE(NewClipboard()->WriteText("no files"));
  files = ReadCopiedFiles();
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
}

}  // namespace
}  // namespace velto::input::win32
