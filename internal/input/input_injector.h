// The keyboard and mouse half of the injector: turns the controller's input
// messages into synthetic events for a sink, keeps the modifiers in the
// state the controller asks for, and remembers what it holds down so that
// everything can be released when the session ends.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/geometry.h"
#include "internal/input/input_event.h"
#include "internal/input/key_table.h"
#include "internal/protocol/control.h"

namespace velto::input {

// Longest "text" value that is typed; longer ones are ignored.
inline constexpr size_t kMaxTypedTextBytes = 8388608;

class InputInjector {
 public:
  // The sink must outlive the injector.
  explicit InputInjector(EventSink& sink) : sink_(sink) {}

  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Applies one "key", "text", "mouse_move", "mouse_wheel" or "mouse_button"
  // message; anything else, and unknown keys, buttons, actions and modes, are
  // ignored. bounds is the streamed monitor in desktop pixels. Typing of a
  // text stops at its next character once ctx is done. The result of the
  // injection goes to LastError.
  void HandleControl(const base::Context& ctx, const protocol::ControlMessage& message,
                     const base::Rect& bounds);

  // Releases every key and button this injector holds down.
  void ReleaseAll();

  base::Error LastError() const;

  // Names of the keys and buttons held down, in name order.
  std::vector<std::string> PressedKeys() const;
  std::vector<std::string> HeldButtons() const;

 private:
  void appendModifierEvents(const protocol::ControlMessage& message,
                            std::vector<InputEvent>& events);
  InputEvent absoluteEvent(const base::Rect& bounds, double x, double y);
  base::Error sendInputs(const base::Context& ctx, const std::vector<InputEvent>& events);

  EventSink& sink_;
  mutable std::mutex mu_;
  std::map<std::string, Key> pressed_;  // ordered so that releases are reproducible
  std::map<std::string, bool> buttons_;
  base::Error lastError_;
};

}  // namespace velto::input
