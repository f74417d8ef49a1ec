// One remote controller on this host: the peer connection to it, the
// capturer that streams the screen and the injector that carries out its
// input.
//
// The controller opens three ordered, reliable channels: "video" (framed
// JPEG tiles), "control" (JSON messages both ways) and "file". The session
// greets the controller on "control", streams on "video", and ends when the
// connection fails or closes, when an accepted channel closes, when the
// channels do not open in time, or when Close is called. Every way of ending
// runs the one Close, which releases held keys and the capture resources.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/capture/capturer.h"
#include "internal/input/injector.h"
#include "internal/protocol/control.h"
#include "internal/rtc/filetransfer/file_transport.h"
#include "internal/rtc/host/video_stream.h"
#include "internal/rtc/transport/data_channel.h"
#include "internal/rtc/transport/options.h"
#include "internal/rtc/transport/peer_connection.h"

namespace velto::rtc {

// Offers longer than this are refused before they reach the library.
inline constexpr size_t kMaxOfferBytes = 65536;

// Timing a session is created with; tests shorten it.
struct HostSessionTimings {
  // Both "video" and "control" must be open this long after creation.
  std::chrono::steady_clock::duration channelOpenTimeout = std::chrono::seconds(30);
};

class HostSession {
 public:
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Answers the controller's offer once, with the candidates gathered. Fails
  // with "session already negotiated", "session is closed", "invalid SDP
  // length", the library's error, or "missing local SDP".
  base::Result<std::string> AcceptOffer(const std::string& offer);

  // Closed once the session has ended.
  base::DoneSignal& Done() { return closed_; }

  // Ends the session: safe to call more than once and from any thread but
  // the library's callback threads; every call returns the same result.
  base::Error Close();

  // ---- for the peer manager ----

  // Marks the session as belonging to someone outside the host user's
  // account, whose input is ignored while counter is above 0, and sets the
  // function Close calls once the session has ended.
  void manage(bool external, std::shared_ptr<std::atomic<int32_t>> counter,
              std::function<void()> onClose);
  bool isExternal();
  // True while the peer connection is in the connected state.
  bool connected();
  // Lets go of every key and button the controller holds down.
  void releaseHeldInput();

 private:
  friend base::Result<std::shared_ptr<HostSession>> NewHostSession(
      std::string deviceID, std::unique_ptr<capture::Capturer> capturer,
      std::unique_ptr<input::Injector> injector, const std::vector<Option>& opts,
      const HostSessionTimings& timings);

  HostSession(std::string deviceID, std::unique_ptr<capture::Capturer> capturer,
              std::unique_ptr<input::Injector> injector, options opts,
              std::shared_ptr<PeerConnection> pc);

  void start(const HostSessionTimings& timings);
  // Starts Close on a thread of the session's own: the library's callbacks
  // and the session's workers cannot run Close themselves, since Close waits
  // for them.
  void closeInBackground();
  // Runs one handler of the library's threads or one worker body; whatever
  // it throws ends the session, and Close returns it among its errors.
  template <class Fn>
  void guarded(Fn&& fn) noexcept;
  void fail(const base::Error& err) noexcept;

  void attachChannel(std::shared_ptr<DataChannel> channel);
  void onControlMessage(const DataChannelMessage& message);
  void handleControl(const protocol::ControlMessage& message);
  void applyInput(const protocol::ControlMessage& message);
  void applyClipboard(const protocol::ControlMessage& message);
  bool inputSuspended();
  void sendHello();
  void sendStatus(std::string_view message);
  template <class Message>
  base::Error sendControl(const Message& message);
  base::Error sendControlText(const base::Result<std::string>& text);

  void watchdog(std::chrono::steady_clock::time_point deadline);
  void clipboardWatch();

  std::shared_ptr<PeerConnection> peerConnection();
  std::shared_ptr<DataChannel> videoChannel();

  const std::string deviceID_;
  const std::unique_ptr<capture::Capturer> capturer_;
  const std::unique_ptr<input::Injector> injector_;
  const std::vector<capture::MonitorInfo> monitors_;
  const options options_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::thread> workers_;
  base::CloseOnce closeOnce_;
  base::DoneSignal closed_;

  std::mutex negotiateMu_;
  bool negotiated_ = false;

  // Guards the fields below. Never held while calling into the library,
  // whose callbacks take it.
  std::mutex mu_;
  std::shared_ptr<PeerConnection> pc_;
  std::function<void()> onClose_;
  bool external_ = false;
  std::shared_ptr<std::atomic<int32_t>> externalInputBlocked_;
  // The first exception a handler or worker threw, as an error.
  base::Error failure_;
  std::shared_ptr<DataChannel> videoDC_;
  std::shared_ptr<DataChannel> controlDC_;
  std::shared_ptr<DataChannel> fileDC_;
  // On fileDC_: answers the controller's listings and pulls and receives
  // what it sends.
  std::shared_ptr<filetransfer::fileTransport> files_;

  // Serialises use of the injector.
  std::mutex inputMu_;

  base::DoneSignal videoReady_;
  base::DoneSignal controlReady_;

  std::unique_ptr<VideoStream> stream_;

  std::mutex closerMu_;
  std::thread closer_;
};

// A session over capturer and injector, which it owns from now on (both are
// closed when it ends, also when creation fails). The peer connection comes
// from the default options with opts applied in order. The session's
// workers start at once and wait for the channels.
base::Result<std::shared_ptr<HostSession>> NewHostSession(
    std::string deviceID, std::unique_ptr<capture::Capturer> capturer,
    std::unique_ptr<input::Injector> injector, const std::vector<Option>& opts = {},
    const HostSessionTimings& timings = {});

}  // namespace velto::rtc
