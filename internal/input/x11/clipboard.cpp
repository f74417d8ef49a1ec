#include "internal/input/x11/clipboard.h"

#include <poll.h>

#include <algorithm>
#include <optional>

#include "internal/input/clipboard_files.h"

namespace velto::input::x11 {
namespace {

const base::Error& errClipboardClosed() {
  static const base::Error err = base::MakeError("clipboard is closed");
  return err;
}

// A job gives up on its own time limits; this bounds the wait for one that
// does not even start because the worker is stuck.
constexpr std::chrono::seconds kJobTimeout = kSelectionTransferTimeout + std::chrono::seconds(10);

std::string textUpToNUL(std::string text) {
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

// Text of the CLIPBOARD on conn: UTF-8 when the owner has it, else Latin-1.
base::Result<std::string> readText(SelectionConnection& conn, const base::Context& ctx) {
  conn.DispatchPending();
  if (conn.Broken()) return base::MakeError("X server connection lost");
  // Our own text is at hand; asking ourselves through the server would
  // need this very thread to answer.
  if (conn.Owns()) return conn.OwnedText();
  for (const char* target : {"UTF8_STRING", "STRING"}) {
    auto text = conn.Convert(target, ctx, kMaxClipboardReadBytes);
    if (!text.ok()) return text.error();
    if (text->has_value()) return textUpToNUL(std::move(**text));
  }
  return std::string();
}

}  // namespace

base::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::Open(const std::string& display) {
  auto connection = SelectionConnection::Open(display, true);
  if (!connection.ok()) return connection.error();
  std::unique_ptr<X11Clipboard> clipboard(new X11Clipboard(std::move(*connection)));
  clipboard->worker_ = std::thread([raw = clipboard.get()] { raw->run(); });
  return clipboard;
}

X11Clipboard::X11Clipboard(std::unique_ptr<SelectionConnection> connection)
    : connection_(std::move(connection)) {
  std::tie(lifetime_, cancelLifetime_) = base::WithCancel(base::Context::Background());
}

X11Clipboard::~X11Clipboard() { Close(); }

void X11Clipboard::run() {
  SelectionConnection& conn = *connection_;
  for (;;) {
    conn.DispatchPending();
    sequence_.store(static_cast<uint32_t>(conn.OwnerChanges()));
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (job) {
      job();
      sequence_.store(static_cast<uint32_t>(conn.OwnerChanges()));
      continue;
    }
    pollfd fds[2] = {{conn.ConnectionFd(), POLLIN, 0}, {conn.WakeFd(), POLLIN, 0}};
    // A lost connection stays readable; then only a wake-up is worth waiting for.
    nfds_t count = conn.Broken() ? 1 : 2;
    pollfd* watched = conn.Broken() ? &fds[1] : fds;
    int timeout = -1;
    if (auto next = conn.NextTransferDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *next - SelectionConnection::Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
    }
    poll(watched, count, timeout);
    if (fds[1].revents & POLLIN) conn.DrainWake();
  }
  // Jobs that never ran: dropping them tells their callers.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(jobs_);
  }
  dropped.clear();
  stopped_.Close();
}

base::Error X11Clipboard::call(const base::Context& parent,
                               std::function<void(const base::Context&)> job) {
  auto [ctx, cancel] = base::WithTimeout(parent, kJobTimeout);
  uint64_t onClose = lifetime_.Done().Subscribe(cancel);
  // Closed when the job has run or was dropped unrun, when ctx ends, or when
  // the worker is gone: whichever comes first ends the wait.
  auto finished = std::make_shared<base::DoneSignal>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      lifetime_.Done().Unsubscribe(onClose);
      cancel();
      return errClipboardClosed();
    }
    std::shared_ptr<void> closer(nullptr, [finished](void*) { finished->Close(); });
    jobs_.push_back([job = std::move(job), ctx = ctx, ran, closer] {
      job(ctx);
      ran->store(true);
    });
    connection_->Wake();
  }
  uint64_t onCtx = ctx.Done().Subscribe([finished] { finished->Close(); });
  uint64_t onStop = stopped_.Subscribe([finished] { finished->Close(); });
  finished->Wait();
  ctx.Done().Unsubscribe(onCtx);
  stopped_.Unsubscribe(onStop);
  lifetime_.Done().Unsubscribe(onClose);
  base::Error err;
  if (!ran->load()) {
    err = lifetime_.IsDone() || !ctx.Err() ? errClipboardClosed() : ctx.Err();
  }
  cancel();
  return err;
}

base::Result<std::string> X11Clipboard::ReadText(const base::Context& ctx) {
  auto result = std::make_shared<std::optional<base::Result<std::string>>>();
  base::Error err = call(ctx, [this, result](const base::Context& jobCtx) {
    result->emplace(readText(*connection_, jobCtx));
  });
  if (err) return err;
  return std::move(**result);
}

base::Error X11Clipboard::WriteText(const std::string& text) {
  auto result = std::make_shared<base::Error>();
  base::Error err = call(
      base::Context::Background(),
      [this, result, text](const base::Context& ctx) { *result = connection_->Own(text, ctx); });
  return err ? err : *result;
}

void X11Clipboard::Close() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    connection_->Wake();
  }
  cancelLifetime_();
  if (worker_.joinable()) worker_.join();
  // Closing the connection also gives the clipboard up.
  connection_.reset();
}

base::Result<std::vector<std::string>> ReadCopiedFiles(const base::Context& ctx,
                                                       const std::string& display) {
  auto connection = SelectionConnection::Open(display, false);
  if (!connection.ok()) return connection.error();
  SelectionConnection& conn = **connection;
  auto gnome = conn.Convert("x-special/gnome-copied-files", ctx, kMaxClipboardFileListBytes);
  if (!gnome.ok()) return gnome.error();
  if (gnome->has_value()) return ParseGnomeCopiedFiles(**gnome);
  auto uris = conn.Convert("text/uri-list", ctx, kMaxClipboardFileListBytes);
  if (!uris.ok()) return uris.error();
  if (uris->has_value()) return ParseURIList(**uris);
  return std::vector<std::string>();
}

}  // namespace velto::input::x11
