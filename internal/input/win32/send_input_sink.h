// The Windows input queue: SendInput with the injector's records, which
// follow the Win32 INPUT record field for field.
#pragma once

#include <memory>

#include <windows.h>

#include "internal/input/input_event.h"

namespace velto::input::win32 {

std::unique_ptr<EventSink> NewSendInputSink();

// The record SendInput takes for one event (exposed for its test).
INPUT ToNative(const InputEvent& event);

}  // namespace velto::input::win32
