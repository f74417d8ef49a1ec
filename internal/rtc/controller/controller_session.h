// The controlling side of one remote-desktop connection: creates the peer
// connection and its "video", "control" and "file" channels, exchanges the
// offer with a host (directly or through the rendezvous server), then turns
// the video into a picture, the control messages into callbacks, and the
// user's input into control messages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/protocol/control.h"
#include "internal/rtc/controller/frame_assembler.h"
#include "internal/rtc/controller/signaling_http.h"
#include "internal/rtc/controller/telemetry.h"
#include "internal/rtc/filetransfer/file_message.h"
#include "internal/rtc/filetransfer/file_transport.h"
#include "internal/rtc/transport/data_channel.h"
#include "internal/rtc/transport/file_progress.h"
#include "internal/rtc/transport/options.h"
#include "internal/rtc/transport/peer_connection.h"

namespace velto::rtc {

using filetransfer::FileEntry;

// What the owner of a session hears about. Every member may be empty. They
// run on the library's threads or the session's own, never on the UI thread,
// with no session lock held; they must not call Close (hand the work over).
struct ControllerCallbacks {
  std::function<void(const protocol::HelloMessage&)> OnHello;
  std::function<void(int width, int height)> OnFrame;
  std::function<void(const TelemetrySample&)> OnTelemetry;
  std::function<void(const std::string& text)> OnClipboard;
  std::function<void(const std::string& text)> OnStatus;
  std::function<void(PeerConnectionState)> OnStateChange;
  std::function<void(const base::Error&)> OnError;
  std::function<void(const FileProgress&)> OnFileProgress;
};

// The session's pace. The defaults are the program's; tests shorten or
// stretch them.
struct ControllerTiming {
  // At most one mouse move per interval.
  std::chrono::steady_clock::duration mouseMoveInterval = std::chrono::milliseconds(12);
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(1);
  // A ping unanswered for longer is forgotten.
  std::chrono::steady_clock::duration pingExpiry = std::chrono::seconds(10);
};

class ControllerSession;

// Both return a session whose remote description is set (the channels open
// later), or an error with nothing left open.
//
// address: "http://host:port" of a host's local API; pin in plain text.
// With a device key and ID among opts (WithControllerKey,
// WithControllerIdentity) the offer is signed for the device ID the host
// reports at /api/info; a host that reports none gets an unsigned offer.
base::Result<std::unique_ptr<ControllerSession>> ConnectDirect(const base::Context& ctx,
                                                               std::string_view address,
                                                               std::string_view pin,
                                                               ControllerCallbacks callbacks,
                                                               std::span<const Option> opts = {});
// signalingAddress: the rendezvous server's ws:// or wss:// address; the PIN
// leaves the machine only as its hash. With a device key the offer is signed
// for targetID.
base::Result<std::unique_ptr<ControllerSession>> ConnectSignal(
    const base::Context& ctx, std::string_view signalingAddress, std::string_view targetID,
    std::string_view pin, ControllerCallbacks callbacks, std::span<const Option> opts = {});

class ControllerSession {
 public:
  // Closes the session if the owner has not.
  ~ControllerSession();
  ControllerSession(const ControllerSession&) = delete;
  ControllerSession& operator=(const ControllerSession&) = delete;

  // Sends of the user's input. Each returns the send's error: the session's
  // context error after close, or the refusals of send (see below). x and y
  // are fractions of the remote picture; NaN and infinities become 0 and
  // everything else is clamped to 0...1.
  //
  // Mouse moves are coalesced to one per mouseMoveInterval; the latest
  // position always follows. A button or wheel message first sends a move
  // still waiting, except a button with its own position, which replaces it.
  base::Error SendMouseMove(double x, double y);
  base::Error SendMouseButton(std::string_view button, std::string_view action, bool hasPos,
                              double x, double y);
  base::Error SendMouseWheel(int64_t dx, int64_t dy);
  base::Error SendKey(std::string_view code, std::string_view action, bool ctrl, bool alt,
                      bool shift, bool meta);
  base::Error SendText(std::string_view text);
  base::Error SendClipboard(std::string_view text);
  // "unknown quality preset" for a name outside the preset table.
  base::Error SetQuality(std::string_view name);
  // A negative index is refused: "monitor index must not be negative".
  base::Error SelectMonitor(int index);
  base::Error RequestKeyframe();

  // The remote picture (see FrameAssembler).
  void ReadFrameWithSeq(const FrameAssembler::FrameReader& read) const;
  void ReadFrameChanges(uint64_t sinceSeq, const FrameAssembler::ChangeReader& read) const;
  void ReadFrame(const std::function<void(const uint8_t* bgra, int width, int height)>& read) const;

  // Files on the "file" channel; all may be called from any thread.
  //
  // Sends the local files and folders (with everything below them) as one
  // transfer into the host's folder remoteDir ("" or "__ACTIVE_EXPLORER__":
  // the host chooses) and returns when the host has verified every entry,
  // or the transfer failed or ctx ended.
  base::Error SendFiles(const base::Context& ctx, const std::vector<std::string>& localPaths,
                        const std::string& remoteDir);
  // Asks the host to send remotePath (a file or a folder) into the local
  // folder localDir; returns the transfer's ID at once. The files arrive
  // in the background, reported through OnFileProgress.
  base::Result<std::string> PullFiles(const base::Context& ctx, const std::string& remotePath,
                                      const std::string& localDir);
  // The host's folder, or its roots for "".
  base::Result<std::vector<FileEntry>> ListFiles(const base::Context& ctx,
                                                 const std::string& remoteDir);
  // Abandons a transfer on both sides.
  void CancelFile(const std::string& transferID);

  // Video bytes received so far, for measurements.
  uint64_t VideoBytesReceived() const { return videoBytes.load(std::memory_order_relaxed); }

  // Closes the peer connection and stops the workers; every call waits for
  // the close to finish and returns the result of closing the connection.
  base::Error Close();
  // Closed when the close has finished, whoever started it.
  base::DoneSignal& Done() { return closed; }

  // Creates the connection, its channels and workers (no offer yet). For the
  // connect functions and tests.
  static base::Result<std::unique_ptr<ControllerSession>> newController(
      const base::Context& ctx, ControllerCallbacks callbacks, std::span<const Option> opts,
      ControllerTiming timing = {});
  // The offer/answer exchange on a new session: body is the request object
  // without "sdp"; lan shortens candidate gathering. With a proofTarget (the
  // host's device ID) and a device key among opts the offer is signed.
  static base::Result<std::unique_ptr<ControllerSession>> connectController(
      const base::Context& ctx, const std::string& url, base::json::Value body, bool lan,
      ControllerCallbacks callbacks, std::span<const Option> opts, ControllerTiming timing = {},
      const std::string& proofTarget = "");

 private:
  ControllerSession(ControllerCallbacks callbacks, ControllerTiming timing);

  template <class Message>
  base::Error send(const Message& message);
  // Callers hold sendMu.
  template <class Message>
  base::Error sendLocked(const Message& message);
  base::Error sendMouseMoveLocked();
  // Disarms the flush of a waiting move; true when one was armed.
  bool cancelMouseMoveLocked();

  void receiveControl(const DataChannelMessage& message);
  void receiveVideo(const DataChannelMessage& message);
  void onPong(const protocol::PongMessage& pong);
  void reportError(const base::Error& err);
  // For handlers on the library's threads: they must not wait, so they only
  // end the context and leave the close to the watcher.
  void startClose();
  // Runs one handler of the library's threads or one worker body; whatever
  // it throws is reported through OnError and closes the session.
  template <class Fn>
  void guarded(Fn&& fn) noexcept;

  void pingLoop();
  // Sends what must not be sent from a handler or a timer: mouse flushes and
  // keyframe requests.
  void sendLoop();
  void watchContext();
  base::Error closeSequence();
  void joinWatcher();

  // The file transport takes the "file" channel; it receives only what this
  // side pulled and answers none of the host's requests.
  void attachFileTransport(const options& opts);
  void closeFileTransport();

  // Shared with statistics callbacks, which may outlive the session: what
  // they need to deliver a sample, or to end the session when that throws.
  struct TelemetryRelay {
    std::function<void(const TelemetrySample&)> onTelemetry;
    std::function<void(const base::Error&)> onError;
    base::Context ctx;
    base::CancelFunc cancel;
  };

  ControllerCallbacks callbacks;
  ControllerTiming timing;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> videoDC, controlDC, fileDC;
  std::shared_ptr<filetransfer::fileTransport> files;
  std::shared_ptr<TelemetryRelay> relay;

  base::Context ctx;
  base::CancelFunc cancel;
  base::CloseOnce closeOnce;
  base::DoneSignal closed;
  // The ping worker and the send worker end with the context; the watcher
  // closes the session when the context ends.
  std::thread pingWorker, sendWorker, watcher;
  std::mutex joinMu;

  // Guards every control send, lastMouseMove and pendingMouseMove. Never
  // taken on the library's threads: a send waits for the library's
  // signaling thread, which may be running a handler.
  std::mutex sendMu;
  std::chrono::steady_clock::time_point lastMouseMove{};
  protocol::MouseMoveMessage pendingMouseMove;

  // The send worker's orders, taken after sendMu when both are needed and
  // only briefly, so that handlers may take it: the armed mouse flush (an id
  // tells a flush that was disarmed and armed again from the one the worker
  // waits for) and a keyframe request.
  std::mutex wakeMu;
  std::condition_variable sendWake;
  bool mouseMoveTimerArmed = false;
  uint64_t mouseMoveTimer = 0;
  std::chrono::steady_clock::time_point mouseMoveDeadline{};
  bool keyframeWanted = false;

  std::mutex pingMu;
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> pings;

  FrameAssembler frames;
  std::atomic<uint64_t> videoBytes{0};
  std::chrono::steady_clock::duration gatherTimeout{};
  base::Error closeErr;
};

// Coordinates as sent: NaN and infinities 0, others clamped to 0...1.
double normalized(double v);

}  // namespace velto::rtc
