// Injects the injector's events into an X server through the XTEST
// extension: keys by keycode, text through spare keycodes mapped to the
// characters, absolute moves on the root window, buttons 1-3 and the wheel as
// buttons 4-7.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/input/input_event.h"
#include "internal/input/x11/display.h"

namespace velto::input::x11 {

// Whole notches beyond this many in one wheel event are dropped, so that a
// huge delta cannot keep the injector busy for minutes.
inline constexpr int kMaxWheelClicksPerEvent = 100;

// A spare keycode is not given a new character sooner than this after its
// last use, so that clients that look up the mapping late still see the
// character that was typed.
inline constexpr std::chrono::milliseconds kSpareKeycodeReuseDelay{50};

// Characters that need a spare keycode remapped are typed only within this
// long from the start of their batch (one message); the first one after it,
// and the rest of the text with it, is dropped. A remap may have to wait for
// a keycode to come free, so a text of thousands of characters missing from
// the keymap would otherwise hold the injector, and every release and close
// behind it, for minutes. Typing by hand or through an input method (a few
// characters per message) stays far within it.
inline constexpr std::chrono::milliseconds kTextKeymapBudget{1000};

class XTestSink final : public EventSink {
 public:
  // Fails when the display cannot be opened or has no XTEST extension.
  // textKeymapBudget stands for kTextKeymapBudget (tests that need typing to
  // go on for long).
  static base::Result<std::unique_ptr<XTestSink>> Open(
      const std::string& display, std::chrono::milliseconds textKeymapBudget = kTextKeymapBudget);
  ~XTestSink() override;

  base::Rect VirtualScreen() override;
  SendResult SendInput(const base::Context& ctx, const std::vector<InputEvent>& events) override;
  // Gives the spare keycodes their empty mapping back and disconnects.
  void Close() override;

  // How many keycodes text can be typed through (tests).
  size_t SpareKeycodeCount() const { return spares_.size(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct Spare {
    KeyCode Code = 0;
    KeySym Sym = NoSymbol;  // NoSymbol while the keycode is unmapped
    Clock::time_point LastUse;
  };

  XTestSink(DisplayPtr display, std::chrono::milliseconds textKeymapBudget);
  void findSpareKeycodes();
  base::Error sendKeyboard(const KeyboardInput& input);
  // Text stops once ctx is done, and characters that need a remap stop at
  // remapDeadline.
  base::Error sendUnicode(const base::Context& ctx, Clock::time_point remapDeadline, char16_t unit,
                          bool up);
  base::Error pressCharacter(const base::Context& ctx, Clock::time_point remapDeadline,
                             char32_t codePoint, char16_t unit);
  base::Error sendMouse(const MouseInput& input, const base::Rect& desktop);
  base::Error sendWheel(int32_t delta, int& remainder, unsigned positiveButton,
                        unsigned negativeButton);
  base::Result<KeyCode> spareKeycodeFor(const base::Context& ctx, Clock::time_point remapDeadline,
                                        KeySym sym);

  DisplayPtr display_;
  std::chrono::milliseconds textKeymapBudget_;
  Window root_ = 0;
  int minKeycode_ = 0;
  int maxKeycode_ = 0;
  std::vector<Spare> spares_;
  std::map<char16_t, KeyCode> heldUnits_;  // text units pressed and not yet released
  char16_t pendingHighSurrogate_ = 0;
  bool lastWasCarriageReturn_ = false;
  int verticalRemainder_ = 0;
  int horizontalRemainder_ = 0;
};

}  // namespace velto::input::x11
