// Synthetic input events as the injector produces them, and the sink that
// hands them to the operating system.
//
// The record follows the Win32 INPUT record (flags and all), so that a Win32
// sink passes it on unchanged; other sinks translate it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/geometry.h"

namespace velto::input {

enum class InputType : uint32_t { Mouse = 0, Keyboard = 1 };

// Keyboard flags.
inline constexpr uint32_t kKeyExtended = 0x0001;  // the key sends the E0 prefix
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;   // ScanCode holds a UTF-16 code unit
inline constexpr uint32_t kKeyScanCode = 0x0008;  // the key is identified by ScanCode

// Mouse flags.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;            // MouseData: vertical delta
inline constexpr uint32_t kMouseHorizontalWheel = 0x1000;  // MouseData: horizontal delta
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;      // absolute range spans the whole desktop
inline constexpr uint32_t kMouseAbsolute = 0x8000;         // DX/DY are 0...65535, not pixels

// One notch of a wheel.
inline constexpr int32_t kWheelDelta = 120;

struct KeyboardInput {
  uint16_t VK = 0;
  uint16_t ScanCode = 0;
  uint32_t Flags = 0;
  friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

struct MouseInput {
  int32_t DX = 0;
  int32_t DY = 0;
  int32_t MouseData = 0;  // wheel delta, positive away from the user / to the right
  uint32_t Flags = 0;
  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

struct InputEvent {
  InputType Type = InputType::Mouse;
  KeyboardInput Keyboard;  // when Type is Keyboard
  MouseInput Mouse;        // when Type is Mouse
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// What a sink managed: the first Inserted events took effect; Cause says why
// the rest did not.
struct SendResult {
  size_t Inserted = 0;
  base::Error Cause;
};

// The operating system's input queue.
class EventSink {
 public:
  virtual ~EventSink() = default;

  // The virtual desktop in pixels, read afresh because monitors can change.
  virtual base::Rect VirtualScreen() = 0;

  // Injects the events in order, as one batch. Once ctx is done the sink
  // types no further character of text, and reports ctx's error as the
  // cause: typing a long text can take a while where characters need work
  // of their own, and whoever ends the input must not wait behind it.
  virtual SendResult SendInput(const base::Context& ctx, const std::vector<InputEvent>& events) = 0;

  // Undoes whatever the sink changed in the system to inject (called once,
  // after the last SendInput).
  virtual void Close() {}
};

}  // namespace velto::input
