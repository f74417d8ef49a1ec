/*
 * Carries a controller session from the offer to its teardown. The connect functions prepare the
 * request body and leave the exchange to connectController, which gets its channels and threads
 * from newController. Incoming messages become frames and callbacks; input leaves through the
 * control channel under sendMu, and what a handler must not send itself is left as a flag for
 * sendLoop. The context ties the parts together: a closed channel, a lost connection, a throwing
 * handler or the end of the parent context ends it, and the watcher thread then runs the close
 * sequence.
 */
#include "internal/rtc/controller/controller_session.h"

#include <cmath>

#include "internal/base/timestamp.h"
#include "internal/protocol/pin_hash.h"
#include "internal/protocol/presets.h"
#include "internal/rtc/transport/callback_guard.h"
#include "internal/rtc/transport/gather.h"

namespace velto::rtc {

namespace {

using Clock = std::chrono::steady_clock;

const base::Error& ErrUnknownQualityPreset() {
  static const base::Error err = base::Error::New("unknown quality preset");
  return err;
}

const base::Error& ErrNegativeMonitorIndex() {
  static const base::Error err = base::Error::New("monitor index must not be negative");
  return err;
}

// Anything but the four ICE candidate types becomes empty, so telemetry never passes on a name its
// reader does not know.
std::string knownCandidateType(const std::string& type) {
  if (type == "host" || type == "srflx" || type == "prflx" || type == "relay") return type;
  return "";
}

// The local and remote candidate types of the pair in use, empty when the
// report names none.
std::pair<std::string, std::string> selectedCandidateTypes(const StatsReport& report) {
  std::optional<SelectedCandidatePair> pair = SelectCandidatePair(report);
  if (!pair) return {};
  return {knownCandidateType(pair->local.type), knownCandidateType(pair->remote.type)};
}

}  // namespace

// NaN has to be caught first, since it compares false with everything and would fall through to
// the last return. Positive infinity becomes 0, not 1, while 1.7 becomes 1 and -0.2 becomes 0.
double normalized(double v) {
  if (std::isnan(v) || std::isinf(v)) return 0;
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

// The error is reported before the close starts, because reportError stays silent once the context
// has ended. Being noexcept, it lets no exception out into the library's threads or out of a
// worker's thread function.
template <class Fn>
void ControllerSession::guarded(Fn&& fn) noexcept {
  base::Error err = RunGuarded(std::forward<Fn>(fn));
  if (!err) return;
  // OnError itself may be what threw; then closing is all that is left.
  (void)RunGuarded([&] { reportError(err); });
  startClose();
}

// frames takes its callback from the member and not from cb, which has been moved from by then;
// this relies on callbacks being declared before frames.
ControllerSession::ControllerSession(ControllerCallbacks cb, ControllerTiming t)
    : callbacks(std::move(cb)), timing(t), frames(callbacks.OnFrame) {
  // Set once for the session: later moves overwrite only the coordinates and deltas.
  pendingMouseMove.Mode = std::string(protocol::kMouseModeAbs);
}

// Blocks until the workers and the watcher have stopped, since they and the handlers hold a plain
// pointer to this object.
ControllerSession::~ControllerSession() { Close(); }

base::Result<std::unique_ptr<ControllerSession>> ControllerSession::newController(
    const base::Context& parent, ControllerCallbacks cb, std::span<const Option> opts,
    ControllerTiming timing) {
  options o = applyOptions(opts);
  base::Result<std::shared_ptr<PeerConnection>> created = o.newPeerConnection();
  if (!created.ok()) return created.error();

  std::unique_ptr<ControllerSession> s(new ControllerSession(std::move(cb), timing));
  s->pc = std::move(created).value();
  s->gatherTimeout = o.gatherTimeout;
  // A child of the caller's context: the parent's end closes this session, while cancel here
  // leaves the parent alone.
  std::tie(s->ctx, s->cancel) = base::WithCancel(parent);
  s->relay = std::make_shared<TelemetryRelay>(
      TelemetryRelay{s->callbacks.OnTelemetry, s->callbacks.OnError, s->ctx, s->cancel});

  // From here a failure returns through the destructor, which cancels the
  // context and closes the connection.
  for (auto [label, channel] :
       {std::pair{"video", &s->videoDC}, std::pair{"control", &s->controlDC},
        std::pair{"file", &s->fileDC}}) {
    // The channels must exist before CreateOffer, or the offer would not describe any data
    // transport.
    base::Result<std::shared_ptr<DataChannel>> dc =
        s->pc->CreateDataChannel(label, DataChannelInit{});
    if (!dc.ok()) return dc.error();
    *channel = std::move(dc).value();
  }

  // The plain pointer stays valid when the unique_ptr is handed on, because the session object
  // itself never moves.
  ControllerSession* self = s.get();
  for (const auto& dc : {s->videoDC, s->controlDC, s->fileDC}) {
    // The session needs all of its channels: when one closes, the whole session ends.
    dc->OnClose([self] { self->startClose(); });
    dc->OnError([self](const base::Error& err) {
      self->guarded([&] { self->reportError(err); });
      self->startClose();
    });
  }
  s->videoDC->OnMessage(
      [self](const DataChannelMessage& m) { self->guarded([&] { self->receiveVideo(m); }); });
  s->controlDC->OnMessage(
      [self](const DataChannelMessage& m) { self->guarded([&] { self->receiveControl(m); }); });
  s->attachFileTransport(o);
  s->pc->OnConnectionStateChange([self](PeerConnectionState state) {
    // Unlike an error, a final state may be reported after the context has ended: OnStateChange is
    // called without a look at the context, so the owner still hears why the session stopped.
    if (state == PeerConnectionState::Disconnected || state == PeerConnectionState::Failed ||
        state == PeerConnectionState::Closed) {
      self->startClose();
    }
    self->guarded([&] {
      if (self->callbacks.OnStateChange) self->callbacks.OnStateChange(state);
    });
  });

  s->pingWorker = std::thread([self] { self->guarded([self] { self->pingLoop(); }); });
  s->sendWorker = std::thread([self] { self->guarded([self] { self->sendLoop(); }); });
  // Started last: its close sequence joins the other two threads, so their members must be
  // assigned before it can run, even when the parent context has already ended.
  s->watcher = std::thread([self] { self->watchContext(); });
  return s;
}

base::Result<std::unique_ptr<ControllerSession>> ControllerSession::connectController(
    const base::Context& ctx, const std::string& url, base::json::Value body, bool lan,
    ControllerCallbacks cb, std::span<const Option> opts, ControllerTiming timing,
    const std::string& proofTarget) {
  if (base::Error err = ctx.Err()) return err;
  base::Result<std::unique_ptr<ControllerSession>> created =
      newController(ctx, std::move(cb), opts, timing);
  if (!created.ok()) return created.error();
  std::unique_ptr<ControllerSession> s = std::move(created).value();
  // Closes before returning, so the caller gets the error with nothing left running. What Close
  // returns is dropped in favour of the first error.
  auto fail = [&s](base::Error err) -> base::Error {
    s->Close();
    return err;
  };

  base::Result<SessionDescription> offer = s->pc->CreateOffer();
  if (!offer.ok()) return fail(offer.error());
  GatherFinish finish = waitICEGather(s->ctx, s->pc, s->gatherTimeout, lan);
  if (base::Error err = finish(*offer)) return fail(err);
  // Read back after gathering and not taken from the offer, so that the SDP sent to the host
  // includes the candidates found meanwhile.
  std::optional<SessionDescription> local = s->pc->LocalDescription();
  if (!local || local->sdp.size() > kMaxSDPBytes) return fail(base::MakeError("invalid local SDP"));

  body["sdp"] = local->sdp;
  // The proof is made over the same SDP string that went into the body; a change to body["sdp"]
  // after this would no longer match it. An empty target leaves the offer unsigned.
  if (!proofTarget.empty()) {
    const options o = applyOptions(opts);
    addOfferProof(body, proofTarget, o.controllerDeviceID, o.controllerKeyPEM, local->sdp);
  }
  base::Result<std::string> answer = exchangeOffer(s->ctx, url, body);
  if (!answer.ok()) return fail(answer.error());
  if (base::Error err = s->pc->SetRemoteDescription({SDPType::Answer, *answer})) return fail(err);
  // The session may have closed itself meanwhile (a channel closed).
  if (base::Error err = s->ctx.Err()) return fail(err);
  return s;
}

base::Result<std::unique_ptr<ControllerSession>> ConnectDirect(const base::Context& ctx,
                                                               std::string_view address,
                                                               std::string_view pin,
                                                               ControllerCallbacks callbacks,
                                                               std::span<const Option> opts) {
  base::Result<DirectOfferURL> url = directOfferURL(address);
  if (!url.ok()) return url.error();
  base::json::Value body = base::json::Value::object();
  body["pin"] = std::string(pin);
  // The host's own word for its ID is what the signature names: a host
  // checks it against its own ID, so a wrong claim only costs the proof.
  std::string target;
  const options o = applyOptions(opts);
  // The extra request to the host is made only when there is something to sign with. If the lookup
  // fails, the target stays empty and the connection goes on without a proof.
  if (!o.controllerKeyPEM.empty() && !o.controllerDeviceID.empty()) {
    target = fetchHostDeviceID(ctx, address).value_or("");
  }
  return ControllerSession::connectController(ctx, url->url, std::move(body), url->lan,
                                              std::move(callbacks), opts, {}, target);
}

base::Result<std::unique_ptr<ControllerSession>> ConnectSignal(
    const base::Context& ctx, std::string_view signalingAddress, std::string_view targetID,
    std::string_view pin, ControllerCallbacks callbacks, std::span<const Option> opts) {
  base::Result<std::string> url = pairURL(signalingAddress);
  if (!url.ok()) return url.error();
  options identity = applyOptions(opts);
  base::json::Value body = base::json::Value::object();
  body["targetId"] = std::string(targetID);
  body["pinHash"] = protocol::HashPIN(pin);
  body["controllerToken"] = identity.controllerToken;
  body["controllerDeviceId"] = identity.controllerDeviceID;
  body["appVersion"] = identity.appVersion;
  return ControllerSession::connectController(
      ctx, *url, std::move(body), false, std::move(callbacks), opts, {}, std::string(targetID));
}

// ---- Sending ----

template <class Message>
base::Error ControllerSession::send(const Message& message) {
  // Takes sendMu, which is not recursive: code that already holds it must call sendLocked, and
  // handlers on the library's threads must not come here at all.
  std::lock_guard lock(sendMu);
  return sendLocked(message);
}

// The checks run in a fixed order, so a message that cannot be encoded reports that even after the
// session has closed. The queue is measured without the new message: at exactly the limit one more
// still goes out, and only above it is the send refused.
template <class Message>
base::Error ControllerSession::sendLocked(const Message& message) {
  base::Result<std::string> text = protocol::EncodeForSend(message);
  if (!text.ok()) return text.error();
  if (base::Error err = ctx.Err()) return err;
  if (controlDC->ReadyState() != DataChannelState::Open)
    return protocol::ErrControlChannelNotOpen();
  // Input that cannot leave soon is stale by the time it would arrive.
  if (controlDC->BufferedAmount() > protocol::kMaxControlQueuedBytes) {
    return protocol::ErrControlChannelBackpressure();
  }
  return controlDC->SendText(*text);
}

base::Error ControllerSession::sendMouseMoveLocked() {
  // Stamped before the send and whatever its result, so failed attempts are held to the interval
  // too.
  lastMouseMove = Clock::now();
  return sendLocked(pendingMouseMove);
}

bool ControllerSession::cancelMouseMoveLocked() {
  // Leaves pendingMouseMove as it is, so the caller can still send that position itself. The
  // worker needs no wake-up: at its old deadline it finds nothing armed and waits again.
  std::lock_guard lock(wakeMu);
  return std::exchange(mouseMoveTimerArmed, false);
}

base::Error ControllerSession::SendMouseMove(double x, double y) {
  std::lock_guard lock(sendMu);
  if (base::Error err = ctx.Err()) return err;
  pendingMouseMove.X = normalized(x);
  pendingMouseMove.Y = normalized(y);
  pendingMouseMove.DX = 0;
  pendingMouseMove.DY = 0;
  Clock::time_point now = Clock::now();
  // With the default 12 ms and a move sent at 0, a move at 5 ms waits 7 ms and sets the deadline
  // to 12. Another at 9 ms only replaces the coordinates, and the worker sends those at 12. A
  // waiting move returns no error, so a failure of the later flush does not reach the caller.
  Clock::duration wait = lastMouseMove + timing.mouseMoveInterval - now;
  // The zero time point means that no move has been sent yet, so the first one goes out at once.
  if (lastMouseMove != Clock::time_point{} && wait > Clock::duration::zero()) {
    std::lock_guard wake(wakeMu);
    if (!mouseMoveTimerArmed) {
      mouseMoveTimerArmed = true;
      ++mouseMoveTimer;
      mouseMoveDeadline = now + wait;
      sendWake.notify_all();
    }
    return {};
  }
  // The interval may be over with the worker not yet at its flush; disarming here keeps it from
  // sending this same position a second time.
  cancelMouseMoveLocked();
  return sendMouseMoveLocked();
}

base::Error ControllerSession::SendMouseButton(std::string_view button, std::string_view action,
                                               bool hasPos, double x, double y) {
  std::lock_guard lock(sendMu);
  // A click must not overtake the move that led to it; a click with its own
  // position makes that move pointless.
  if (cancelMouseMoveLocked() && !hasPos) {
    (void)sendMouseMoveLocked();  // the button's own send reports the channel's state
  }
  protocol::MouseButtonMessage message;
  message.Button = std::string(button);
  message.Action = std::string(action);
  message.X = normalized(x);
  message.Y = normalized(y);
  message.HasPos = hasPos;
  return sendLocked(message);
}

base::Error ControllerSession::SendMouseWheel(int64_t dx, int64_t dy) {
  std::lock_guard lock(sendMu);
  if (cancelMouseMoveLocked()) {
    (void)sendMouseMoveLocked();  // the wheel's own send reports the channel's state
  }
  protocol::MouseWheelMessage message;
  message.DX = dx;
  message.DY = dy;
  return sendLocked(message);
}

base::Error ControllerSession::SendKey(std::string_view code, std::string_view action, bool ctrl,
                                       bool alt, bool shift, bool meta) {
  protocol::KeyMessage message;
  message.Code = std::string(code);
  message.Action = std::string(action);
  message.Ctrl = ctrl;
  message.Alt = alt;
  message.Shift = shift;
  message.Meta = meta;
  return send(message);
}

base::Error ControllerSession::SendText(std::string_view text) {
  protocol::TextMessage message;
  message.Value = std::string(text);
  return send(message);
}

base::Error ControllerSession::SendClipboard(std::string_view text) {
  protocol::ClipboardSetMessage message;
  message.Text = std::string(text);
  return send(message);
}

base::Error ControllerSession::SetQuality(std::string_view name) {
  // Checked here so that a misspelled name gives the caller an error at once and nothing goes to
  // the host.
  if (!protocol::FindPreset(name)) return ErrUnknownQualityPreset();
  protocol::SetQualityMessage message;
  message.Preset = std::string(name);
  return send(message);
}

base::Error ControllerSession::SelectMonitor(int index) {
  if (index < 0) return ErrNegativeMonitorIndex();
  protocol::SelectMonitorMessage message;
  message.Index = index;
  return send(message);
}

base::Error ControllerSession::RequestKeyframe() {
  return send(protocol::RequestKeyframeMessage{});
}

void ControllerSession::sendLoop() {
  // wakeMu is held while looking at the orders and released around each send. Every pass starts
  // over from the context check, so spurious wake-ups and changes made during a send need no
  // handling of their own.
  std::unique_lock wake(wakeMu);
  while (!ctx.IsDone()) {
    if (keyframeWanted) {
      // Cleared before the lock is released, so a request that arrives during the send sets it
      // again and is not lost.
      keyframeWanted = false;
      wake.unlock();
      (void)send(protocol::RequestKeyframeMessage{});  // the next rejected tile asks again
      wake.lock();
      continue;
    }
    if (!mouseMoveTimerArmed) {
      sendWake.wait(wake);
      continue;
    }
    if (Clock::now() < mouseMoveDeadline) {
      sendWake.wait_until(wake, mouseMoveDeadline);
      continue;
    }
    // In the gap before sendMu is taken, a click may disarm this flush and a new move arm another.
    // If the worker came for flush 7 and finds 8, it sends nothing and goes back to wait for the
    // deadline of 8.
    uint64_t timer = mouseMoveTimer;
    // Must be released before sendMu is taken: the senders lock sendMu first and wakeMu second,
    // and the opposite order here could deadlock with them.
    wake.unlock();
    {
      std::lock_guard lock(sendMu);
      bool current;
      {
        std::lock_guard again(wakeMu);
        current = mouseMoveTimerArmed && mouseMoveTimer == timer;
        if (current) mouseMoveTimerArmed = false;
      }
      // Nobody waits for a timed flush; a lost one is replaced by the next move.
      if (current) (void)sendMouseMoveLocked();
    }
    wake.lock();
  }
}

// ---- Receiving ----

void ControllerSession::receiveVideo(const DataChannelMessage& message) {
  if (!message.binary || ctx.IsDone()) return;
  // Counted before the frame is assembled, so data the assembler rejects is included. Relaxed
  // order is enough because nothing else depends on this number.
  videoBytes.fetch_add(message.data.size(), std::memory_order_relaxed);
  base::Error err = frames.receiveVideo(message.data);
  if (!err) return;
  // A rejected tile does not end the session, unlike an exception caught by guarded: the owner is
  // told and a fresh keyframe is asked for. Several rejections before the worker wakes merge into
  // one request.
  reportError(err);
  {
    std::lock_guard wake(wakeMu);
    keyframeWanted = true;
  }
  sendWake.notify_all();
}

void ControllerSession::receiveControl(const DataChannelMessage& message) {
  if (message.binary || message.data.size() > protocol::kMaxControlMessageBytes || ctx.IsDone()) {
    return;
  }
  std::string_view text = message.text();
  base::Result<std::string> type = protocol::DecodeType(text);
  if (!type.ok()) return;
  // A message that does not decode as its kind is dropped like an unknown one.
  if (*type == protocol::kTypePong) {
    if (auto pong = protocol::Decode<protocol::PongMessage>(text); pong.ok()) onPong(*pong);
  } else if (*type == protocol::kTypeHello) {
    auto hello = protocol::Decode<protocol::HelloMessage>(text);
    if (hello.ok() && callbacks.OnHello) callbacks.OnHello(*hello);
  } else if (*type == protocol::kTypeStatus) {
    auto status = protocol::Decode<protocol::StatusMessage>(text);
    if (status.ok() && callbacks.OnStatus) callbacks.OnStatus(status->Message);
  } else if (*type == protocol::kTypeClipboardSync) {
    auto sync = protocol::Decode<protocol::ClipboardSyncMessage>(text);
    if (sync.ok() && callbacks.OnClipboard) callbacks.OnClipboard(sync->Text);
  }
}

void ControllerSession::onPong(const protocol::PongMessage& pong) {
  Clock::time_point sent;
  {
    std::lock_guard lock(pingMu);
    // A pong counts only for a ping still on record. The entry is erased on the first match, so a
    // repeated, invented or long expired answer gives no sample.
    auto it = pings.find(pong.T);
    if (it == pings.end()) return;
    sent = it->second;
    pings.erase(it);
  }
  if (!relay->onTelemetry) return;
  TelemetrySample sample;
  // Measured with the steady time stored at the ping, not with T, which is wall-clock time and may
  // jump.
  sample.RTTMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  sample.HostFPS = pong.HostFPS;
  sample.DroppedRatio = pong.DroppedRatio;
  sample.BufferedBytes = pong.BufferedBytes;
  sample.BitrateKbps = pong.BitrateKbps;
  sample.Preset = pong.Preset;
  // On the signaling thread: the statistics come back later on this thread,
  // possibly after the session is gone, so the callback holds only the relay.
  pc->GetStats([relay = relay, sample](const StatsReport& report) mutable {
    base::Error err = RunGuarded([&] {
      std::tie(sample.LocalCandidateType, sample.RemoteCandidateType) =
          selectedCandidateTypes(report);
      // One relayed end is enough: a local "host" with a remote "relay" counts as relayed.
      sample.Relay = sample.LocalCandidateType == "relay" || sample.RemoteCandidateType == "relay";
      if (!relay->ctx.IsDone()) relay->onTelemetry(sample);
    });
    if (!err || relay->ctx.IsDone()) return;
    // As guarded does, with only what outlives the session.
    if (relay->onError) (void)RunGuarded([&] { relay->onError(err); });
    relay->cancel();
  });
}

void ControllerSession::reportError(const base::Error& err) {
  // Errors caused by the teardown itself are not passed on, so anything worth reporting has to be
  // reported before startClose.
  if (!ctx.IsDone() && callbacks.OnError) callbacks.OnError(err);
}

// ---- Pings ----

void ControllerSession::pingLoop() {
  Clock::time_point next = Clock::now() + timing.pingInterval;
  // The wait returns true once the context has ended, which stops the loop without waiting out the
  // interval.
  while (!ctx.Done().WaitUntil(next)) {
    Clock::time_point tick = Clock::now();
    // A late tick is not made up for: like a ticker, skip what was missed.
    do {
      // With a 1 s interval, a tick due at 3.0 that runs at 5.2 moves next over 4 and 5 to 6.
      next += timing.pingInterval;
    } while (next <= tick);
    if (controlDC->ReadyState() != DataChannelState::Open) continue;
    int64_t t = base::UnixMillisNow();
    {
      std::lock_guard lock(pingMu);
      // Keeps the map small when the host never answers.
      std::erase_if(pings,
                    [&](const auto& entry) { return tick - entry.second > timing.pingExpiry; });
      // Stored before the send, since the pong may arrive on another thread before send returns.
      pings[t] = tick;
    }
    protocol::PingMessage ping;
    ping.T = t;
    // A true value here is an error: the ping never left, so no answer to it can come.
    if (send(ping)) {
      std::lock_guard lock(pingMu);
      pings.erase(t);
    }
  }
}

// ---- Closing ----

void ControllerSession::startClose() { cancel(); }

void ControllerSession::watchContext() {
  // Returns for any end of the context, whether from a handler, from Close or from the parent.
  ctx.Wait();
  // Not Close: it would try to join this very thread.
  closeOnce.Do([this] { return closeSequence(); });
}

base::Error ControllerSession::closeSequence() {
  // The order matters. Cancelling first makes later sends fail and lets the workers leave their
  // loops; taking sendMu then waits out a send in progress. The joins follow the wake-up, or the
  // send worker could sleep on. Done is signalled last, when both workers have stopped. After a
  // failure early in newController there are no threads or file transport yet, hence the checks.
  cancel();
  {
    std::lock_guard lock(sendMu);
    cancelMouseMoveLocked();
  }
  {
    // Under the lock, so the send worker is either before its check of the
    // context or already waiting.
    std::lock_guard wake(wakeMu);
    sendWake.notify_all();
  }
  if (pc) closeErr = pc->Close();
  closeFileTransport();
  if (pingWorker.joinable()) pingWorker.join();
  if (sendWorker.joinable()) sendWorker.join();
  closed.Close();
  return closeErr;
}

void ControllerSession::joinWatcher() {
  // Several threads may call Close at once, and joining a thread twice is an error; under the lock
  // the later ones find it no longer joinable. The id check keeps the watcher from joining itself.
  std::lock_guard lock(joinMu);
  if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
}

base::Error ControllerSession::Close() {
  // Whichever of Close and the watcher comes first runs the sequence. The watcher is joined only
  // afterwards, because it sleeps until the context has been cancelled.
  base::Error err = closeOnce.Do([this] { return closeSequence(); });
  joinWatcher();
  return err;
}

// ---- File channel ----

void ControllerSession::attachFileTransport(const options& opts) {
  filetransfer::FileTransportSettings settings;
  settings.destination = opts.fileDestination;
  settings.progress = callbacks.OnFileProgress;
  settings.servePeer = false;
  // Needs the session's context and the file channel, so it can be called only after newController
  // has set both.
  files = filetransfer::newFileTransport(ctx, fileDC, std::move(settings));
}

void ControllerSession::closeFileTransport() {
  if (files) files->close();
}

base::Error ControllerSession::SendFiles(const base::Context& caller,
                                         const std::vector<std::string>& localPaths,
                                         const std::string& remoteDir) {
  // The transfer's ID is made here and not returned. The caller's context limits this one call,
  // apart from the session's own context given to the transport.
  return files->sendPaths(caller, filetransfer::transferID(), localPaths, remoteDir);
}

base::Result<std::string> ControllerSession::PullFiles(const base::Context& caller,
                                                       const std::string& remotePath,
                                                       const std::string& localDir) {
  return files->pull(caller, remotePath, localDir);
}

base::Result<std::vector<FileEntry>> ControllerSession::ListFiles(const base::Context& caller,
                                                                  const std::string& remoteDir) {
  return files->list(caller, remoteDir);
}

void ControllerSession::CancelFile(const std::string& transferID) {
  files->cancelTransfer(transferID, true);
}

// ---- Picture ----

void ControllerSession::ReadFrameWithSeq(const FrameAssembler::FrameReader& read) const {
  // The three picture readers take no session lock and do not look at the context, so they reach
  // the assembler even after the session has closed.
  frames.ReadFrameWithSeq(read);
}

void ControllerSession::ReadFrameChanges(uint64_t sinceSeq,
                                         const FrameAssembler::ChangeReader& read) const {
  frames.ReadFrameChanges(sinceSeq, read);
}

void ControllerSession::ReadFrame(
    const std::function<void(const uint8_t* bgra, int width, int height)>& read) const {
  frames.ReadFrame(read);
}

}  // namespace velto::rtc
