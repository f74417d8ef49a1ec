// An injector that records what a host session asks of it, for tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/geometry.h"
#include "internal/base/sync.h"
#include "internal/input/injector.h"

namespace velto::rtc::testing {

class FakeInjector final : public input::Injector {
 public:
  struct Input {
    protocol::ControlMessage message;
    base::Rect bounds;
  };

  void HandleControl(const protocol::ControlMessage& message, const base::Rect& bounds) override;
  base::Result<std::string> ReadClipboard(const base::Context& ctx) override;
  base::Error SetClipboard(const std::string& text) override;
  // Blocks until ctx is done or the injector is closed; EmitClipboard plays
  // the part of the desktop's clipboard changing meanwhile.
  void StartClipboardWatch(const base::Context& ctx,
                           std::function<void(const std::string&)> callback) override;
  void ReleaseAll() override;
  base::Error LastError() const override;
  base::Error Close() override;

  // Makes SetClipboard fail with err (the empty error: succeed again).
  void FailSetClipboard(base::Error err);
  // Runs hook, outside the fake's lock, on every input before it is
  // recorded; it may throw, as a real injector's desktop calls may.
  void SetInputHook(std::function<void(const protocol::ControlMessage&)> hook);
  // Delivers a clipboard change to the running watch; false without one.
  bool EmitClipboard(const std::string& text);
  // Closes when a clipboard watch starts.
  base::DoneSignal& Watching() { return watching_; }
  // Closes at the first ReleaseAll, which a real injector's long text
  // stops at.
  base::DoneSignal& Released() { return released_; }

  std::vector<Input> Inputs() const;
  std::string Clipboard() const;
  int ReleaseCount() const;
  int CloseCount() const;

 private:
  mutable std::mutex mu_;
  std::vector<Input> inputs_;
  std::string clipboard_;
  base::Error setErr_;
  std::function<void(const std::string&)> watch_;
  std::function<void(const protocol::ControlMessage&)> inputHook_;
  int releases_ = 0;
  int closes_ = 0;
  base::DoneSignal watching_;
  base::DoneSignal released_;
  base::DoneSignal closed_;
};

// An injector that forwards to fake (see Share of the fake capturer).
std::unique_ptr<input::Injector> Share(std::shared_ptr<FakeInjector> fake);

}  // namespace velto::rtc::testing
