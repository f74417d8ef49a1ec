// The remote window's input: turns the pointer, key, text and focus events of
// the window into control messages for the active tab's session, and keeps
// the host's view of held keys and buttons equal to what this window has
// sent, so that nothing stays held on the host once the window loses the
// input.
//
// The platform shell feeds it portable events on the UI thread: keys with
// their W3C code (key_codes.h), text as the local layout and input method
// make it, pointer events with the position already mapped onto the picture
// (RemotePosition). Everything runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/winui/input/input_message.h"
#include "internal/winui/theme.h"

namespace velto::winui {

// A point of the remote picture as fractions of its size: 0 at the first
// pixel, 1 at the last.
struct PicturePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const PicturePoint&, const PicturePoint&) = default;
};

// Where a window point (pixels) lies on the picture, whose rectangle in the
// window is picture (RemoteFit's). None when the picture is empty
// or, while no button is held, the point lies outside it (the letterbox
// sends nothing); while a button is held, points outside are clamped to the
// picture's edge so that a drag keeps following the pointer.
std::optional<PicturePoint> RemotePosition(const Rect& picture, int x, int y, bool buttonHeld);

enum class MouseButton { Left, Right, Middle };

// Modifier keys as the local system reports them held, whether or not this
// window has sent them (a key pressed before the window had the focus).
struct SystemModifiers {
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
};

struct KeyEvent {
  std::string_view code;  // W3C code; "" for a key that has none
  bool down = true;
  bool repeat = false;    // an auto-repeated press of a key already down
  bool altGraph = false;  // the key is the layout's AltGr (level-3 shift)
  // The input method took the key for a composition: nothing of it goes out.
  bool inputMethod = false;
  SystemModifiers system = {};
};

// Paths of files copied to the local clipboard; an empty list when it holds
// none.
using ClipboardFilesReader = std::function<base::Result<std::vector<std::string>>()>;

struct RemoteInputHooks {
  // F11 (never sent to the host).
  std::function<void()> toggleFullScreen;
  // Ctrl+V with files on the local clipboard pastes them into the host's
  // active folder instead of sending the key: clipboardFiles reads them,
  // pasteRunning tells whether a paste of the active tab still runs, and
  // pasteFiles starts one (held input has been released by then).
  ClipboardFilesReader clipboardFiles;
  std::function<bool()> pasteRunning;
  std::function<void(std::vector<std::string> paths)> pasteFiles;
};

class RemoteInput {
 public:
  // Sends one message to the active tab's session and returns its error.
  using Sender = std::function<base::Error(const InputMessage&)>;

  explicit RemoteInput(RemoteInputHooks hooks = {});

  // The active tab's session; an empty sender means none, and without one
  // only F11 has an effect.
  void SetSender(Sender sender) { sender_ = std::move(sender); }
  bool HasSession() const { return static_cast<bool>(sender_); }
  // Another tab became active: what the old one holds is released there.
  void SwitchSender(Sender sender);

  void Key(const KeyEvent& event);
  // Text the layout or input method produced (UTF-8).
  void Text(std::string_view utf8);
  // One UTF-16 unit of a character message, surrogate halves one at a time.
  void Character(char16_t unit);
  void CompositionStart();
  void CompositionEnd();
  bool Composing() const { return composing_; }

  // Pointer events at a position of the picture (none: outside it). A
  // double click's second press is a press like the first.
  void PointerMove(std::optional<PicturePoint> at);
  void PointerButton(MouseButton button, bool down, std::optional<PicturePoint> at);
  // Raw wheel deltas, 120 per notch: dy positive away from the user, dx
  // positive to the right.
  void PointerWheel(std::optional<PicturePoint> at, int64_t dx, int64_t dy);
  // The window no longer gets the pointer's events: every held button goes up.
  void PointerCaptureLost();
  bool ButtonHeld() const { return !buttons_.empty(); }

  // Sends "up" for every held key and button and forgets all input state.
  // The window calls it when it loses the keyboard focus, selects or closes
  // a tab, adds one, and is destroyed.
  void ReleaseInput();
  void FocusLost() { ReleaseInput(); }

  // Codes held on the host, in the order they went down.
  const std::vector<std::string>& Pressed() const { return pressed_; }

 private:
  struct Flags {
    bool ctrl = false, alt = false, shift = false, meta = false;
  };

  bool isPressed(std::string_view code) const;
  Flags flags() const;
  bool altGraphHeld() const;
  bool shortcutHeld() const;
  base::Error send(const InputMessage& message);
  base::Error sendKey(std::string_view code, std::string_view action, const Flags& flags);
  bool pasteFiles(const KeyEvent& event);
  void sendText(std::string text);
  base::Error sendUnmodifiedText(const std::string& text);
  void sendButton(std::string_view name, std::string_view action, std::optional<PicturePoint> at);

  RemoteInputHooks hooks_;
  Sender sender_;
  std::vector<std::string> pressed_;
  std::vector<std::string> buttons_;
  // AltRight went down as the layout's AltGr (one key, without the Control
  // that Windows presses along with it).
  bool altGraphKey_ = false;
  char16_t highSurrogate_ = 0;
  bool composing_ = false;
};

}  // namespace velto::winui
