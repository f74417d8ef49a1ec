/*
 * Wraps a WebRTC peer connection in velto's own types: descriptions, candidates, states and
 * statistics are converted at this border, and library errors become base::Error. Creating or
 * setting a description, and Stats, block the caller on a DoneSignal that an observer closes on
 * the signaling thread, so they refuse to run on a library thread. Events travel the other way:
 * guarded turns an exception into fail, and each handler is copied under mu_ and called after the
 * lock is released. Closing sets muted_ and takes the handlers away before it closes the
 * connection, and the destructor completes any close still outstanding.
 */
#include <utility>

#include "api/jsep.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "internal/rtc/transport/webrtc/library.h"

namespace velto::rtc::lib {

namespace {

// An error without a message takes the name of its type as text, such as INVALID_PARAMETER, so the
// caller still sees a reason.
base::Error fromLibrary(const webrtc::RTCError& error) {
  if (error.ok()) return {};
  std::string text = error.message();
  if (text.empty()) text = webrtc::ToString(error.type());
  return base::Error::New(text);
}

PeerConnectionState fromLibrary(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew:
      return PeerConnectionState::New;
    case S::kConnecting:
      return PeerConnectionState::Connecting;
    case S::kConnected:
      return PeerConnectionState::Connected;
    case S::kDisconnected:
      return PeerConnectionState::Disconnected;
    case S::kFailed:
      return PeerConnectionState::Failed;
    case S::kClosed:
      return PeerConnectionState::Closed;
  }
  // Reached only by a value outside the enumerators above. The switch has no default, so a
  // compiler can warn when the library adds a state.
  return PeerConnectionState::Closed;
}

// Everything but an offer goes out as an answer; CreateObserver and LocalDescription apply the
// same two-way split on the way back.
webrtc::SdpType toLibrary(SDPType type) {
  return type == SDPType::Offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer;
}

// A candidate type as the library names it ("local", "stun", ...).
CandidateType candidateType(const std::string& type) {
  if (type == "local") return CandidateType::Host;
  if (type == "stun") return CandidateType::ServerReflexive;
  if (type == "prflx") return CandidateType::PeerReflexive;
  if (type == "relay") return CandidateType::Relay;
  return CandidateType::Unknown;
}

// Parses on the calling thread, before the connection is touched, so bad SDP leaves its state as
// it was. On success the caller owns the description and moves it on into the library.
base::Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> parse(
    const SessionDescription& description) {
  webrtc::SdpParseError error;
  auto parsed =
      webrtc::CreateSessionDescription(toLibrary(description.type), description.sdp, &error);
  if (!parsed) {
    return base::Error::New(error.description.empty() ? "invalid SDP" : error.description);
  }
  return parsed;
}

// The observers below are completed on the signaling thread and waited for
// on the caller's.

// An exception while completing one becomes the waiting call's result.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The library passes ownership of desc with this call; the unique_ptr frees it even when the
    // conversion throws.
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    if (base::Error err = RunGuarded([&] {
          SessionDescription out;
          out.type = owned->GetType() == webrtc::SdpType::kOffer ? SDPType::Offer : SDPType::Answer;
          owned->ToString(&out.sdp);
          result = std::move(out);
        })) {
      result = err;
    }
    // Closed last: the waiting thread reads result as soon as Wait returns, so an earlier Close
    // would let it read while this thread still writes.
    done.Close();
  }
  void OnFailure(webrtc::RTCError error) override {
    if (base::Error err = RunGuarded([&] { result = fromLibrary(error); })) result = err;
    done.Close();
  }

  base::DoneSignal done;
  // Stands as an error until OnSuccess or OnFailure replaces it.
  base::Result<SessionDescription> result = base::Error::New("no description");
};

// One class per interface: both derive from the reference-count interface.
template <class Interface>
class SetObserver : public Interface {
 public:
  // Each instantiation overrides one of these two, the one its Interface declares; the other is
  // then an ordinary unused method. That is why neither can be marked override.
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) { complete(error); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) { complete(error); }

  base::DoneSignal done;
  base::Error result;

 private:
  void complete(const webrtc::RTCError& error) {
    if (base::Error err = RunGuarded([&] { result = fromLibrary(error); })) result = err;
    done.Close();
  }
};

// Hands done the report, or the error of an exception while converting it.
// Either exception (converting, or in done) also fails the connection.
class StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  using Done = std::function<void(const base::Result<StatsReport>&)>;
  // The weak owner means a request in flight does not keep the connection alive. A report that
  // arrives after the connection has gone still reaches done, and only the call to fail is
  // skipped.
  StatsCallback(std::weak_ptr<PeerConnectionImpl> owner, Done done)
      : owner_(std::move(owner)), done_(std::move(done)) {}

  void OnStatsDelivered(const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    std::optional<StatsReport> out;
    // Conversion and delivery are guarded separately, so that done still hears of a failed
    // conversion. If both throw, the conversion error is the one passed to fail.
    base::Error err = RunGuarded([&] { out = convert(*report); });
    base::Error thrown = RunGuarded([&] { out ? done_(*out) : done_(err); });
    if (!err) err = thrown;
    if (!err) return;
    if (std::shared_ptr<PeerConnectionImpl> owner = owner_.lock()) owner->fail(err);
  }

 private:
  static StatsReport convert(const webrtc::RTCStatsReport& report) {
    StatsReport out;
    for (const webrtc::RTCStats& stats : report) {
      std::string_view type = stats.type();
      // Compares the text of the type name; a match is what makes the static_cast to the concrete
      // stats class valid.
      if (type == webrtc::RTCTransportStats::kType) {
        const auto& t = static_cast<const webrtc::RTCTransportStats&>(stats);
        // The ids link the three collections: a transport names its selected pair, and a pair
        // names its local and remote candidates, which are looked up by id in the candidates map.
        // A member the library left unset reads as an empty string, 0 or false.
        out.transports.push_back({t.id(), t.selected_candidate_pair_id.ValueOrDefault("")});
      } else if (type == webrtc::RTCIceCandidatePairStats::kType) {
        const auto& p = static_cast<const webrtc::RTCIceCandidatePairStats&>(stats);
        out.candidatePairs.push_back({p.id(), p.local_candidate_id.ValueOrDefault(""),
                                      p.remote_candidate_id.ValueOrDefault(""),
                                      p.state.ValueOrDefault(""),
                                      p.nominated.ValueOrDefault(false)});
      } else if (type == webrtc::RTCLocalIceCandidateStats::kType ||
                 type == webrtc::RTCRemoteIceCandidateStats::kType) {
        const auto& c = static_cast<const webrtc::RTCIceCandidateStats&>(stats);
        std::string address = c.address.ValueOrDefault("");
        // A report may fill only the ip member, so that serves when address is unset or empty.
        if (address.empty()) address = c.ip.ValueOrDefault("");
        out.candidates[c.id()] =
            CandidateStats{c.id(), c.candidate_type.ValueOrDefault(""), address,
                           c.port.ValueOrDefault(0), c.protocol.ValueOrDefault("")};
      }
    }
    return out;
  }

  std::weak_ptr<PeerConnectionImpl> owner_;
  Done done_;
};

}  // namespace

// Entry point for the library's events. An exception must not unwind into the library's own
// frames, so it ends here and is passed to fail as an error.
template <class Fn>
void PeerConnectionImpl::guarded(Fn&& fn) noexcept {
  if (base::Error err = RunGuarded(std::forward<Fn>(fn))) fail(err);
}

std::shared_ptr<PeerConnectionImpl> PeerConnectionImpl::Make(std::shared_ptr<ApiImpl> api) {
  // The custom deleter is the reason for using new rather than make_shared. It runs on whichever
  // thread drops the last reference, and that can be the signaling thread.
  return std::shared_ptr<PeerConnectionImpl>(new PeerConnectionImpl(std::move(api)),
                                             [](PeerConnectionImpl* pc) {
                                               if (pc->api().IsLibraryThread()) {
                                                 // Released inside a handler: closing waits for the
                                                 // signaling thread, which is busy with that very
                                                 // handler. Finish on a thread that can wait.
                                                 std::thread([pc] { delete pc; }).detach();
                                                 return;
                                               }
                                               delete pc;
                                             });
}

PeerConnectionImpl::~PeerConnectionImpl() {
  // Runs the close here unless one has already completed, for callers that drop the connection
  // without calling Close.
  if (pc_) close_once.Do([this] { return closeNow(); });
  {
    std::lock_guard lock(closer_mu);
    // The closer thread holds a bare this and no reference, so it must end before the members do.
    // Destroying a std::thread that is still joinable would also terminate the program.
    if (closer_.joinable()) closer_.join();
  }
  // Channel cores unregister their observers, then the connection goes
  // (destroyed on the signaling thread by its proxy), then the API.
  channels_.clear();
  pc_ = nullptr;
}

std::shared_ptr<base::DoneSignal> PeerConnectionImpl::GatheringComplete() {
  auto signal = std::make_shared<base::DoneSignal>();
  std::lock_guard lock(mu_);
  // Checked under the lock that OnIceGatheringChange and closeNow hold when they take the waiter
  // list. A signal is therefore either in the list they close or finds the flag already set and is
  // closed here; it cannot fall between the two.
  if (gathering_complete || muted_) {
    signal->Close();
  } else {
    gathering_waiters.push_back(signal);
  }
  return signal;
}

void PeerConnectionImpl::OnLocalCandidate(std::function<void(const Candidate&)> handler) {
  // Declared before the lock, so the replaced handler is destroyed after mu_ is released. Its
  // captures may run destructors that call back into this object, which would deadlock under the
  // lock. Once muted_ is set, new handlers are dropped.
  std::function<void(const Candidate&)> old;
  std::lock_guard lock(mu_);
  if (!muted_) old = std::exchange(on_candidate, std::move(handler));
}

// The current state is not replayed to a new handler; a caller that registers late can read it
// from ConnectionState.
void PeerConnectionImpl::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  std::function<void(PeerConnectionState)> old;
  std::lock_guard lock(mu_);
  if (!muted_) old = std::exchange(on_state, std::move(handler));
}

// Only channels announced from now on reach the handler. One that arrived while none was set is
// not offered again.
void PeerConnectionImpl::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::function<void(std::shared_ptr<DataChannel>)> old;
  std::lock_guard lock(mu_);
  if (!muted_) old = std::exchange(on_channel, std::move(handler));
}

base::Result<SessionDescription> PeerConnectionImpl::createDescription(bool offer) {
  // The observer completes on the signaling thread, so waiting there would block the very thread
  // that has to end the wait.
  if (api_->IsLibraryThread()) return ErrCallbackThread();
  auto observer = ::rtc::make_ref_counted<CreateObserver>();
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  if (offer) {
    pc_->CreateOffer(observer.get(), options);
  } else {
    pc_->CreateAnswer(observer.get(), options);
  }
  // The local reference keeps the observer, and the result inside it, alive until the return value
  // has been copied out.
  observer->done.Wait();
  return observer->result;
}

base::Result<SessionDescription> PeerConnectionImpl::CreateOffer() {
  return createDescription(true);
}

base::Result<SessionDescription> PeerConnectionImpl::CreateAnswer() {
  return createDescription(false);
}

base::Error PeerConnectionImpl::SetLocalDescription(const SessionDescription& description) {
  if (api_->IsLibraryThread()) return ErrCallbackThread();
  auto parsed = parse(description);
  if (!parsed.ok()) return parsed.error();
  auto observer =
      ::rtc::make_ref_counted<SetObserver<webrtc::SetLocalDescriptionObserverInterface>>();
  // Ownership of the parsed description passes to the library here, so parsed must not be used
  // afterwards.
  pc_->SetLocalDescription(std::move(parsed).value(), observer);
  observer->done.Wait();
  return observer->result;
}

// Takes the same steps as SetLocalDescription, but its observer is completed through
// OnSetRemoteDescriptionComplete.
base::Error PeerConnectionImpl::SetRemoteDescription(const SessionDescription& description) {
  if (api_->IsLibraryThread()) return ErrCallbackThread();
  auto parsed = parse(description);
  if (!parsed.ok()) return parsed.error();
  auto observer =
      ::rtc::make_ref_counted<SetObserver<webrtc::SetRemoteDescriptionObserverInterface>>();
  pc_->SetRemoteDescription(std::move(parsed).value(), observer);
  observer->done.Wait();
  return observer->result;
}

std::optional<SessionDescription> PeerConnectionImpl::LocalDescription() {
  // The description object changes on the signaling thread as candidates
  // arrive, so it is read there (inline when already on it).
  return api_->signalingThread()->BlockingCall([this]() -> std::optional<SessionDescription> {
    std::optional<SessionDescription> out;
    // A description that cannot be copied (memory) is one the caller does
    // not get.
    (void)RunGuarded([&] {
      const webrtc::SessionDescriptionInterface* desc = pc_->local_description();
      if (!desc) return;
      SessionDescription copy;
      copy.type = desc->GetType() == webrtc::SdpType::kOffer ? SDPType::Offer : SDPType::Answer;
      // A description that does not serialize gives the caller nullopt, as does having no
      // description yet.
      if (desc->ToString(&copy.sdp)) out = std::move(copy);
    });
    return out;
  });
}

PeerConnectionState PeerConnectionImpl::ConnectionState() {
  return fromLibrary(pc_->peer_connection_state());
}

base::Result<std::shared_ptr<DataChannel>> PeerConnectionImpl::CreateDataChannel(
    const std::string& label, const DataChannelInit& init) {
  webrtc::DataChannelInit config;
  config.ordered = init.ordered;
  // A limit the caller left unset stays unset in the library's config too; zero is a real value
  // and is passed on.
  if (init.maxRetransmits) config.maxRetransmits = *init.maxRetransmits;
  if (init.maxPacketLifeTimeMs) config.maxRetransmitTime = *init.maxPacketLifeTimeMs;
  auto created = pc_->CreateDataChannelOrError(label, &config);
  if (!created.ok()) return fromLibrary(created.error());
  return adopt(created.MoveValue());
}

// Puts a channel under this connection's care, whether created locally or announced by the peer:
// its core joins channels_, where fail and closeNow find it, and the returned handle is given a
// shared reference to the connection. The optional adopted receives the core for a caller that
// still needs it after giving the handle away.
std::shared_ptr<DataChannel> PeerConnectionImpl::adopt(
    ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
    std::shared_ptr<ChannelCore>* adopted) {
  auto core = std::make_shared<ChannelCore>(std::move(channel));
  if (adopted) *adopted = core;
  bool muted;
  {
    std::lock_guard lock(mu_);
    // closeNow sets muted_ and copies channels_ under this same lock. A new channel is thus either
    // in that copy and closed there, or sees muted_ here and is closed below.
    muted = muted_;
    if (!muted) channels_.push_back(core);
  }
  if (muted) {
    core->Mute();
    core->channel().Close();
  }
  return std::make_shared<DataChannelImpl>(shared_from_this(), std::move(core));
}

void PeerConnectionImpl::GetStats(std::function<void(const StatsReport&)> done) {
  auto deliver = [done = std::move(done)](const base::Result<StatsReport>& report) {
    // A failed conversion does not call done at all; StatsCallback reports it by failing the
    // connection instead.
    if (report.ok()) done(*report);
  };
  pc_->GetStats(::rtc::make_ref_counted<StatsCallback>(weak_from_this(), std::move(deliver)).get());
}

base::Result<StatsReport> PeerConnectionImpl::Stats(const base::Context& ctx) {
  if (api_->IsLibraryThread()) return ErrCallbackThread();
  // Shared with the callback, which may come after this call gave up.
  struct Pending {
    std::mutex mu;
    std::optional<StatsReport> report;
    base::Error err;
    base::DoneSignal done;
  };
  auto pending = std::make_shared<Pending>();
  auto deliver = [pending](const base::Result<StatsReport>& report) {
    {
      // The caller may have given up and be reading these fields at this moment, so writes need
      // the lock even though done is closed only afterwards.
      std::lock_guard lock(pending->mu);
      if (report.ok()) {
        pending->report = *report;
      } else {
        pending->err = report.error();
      }
    }
    pending->done.Close();
  };
  pc_->GetStats(::rtc::make_ref_counted<StatsCallback>(weak_from_this(), std::move(deliver)).get());
  // The end of the context closes the same signal as the report, so one Wait covers both. Both may
  // happen, so Close has to accept a second call.
  uint64_t wake = ctx.Done().Subscribe([pending] { pending->done.Close(); });
  pending->done.Wait();
  ctx.Done().Unsubscribe(wake);
  std::lock_guard lock(pending->mu);
  // A report that arrived just as the context ended still wins; the context's error is returned
  // only when neither a report nor a conversion error is there.
  if (pending->report) return *pending->report;
  if (pending->err) return pending->err;
  return ctx.Err();
}

void PeerConnectionImpl::OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  guarded([&] { announceChannel(std::move(channel)); });
}

void PeerConnectionImpl::announceChannel(
    ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  // Kept apart from the handle, which is moved into the handler and may be dropped there, while
  // the core is needed again below.
  std::shared_ptr<ChannelCore> core;
  std::shared_ptr<DataChannel> handle = adopt(std::move(channel), &core);
  std::function<void(std::shared_ptr<DataChannel>)> handler;
  {
    std::lock_guard lock(mu_);
    if (muted_) return;
    handler = on_channel;
  }
  if (handler) handler(std::move(handle));
  base::Error failed;
  {
    std::lock_guard lock(mu_);
    // Read after the handler has run, so this also catches a failure that happened meanwhile. Such
    // a failure may already have reached the core through channels_, so one core can be failed
    // twice.
    failed = failure_;
  }
  // A failed connection ends a new channel as it ended the others, once its
  // handlers are in place to hear it.
  if (failed) core->Fail(failed);
}

void PeerConnectionImpl::OnConnectionChange(
    webrtc::PeerConnectionInterface::PeerConnectionState state) {
  guarded([&] {
    std::function<void(PeerConnectionState)> handler;
    {
      std::lock_guard lock(mu_);
      if (muted_) return;
      // Copied so that it can run without mu_: a handler may then replace itself or ask for
      // GatheringComplete without deadlock.
      handler = on_state;
    }
    if (handler) handler(fromLibrary(state));
  });
}

void PeerConnectionImpl::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState state) {
  guarded([&] {
    std::vector<std::shared_ptr<base::DoneSignal>> waiters;
    {
      std::lock_guard lock(mu_);
      // The flag follows the latest state, so it turns false again when gathering restarts, and
      // GatheringComplete then hands out open signals once more.
      gathering_complete = state == webrtc::PeerConnectionInterface::kIceGatheringComplete;
      if (gathering_complete) waiters.swap(gathering_waiters);
    }
    for (auto& waiter : waiters) waiter->Close();
  });
}

void PeerConnectionImpl::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  guarded([&] { reportCandidate(*candidate); });
}

void PeerConnectionImpl::reportCandidate(const webrtc::IceCandidateInterface& candidate) {
  std::function<void(const Candidate&)> handler;
  {
    std::lock_guard lock(mu_);
    if (muted_) return;
    handler = on_candidate;
  }
  // Candidates are not queued. The handler should be in place before SetLocalDescription, which
  // starts the gathering.
  if (!handler) return;
  const cricket::Candidate& c = candidate.candidate();
  Candidate out;
  out.type = candidateType(c.type());
  out.address = c.address().ipaddr().ToString();
  out.port = c.address().port();
  out.protocol = c.protocol();
  candidate.ToString(&out.sdp);
  handler(out);
}

// Tells the channels of an error but leaves the connection itself open. failure_ keeps the first
// error for later channels, while the existing ones receive the error of this call.
void PeerConnectionImpl::fail(const base::Error& err) noexcept {
  std::vector<std::shared_ptr<ChannelCore>> channels;
  // Without memory for the list the channels cannot be told; the first
  // failure is still kept for the channels announced later.
  (void)RunGuarded([&] {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = err;
    channels = channels_;
  });
  // Works on the copy with mu_ released, so a channel's reaction may call back into this
  // connection.
  for (auto& channel : channels) channel->Fail(err);
}

// On a library thread it returns success at once and leaves the work to closer_, since closing
// waits for the signaling thread. Elsewhere it blocks until the close is done and returns its
// result.
base::Error PeerConnectionImpl::Close() {
  if (api_->IsLibraryThread()) {
    std::lock_guard lock(closer_mu);
    // A second call from a handler must not start another thread: assigning to a joinable
    // std::thread terminates the program.
    if (!closer_.joinable() && !close_once.Done()) {
      // Nothing can catch on this thread: a close that throws (memory) is
      // left for the destructor's close to try again.
      closer_ = std::thread(
          [this] { (void)RunGuarded([this] { close_once.Do([this] { return closeNow(); }); }); });
    }
    return {};
  }
  return close_once.Do([this] { return closeNow(); });
}

base::Error PeerConnectionImpl::closeNow() {
  std::vector<std::shared_ptr<ChannelCore>> channels;
  std::vector<std::shared_ptr<base::DoneSignal>> waiters;
  std::function<void(PeerConnectionState)> onState;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel;
  std::function<void(const Candidate&)> onCandidate;
  {
    // Held only for this block. Handlers on the signaling thread take mu_, so keeping it while
    // pc_->Close waits for that thread would deadlock. The swapped handlers live on in the locals
    // and are destroyed when the function ends.
    std::lock_guard lock(mu_);
    muted_ = true;
    channels = channels_;
    waiters.swap(gathering_waiters);
    onState.swap(on_state);
    onChannel.swap(on_channel);
    onCandidate.swap(on_candidate);
  }
  // Muted first, so the close itself reports nothing to the handlers.
  for (auto& channel : channels) channel->Mute();
  // Waits for the signaling thread: a handler running there now finishes
  // first, and no later event reaches a handler.
  if (pc_) pc_->Close();
  // Comes after the connection's Close has returned, so the channel observers stay registered,
  // though muted, while the library shuts down.
  for (auto& channel : channels) channel->Unregister();
  // Nobody waits for a gathering that will not complete.
  for (auto& waiter : waiters) waiter->Close();
  return {};
}

}  // namespace velto::rtc::lib
