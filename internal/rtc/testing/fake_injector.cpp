/*
 * Stands in for the real input injector in tests by recording control messages with their bounds,
 * holding a clipboard in memory and counting ReleaseAll and Close calls. One mutex, mu_, guards
 * the records, the counters and the stored callbacks. Callbacks are copied out under it and run
 * after it is released, so they may call back into the fake. StartClipboardWatch occupies its
 * caller's thread while EmitClipboard, called from another, feeds the stored callback. Share wraps
 * the fake in a forwarding object, so a session can own and destroy an injector while the test
 * keeps reading the same records.
 */
#include "internal/rtc/testing/fake_injector.h"

#include "internal/rtc/host/video_stream.h"

namespace velto::rtc::testing {

void FakeInjector::HandleControl(const protocol::ControlMessage& message,
                                 const base::Rect& bounds) {
  std::function<void(const protocol::ControlMessage&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = inputHook_;
  }
  // The hook runs before the input is stored, so if it throws, the input never appears in
  // Inputs().
  if (hook) hook(message);
  std::lock_guard lock(mu_);
  inputs_.push_back(Input{message, bounds});
}

void FakeInjector::SetInputHook(std::function<void(const protocol::ControlMessage&)> hook) {
  std::lock_guard lock(mu_);
  inputHook_ = std::move(hook);
}

base::Result<std::string> FakeInjector::ReadClipboard(const base::Context&) {
  std::lock_guard lock(mu_);
  return clipboard_;
}

base::Error FakeInjector::SetClipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  // The set error is returned before the write, so a failed call leaves the old text in
  // clipboard_.
  if (setErr_) return setErr_;
  clipboard_ = text;
  return {};
}

void FakeInjector::StartClipboardWatch(const base::Context& ctx,
                                       std::function<void(const std::string&)> callback) {
  {
    std::lock_guard lock(mu_);
    watch_ = std::move(callback);
  }
  // Signalled only after watch_ is stored: a test that waits on Watching() can then call
  // EmitClipboard at once and find the callback.
  watching_.Close();
  awaitSignal(closed_, ctx);
  // Once the wait ends the callback is dropped, and EmitClipboard returns false from then on.
  std::lock_guard lock(mu_);
  watch_ = nullptr;
}

void FakeInjector::ReleaseAll() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  released_.Close();
}

base::Error FakeInjector::LastError() const { return {}; }

base::Error FakeInjector::Close() {
  {
    std::lock_guard lock(mu_);
    ++closes_;
  }
  closed_.Close();
  return {};
}

void FakeInjector::FailSetClipboard(base::Error err) {
  std::lock_guard lock(mu_);
  setErr_ = std::move(err);
}

bool FakeInjector::EmitClipboard(const std::string& text) {
  std::function<void(const std::string&)> watch;
  {
    std::lock_guard lock(mu_);
    watch = watch_;
  }
  if (!watch) return false;
  watch(text);
  return true;
}

std::vector<FakeInjector::Input> FakeInjector::Inputs() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

std::string FakeInjector::Clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

int FakeInjector::ReleaseCount() const {
  std::lock_guard lock(mu_);
  return releases_;
}

int FakeInjector::CloseCount() const {
  std::lock_guard lock(mu_);
  return closes_;
}

namespace {

class SharedInjector final : public input::Injector {
 public:
  explicit SharedInjector(std::shared_ptr<FakeInjector> fake) : fake_(std::move(fake)) {}
  void HandleControl(const protocol::ControlMessage& message, const base::Rect& bounds) override {
    fake_->HandleControl(message, bounds);
  }
  base::Result<std::string> ReadClipboard(const base::Context& ctx) override {
    return fake_->ReadClipboard(ctx);
  }
  base::Error SetClipboard(const std::string& text) override { return fake_->SetClipboard(text); }
  void StartClipboardWatch(const base::Context& ctx,
                           std::function<void(const std::string&)> callback) override {
    fake_->StartClipboardWatch(ctx, std::move(callback));
  }
  void ReleaseAll() override { fake_->ReleaseAll(); }
  base::Error LastError() const override { return fake_->LastError(); }
  base::Error Close() override { return fake_->Close(); }

 private:
  std::shared_ptr<FakeInjector> fake_;
};

}  // namespace

std::unique_ptr<input::Injector> Share(std::shared_ptr<FakeInjector> fake) {
  return std::make_unique<SharedInjector>(std::move(fake));
}

}  // namespace velto::rtc::testing
