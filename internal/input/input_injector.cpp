/*
 * Turns each control message into a batch of input events, hands the batch to the sink and keeps
 * the outcome in lastError_. pressed_ and buttons_ record what is held down, so that modifiers can
 * be matched to a message's flags and ReleaseAll knows what to let go. mu_ guards all of this and
 * stays locked while the sink works, so a release gets its turn only when a running text has ended
 * or its context is done.
 */
#include "internal/input/input_injector.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "internal/input/coordinates.h"
#include "internal/input/text_encoding.h"

namespace velto::input {
namespace {

namespace p = protocol;

struct ButtonFlags {
  std::string_view Name;
  uint32_t Down;
  uint32_t Up;
};

constexpr std::array<ButtonFlags, 3> kButtons = {{
    {p::kButtonLeft, kMouseLeftDown, kMouseLeftUp},
    {p::kButtonRight, kMouseRightDown, kMouseRightUp},
    {p::kButtonMiddle, kMouseMiddleDown, kMouseMiddleUp},
}};

const ButtonFlags* lookupButton(std::string_view name) {
  for (const auto& button : kButtons) {
    if (button.Name == name) return &button;
  }
  return nullptr;
}

// Flag points at the message's bool for this modifier, which lets one loop serve all four pairs.
struct ModifierPair {
  const char* Left;
  const char* Right;
  bool p::ControlMessage::*Flag;
};

// The order in which modifiers are brought into line before a key.
constexpr std::array<ModifierPair, 4> kModifierPairs = {{
    {"ControlLeft", "ControlRight", &p::ControlMessage::Ctrl},
    {"AltLeft", "AltRight", &p::ControlMessage::Alt},
    {"ShiftLeft", "ShiftRight", &p::ControlMessage::Shift},
    {"MetaLeft", "MetaRight", &p::ControlMessage::Meta},
}};

// A plain cast would wrap and reverse the direction: 3000000000 would become -1294967296, whereas
// here it becomes 2147483647.
int32_t clampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

InputEvent keyEvent(const Key& key, bool up) {
  InputEvent event;
  event.Type = InputType::Keyboard;
  event.Keyboard.VK = key.VK;
  event.Keyboard.ScanCode = key.ScanCode;
  // Without a scan code the flag stays off, which leaves VK to identify the key.
  if (key.ScanCode != 0) event.Keyboard.Flags |= kKeyScanCode;
  if (key.Extended) event.Keyboard.Flags |= kKeyExtended;
  if (up) event.Keyboard.Flags |= kKeyUp;
  return event;
}

// VK stays 0 because the code unit in ScanCode is the whole content. A character outside the basic
// plane arrives as two units and so takes two calls for down and two for up.
InputEvent unicodeEvent(char16_t unit, bool up) {
  InputEvent event;
  event.Type = InputType::Keyboard;
  event.Keyboard.ScanCode = unit;
  event.Keyboard.Flags = kKeyUnicode | (up ? kKeyUp : 0);
  return event;
}

InputEvent mouseEvent(uint32_t flags, int32_t dx = 0, int32_t dy = 0, int32_t data = 0) {
  InputEvent event;
  event.Type = InputType::Mouse;
  event.Mouse = {dx, dy, data, flags};
  return event;
}

}  // namespace

// Brings the held modifiers into line with the message's flags before its key is sent. With Ctrl
// set and neither side held, a letter key is preceded by ControlLeft down; that key then stays in
// pressed_ until a later key message without Ctrl, its own up or ReleaseAll.
void InputInjector::appendModifierEvents(const p::ControlMessage& message,
                                         std::vector<InputEvent>& events) {
  for (const auto& pair : kModifierPairs) {
    // The message's own key is handled by the caller; pressing ControlLeft with Ctrl set would
    // otherwise send its down twice.
    if (message.Code == pair.Left || message.Code == pair.Right) continue;
    if (message.*pair.Flag) {
      // Either side satisfies the flag, so a held ControlRight does not bring in ControlLeft as
      // well.
      if (pressed_.count(pair.Left) || pressed_.count(pair.Right)) continue;
      // The result is dereferenced unchecked, so each Left name in the table must be known to
      // LookupKey.
      const Key& left = *LookupKey(pair.Left);
      events.push_back(keyEvent(left, false));
      pressed_[pair.Left] = left;
      continue;
    }
    // The flag does not say which side is meant, so whichever is held goes up, both if need be.
    for (const char* name : {pair.Left, pair.Right}) {
      auto it = pressed_.find(name);
      if (it == pressed_.end()) continue;
      events.push_back(keyEvent(it->second, true));
      pressed_.erase(it);
    }
  }
}

InputEvent InputInjector::absoluteEvent(const base::Rect& bounds, double x, double y) {
  AbsolutePoint point = AbsoluteCoordinates(bounds, sink_.VirtualScreen(), x, y);
  return mouseEvent(kMouseAbsolute | kMouseVirtualDesk | kMouseMove, point.X, point.Y);
}

// Succeeds only if the sink took the whole batch. Otherwise the count goes in front of the wrapped
// cause, as in "SendInput inserted 1 of 4 events: ...".
base::Error InputInjector::sendInputs(const base::Context& ctx,
                                      const std::vector<InputEvent>& events) {
  // An empty batch counts as success without reaching the sink, for example a ReleaseAll with
  // nothing held.
  if (events.empty()) return {};
  SendResult result = sink_.SendInput(ctx, events);
  if (result.Inserted >= events.size()) return {};
  base::Error cause = result.Cause ? result.Cause : base::MakeError("input injection failed");
  return base::Errorf("SendInput inserted " + std::to_string(result.Inserted) + " of " +
                          std::to_string(events.size()) + " events: %w",
                      cause);
}

void InputInjector::HandleControl(const base::Context& ctx, const p::ControlMessage& message,
                                  const base::Rect& bounds) {
  std::lock_guard lock(mu_);
  std::vector<InputEvent> events;
  const Key* key = nullptr;
  const ButtonFlags* button = nullptr;

  if (message.Type == p::kTypeKey) {
    key = LookupKey(message.Code);
    // Returning before the send leaves lastError_ as the previous message set it.
    if (!key || (message.Action != p::kActionDown && message.Action != p::kActionUp)) return;
    appendModifierEvents(message, events);
    events.push_back(keyEvent(*key, message.Action == p::kActionUp));
  } else if (message.Type == p::kTypeText) {
    // The limit counts bytes before conversion, and text over it is dropped whole rather than cut.
    if (message.Value.size() > kMaxTypedTextBytes) return;
    for (char16_t unit : ToUTF16(message.Value)) {
      events.push_back(unicodeEvent(unit, false));
      events.push_back(unicodeEvent(unit, true));
    }
  } else if (message.Type == p::kTypeMouseMove) {
    if (message.Mode == p::kMouseModeAbs) {
      events.push_back(absoluteEvent(bounds, message.X, message.Y));
    } else if (message.Mode == p::kMouseModeRel) {
      events.push_back(mouseEvent(kMouseMove, clampToInt32(message.DX), clampToInt32(message.DY)));
    }
  } else if (message.Type == p::kTypeMouseWheel) {
    if (message.DY != 0) events.push_back(mouseEvent(kMouseWheel, 0, 0, clampToInt32(message.DY)));
    if (message.DX != 0) {
      events.push_back(mouseEvent(kMouseHorizontalWheel, 0, 0, clampToInt32(message.DX)));
    }
  } else if (message.Type == p::kTypeMouseButton) {
    button = lookupButton(message.Button);
    const std::string& action = message.Action;
    if (!button || (action != p::kActionDown && action != p::kActionUp &&
                    action != p::kActionClick && action != p::kActionDoubleClick)) {
      return;
    }
    // The move goes first in the same batch, so that the button acts at the new position. A double
    // click with a position is thus five events: move, down, up, down, up.
    if (message.HasPos) events.push_back(absoluteEvent(bounds, message.X, message.Y));
    int clicks = action == p::kActionClick ? 1 : action == p::kActionDoubleClick ? 2 : 0;
    if (action == p::kActionDown) events.push_back(mouseEvent(button->Down));
    if (action == p::kActionUp) events.push_back(mouseEvent(button->Up));
    for (int i = 0; i < clicks; ++i) {
      events.push_back(mouseEvent(button->Down));
      events.push_back(mouseEvent(button->Up));
    }
  } else {
    return;
  }

  lastError_ = sendInputs(ctx, events);
  // A failed up leaves the message's key or button on record, so ReleaseAll will send its up
  // again.
  if (lastError_) return;
  if (key) {
    if (message.Action == p::kActionDown) {
      pressed_[message.Code] = *key;
    } else {
      pressed_.erase(message.Code);
    }
  } else if (button) {
    if (message.Action == p::kActionDown) {
      buttons_[message.Button] = true;
    } else {
      // This covers clicks as well as ups, since both end with the button up, even if it was held
      // before.
      buttons_.erase(message.Button);
    }
  }
}

void InputInjector::ReleaseAll() {
  std::lock_guard lock(mu_);
  std::vector<InputEvent> events;
  for (const auto& [name, key] : pressed_) events.push_back(keyEvent(key, true));
  for (const auto& [name, held] : buttons_) {
    if (const ButtonFlags* button = lookupButton(name)) events.push_back(mouseEvent(button->Up));
  }
  // Releases are never cut short: they are what ends the input.
  lastError_ = sendInputs(base::Context::Background(), events);
  // After a failure the records stay, so another call tries the same releases again.
  if (lastError_) return;
  pressed_.clear();
  buttons_.clear();
}

base::Error InputInjector::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

// Returns a copy made under the lock, so the caller's list does not follow later changes.
std::vector<std::string> InputInjector::PressedKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& entry : pressed_) names.push_back(entry.first);
  return names;
}

std::vector<std::string> InputInjector::HeldButtons() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& entry : buttons_) names.push_back(entry.first);
  return names;
}

}  // namespace velto::input
