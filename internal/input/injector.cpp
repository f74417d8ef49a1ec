#include "internal/input/injector.h"

#include <tuple>

#include "internal/base/sync.h"
#include "internal/input/clipboard_backend.h"
#include "internal/input/clipboard_sync.h"
#include "internal/input/input_event.h"
#include "internal/input/input_injector.h"

namespace velto::input {
namespace {

class EventInjector final : public Injector {
 public:
  EventInjector(std::unique_ptr<EventSink> sink, std::unique_ptr<ClipboardBackend> clipboard)
      : sink_(std::move(sink)),
        clipboard_(std::move(clipboard)),
        input_(*sink_),
        sync_(*clipboard_) {
    std::tie(typing_, stopTyping_) = base::WithCancel(base::Context::Background());
  }

  ~EventInjector() override { Close(); }

  void HandleControl(const protocol::ControlMessage& message, const base::Rect& bounds) override {
    if (message.Type == protocol::kTypeClipboardSet) {
      // The session reports failed clipboard writes itself when it calls
      // SetClipboard; a message handed over here has nobody to tell.
      (void)SetClipboard(message.Text);
      return;
    }
    // Taken before waiting for the lock, so that a release that comes while
    // this message waits its turn stops its text too.
    base::Context typing = typingContext();
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    input_.HandleControl(typing, message, bounds);
  }

  base::Result<std::string> ReadClipboard(const base::Context& ctx) override {
    return sync_.Read(ctx);
  }

  base::Error SetClipboard(const std::string& text) override { return sync_.Set(text); }

  void StartClipboardWatch(const base::Context& ctx,
                           std::function<void(const std::string&)> callback) override {
    sync_.Watch(ctx, callback);
  }

  void ReleaseAll() override {
    stopTyping();
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    input_.ReleaseAll();
  }

  base::Error LastError() const override { return input_.LastError(); }

  base::Error Close() override {
    return once_.Do([this]() -> base::Error {
      stopTyping();
      base::Error released;
      {
        std::lock_guard lock(closeMu_);
        input_.ReleaseAll();
        released = input_.LastError();
        closed_ = true;
        sink_->Close();
      }
      sync_.Stop();
      sync_.WaitWatches();
      clipboard_->Close();
      if (released) return base::Wrap("release held input", released);
      return {};
    });
  }

 private:
  // Typing a long text can take a while (on X, every character missing from
  // the keymap needs a keymap change of its own). Releasing (the session
  // suspends or ends its input) and closing stop it instead of waiting
  // behind it, and what was handed over before the release is not typed
  // after it.
  base::Context typingContext() {
    std::lock_guard lock(typingMu_);
    return typing_;
  }
  void stopTyping() {
    base::CancelFunc stop;
    {
      std::lock_guard lock(typingMu_);
      stop = std::move(stopTyping_);
      std::tie(typing_, stopTyping_) = base::WithCancel(base::Context::Background());
    }
    stop();
  }

  std::unique_ptr<EventSink> sink_;
  std::unique_ptr<ClipboardBackend> clipboard_;
  InputInjector input_;
  ClipboardSync sync_;
  base::CloseOnce once_;
  std::mutex closeMu_;  // keeps input away from a sink that is closing
  bool closed_ = false;
  std::mutex typingMu_;   // guards the two fields below
  base::Context typing_;  // done once the texts handed over so far are to stop
  base::CancelFunc stopTyping_;
};

}  // namespace

std::unique_ptr<Injector> NewInjector(std::unique_ptr<EventSink> sink,
                                      std::unique_ptr<ClipboardBackend> clipboard) {
  return std::make_unique<EventInjector>(std::move(sink), std::move(clipboard));
}

}  // namespace velto::input
