/*
 * Reads, writes and polls one clipboard backend, with clipMu_ keeping this object's writes apart
 * from its reads. Set records the sequence number and text it left behind, and Watch compares both
 * with what it finds, so that its own text is not reported.
 */
#include "internal/input/clipboard_sync.h"

#include <optional>

namespace velto::input {

base::Result<std::string> ClipboardSync::Read(const base::Context& ctx) {
  std::lock_guard lock(clipMu_);
  return backend_.ReadText(ctx);
}

base::Error ClipboardSync::Set(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return base::MakeError(std::string(kClipboardTextContainsNUL));
  }
  if (text.size() > kMaxClipboardWriteBytes) {
    return base::MakeError(std::string(kClipboardTextTooLarge));
  }
  std::lock_guard lock(clipMu_);
  if (base::Error err = backend_.WriteText(text)) return err;
  localSeq_ = backend_.SequenceNumber();
  localText_ = text;
  return {};
}

void ClipboardSync::Watch(const base::Context& parent,
                          const std::function<void(const std::string&)>& callback) {
  watches_.Add();
  auto [ctx, cancel] = base::WithCancel(parent);
  uint64_t subscription = stopped_.Subscribe(cancel);

  // The number is taken before the text, so a change in between costs one more read instead of
  // pairing old text with a new number.
  uint32_t seq = backend_.SequenceNumber();
  std::string text;
  if (auto current = Read(ctx); current.ok()) text = std::move(*current);

  while (!ctx.WaitFor(kClipboardWatchInterval)) {
    if (backend_.SequenceNumber() == seq) continue;
    uint32_t now = 0;
    std::optional<base::Result<std::string>> read;
    bool own = false;
    {
      std::lock_guard lock(clipMu_);
      now = backend_.SequenceNumber();
      read.emplace(backend_.ReadText(ctx));
      // The number alone could belong to another program's write that slipped in before Set read
      // it, so the text must match too.
      own = read->ok() && now == localSeq_ && **read == localText_;
    }
    // A failed read keeps the old sequence number, so the next tick retries.
    if (!read->ok()) continue;
    seq = now;
    if (**read == text) continue;
    if (!own) {
      if (ctx.IsDone()) break;
      callback(**read);
    }
    // Own text is remembered too: after A, an own B and a foreign A, that last A is reported.
    text = std::move(**read);
  }

  stopped_.Unsubscribe(subscription);
  cancel();
  watches_.Done();
}

}  // namespace velto::input
