// Clipboard text of the host for its session: reading, writing and watching
// for changes made by anyone other than this injector, so that text the
// controller put on the clipboard is not sent straight back to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/input/clipboard_backend.h"

namespace velto::input {

// Longest text that may be written (bytes).
inline constexpr size_t kMaxClipboardWriteBytes = 4194303;
// How often the watch looks at the clipboard, which is also the shortest
// time between two reports.
inline constexpr std::chrono::milliseconds kClipboardWatchInterval{500};

inline constexpr std::string_view kClipboardTextContainsNUL = "clipboard text contains NUL";
inline constexpr std::string_view kClipboardTextTooLarge = "clipboard text is too large";

class ClipboardSync {
 public:
  // The backend must outlive this object.
  explicit ClipboardSync(ClipboardBackend& backend) : backend_(backend) {}

  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  base::Result<std::string> Read(const base::Context& ctx);

  // Refuses text with a NUL or longer than kMaxClipboardWriteBytes before
  // the clipboard is touched.
  base::Error Set(const std::string& text);

  // Calls callback on this thread with the new text whenever someone else
  // changes the clipboard text, until ctx is done or Stop is called.
  void Watch(const base::Context& ctx, const std::function<void(const std::string&)>& callback);

  // Ends every watch (now or later started).
  void Stop() { stopped_.Close(); }

  // Waits until every watch has returned (not from within a watch callback).
  void WaitWatches() const { watches_.Wait(); }

 private:
  ClipboardBackend& backend_;
  base::DoneSignal stopped_;
  base::WaitGroup watches_;
  std::mutex clipMu_;      // serialises writes with reads, so the own-change test sees whole writes
  uint32_t localSeq_ = 0;  // sequence number right after this object's last write
  std::string localText_;  // the text of that write
};

}  // namespace velto::input
