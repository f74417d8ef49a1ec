// The clipboard backend for X: a worker thread owns a selection connection,
// serves our clipboard text to other programs for as long as we own it, and
// runs reads and writes for callers on other threads.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/input/clipboard_backend.h"
#include "internal/input/x11/selection.h"

namespace velto::input::x11 {

// Largest clipboard text that is read (bytes).
inline constexpr size_t kMaxClipboardReadBytes = 8388608;
// Largest copied-file list that is read (bytes).
inline constexpr size_t kMaxClipboardFileListBytes = 16 * 1024 * 1024;

class X11Clipboard final : public ClipboardBackend {
 public:
  // Connects (XFIXES required) and starts the worker.
  static base::Result<std::unique_ptr<X11Clipboard>> Open(const std::string& display);
  ~X11Clipboard() override;

  uint32_t SequenceNumber() override { return sequence_.load(); }
  base::Result<std::string> ReadText(const base::Context& ctx) override;
  base::Error WriteText(const std::string& text) override;
  // Stops the worker, which gives up the clipboard and disconnects.
  void Close() override;

 private:
  explicit X11Clipboard(std::unique_ptr<SelectionConnection> connection);
  void run();
  // Runs job on the worker with a context that ends with ctx, after a time
  // limit or at Close, and waits for it; fails if the worker is gone or the
  // context ends first (the job then winds down on its own).
  base::Error call(const base::Context& ctx, std::function<void(const base::Context&)> job);

  std::unique_ptr<SelectionConnection> connection_;  // used by the worker only
  std::atomic<uint32_t> sequence_{0};
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  base::Context lifetime_;  // ends at Close, and with it every job
  base::CancelFunc cancelLifetime_;
  base::DoneSignal stopped_;  // the worker has finished
  std::thread worker_;
};

// Reads the copied-file list on a connection of its own.
base::Result<std::vector<std::string>> ReadCopiedFiles(const base::Context& ctx,
                                                       const std::string& display);

}  // namespace velto::input::x11
