// One side of the "file" channel: lists the peer's folders, sends files and
// folders to it, asks it to send something back (a pull), cancels, and
// receives what the peer sends.
//
// Each file goes as "file_start", chunks of at most 15,000 bytes and
// "file_done" with its SHA-256; the receiver writes a hidden temporary file
// beside the target and renames it into place only when the hash matches,
// then acknowledges. The sender starts the next entry only after that
// acknowledgement.
//
// Threads: the channel's message handler runs on the WebRTC library's
// thread and never waits for the channel: its replies, and folder listings
// for the peer, go to a worker of the transport's own. Sends run on the
// caller's thread; pulls the peer asks for run on workers (at most 8).
// Every channel write waits first until the channel has room.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/rtc/filetransfer/file_message.h"
#include "internal/rtc/transport/data_channel.h"
#include "internal/rtc/transport/file_progress.h"

namespace velto::rtc::filetransfer {

inline constexpr size_t kMaxConcurrentSends = 8;
inline constexpr size_t kMaxIncomingTransfers = 8;
inline constexpr size_t kMaxPullWorkers = 8;
// The channel is written only while less than this is queued on it.
inline constexpr uint64_t kMaxChannelBacklog = 262144;

// The waits of a transport. The defaults are the program's; tests shorten
// them.
struct FileTransportTiming {
  std::chrono::steady_clock::duration readyPoll = std::chrono::milliseconds(10);
  std::chrono::steady_clock::duration readyLimit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration ackWait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration listWait = std::chrono::seconds(30);
};

struct FileTransportSettings {
  // The configured receive folder; may be empty.
  std::function<std::string()> destination;
  // Progress of every transfer; may be empty.
  std::function<void(const FileProgress&)> progress;
  // Whether the peer may list this side's folders, pull from it and send
  // to it unasked. A host serves its controller; a controller answers none
  // of that and receives only what it pulled, so that the machine it views
  // cannot read or fill the viewer's disk.
  bool servePeer = true;
  FileTransportTiming timing;
};

class fileTransport  // NOLINT(readability-identifier-naming)
    : public std::enable_shared_from_this<fileTransport> {
 public:
  ~fileTransport();
  fileTransport(const fileTransport&) = delete;
  fileTransport& operator=(const fileTransport&) = delete;

  // Sends everything under paths as one transfer into destDir on the peer
  // and returns when every entry is acknowledged or the transfer failed. An
  // empty context means the transport's.
  base::Error sendPaths(const base::Context& ctx, const std::string& id,
                        const std::vector<std::string>& paths, const std::string& destDir);
  // The peer's folder (its roots for ""), or its error.
  base::Result<std::vector<FileEntry>> list(const base::Context& ctx, const std::string& path);
  // Asks the peer to send srcPath back into the local folder localDest; the
  // files then arrive as an incoming transfer with the returned ID.
  base::Result<std::string> pull(const base::Context& ctx, const std::string& srcPath,
                                 const std::string& localDest);
  // Ends the transfer on this side (deleting what was received of its
  // current entry) and, with notify, tells the peer.
  void cancelTransfer(const std::string& id, bool notify);
  // Once: ends every transfer, deletes temporary files and waits for the
  // transport's workers. Never from the channel's handler.
  void close();

  // The channel's message handler.
  void receive(const DataChannelMessage& message);

 private:
  friend std::shared_ptr<fileTransport> newFileTransport(const base::Context& session,
                                                         std::shared_ptr<DataChannel> dc,
                                                         FileTransportSettings settings);
  struct fileReceive;
  class MessageQueue;
  struct FinishResult;
  // A pull this side asked for: where it goes and the name of the item the
  // peer is to send, the only name its entries may have at their top.
  struct PullRecord {
    std::string folder;
    std::string name;
  };

  fileTransport(const base::Context& session, std::shared_ptr<DataChannel> dc,
                FileTransportSettings settings);
  void start();

  // ---- writing ----
  // Waits until the channel may take size more bytes. Callers hold sendMu.
  base::Error ready(const base::Context& ctx, size_t size);
  base::Error sent(base::Error err);
  base::Error sendJSON(const base::Context& ctx, const FileMessage& message);
  base::Error sendChunk(const base::Context& ctx, std::span<const uint8_t> record);
  // Queues work for the reply worker; dropped when too much is queued (the
  // peer's own wait then ends its request).
  void post(std::function<void()> job);
  // Answers the peer from the channel's handler: at once when the channel
  // has room and nothing else is writing, else through the reply worker.
  void reply(FileMessage message);
  bool replyNow(const FileMessage& message);
  void replyLoop();

  // ---- sending ----
  base::Error sendEntries(const base::Context& ctx, const std::string& id,
                          const std::vector<std::string>& paths, const std::string& destDir,
                          MessageQueue& acks, FileProgress& record, bool& started);
  base::Error streamFile(const base::Context& ctx, const std::string& id, const std::string& source,
                         int64_t size, MessageQueue& acks, FileProgress& record,
                         std::string& digestHex);

  // ---- receiving ----
  void receiveChunk(std::span<const uint8_t> data);
  void receiveText(std::string_view text);
  // Opens an entry. A refused entry of a pull this side asked for ends the
  // pull: ended then holds its final record.
  base::Error startReceive(const FileMessage& message, std::optional<FileProgress>& ended);
  base::Error openEntry(const FileMessage& message);
  // Where a pulled entry goes: the top of every entry must be the pulled
  // item's name, the item itself first; a pulled folder is made new under a
  // free name, which the entries below it follow. Callers hold mu.
  base::Error placePulled(fileReceive& in, std::vector<std::string>& components,
                          const FileMessage& message);
  FinishResult finishReceive(const FileMessage& message);
  void onAck(const FileMessage& message);
  void servePull(const FileMessage& message);
  void serveList(const FileMessage& message);
  base::Result<std::string> resolveDestination(const std::string& destDir);
  // Removes an incoming transfer, and the pull it answered; its temporary
  // file goes with it. Callers hold mu.
  void dropIncoming(const TransferKey& key);

  void emit(FileProgress record);

  const std::shared_ptr<DataChannel> dc_;
  const FileTransportSettings settings_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CloseOnce closeOnce_;

  std::mutex mu_;
  std::map<TransferKey, std::unique_ptr<fileReceive>> incoming_;
  std::unordered_map<std::string, std::shared_ptr<MessageQueue>> acks_;
  std::unordered_map<std::string, std::shared_ptr<MessageQueue>> lists_;
  std::unordered_map<std::string, PullRecord> pulls_;
  // Folders already swept of stale temporary files (sweepStaleParts).
  std::set<std::string> swept_;
  std::unordered_map<std::string, base::CancelFunc> active_;
  bool closed_ = false;
  size_t pullWorkers_ = 0;
  base::WaitGroup wg_;

  // Serialises channel writes. Never held by the library's thread: a write
  // from another thread waits for that thread.
  std::mutex sendMu_;
  // What may still be written before the backlog must be read again.
  uint64_t room_ = 0;

  std::mutex replyMu_;
  std::condition_variable replyWake_;
  std::deque<std::function<void()>> replies_;
  bool replyBusy_ = false;
  bool replyStop_ = false;
  std::thread replyWorker_;
};

// The record's Percent as reported: sent × 100 / total, truncated and
// capped at 100; 100 for a transfer that ended without error.
int progressPercent(const FileProgress& record);

// A transport on dc within the session's context; it installs its own
// message handler on the channel.
std::shared_ptr<fileTransport> newFileTransport(const base::Context& session,
                                                std::shared_ptr<DataChannel> dc,
                                                FileTransportSettings settings);

}  // namespace velto::rtc::filetransfer
