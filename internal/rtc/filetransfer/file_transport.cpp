#include "internal/rtc/filetransfer/file_transport.h"

#include <cstdio>
#include <optional>

#include "internal/base/ascii.h"
#include "internal/rtc/filetransfer/file_system.h"
#include "internal/rtc/filetransfer/local_files.h"
#include "internal/rtc/filetransfer/relative_path.h"
#include "internal/rtc/filetransfer/sha256.h"

namespace velto::rtc::filetransfer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kAckQueueCapacity = 16;
constexpr size_t kMaxPendingReplies = 64;

const base::Error& errBusy() {
  static const base::Error err = base::Error::New("file transfer unavailable or busy");
  return err;
}

const base::Error& errChannelClosed() {
  static const base::Error err = base::Error::New("file channel closed");
  return err;
}

const base::Error& errCanceled() {
  static const base::Error err = base::Error::New("transfer canceled");
  return err;
}

// What a controller answers to a request it does not serve.
const base::Error& errRefused() {
  static const base::Error err = base::Error::New("file transfer refused");
  return err;
}

}  // namespace

// Messages handed from the channel's handler to a waiting send or listing.
// The handler never waits: a full queue drops the message.
class fileTransport::MessageQueue : public std::enable_shared_from_this<MessageQueue> {
 public:
  explicit MessageQueue(size_t capacity) : capacity_(capacity) {}

  void tryPush(FileMessage message) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return;
    items_.push_back(std::move(message));
    wake_.notify_all();
  }

  std::optional<FileMessage> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    FileMessage message = std::move(items_.front());
    items_.pop_front();
    return message;
  }

  // The next message; the context's error when it ends first; nullopt with
  // no error at the deadline.
  base::Result<std::optional<FileMessage>> pop(const base::Context& ctx,
                                               Clock::time_point deadline) {
    // The context's end may run this after pop has returned: it keeps the
    // queue alive for that.
    uint64_t id = ctx.Done().Subscribe([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->wake_.notify_all();
    });
    std::unique_lock lock(mu_);
    wake_.wait_until(lock, deadline, [&] { return !items_.empty() || ctx.IsDone(); });
    std::optional<FileMessage> message;
    if (!items_.empty()) {
      message = std::move(items_.front());
      items_.pop_front();
    }
    lock.unlock();
    ctx.Done().Unsubscribe(id);
    if (message) return std::optional<FileMessage>(std::move(message));
    if (base::Error err = ctx.Err()) return err;
    return std::optional<FileMessage>();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<FileMessage> items_;
};

struct fileTransport::fileReceive {
  std::string id;
  std::string name;
  std::string basePath;
  FolderHandle base;
  std::string relative;
  std::vector<std::string> components;
  std::optional<Target> target;
  std::unique_ptr<PartFile> file;
  Sha256 digest;
  int64_t size = 0;
  int64_t received = 0;
  int64_t completedBytes = 0;
  int64_t totalBytes = 0;
  int64_t completedFiles = 0;
  int64_t totalFiles = 0;
  bool isDir = false;
  bool active = false;

  FileProgress progress() const {
    FileProgress record;
    record.TransferID = id;
    record.Name = name;
    record.SentBytes = completedBytes + received;
    record.TotalBytes = totalBytes;
    record.Direction = "receive";
    return record;
  }
};

struct fileTransport::FinishResult {
  base::Error err;
  std::string savedPath;
  std::optional<FileProgress> record;
};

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
  std::FILE* file = std::fopen(source.c_str(), "rb");
  if (!file) return base::MakeError("open " + source + ": " + std::strerror(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  // Reads go straight into the chunk record behind its key: no copy
  // between the file and the channel.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::vector<uint8_t> chunk(kMaxChunkRecordBytes);
  TransferKey key = FileTransferKey(id);
  std::copy(key.begin(), key.end(), chunk.begin());
  uint8_t* payload = chunk.data() + kTransferKeyBytes;

  Sha256 digest;
  int64_t count = 0;
  for (;;) {
    size_t n = std::fread(payload, 1, kChunkPayloadBytes, file);
    if (n == 0) {
      if (std::ferror(file)) return base::MakeError("read " + source + ": " + std::strerror(errno));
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
  std::string id = transferID();
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ContextCanceled();
    pulls_[id] = localDest;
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

// ---- Receiving ----

void fileTransport::receive(const DataChannelMessage& message) {
  if (ctx_.IsDone()) return;
  if (message.binary) {
    receiveChunk(message.data);
  } else {
    receiveText(message.text());
  }
}

void fileTransport::receiveText(std::string_view text) {
  if (text.size() > kMaxFileMessageBytes) return;
  base::Result<FileMessage> decoded = DecodeFileMessage(text);
  if (!decoded.ok()) return;
  FileMessage& message = *decoded;
  const std::string& type = message.Type;
  if (type == kTypeList) {
    serveList(message);
  } else if (type == kTypeStart) {
    if (base::Error err = startReceive(message)) {
      FileMessage ack;
      ack.Type = kTypeAck;
      ack.TransferID = message.TransferID;
      ack.Error = err.Message();
      reply(std::move(ack));
    }
  } else if (type == kTypeDone) {
    FinishResult result = finishReceive(message);
    FileMessage ack;
    ack.Type = kTypeAck;
    ack.TransferID = message.TransferID;
    ack.OK = !result.err;
    if (result.err) {
      ack.Error = result.err.Message();
    } else {
      ack.SavedPath = result.savedPath;
    }
    reply(std::move(ack));
    if (result.record) emit(*result.record);
  } else if (type == kTypeAck) {
    onAck(message);
  } else if (type == kTypeListResponse) {
    std::lock_guard lock(mu_);
    if (auto it = lists_.find(message.ReqID); it != lists_.end()) {
      it->second->tryPush(std::move(message));
    }
  } else if (type == kTypePull) {
    servePull(message);
  } else if (type == kTypeCancel) {
    cancelTransfer(message.TransferID, false);
  }
}

void fileTransport::receiveChunk(std::span<const uint8_t> data) {
  // A length outside the record's bounds ("invalid file chunk length") is
  // not a chunk of any transfer.
  if (data.size() < kMinChunkRecordBytes || data.size() > kMaxChunkRecordBytes) return;
  TransferKey key;
  std::copy_n(data.begin(), key.size(), key.begin());
  std::span<const uint8_t> payload = data.subspan(key.size());
  FileProgress record;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    auto it = incoming_.find(key);
    if (it == incoming_.end()) return;
    fileReceive& in = *it->second;
    if (in.active && !in.isDir && in.file &&
        static_cast<int64_t>(payload.size()) <= in.size - in.received) {
      err = in.file->Write(payload);
      if (!err) {
        in.digest.Update(payload);
        in.received += static_cast<int64_t>(payload.size());
      }
    } else {
      err = base::MakeError("unexpected or oversized file chunk");
    }
    record = in.progress();
    if (err) {
      record.Done = true;
      record.Error = err.Message();
      dropIncoming(key);
    }
  }
  emit(record);
  if (err) {
    FileMessage ack;
    ack.Type = kTypeAck;
    ack.TransferID = record.TransferID;
    ack.Error = err.Message();
    reply(std::move(ack));
  }
}

base::Error fileTransport::startReceive(const FileMessage& message) {
  if (!validTransferID(message.TransferID) || message.Size < 0 ||
      message.TotalBytes < message.Size || message.TotalFiles < 1 ||
      message.TotalFiles > kMaxTransferEntries || (message.IsDir && message.Size != 0)) {
    return base::MakeError("invalid transfer metadata");
  }
  base::Result<std::string> relative = validateRelative(message.RelPath);
  if (!relative.ok()) return relative.error();

  std::lock_guard lock(mu_);
  if (closed_) return base::ContextCanceled();
  TransferKey key = FileTransferKey(message.TransferID);
  auto it = incoming_.find(key);
  if (it == incoming_.end()) {
    auto pulled = pulls_.find(message.TransferID);
    if (!settings_.servePeer && pulled == pulls_.end()) return errRefused();
    if (incoming_.size() >= kMaxIncomingTransfers) {
      return base::MakeError("too many incoming transfers");
    }
    base::Result<std::string> base =
        resolveDestination(pulled != pulls_.end() ? pulled->second : message.DestDir);
    if (!base.ok()) return base.error();
    base::Result<FolderHandle> folder = openFolder(*base);
    if (!folder.ok()) return folder.error();
    auto in = std::make_unique<fileReceive>();
    in->id = message.TransferID;
    in->name = splitRelative(*relative).front();
    in->basePath = *base;
    in->base = std::move(folder).value();
    in->totalFiles = message.TotalFiles;
    in->totalBytes = message.TotalBytes;
    it = incoming_.emplace(key, std::move(in)).first;
  }
  fileReceive& in = *it->second;
  if (in.id != message.TransferID || in.active || in.totalFiles != message.TotalFiles ||
      in.totalBytes != message.TotalBytes || in.completedBytes > in.totalBytes - message.Size) {
    dropIncoming(key);
    return base::MakeError("inconsistent transfer metadata");
  }
  std::vector<std::string> components = splitRelative(*relative);
  base::Result<Target> target = safeTarget(in.base, in.basePath, components, message.IsDir);
  if (!target.ok()) {
    dropIncoming(key);
    return target.error();
  }
  in.relative = message.RelPath;
  in.components = std::move(components);
  in.size = message.Size;
  in.received = 0;
  in.isDir = message.IsDir;
  in.active = true;
  in.file.reset();
  if (!in.isDir) {
    base::Result<std::unique_ptr<PartFile>> file = PartFile::Create(*target);
    if (!file.ok()) {
      dropIncoming(key);
      return file.error();
    }
    in.file = std::move(file).value();
    in.digest.HexFinal();  // starts a fresh digest
  }
  in.target = std::move(target).value();
  return {};
}

fileTransport::FinishResult fileTransport::finishReceive(const FileMessage& message) {
  FinishResult result;
  std::lock_guard lock(mu_);
  TransferKey key = FileTransferKey(message.TransferID);
  auto it = incoming_.find(key);
  if (it == incoming_.end() || it->second->id != message.TransferID) {
    result.err = base::MakeError("unknown transfer");
    return result;
  }
  fileReceive& in = *it->second;
  auto fail = [&](base::Error err) {
    FileProgress record = in.progress();
    record.Done = true;
    record.Error = err.Message();
    result.record = std::move(record);
    result.err = std::move(err);
    dropIncoming(key);
    return std::move(result);
  };
  if (!in.active || in.relative != message.RelPath || in.received != in.size) {
    return fail(base::MakeError("incomplete transfer"));
  }
  if (!in.isDir) {
    if (!base::EqualFold(in.digest.HexFinal(), message.SHA256)) {
      return fail(base::MakeError("file SHA-256 mismatch"));
    }
    base::Result<std::string> relative = validateRelative(in.relative);
    if (!relative.ok()) return fail(relative.error());
    // Walked again from the destination: a folder on the way that became a
    // link since the entry started is refused here.
    base::Result<Target> target = safeTarget(in.base, in.basePath, in.components, false);
    if (!target.ok()) return fail(target.error());
    bool last = in.completedFiles + 1 == in.totalFiles;
    if (base::Error err = in.file->Commit(*target, last)) return fail(err);
    in.file.reset();
  }
  in.completedBytes += in.received;
  in.received = 0;
  in.active = false;
  in.completedFiles += 1;
  bool complete = in.completedFiles == in.totalFiles;
  if (complete && in.completedBytes != in.totalBytes) {
    return fail(base::MakeError("transfer total size mismatch"));
  }
  FileProgress record = in.progress();
  record.Done = complete;
  result.record = std::move(record);
  result.savedPath = in.target ? in.target->path : "";
  if (complete) dropIncoming(key);
  return result;
}

void fileTransport::onAck(const FileMessage& message) {
  std::optional<FileProgress> record;
  {
    std::lock_guard lock(mu_);
    if (auto it = acks_.find(message.TransferID); it != acks_.end()) it->second->tryPush(message);
    if (!message.OK && pulls_.contains(message.TransferID)) {
      TransferKey key = FileTransferKey(message.TransferID);
      if (auto in = incoming_.find(key); in != incoming_.end()) dropIncoming(key);
      pulls_.erase(message.TransferID);
      record = FileProgress{};
      record->TransferID = message.TransferID;
      record->Direction = "receive";
      record->Done = true;
      record->Error = message.Error;
    }
  }
  if (record) emit(*record);
}

void fileTransport::servePull(const FileMessage& message) {
  if (!validTransferID(message.TransferID)) return;
  if (!settings_.servePeer) {
    FileMessage ack;
    ack.Type = kTypeAck;
    ack.TransferID = message.TransferID;
    ack.Error = errRefused().Message();
    reply(std::move(ack));
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_ || pullWorkers_ >= kMaxPullWorkers) return;
    ++pullWorkers_;
    wg_.Add();
  }
  // The worker keeps the transport alive until it has uncounted itself.
  std::thread([self = shared_from_this(), message] {
    try {
      if (base::Error err =
              self->sendPaths(self->ctx_, message.TransferID, {message.SrcPath}, message.DestDir)) {
        FileMessage ack;
        ack.Type = kTypeAck;
        ack.TransferID = message.TransferID;
        ack.Error = err.Message();
        (void)self->sendJSON(self->ctx_, ack);
      }
    } catch (...) {
      // Out of memory in a pull: it ends; the peer's wait ends it there.
    }
    {
      std::lock_guard lock(self->mu_);
      --self->pullWorkers_;
    }
    self->wg_.Done();
  }).detach();
}

void fileTransport::serveList(const FileMessage& message) {
  post([this, reqID = message.ReqID, path = message.Path] {
    FileMessage response;
    response.Type = kTypeListResponse;
    response.ReqID = reqID;
    if (!settings_.servePeer) {
      response.Error = errRefused().Message();
    } else {
      std::string absolute;
      base::Result<Listing> listing = listDirectory(path, &absolute);
      if (listing.ok()) {
        response.Path = listing->path;
        response.Entries = std::move(listing->entries);
      } else {
        response.Path = absolute;
        response.Error = listing.error().Message();
      }
    }
    base::Error err = sendJSON(ctx_, response);
    if (err && EncodeFileMessage(response).size() > kMaxFileMessageBytes) {
      // Too many long names for one message: say so rather than leave the
      // peer waiting for a listing that never comes.
      response.Entries.clear();
      response.Error = err.Message();
      err = sendJSON(ctx_, response);
    }
  });
}

base::Result<std::string> fileTransport::resolveDestination(const std::string& destDir) {
  std::string folder = destDir;
  if (folder.empty() || folder == kActiveExplorer) {
    // This desktop has no shell window whose folder could be meant: the
    // configured folder, else the default one.
    folder = settings_.destination ? settings_.destination() : "";
    if (folder.empty()) folder = defaultTransferDir();
    if (folder.empty()) {
      return base::Errorf("create transfer destination: %w",
                          base::MakeError("no home folder is known"));
    }
  }
  return prepareDestination(folder);
}

void fileTransport::dropIncoming(const TransferKey& key) {
  auto it = incoming_.find(key);
  if (it == incoming_.end()) return;
  // A pull this side asked for ends with its incoming transfer.
  pulls_.erase(it->second->id);
  incoming_.erase(it);
}

}  // namespace velto::rtc::filetransfer
