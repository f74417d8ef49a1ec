/*
 * Turns batches of input events into XTEST requests on a single X connection and reports how many
 * were accepted. SendInput routes each event to the keyboard, text or mouse path, stops at the
 * first failure and ends with a round trip that collects server errors. Text is rebuilt from
 * UTF-16 units, then typed through keycodes that the keymap left empty and that are remapped on
 * demand, least recently used first. Half a surrogate pair, a carriage return, held text units and
 * partial wheel notches are remembered between calls, so the order of events matters across
 * batches too. Close undoes the keymap changes, after which SendInput only returns an error.
 */
#include "internal/input/x11/xtest_sink.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include "internal/input/coordinates.h"
#include "internal/input/key_table.h"
#include "internal/input/text_encoding.h"
#include "internal/input/x11/keycodes.h"

namespace velto::input::x11 {
namespace {

// X keysyms: Latin-1 characters are their own keysym, every other
// character is 0x01000000 + its code point; a few control characters are
// keys rather than characters.
KeySym keysymForCharacter(char32_t cp) {
  switch (cp) {
    case '\r':
    case '\n':
      return XK_Return;
    case '\t':
      return XK_Tab;
    case '\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  // For example é (0xE9) is returned as it is, while 中 (U+4E2D) becomes 0x1004E2D. The gap 0x7F to
  // 0x9F holds control codes, not Latin-1 characters.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Covers calls that report failure on the client side. Errors raised by the server surface only at
// the sync that ends SendInput.
base::Error callFailed(const char* call) { return base::MakeError(std::string(call) + " failed"); }

base::Error keymapBudgetSpent() {
  return base::MakeError(
      "the rest of the text needs more keymap changes than one message may take");
}

}  // namespace

base::Result<std::unique_ptr<XTestSink>> XTestSink::Open(
    const std::string& name, std::chrono::milliseconds textKeymapBudget) {
  auto display = OpenDisplay(name);
  if (!display.ok()) return display.error();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display->get(), &eventBase, &errorBase, &major, &minor)) {
    return base::MakeError("X display has no XTEST extension");
  }
  std::unique_ptr<XTestSink> sink(new XTestSink(std::move(*display), textKeymapBudget));
  // A display without spare keycodes still opens: keys and mouse work, and only text fails, in
  // spareKeycodeFor.
  sink->findSpareKeycodes();
  return sink;
}

XTestSink::XTestSink(DisplayPtr display, std::chrono::milliseconds textKeymapBudget)
    : display_(std::move(display)), textKeymapBudget_(textKeymapBudget) {
  root_ = DefaultRootWindow(display_.get());
  XDisplayKeycodes(display_.get(), &minKeycode_, &maxKeycode_);
}

XTestSink::~XTestSink() { Close(); }

// Records the keycodes that have no keysym at any level, as the keymap stands at connection time.
// If the keymap cannot be read, spares_ stays empty.
void XTestSink::findSpareKeycodes() {
  Display* dpy = display_.get();
  // Keycodes of the key table stay untouched even when this keymap leaves
  // them empty: the controller may still press them.
  std::set<int> reserved;
  for (const auto& [name, key] : KeyTable()) {
    reserved.insert(EvdevCode(key.VK, key.ScanCode, key.Extended) + kEvdevToXKeycode);
  }
  int count = maxKeycode_ - minKeycode_ + 1;
  int perKeycode = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode_), count, &perKeycode);
  if (!map) return;
  for (int i = 0; i < count; ++i) {
    int code = minKeycode_ + i;
    if (reserved.count(code)) continue;
    bool empty = true;
    // The map is one flat array with perKeycode entries per keycode, so row i starts at i *
    // perKeycode.
    for (int j = 0; j < perKeycode; ++j) empty = empty && map[i * perKeycode + j] == NoSymbol;
    if (empty) spares_.push_back({static_cast<KeyCode>(code), NoSymbol, {}});
  }
  XFree(map);
}

base::Rect XTestSink::VirtualScreen() {
  if (!display_ || DisplayBroken(display_.get())) return {};
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display_.get(), root_, &root, &x, &y, &width, &height, &border, &depth)) {
    return {};
  }
  // The root window is the whole virtual desktop; monitors are parts of it.
  return {0, 0, static_cast<int>(width), static_cast<int>(height)};
}

SendResult XTestSink::SendInput(const base::Context& ctx, const std::vector<InputEvent>& events) {
  if (!display_) return {0, base::MakeError("X display is closed")};
  Display* dpy = display_.get();
  // Taken once per batch, so all characters of one call share the same budget.
  Clock::time_point remapDeadline = Clock::now() + textKeymapBudget_;
  std::optional<base::Rect> desktop;
  SendResult result;
  for (const InputEvent& event : events) {
    base::Error err;
    if (event.Type == InputType::Keyboard) {
      // For text events ScanCode carries a UTF-16 unit, not a scan code.
      err = (event.Keyboard.Flags & kKeyUnicode)
                ? sendUnicode(ctx, remapDeadline, event.Keyboard.ScanCode,
                              event.Keyboard.Flags & kKeyUp)
                : sendKeyboard(event.Keyboard);
    } else {
      // Asking for the geometry costs a round trip, so it is done at most once per batch and only
      // if an absolute event needs it.
      if (!desktop && (event.Mouse.Flags & kMouseAbsolute)) desktop = VirtualScreen();
      err = sendMouse(event.Mouse, desktop.value_or(base::Rect{}));
    }
    if (err) {
      result.Cause = err;
      break;
    }
    ++result.Inserted;
  }
  // XTEST requests are not answered; a round trip shows whether any of them
  // failed, and also hands the events to the other clients before we return.
  if (base::Error err = SyncAndTakeError(dpy)) return {0, err};
  // Inserted counts the events before the one that failed. A server error found by the sync
  // reports 0 instead, because it cannot be tied to a particular event.
  return result;
}

base::Error XTestSink::sendKeyboard(const KeyboardInput& input) {
  int evdev = EvdevCode(input.VK, input.ScanCode, input.Flags & kKeyExtended);
  int keycode = evdev + kEvdevToXKeycode;
  // An evdev code of 0 means there is no mapping. It needs its own test, because after the offset
  // is added it could still fall within the server's keycode range.
  if (evdev == 0 || keycode < minKeycode_ || keycode > maxKeycode_) {
    return base::MakeError("no X keycode for virtual key " + std::to_string(input.VK));
  }
  if (!XTestFakeKeyEvent(display_.get(), static_cast<unsigned>(keycode), !(input.Flags & kKeyUp),
                         CurrentTime)) {
    return callFailed("XTestFakeKeyEvent");
  }
  return {};
}

base::Error XTestSink::sendUnicode(const base::Context& ctx, Clock::time_point remapDeadline,
                                   char16_t unit, bool up) {
  // Releases are handled before the context check, so a cancelled context cannot keep a pressed
  // character down.
  if (up) {
    // A character is typed when its last unit goes down, and released when
    // that unit comes up; the high half of a pair has nothing of its own.
    auto it = heldUnits_.find(unit);
    // Nothing is held for a high surrogate or for the skipped half of "\r\n"; their release counts
    // as a success.
    if (it == heldUnits_.end()) return {};
    KeyCode code = it->second;
    heldUnits_.erase(it);
    if (!XTestFakeKeyEvent(display_.get(), code, False, CurrentTime)) {
      return callFailed("XTestFakeKeyEvent");
    }
    return {};
  }
  if (ctx.IsDone()) {
    pendingHighSurrogate_ = 0;  // the next text must not complete this one's pair
    return ctx.Err();
  }
  if (isHighSurrogate(unit)) {
    pendingHighSurrogate_ = unit;
    return {};
  }
  char32_t cp = unit;
  if (isLowSurrogate(unit)) {
    // For 😀 (D83D DE00): 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low half with no high half
    // before it types the replacement character.
    cp = pendingHighSurrogate_
             ? 0x10000 + ((static_cast<char32_t>(pendingHighSurrogate_) - 0xD800) << 10) +
                   (unit - 0xDC00)
             : kReplacementCharacter;
  }
  pendingHighSurrogate_ = 0;
  // "\r\n" is one line break, as it is for the edit controls of other desktops.
  bool skip = cp == '\n' && lastWasCarriageReturn_;
  // Updated before the skip, so "\r\n\n" gives two line breaks: the first \n is swallowed and
  // clears the flag, the second is typed.
  lastWasCarriageReturn_ = cp == '\r';
  if (skip) return {};
  return pressCharacter(ctx, remapDeadline, cp, unit);
}

base::Error XTestSink::pressCharacter(const base::Context& ctx, Clock::time_point remapDeadline,
                                      char32_t cp, char16_t unit) {
  auto code = spareKeycodeFor(ctx, remapDeadline, keysymForCharacter(cp));
  if (!code.ok()) return code.error();
  if (!XTestFakeKeyEvent(display_.get(), *code, True, CurrentTime)) {
    return callFailed("XTestFakeKeyEvent");
  }
  // Remembers the keycode under the unit, since the release event carries only the unit and not
  // the character.
  heldUnits_[unit] = *code;
  return {};
}

base::Result<KeyCode> XTestSink::spareKeycodeFor(const base::Context& ctx,
                                                 Clock::time_point remapDeadline, KeySym sym) {
  if (spares_.empty()) return base::MakeError("no spare X keycode to type text with");
  Clock::time_point now = Clock::now();
  auto found =
      std::find_if(spares_.begin(), spares_.end(), [sym](const Spare& s) { return s.Sym == sym; });
  // A character that is already mapped needs no keymap change, so it can be typed even after the
  // deadline. Refreshing LastUse keeps it from being the next one replaced.
  if (found != spares_.end()) {
    found->LastUse = now;
    return found->Code;
  }
  // Spares never used have the default LastUse and so are taken before any mapped one is recycled.
  auto oldest =
      std::min_element(spares_.begin(), spares_.end(),
                       [](const Spare& a, const Spare& b) { return a.LastUse < b.LastUse; });
  if (now >= remapDeadline) return keymapBudgetSpent();
  if (oldest->Sym != NoSymbol) {
    // Other clients fetch a changed mapping only when they get to the
    // notification; give them time before this keycode means something else.
    Clock::time_point ready = oldest->LastUse + kSpareKeycodeReuseDelay;
    // Gives up at once if the wait would overrun the budget: with the deadline at 1000 ms, a
    // keycode last used at 960 ms is ready only at 1010 ms.
    if (ready > remapDeadline) return keymapBudgetSpent();
    // Pushes buffered key events out to the server first; otherwise the wait could pass before
    // other clients had anything to read.
    XSync(display_.get(), False);
    if (ready > now && ctx.Done().WaitUntil(ready)) return ctx.Err();
    // LastUse must hold the time after the wait, or the next reuse delay would be counted from too
    // early.
    now = Clock::now();
  }
  // The same keysym on both levels types the character whatever Shift does.
  KeySym syms[2] = {sym, sym};
  // The server handles requests of one connection in order, so the key press sent afterwards
  // already finds the new mapping.
  XChangeKeyboardMapping(display_.get(), oldest->Code, 2, syms, 1);
  oldest->Sym = sym;
  oldest->LastUse = now;
  return oldest->Code;
}

// One event may combine several flags. The move goes first so that buttons and wheel act at the
// new position.
base::Error XTestSink::sendMouse(const MouseInput& input, const base::Rect& desktop) {
  Display* dpy = display_.get();
  if (input.Flags & kMouseMove) {
    bool ok = false;
    if (input.Flags & kMouseAbsolute) {
      PixelPoint p = PixelFromAbsolute(desktop, {input.DX, input.DY});
      ok = XTestFakeMotionEvent(dpy, DefaultScreen(dpy), p.X, p.Y, CurrentTime);
    } else {
      ok = XTestFakeRelativeMotionEvent(dpy, input.DX, input.DY, CurrentTime);
    }
    if (!ok) return callFailed("XTestFakeMotionEvent");
  }
  struct ButtonFlag {
    uint32_t Flag;
    unsigned Button;
    bool Press;
  };
  static constexpr ButtonFlag kButtonFlags[] = {
      {kMouseLeftDown, Button1, true},   {kMouseLeftUp, Button1, false},
      {kMouseRightDown, Button3, true},  {kMouseRightUp, Button3, false},
      {kMouseMiddleDown, Button2, true}, {kMouseMiddleUp, Button2, false},
  };
  for (const auto& b : kButtonFlags) {
    if (!(input.Flags & b.Flag)) continue;
    if (!XTestFakeButtonEvent(dpy, b.Button, b.Press, CurrentTime)) {
      return callFailed("XTestFakeButtonEvent");
    }
  }
  if (input.Flags & kMouseWheel) {
    if (base::Error err = sendWheel(input.MouseData, verticalRemainder_, Button4, Button5)) {
      return err;
    }
  }
  if (input.Flags & kMouseHorizontalWheel) {
    // X has no horizontal wheel events; by convention button 7 scrolls right and button 6 left.
    return sendWheel(input.MouseData, horizontalRemainder_, 7, 6);
  }
  return {};
}

base::Error XTestSink::sendWheel(int32_t delta, int& remainder, unsigned positiveButton,
                                 unsigned negativeButton) {
  // Fine-grained wheels send less than a notch at a time; X only knows
  // notches, so the rest is carried over to the next event.
  int64_t total = static_cast<int64_t>(remainder) + delta;
  // Division truncates toward zero, so the remainder keeps the sign of the total. With 120 per
  // notch, -180 gives one negative click and leaves -60, and two deltas of 60 give one click on
  // the second.
  int64_t clicks = total / kWheelDelta;
  remainder = static_cast<int>(total - clicks * kWheelDelta);
  if (clicks > kMaxWheelClicksPerEvent || clicks < -kMaxWheelClicksPerEvent) {
    clicks = std::clamp<int64_t>(clicks, -kMaxWheelClicksPerEvent, kMaxWheelClicksPerEvent);
    // Once the cap cuts clicks off, the partial notch is dropped too, so nothing of the oversized
    // delta leaks into the next event.
    remainder = 0;
  }
  unsigned button = clicks > 0 ? positiveButton : negativeButton;
  for (int64_t i = 0; i < std::abs(clicks); ++i) {
    if (!XTestFakeButtonEvent(display_.get(), button, True, CurrentTime) ||
        !XTestFakeButtonEvent(display_.get(), button, False, CurrentTime)) {
      return callFailed("XTestFakeButtonEvent");
    }
  }
  return {};
}

// May be called repeatedly; the destructor calls it as well. Only text keys are tracked here, so
// keys and buttons pressed by other events need their own release events before this. On a broken
// connection no requests are sent and only local state is dropped.
void XTestSink::Close() {
  if (!display_) return;
  Display* dpy = display_.get();
  if (!DisplayBroken(dpy)) {
    for (const auto& [unit, code] : heldUnits_) XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    KeySym none[1] = {NoSymbol};
    for (const Spare& spare : spares_) {
      // Sym tells which keycodes were remapped, so untouched spares cause no keymap change.
      if (spare.Sym != NoSymbol) XChangeKeyboardMapping(dpy, spare.Code, 1, none, 1);
    }
    XSync(dpy, False);
  }
  heldUnits_.clear();
  display_.reset();
}

}  // namespace velto::input::x11
