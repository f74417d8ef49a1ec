/*
 * Translates the injector's events into INPUT records and hands them to the system batch by batch,
 * adding up how many were taken. It ends early when a batch is taken only in part or the context
 * is over; Inserted then tells how far it got and Cause why it stopped.
 */
#include "internal/input/win32/send_input_sink.h"

#include <string>

#include "internal/input/win32/win32_error.h"

namespace velto::input::win32 {

namespace {

// A text is sent as one batch of key events; a context that ends meanwhile
// stops the batches that follow, not the one under way. The batch size keeps
// a long text interruptible.
constexpr size_t kBatch = 64;

class SendInputSink final : public EventSink {
 public:
  base::Rect VirtualScreen() override {
    int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    // The origin can be negative when a monitor lies left of the primary one: left -1920 and width
    // 3840 give right 1920.
    return base::Rect{left, top, left + width, top + height};
  }

  SendResult SendInput(const base::Context& ctx, const std::vector<InputEvent>& events) override {
    SendResult result;
    std::vector<INPUT> native;
    native.reserve(std::min(events.size(), kBatch));
    for (size_t start = 0; start < events.size(); start += kBatch) {
      // The first batch goes out even if the context has already ended. 150 events make batches of
      // 64, 64 and 22, with a check before the second and third.
      if (start > 0 && ctx.Err()) {
        result.Cause = ctx.Err();
        return result;
      }
      size_t end = std::min(events.size(), start + kBatch);
      native.clear();
      for (size_t i = start; i < end; ++i) native.push_back(ToNative(events[i]));
      // Cleared so that a short count without an error code is not explained by a stale one.
      SetLastError(0);
      UINT inserted = ::SendInput(static_cast<UINT>(native.size()), native.data(), sizeof(INPUT));
      result.Inserted += inserted;
      if (inserted < native.size()) {
        result.Cause = LastErrorCause();
        return result;
      }
    }
    return result;
  }
};

}  // namespace

INPUT ToNative(const InputEvent& event) {
  INPUT input{};
  if (event.Type == InputType::Keyboard) {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = event.Keyboard.VK;
    input.ki.wScan = event.Keyboard.ScanCode;
    input.ki.dwFlags = event.Keyboard.Flags;
  } else {
    input.type = INPUT_MOUSE;
    input.mi.dx = event.Mouse.DX;
    input.mi.dy = event.Mouse.DY;
    // A negative wheel step keeps its bits: -120 becomes 0xFFFFFF88.
    input.mi.mouseData = static_cast<DWORD>(event.Mouse.MouseData);
    input.mi.dwFlags = event.Mouse.Flags;
  }
  return input;
}

std::unique_ptr<EventSink> NewSendInputSink() { return std::make_unique<SendInputSink>(); }

}  // namespace velto::input::win32
