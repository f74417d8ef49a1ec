#include "internal/rtc/host/host_session.h"

#include <algorithm>

#include "internal/base/log.h"
#include "internal/protocol/presets.h"
#include "internal/rtc/transport/callback_guard.h"
#include "internal/rtc/transport/candidates.h"
#include "internal/rtc/transport/gather.h"

namespace velto::rtc {

namespace {

// The monitor a session starts on: the first primary one, else the first.
int initialMonitor(const std::vector<capture::MonitorInfo>& monitors) {
  if (monitors.empty()) return 0;
  for (const capture::MonitorInfo& m : monitors) {
    if (m.Primary) return m.Index;
  }
  return monitors.front().Index;
}

bool isInput(std::string_view type) {
  return type == protocol::kTypeKey || type == protocol::kTypeText ||
         type == protocol::kTypeMouseMove || type == protocol::kTypeMouseButton ||
         type == protocol::kTypeMouseWheel;
}

}  // namespace

template <class Fn>
void HostSession::guarded(Fn&& fn) noexcept {
  if (base::Error err = RunGuarded(std::forward<Fn>(fn))) fail(err);
}

template <class Message>
base::Error HostSession::sendControl(const Message& message) {
  if (base::Error err = ctx_.Err()) return err;
  return sendControlText(protocol::EncodeForSend(message));
}

base::Result<std::shared_ptr<HostSession>> NewHostSession(
    std::string deviceID, std::unique_ptr<capture::Capturer> capturer,
    std::unique_ptr<input::Injector> injector, const std::vector<Option>& opts,
    const HostSessionTimings& timings) {
  if (!capturer) {
    // Owned from the call on: nothing else will close it.
    if (injector) injector->Close();
    return base::MakeError("capturer is required");
  }
  if (!injector) {
    capturer->Close();
    return base::MakeError("injector is required");
  }
  options o = applyOptions(opts);
  auto pc = o.newPeerConnection();
  if (!pc.ok()) {
    capturer->Close();
    injector->Close();
    return pc.error();
  }
  std::shared_ptr<HostSession> session(new HostSession(std::move(deviceID), std::move(capturer),
                                                       std::move(injector), std::move(o), *pc));
  session->start(timings);
  return session;
}

HostSession::HostSession(std::string deviceID, std::unique_ptr<capture::Capturer> capturer,
                         std::unique_ptr<input::Injector> injector, options opts,
                         std::shared_ptr<PeerConnection> pc)
    : deviceID_(std::move(deviceID)),
      capturer_(std::move(capturer)),
      injector_(std::move(injector)),
      monitors_(capturer_->Monitors()),
      options_(std::move(opts)),
      pc_(std::move(pc)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  auto preset = protocol::FindPreset(protocol::kDefaultPresetName);
  stream_ = std::make_unique<VideoStream>(*capturer_, preset.value_or(protocol::Preset{}),
                                          initialMonitor(monitors_));
}

HostSession::~HostSession() {
  Close();
  std::thread closer;
  {
    std::lock_guard lock(closerMu_);
    closer.swap(closer_);
  }
  if (closer.joinable()) {
    // Only reachable when the closing thread dropped the last reference:
    // it has finished Close and ends right after this destructor.
    if (closer.get_id() == std::this_thread::get_id()) {
      closer.detach();
    } else {
      closer.join();
    }
  }
}

void HostSession::start(const HostSessionTimings& timings) {
  // The handlers capture this: Close closes the connection, after which no
  // handler runs again, before the session can be destroyed.
  pc_->OnDataChannel([this](std::shared_ptr<DataChannel> channel) {
    guarded([&] { attachChannel(std::move(channel)); });
  });
  pc_->OnConnectionStateChange([this](PeerConnectionState state) {
    if (state == PeerConnectionState::Disconnected || state == PeerConnectionState::Failed ||
        state == PeerConnectionState::Closed) {
      guarded([this] { closeInBackground(); });
    }
  });

  auto deadline = std::chrono::steady_clock::now() + timings.channelOpenTimeout;
  workers_.emplace_back([this] {
    guarded([this] {
      stream_->videoLoop(
          ctx_, videoReady_, [this] { return videoChannel(); },
          [this](const std::string& message) { sendStatus(message); });
    });
  });
  workers_.emplace_back([this] {
    guarded([this] {
      stream_->telemetryLoop(
          ctx_, controlReady_, [this] { return videoChannel(); },
          [this](const protocol::PongMessage& pong) { sendControl(pong); });
    });
  });
  workers_.emplace_back([this] { guarded([this] { clipboardWatch(); }); });
  workers_.emplace_back([this, deadline] { guarded([this, deadline] { watchdog(deadline); }); });
}

void HostSession::manage(bool external, std::shared_ptr<std::atomic<int32_t>> counter,
                         std::function<void()> onClose) {
  std::lock_guard lock(mu_);
  external_ = external;
  externalInputBlocked_ = std::move(counter);
  onClose_ = std::move(onClose);
}

bool HostSession::isExternal() {
  std::lock_guard lock(mu_);
  return external_;
}

bool HostSession::connected() {
  std::shared_ptr<PeerConnection> pc = peerConnection();
  return pc && pc->ConnectionState() == PeerConnectionState::Connected;
}

void HostSession::releaseHeldInput() {
  // First without the input lock, so that a long text being typed under it
  // stops at once; then under it, so that nothing applied meanwhile stays
  // held.
  injector_->ReleaseAll();
  std::lock_guard lock(inputMu_);
  injector_->ReleaseAll();
}

std::shared_ptr<PeerConnection> HostSession::peerConnection() {
  std::lock_guard lock(mu_);
  return pc_;
}

std::shared_ptr<DataChannel> HostSession::videoChannel() {
  std::lock_guard lock(mu_);
  return videoDC_;
}

// ---- Negotiation ----

base::Result<std::string> HostSession::AcceptOffer(const std::string& offer) {
  std::lock_guard negotiate(negotiateMu_);
  if (negotiated_) return base::MakeError("session already negotiated");
  negotiated_ = true;
  if (ctx_.IsDone()) return base::MakeError("session is closed");
  if (offer.empty() || offer.size() > kMaxOfferBytes) return base::MakeError("invalid SDP length");
  std::shared_ptr<PeerConnection> pc = peerConnection();
  if (!pc) return base::MakeError("session is closed");

  if (base::Error err = pc->SetRemoteDescription({SDPType::Offer, offer})) return err;
  auto answer = pc->CreateAnswer();
  if (!answer.ok()) return answer.error();
  GatherFinish finish = waitICEGather(ctx_, pc, options_.gatherTimeout, hostOnlyOffer(offer));
  if (base::Error err = finish(*answer)) return err;
  auto local = pc->LocalDescription();
  if (!local || local->sdp.empty()) return base::MakeError("missing local SDP");
  return local->sdp;
}

// ---- Channels ----

void HostSession::attachChannel(std::shared_ptr<DataChannel> channel) {
  // Runs on the library's thread: the channel's own calls do not wait here.
  if (!channel->OrderedAndReliable()) {
    channel->Close();
    return;
  }
  std::string label = channel->Label();
  bool accepted = false;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<DataChannel>* slot = nullptr;
    if (label == "video") slot = &videoDC_;
    if (label == "control") slot = &controlDC_;
    if (label == "file") slot = &fileDC_;
    if (slot && !*slot) {
      *slot = channel;
      accepted = true;
      if (label == "file") {
        filetransfer::FileTransportSettings settings;
        settings.destination = options_.fileDestination;
        settings.progress = options_.fileProgress;
        files_ = filetransfer::newFileTransport(ctx_, channel, std::move(settings));
      }
    }
  }
  if (!accepted) {
    channel->Close();
    return;
  }

  channel->OnClose([this] { guarded([this] { closeInBackground(); }); });
  channel->OnError([this](const base::Error&) { guarded([this] { closeInBackground(); }); });
  if (label == "video") {
    channel->OnOpen([this] { guarded([this] { videoReady_.Close(); }); });
  } else if (label == "control") {
    channel->OnMessage(
        [this](const DataChannelMessage& message) { guarded([&] { onControlMessage(message); }); });
    channel->OnOpen([this] {
      guarded([this] {
        sendHello();
        controlReady_.Close();
      });
    });
  }
  // "file": the transport has installed its own message handler.
}

// ---- Control messages ----

base::Error HostSession::sendControlText(const base::Result<std::string>& text) {
  if (!text.ok()) return text.error();
  std::shared_ptr<DataChannel> control;
  {
    std::lock_guard lock(mu_);
    control = controlDC_;
  }
  // No lock is held across these calls: from another thread they wait for
  // the library's thread, which may be in a control handler that is itself
  // sending. The channel serialises concurrent sends on its own.
  if (!control || control->ReadyState() != DataChannelState::Open) {
    return protocol::ErrControlChannelNotOpen();
  }
  if (control->BufferedAmount() > protocol::kMaxControlQueuedBytes) {
    return protocol::ErrControlChannelBackpressure();
  }
  return control->SendText(*text);
}

void HostSession::sendStatus(std::string_view message) {
  protocol::StatusMessage status;
  status.Message = std::string(message);
  // Best effort, like every control send: a refused status is not retried.
  sendControl(status);
}

void HostSession::sendHello() {
  protocol::HelloMessage hello;
  if (options_.accountIdentity) hello.UserID = options_.accountIdentity();
  hello.DeviceID = deviceID_;
  for (const capture::MonitorInfo& m : monitors_) {
    hello.Monitors.push_back(protocol::MonitorInfo{m.Index, m.Name, m.Width, m.Height, m.Primary});
  }
  hello.ActiveMonitor = stream_->CurrentMonitor();
  hello.Preset = stream_->CurrentPreset().Name;
  sendControl(hello);
}

void HostSession::onControlMessage(const DataChannelMessage& message) {
  if (message.binary || message.data.size() > protocol::kMaxControlMessageBytes) return;
  auto decoded = protocol::Decode<protocol::ControlMessage>(message.text());
  if (!decoded.ok()) {
    sendStatus(protocol::kStatusInvalidControlMessage);
    return;
  }
  handleControl(*decoded);
}

void HostSession::handleControl(const protocol::ControlMessage& message) {
  if (ctx_.IsDone()) return;
  const std::string& type = message.Type;
  if (isInput(type)) {
    applyInput(message);
  } else if (type == protocol::kTypeClipboardSet) {
    applyClipboard(message);
  } else if (type == protocol::kTypePing) {
    std::shared_ptr<DataChannel> video = videoChannel();
    sendControl(stream_->stats(message.T, false, video.get()));
  } else if (type == protocol::kTypeSetQuality) {
    auto preset = protocol::FindPreset(message.Preset);
    if (!preset) {
      sendStatus(protocol::kStatusUnknownQualityPreset);
      return;
    }
    stream_->SetPreset(*preset);
  } else if (type == protocol::kTypeSelectMonitor) {
    std::vector<capture::MonitorInfo> monitors = capturer_->Monitors();
    bool known = std::any_of(monitors.begin(), monitors.end(), [&](const capture::MonitorInfo& m) {
      return m.Index == message.Index;
    });
    if (!known) {
      sendStatus(protocol::kStatusUnknownMonitor);
      return;
    }
    stream_->SetMonitor(static_cast<int>(message.Index));
  } else if (type == protocol::kTypeRequestKeyframe) {
    stream_->RequestKeyframe();
  } else {
    sendStatus(protocol::kStatusUnknownControlMessageType);
  }
}

bool HostSession::inputSuspended() {
  std::shared_ptr<std::atomic<int32_t>> counter;
  bool external;
  {
    std::lock_guard lock(mu_);
    counter = externalInputBlocked_;
    external = external_;
  }
  return external && counter && counter->load() > 0;
}

void HostSession::applyInput(const protocol::ControlMessage& message) {
  std::lock_guard lock(inputMu_);
  if (inputSuspended() || ctx_.IsDone()) return;
  int monitor = stream_->CurrentMonitor();
  for (const capture::MonitorInfo& m : capturer_->Monitors()) {
    if (m.Index == monitor) {
      injector_->HandleControl(message, m.Bounds());
      return;
    }
  }
  // The streamed monitor is gone: the controller's coordinates mean nothing.
}

void HostSession::applyClipboard(const protocol::ControlMessage& message) {
  base::Error err;
  {
    std::lock_guard lock(inputMu_);
    if (inputSuspended()) return;
    err = injector_->SetClipboard(message.Text);
  }
  if (err) sendStatus(protocol::kStatusClipboardUpdateFailed);
}

// ---- Workers ----

void HostSession::clipboardWatch() {
  if (awaitSignal(controlReady_, ctx_) != WaitOutcome::Ready) return;
  injector_->StartClipboardWatch(ctx_, [this](const std::string& text) {
    protocol::ClipboardSyncMessage sync;
    sync.Text = text;
    sendControl(sync);
  });
}

void HostSession::watchdog(std::chrono::steady_clock::time_point deadline) {
  // One deadline for both: it is not restarted once video is open.
  for (base::DoneSignal* ready : {&videoReady_, &controlReady_}) {
    switch (awaitSignal(*ready, ctx_, deadline)) {
      case WaitOutcome::Ready:
        continue;
      case WaitOutcome::Canceled:
        return;
      case WaitOutcome::TimedOut:
        closeInBackground();
        return;
    }
  }
}

// ---- Closing ----

void HostSession::closeInBackground() {
  std::lock_guard lock(closerMu_);
  if (closer_.joinable() || closeOnce_.Done()) return;
  closer_ = std::thread([this] { Close(); });
}

void HostSession::fail(const base::Error& err) noexcept {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = err;
  }
  // The session ends without anyone waiting for its Close, so the log is
  // where the cause shows.
  (void)RunGuarded([&] { base::Log("host session ended: " + err.Message()); });
  if (RunGuarded([this] { closeInBackground(); })) {
    // No thread for the close: at least stop the workers; the owner's Close
    // finishes the rest.
    cancel_();
  }
}

base::Error HostSession::Close() {
  return closeOnce_.Do([this] {
    cancel_();
    // A long text being typed on the library's thread holds the input lock
    // and would hold the connection's close up: stop it first.
    injector_->ReleaseAll();
    std::shared_ptr<PeerConnection> pc = peerConnection();
    base::Error pcErr = pc ? pc->Close() : base::Error();
    std::shared_ptr<filetransfer::fileTransport> files;
    {
      std::lock_guard lock(mu_);
      files = files_;
    }
    // After the connection: no handler of the channel runs any more, and a
    // send waiting for the channel's room ends with the context.
    if (files) files->close();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    base::Error injectorErr;
    {
      std::lock_guard lock(inputMu_);
      injector_->ReleaseAll();
      // Closing also ends the injector's connections to the desktop, which
      // would otherwise stay open until the session object goes away.
      injectorErr = injector_->Close();
    }
    base::Error captureErr = capturer_->Close();
    std::function<void()> onClose;
    base::Error failure;
    {
      // No handler runs after the connection's Close: drop the library's
      // objects now so their threads end with the session, not with the
      // last reference to it.
      std::lock_guard lock(mu_);
      pc_.reset();
      videoDC_.reset();
      controlDC_.reset();
      fileDC_.reset();
      files_.reset();
      onClose = onClose_;
      failure = failure_;
    }
    pc.reset();
    base::Error err = base::Join({failure, pcErr, captureErr, injectorErr});
    if (onClose) onClose();
    closed_.Close();
    return err;
  });
}

}  // namespace velto::rtc
