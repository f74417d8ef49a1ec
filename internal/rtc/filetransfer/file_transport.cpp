#include "internal/rtc/filetransfer/file_transport.h"

#include <cstring>
#include <fstream>
#include <optional>

#include "internal/rtc/filetransfer/file_transport_parts.h"
#include "internal/rtc/filetransfer/local_files.h"
#include "internal/rtc/filetransfer/relative_path.h"

namespace velto::rtc::filetransfer {

std::shared_ptr<fileTransport> newFileTransport(const base::Context& session,
                                                std::shared_ptr<DataChannel> dc,
                                                FileTransportSettings settings) {
  std::shared_ptr<fileTransport> transport(
      new fileTransport(session, std::move(dc), std::move(settings)));
  transport->start();
  return transport;
}

fileTransport::fileTransport(const base::Context& session, std::shared_ptr<DataChannel> dc,
                             FileTransportSettings settings)
    : dc_(std::move(dc)), settings_(std::move(settings)) {
  std::tie(ctx_, cancel_) = base::WithCancel(session);
}

fileTransport::~fileTransport() { close(); }

void fileTransport::start() {
  replyWorker_ = std::thread([this] { replyLoop(); });
  // Weak: the channel outlives nobody's interest in the transport, and a
  // handler running late finds it gone.
  std::weak_ptr<fileTransport> weak = weak_from_this();
  dc_->OnMessage([weak](const DataChannelMessage& message) {
    if (std::shared_ptr<fileTransport> self = weak.lock()) self->receive(message);
  });
}

// ---- Writing ----

base::Error fileTransport::ready(const base::Context& ctx, size_t size) {
  if (base::Error err = ctx.Err()) return err;
  if (base::Error err = ctx_.Err()) return err;
  // Only this transport writes the channel (under sendMu), and its backlog
  // only shrinks otherwise: as long as what was written since the last look
  // fits under the limit, the backlog does too, without asking the library
  // (each question waits for its thread) before every chunk.
  if (room_ >= size) {
    room_ -= size;
    return {};
  }
  Clock::time_point deadline = Clock::now() + settings_.timing.readyLimit;
  for (;;) {
    // The channel opens only once its association runs over the
    // connection's selected candidate pair, so an open channel is one the
    // connection may write.
    DataChannelState state = dc_->ReadyState();
    if (state == DataChannelState::Open) {
      uint64_t backlog = dc_->BufferedAmount();
      if (backlog <= kMaxChannelBacklog) {
        room_ = kMaxChannelBacklog - backlog;
        room_ = room_ > size ? room_ - size : 0;
        return {};
      }
    }
    if (state == DataChannelState::Closed) return errChannelClosed();
    if (Clock::now() >= deadline) return base::MakeError("file channel stalled");
    ctx.WaitFor(settings_.timing.readyPoll);
    if (base::Error err = ctx.Err()) return err;
    if (base::Error err = ctx_.Err()) return err;
  }
}

base::Error fileTransport::sendJSON(const base::Context& ctx, const FileMessage& message) {
  std::string text = EncodeFileMessage(message);
  if (text.size() > kMaxFileMessageBytes) return base::MakeError("file metadata exceeds limit");
  std::lock_guard lock(sendMu_);
  if (base::Error err = ready(ctx, text.size())) return err;
  return sent(dc_->SendText(text));
}

base::Error fileTransport::sendChunk(const base::Context& ctx, std::span<const uint8_t> record) {
  std::lock_guard lock(sendMu_);
  if (base::Error err = ready(ctx, record.size())) return err;
  return sent(dc_->SendBinary(record));
}

base::Error fileTransport::sent(base::Error err) {
  if (!err) return err;
  room_ = 0;
  // The channel closed since it was last looked at.
  if (dc_->ReadyState() != DataChannelState::Open) return errChannelClosed();
  return err;
}

void fileTransport::post(std::function<void()> job) {
  std::lock_guard lock(replyMu_);
  if (replyStop_ || replies_.size() >= kMaxPendingReplies) return;
  replies_.push_back(std::move(job));
  replyWake_.notify_one();
}

void fileTransport::reply(FileMessage message) {
  if (replyNow(message)) return;
  post([this, message = std::move(message)] {
    // A reply that cannot go out is lost like the channel it was meant
    // for; the peer's wait for it ends the request there.
    (void)sendJSON(ctx_, message);
  });
}

bool fileTransport::replyNow(const FileMessage& message) {
  {
    // Behind an answer still queued it would overtake it.
    std::lock_guard lock(replyMu_);
    if (!replies_.empty() || replyBusy_) return false;
  }
  // The handler may not wait for the lock: its holder may be waiting for
  // the library's thread, which is this one.
  std::unique_lock lock(sendMu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  std::string text = EncodeFileMessage(message);
  if (ctx_.IsDone() || text.size() > kMaxFileMessageBytes) return false;
  if (room_ < text.size()) {
    // On the library's thread these questions do not wait.
    if (dc_->ReadyState() != DataChannelState::Open) return false;
    uint64_t backlog = dc_->BufferedAmount();
    if (backlog > kMaxChannelBacklog) return false;
    room_ = kMaxChannelBacklog - backlog;
  }
  room_ = room_ > text.size() ? room_ - text.size() : 0;
  // A failure is handled like the worker's: the answer is lost.
  (void)sent(dc_->SendText(text));
  return true;
}

void fileTransport::replyLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(replyMu_);
      replyWake_.wait(lock, [this] { return replyStop_ || !replies_.empty(); });
      if (replyStop_) return;
      job = std::move(replies_.front());
      replies_.pop_front();
      replyBusy_ = true;
    }
    try {
      job();
    } catch (...) {
      // Out of memory while answering: that one answer is lost.
    }
    std::lock_guard lock(replyMu_);
    replyBusy_ = false;
  }
}

void fileTransport::emit(FileProgress record) {
  if (!settings_.progress) return;
  record.Percent = progressPercent(record);
  try {
    settings_.progress(record);
  } catch (...) {
    // The owner's display failing must not end a transfer or reach the
    // library's thread.
  }
}

int progressPercent(const FileProgress& record) {
  if (record.Done && record.Error.empty()) return 100;
  if (record.TotalBytes <= 0) return 0;
  double percent =
      static_cast<double>(record.SentBytes) * 100.0 / static_cast<double>(record.TotalBytes);
  return percent >= 100.0 ? 100 : percent <= 0.0 ? 0 : static_cast<int>(percent);
}

// ---- Sending ----

base::Error fileTransport::sendPaths(const base::Context& parent, const std::string& id,
                                     const std::vector<std::string>& paths,
                                     const std::string& destDir) {
  // Ends with the caller's context and with the transport's.
  auto [ctx, cancelSend] = base::WithCancel(parent);
  uint64_t watch = ctx_.Done().Subscribe(cancelSend);
  auto queue = std::make_shared<MessageQueue>(kAckQueueCapacity);
  {
    std::lock_guard lock(mu_);
    if (closed_ || active_.size() >= kMaxConcurrentSends || active_.contains(id)) {
      ctx_.Done().Unsubscribe(watch);
      cancelSend();
      return errBusy();
    }
    active_[id] = cancelSend;
    acks_[id] = queue;
  }

  FileProgress record;
  record.TransferID = id;
  record.Direction = "send";
  bool started = false;
  base::Error err = sendEntries(ctx, id, paths, destDir, *queue, record, started);

  {
    std::lock_guard lock(mu_);
    active_.erase(id);
    acks_.erase(id);
  }
  ctx_.Done().Unsubscribe(watch);
  cancelSend();
  record.Done = true;
  if (err) {
    record.Error = err.Message();
    if (started) {
      FileMessage cancel;
      cancel.Type = kTypeCancel;
      cancel.TransferID = id;
      // The peer learns of the end if the channel still carries anything.
      (void)sendJSON(ctx_, cancel);
    }
  }
  emit(record);
  return err;
}

base::Error fileTransport::sendEntries(const base::Context& ctx, const std::string& id,
                                       const std::vector<std::string>& paths,
                                       const std::string& destDir, MessageQueue& acks,
                                       FileProgress& record, bool& started) {
  base::Result<CollectedFiles> collected = collectFiles(paths);
  if (!collected.ok()) return collected.error();
  const std::vector<sendEntry>& entries = collected->entries;
  record.TotalBytes = collected->totalBytes;
  if (!entries.empty()) record.Name = entries.front().relative;
  emit(record);

  for (const sendEntry& entry : entries) {
    if (base::Error err = ctx.Err()) return err;
    FileMessage start;
    start.Type = kTypeStart;
    start.TransferID = id;
    start.RelPath = entry.relative;
    start.DestDir = destDir;
    start.Size = entry.size;
    start.IsDir = entry.isDir;
    start.TotalFiles = static_cast<int64_t>(entries.size());
    start.TotalBytes = collected->totalBytes;
    if (base::Error err = sendJSON(ctx, start)) return err;
    started = true;

    FileMessage done;
    done.Type = kTypeDone;
    done.TransferID = id;
    done.RelPath = entry.relative;
    if (entry.isDir) {
      done.SHA256 = Sha256().HexFinal();
    } else if (base::Error err =
                   streamFile(ctx, id, entry.source, entry.size, acks, record, done.SHA256)) {
      return err;
    }
    if (base::Error err = sendJSON(ctx, done)) return err;

    base::Result<std::optional<FileMessage>> ack =
        acks.pop(ctx, Clock::now() + settings_.timing.ackWait);
    if (!ack.ok()) return ack.error();
    if (!*ack) return base::MakeError("file acknowledgement timed out");
    if (!(*ack)->OK) return base::MakeError((*ack)->Error);
  }
  return {};
}

base::Error fileTransport::streamFile(const base::Context& ctx, const std::string& id,
                                      const std::string& source, int64_t size, MessageQueue& acks,
                                      FileProgress& record, std::string& digestHex) {
  // Unbuffered: reads go straight into the chunk record behind its key, no
  // copy between the file and the channel.
  std::ifstream file;
  file.rdbuf()->pubsetbuf(nullptr, 0);
  file.open(pathFromText(source), std::ios::binary);
  if (!file.is_open()) return base::MakeError("open " + source + ": " + std::strerror(errno));
  std::vector<uint8_t> chunk(kMaxChunkRecordBytes);
  TransferKey key = FileTransferKey(id);
  std::copy(key.begin(), key.end(), chunk.begin());
  uint8_t* payload = chunk.data() + kTransferKeyBytes;

  Sha256 digest;
  int64_t count = 0;
  for (;;) {
    file.read(reinterpret_cast<char*>(payload), kChunkPayloadBytes);
    size_t n = static_cast<size_t>(file.gcount());
    if (n == 0) {
      if (file.bad()) return base::MakeError("read " + source + ": " + std::strerror(errno));
      break;
    }
    count += static_cast<int64_t>(n);
    if (count > size) return base::MakeError("file changed during transfer");
    if (std::optional<FileMessage> ack = acks.tryPop(); ack && !ack->OK) {
      return base::MakeError(ack->Error);
    }
    if (base::Error err = sendChunk(ctx, std::span(chunk.data(), kTransferKeyBytes + n))) {
      return err;
    }
    digest.Update(std::span(payload, n));
    record.SentBytes += static_cast<int64_t>(n);
    emit(record);
  }
  if (count != size) return base::MakeError("file changed during transfer");
  digestHex = digest.HexFinal();
  return {};
}

base::Result<std::vector<FileEntry>> fileTransport::list(const base::Context& parent,
                                                         const std::string& path) {
  std::string reqID = transferID();
  auto queue = std::make_shared<MessageQueue>(1);
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ContextCanceled();
    lists_[reqID] = queue;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    lists_.erase(reqID);
  };
  // The caller's context and the transport's both end the wait.
  auto [ctx, cancel] = base::WithCancel(parent);
  uint64_t watch = ctx_.Done().Subscribe(cancel);
  FileMessage request;
  request.Type = kTypeList;
  request.ReqID = reqID;
  request.Path = path;
  base::Error sent = sendJSON(ctx, request);
  base::Result<std::optional<FileMessage>> response =
      sent ? base::Result<std::optional<FileMessage>>(sent)
           : queue->pop(ctx, Clock::now() + settings_.timing.listWait);
  ctx_.Done().Unsubscribe(watch);
  cancel();
  forget();
  if (!response.ok()) return response.error();
  if (!*response) return base::MakeError("directory listing timed out");
  if (!(*response)->Error.empty()) return base::MakeError((*response)->Error);
  return std::move((*response)->Entries);
}

base::Result<std::string> fileTransport::pull(const base::Context& ctx, const std::string& srcPath,
                                              const std::string& localDest) {
  // The peer names what it sends after the item's last component: nothing
  // else is taken from it.
  std::string name = sentItemName(srcPath);
  if (name.empty()) return base::MakeError("invalid pull source");
  std::string id = transferID();
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ContextCanceled();
    pulls_[id] = PullRecord{localDest, std::move(name)};
  }
  FileMessage request;
  request.Type = kTypePull;
  request.TransferID = id;
  request.SrcPath = srcPath;
  request.DestDir = localDest;
  if (base::Error err = sendJSON(ctx, request)) {
    std::lock_guard lock(mu_);
    pulls_.erase(id);
    return err;
  }
  return id;
}

void fileTransport::cancelTransfer(const std::string& id, bool notify) {
  std::optional<FileProgress> record;
  {
    std::lock_guard lock(mu_);
    if (auto send = active_.find(id); send != active_.end()) send->second();
    TransferKey key = FileTransferKey(id);
    if (auto in = incoming_.find(key); in != incoming_.end() && in->second->id == id) {
      record = in->second->progress();
      dropIncoming(key);
    } else if (pulls_.contains(id)) {
      record = FileProgress{};
      record->TransferID = id;
      record->Direction = "receive";
    }
    pulls_.erase(id);
    if (auto ack = acks_.find(id); ack != acks_.end()) {
      FileMessage canceled;
      canceled.Type = kTypeAck;
      canceled.TransferID = id;
      canceled.Error = errCanceled().Message();
      ack->second->tryPush(std::move(canceled));
    }
  }
  if (record) {
    record->Done = true;
    record->Error = errCanceled().Message();
    emit(*record);
  }
  if (notify) {
    FileMessage cancel;
    cancel.Type = kTypeCancel;
    cancel.TransferID = id;
    (void)sendJSON(ctx_, cancel);  // a peer out of reach has nothing left to stop
  }
}

void fileTransport::close() {
  closeOnce_.Do([this] {
    std::vector<base::CancelFunc> sends;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cancel_();
      incoming_.clear();
      for (auto& [id, cancelSend] : active_) sends.push_back(cancelSend);
    }
    for (base::CancelFunc& cancelSend : sends) cancelSend();
    wg_.Wait();
    {
      std::lock_guard lock(replyMu_);
      replyStop_ = true;
      replies_.clear();
      replyWake_.notify_all();
    }
    if (replyWorker_.joinable()) replyWorker_.join();
    return base::Error();
  });
}

}  // namespace velto::rtc::filetransfer
