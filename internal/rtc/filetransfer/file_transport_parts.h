// What the sending and the receiving halves of fileTransport share: its
// error values, the queues that hand replies to waiting callers, and the
// record of one incoming transfer.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rtc/filetransfer/file_system.h"
#include "internal/rtc/filetransfer/file_transport.h"
#include "internal/rtc/filetransfer/sha256.h"

namespace velto::rtc::filetransfer {

using Clock = std::chrono::steady_clock;

constexpr size_t kAckQueueCapacity = 16;
constexpr size_t kMaxPendingReplies = 64;
// Folders a transport remembers having swept of stale temporary files.
constexpr size_t kMaxSweptFolders = 256;

inline const base::Error& errBusy() {
  static const base::Error err = base::Error::New("file transfer unavailable or busy");
  return err;
}

inline const base::Error& errChannelClosed() {
  static const base::Error err = base::Error::New("file channel closed");
  return err;
}

inline const base::Error& errCanceled() {
  static const base::Error err = base::Error::New("transfer canceled");
  return err;
}

// What a controller answers to a request it does not serve.
inline const base::Error& errRefused() {
  static const base::Error err = base::Error::New("file transfer refused");
  return err;
}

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
  // Set when this answers a pull this side asked for: the name of the
  // pulled item, and the name it was given here ("" until one was chosen).
  bool pulled = false;
  std::string pulledName;
  std::string savedName;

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

}  // namespace velto::rtc::filetransfer
