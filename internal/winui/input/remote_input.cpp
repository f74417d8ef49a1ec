/*
 * Turns local key, text and pointer events into input messages for the current sender, and
 * remembers what the host has been told is down. Keys come in through Key, characters through Text
 * or Character; both paths consult pressed_, so that a keystroke goes out either as a key or as
 * text. pressed_ and buttons_ hold only presses handed to the sender, which lets releases be
 * matched and lets ReleaseInput lift whatever is left before a sender change, a composition or a
 * file paste. Without a sender no message goes out.
 */
#include "internal/winui/input/remote_input.h"

#include <algorithm>
#include <array>

#include "internal/input/text_encoding.h"
#include "internal/winui/input/key_codes.h"

namespace velto::winui {
namespace {

// The order matters to sendUnmodifiedText, which lifts the held ones from the back and presses
// them again from the front.
constexpr std::array<std::string_view, 8> kModifierCodes = {
    "ControlLeft", "ControlRight", "AltLeft",  "AltRight",
    "ShiftLeft",   "ShiftRight",   "MetaLeft", "MetaRight",
};

std::string_view buttonName(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return protocol::kButtonLeft;
    case MouseButton::Right:
      return protocol::kButtonRight;
    case MouseButton::Middle:
      return protocol::kButtonMiddle;
  }
  return protocol::kButtonLeft;
}

bool isControlCharacter(char32_t c) { return c < 32 || c == 127; }

}  // namespace

// Maps a window position to 0..1 on each axis, with both edges of the picture reachable: at width
// 101, an offset of 50 gives 50/100 = 0.5 and an offset of 100 gives 1. A held button keeps a drag
// alive outside the picture, clamped to the nearest edge. An empty picture yields no position, and
// a size of 1 divides by 1 rather than 0.
std::optional<PicturePoint> RemotePosition(const Rect& picture, int x, int y, bool buttonHeld) {
  if (picture.w <= 0 || picture.h <= 0) return std::nullopt;
  if (!picture.Contains(x, y) && !buttonHeld) return std::nullopt;
  auto axis = [](int v, int start, int size) {
    int last = size - 1;
    int offset = std::max(std::min(v - start, last), 0);
    return static_cast<double>(offset) / std::max(last, 1);
  };
  return PicturePoint{axis(x, picture.x, picture.w), axis(y, picture.y, picture.h)};
}

RemoteInput::RemoteInput(RemoteInputHooks hooks) : hooks_(std::move(hooks)) {}

void RemoteInput::SwitchSender(Sender sender) {
  // Must run first, so the releases go to the old sender, which saw the presses.
  ReleaseInput();
  sender_ = std::move(sender);
}

bool RemoteInput::isPressed(std::string_view code) const {
  return std::find(pressed_.begin(), pressed_.end(), code) != pressed_.end();
}

RemoteInput::Flags RemoteInput::flags() const {
  return {
      .ctrl = isPressed("ControlLeft") || isPressed("ControlRight"),
      .alt = isPressed("AltLeft") || isPressed("AltRight"),
      .shift = isPressed("ShiftLeft") || isPressed("ShiftRight"),
      .meta = isPressed("MetaLeft") || isPressed("MetaRight"),
  };
}

// Windows reports AltGr as Control plus the right Alt; X reports one key,
// the right Alt mapped to the level-3 shift.
bool RemoteInput::altGraphHeld() const {
  Flags held = flags();
  if (held.meta || !isPressed("AltRight")) return false;
  return held.ctrl || altGraphKey_;
}

base::Error RemoteInput::send(const InputMessage& message) {
  if (!sender_) return {};
  return sender_(message);
}

base::Error RemoteInput::sendKey(std::string_view code, std::string_view action,
                                 const Flags& flags) {
  protocol::KeyMessage message;
  message.Code = std::string(code);
  message.Action = std::string(action);
  message.Ctrl = flags.ctrl;
  message.Alt = flags.alt;
  message.Shift = flags.shift;
  message.Meta = flags.meta;
  return send(message);
}

void RemoteInput::Key(const KeyEvent& event) {
  if (event.code == "F11") {
    if (event.down && !event.repeat && hooks_.toggleFullScreen) hooks_.toggleFullScreen();
    return;
  }
  // During a composition releases are dropped too, which leaves nothing stuck because
  // CompositionStart has already released everything.
  if (!sender_ || event.inputMethod || composing_ || event.code.empty()) return;
  if (event.down && pasteFiles(event)) return;

  Flags held = flags();
  if (event.down && IsPrintableCode(event.code)) {
    // The system's own modifier state counts as well, as a modifier may be down that pressed_ does
    // not hold, for example after ReleaseInput.
    bool anyModifier = held.ctrl || held.alt || held.meta || event.system.ctrl ||
                       event.system.alt || event.system.meta;
    // The character follows as text, typed by the host whatever its layout.
    if (altGraphHeld() || !anyModifier) return;
  }

  std::string_view action;
  if (event.down) {
    // A repeat is sent again but entered once, so a single release clears it. pressed_ changes
    // before flags() is read: ControlLeft down carries Ctrl set, and its release carries it clear
    // if ControlRight is up.
    if (!isPressed(event.code)) pressed_.emplace_back(event.code);
    if (event.code == "AltRight") altGraphKey_ = event.altGraph;
    action = protocol::kActionDown;
  } else {
    auto it = std::find(pressed_.begin(), pressed_.end(), event.code);
    // The press was not forwarded, as with a letter sent as text, or ReleaseInput has already
    // lifted it.
    if (it == pressed_.end()) return;
    pressed_.erase(it);
    if (event.code == "AltRight") altGraphKey_ = false;
    action = protocol::kActionUp;
  }
  // Send errors (back-pressure, a closed channel) lose this one key only.
  sendKey(event.code, action, flags());
}

// Ctrl+V with files on the local clipboard: true when the key was taken.
bool RemoteInput::pasteFiles(const KeyEvent& event) {
  if (event.code != "KeyV" || !hooks_.clipboardFiles || !hooks_.pasteFiles) return false;
  Flags held = flags();
  if (!(held.ctrl || event.system.ctrl) || held.alt || held.meta) return false;
  base::Result<std::vector<std::string>> files = hooks_.clipboardFiles();
  if (!files.ok() || files->empty()) return false;
  // Swallowed without a second paste; returning false would let the key go on to the host.
  if (event.repeat || (hooks_.pasteRunning && hooks_.pasteRunning())) return true;
  // Lifts the Control already sent, so the host does not hold it during the paste.
  ReleaseInput();
  hooks_.pasteFiles(std::move(files).value());
  return true;
}

void RemoteInput::Text(std::string_view utf8) {
  highSurrogate_ = 0;
  if (!sender_) return;
  std::string text;
  for (size_t pos = 0; pos < utf8.size();) {
    size_t start = pos;
    char32_t c = input::NextCodePoint(utf8, pos);
    // A replacement character decoded from one byte marks a bad byte and is skipped; a real U+FFFD
    // takes three bytes in UTF-8 and is kept.
    bool invalid = c == input::kReplacementCharacter && pos - start == 1;
    if (invalid || isControlCharacter(c)) continue;
    text.append(utf8.substr(start, pos - start));
  }
  if (!text.empty()) sendText(std::move(text));
}

void RemoteInput::Character(char16_t unit) {
  if (!sender_ || isControlCharacter(unit) || shortcutHeld()) return;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    highSurrogate_ = unit;
    return;
  }
  char32_t c = unit;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (highSurrogate_ == 0) return;
    // Joins the surrogate halves: D83D and DE00 give 0x10000 + (0x3D << 10 | 0x200) = 0x1F600.
    c = 0x10000 + ((static_cast<char32_t>(highSurrogate_ - 0xD800) << 10) | (unit - 0xDC00));
  }
  highSurrogate_ = 0;
  std::string text;
  input::AppendUTF8(text, c);
  sendText(std::move(text));
}

// A combination with Control, Alt or Meta (other than AltGr) went out as
// keys already; its character must not follow as text.
bool RemoteInput::shortcutHeld() const {
  Flags held = flags();
  return !altGraphHeld() && (held.ctrl || held.alt || held.meta);
}

void RemoteInput::sendText(std::string text) {
  if (shortcutHeld()) return;
  if (altGraphHeld()) {
    // The caller has nothing to do about a failed send; the modifiers are
    // pressed again all the same.
    sendUnmodifiedText(text);
    return;
  }
  protocol::TextMessage message;
  message.Value = std::move(text);
  send(message);
}

// Lifts the held modifiers on the host around the text, so that an AltGr
// character is not taken for a Control+Alt shortcut there.
base::Error RemoteInput::sendUnmodifiedText(const std::string& text) {
  // copy tracks what the host holds at each step while pressed_ stays untouched, since the user
  // still holds the keys. With ControlLeft and AltRight held, the order is AltRight up (Ctrl still
  // set), ControlLeft up, text, ControlLeft down, AltRight down.
  std::vector<std::string_view> copy;
  for (std::string_view code : kModifierCodes) {
    if (isPressed(code)) copy.push_back(code);
  }
  auto copyFlags = [&copy] {
    auto has = [&copy](std::string_view code) {
      return std::find(copy.begin(), copy.end(), code) != copy.end();
    };
    return Flags{.ctrl = has("ControlLeft") || has("ControlRight"),
                 .alt = has("AltLeft") || has("AltRight"),
                 .shift = has("ShiftLeft") || has("ShiftRight"),
                 .meta = has("MetaLeft") || has("MetaRight")};
  };

  std::vector<std::string_view> released;
  base::Error first;
  for (auto it = kModifierCodes.rbegin(); it != kModifierCodes.rend(); ++it) {
    auto held = std::find(copy.begin(), copy.end(), *it);
    if (held == copy.end()) continue;
    copy.erase(held);
    if (base::Error err = sendKey(*it, protocol::kActionUp, copyFlags()); err) {
      // The key whose release failed still counts as held; the text is then skipped, and only the
      // keys in released are pressed again.
      copy.push_back(*it);
      first = err;
      break;
    }
    released.push_back(*it);
  }
  if (!first) {
    protocol::TextMessage message;
    message.Value = text;
    first = send(message);
  }
  for (auto it = released.rbegin(); it != released.rend(); ++it) {
    copy.push_back(*it);
    base::Error err = sendKey(*it, protocol::kActionDown, copyFlags());
    if (!first) first = err;
  }
  return first;
}

void RemoteInput::CompositionStart() {
  ReleaseInput();
  composing_ = true;
}

void RemoteInput::CompositionEnd() { composing_ = false; }

void RemoteInput::sendButton(std::string_view name, std::string_view action,
                             std::optional<PicturePoint> at) {
  protocol::MouseButtonMessage message;
  message.Button = std::string(name);
  message.Action = std::string(action);
  message.HasPos = at.has_value();
  if (at) {
    message.X = at->x;
    message.Y = at->y;
  }
  send(message);
}

void RemoteInput::PointerMove(std::optional<PicturePoint> at) {
  if (!sender_ || !at) return;
  protocol::MouseMoveMessage message;
  message.Mode = std::string(protocol::kMouseModeAbs);
  message.X = at->x;
  message.Y = at->y;
  send(message);
}

void RemoteInput::PointerButton(MouseButton button, bool down, std::optional<PicturePoint> at) {
  if (!sender_ || !at) return;
  std::string_view name = buttonName(button);
  auto held = std::find(buttons_.begin(), buttons_.end(), name);
  if (down) {
    if (held == buttons_.end()) buttons_.emplace_back(name);
  } else {
    // Only a release whose press was forwarded goes out, so a button pressed outside the picture
    // stays local.
    if (held == buttons_.end()) return;
    buttons_.erase(held);
  }
  sendButton(name, down ? protocol::kActionDown : protocol::kActionUp, at);
}

void RemoteInput::PointerWheel(std::optional<PicturePoint> at, int64_t dx, int64_t dy) {
  if (!sender_ || !at || (dx == 0 && dy == 0)) return;
  protocol::MouseWheelMessage message;
  message.DX = dx;
  message.DY = dy;
  send(message);
}

void RemoteInput::PointerCaptureLost() {
  for (const std::string& name : buttons_) sendButton(name, protocol::kActionUp, std::nullopt);
  buttons_.clear();
}

void RemoteInput::ReleaseInput() {
  if (sender_) {
    while (!pressed_.empty()) {
      std::string code = std::move(pressed_.back());
      // Popped before sending, so flags() no longer counts this key. Taking the latest press first
      // means that Control then C ends as C up with Ctrl set, then Control up.
      pressed_.pop_back();
      sendKey(code, protocol::kActionUp, flags());
    }
    for (const std::string& name : buttons_) {
      sendButton(name, protocol::kActionUp, std::nullopt);
    }
  }
  pressed_.clear();
  buttons_.clear();
  altGraphKey_ = false;
  highSurrogate_ = 0;
}

}  // namespace velto::winui
