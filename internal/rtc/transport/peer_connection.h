// A WebRTC peer connection for data channels, free of any library type.
//
// Threads: handlers (state changes, announced channels, local candidates,
// gathering completion, statistics) run on the library's signaling thread,
// one at a time. The calls that wait for the library (CreateOffer,
// CreateAnswer, Set*Description, Stats) refuse to run on that thread with
// ErrCallbackThread, since the answer they wait for would be delivered on
// the very thread they block; from a handler use GetStats, or hand the work
// to another thread. Never hold a lock that a handler takes while calling
// into a peer connection or a data channel: the call may wait for the
// signaling thread, which may be running that handler. An exception escaping
// a handler ends every channel of the connection as a channel's own handler
// would end that channel (see DataChannel).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/rtc/transport/candidates.h"
#include "internal/rtc/transport/data_channel.h"
#include "internal/rtc/transport/stats.h"

namespace velto::rtc {

enum class SDPType { Offer, Answer };

struct SessionDescription {
  SDPType type = SDPType::Offer;
  std::string sdp;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view PeerConnectionStateName(PeerConnectionState state);

// A blocking call made on the library's callback thread.
const base::Error& ErrCallbackThread();  // "blocking WebRTC call on a callback thread"

// What waiting for local candidates needs of a connection.
class CandidateSource {
 public:
  virtual ~CandidateSource() = default;
  // A signal that closes when the gathering that the next local description
  // starts is complete (at once if gathering is complete already). Take it
  // before setting the description so that the completion is not missed.
  virtual std::shared_ptr<base::DoneSignal> GatheringComplete() = 0;
  // Called for every new local candidate; an empty function removes it.
  virtual void OnLocalCandidate(std::function<void(const Candidate&)> handler) = 0;
  virtual base::Error SetLocalDescription(const SessionDescription& description) = 0;
};

class PeerConnection : public CandidateSource {
 public:
  virtual base::Result<SessionDescription> CreateOffer() = 0;
  virtual base::Result<SessionDescription> CreateAnswer() = 0;
  virtual base::Error SetRemoteDescription(const SessionDescription& description) = 0;
  // The current local description with the candidates gathered so far.
  virtual std::optional<SessionDescription> LocalDescription() = 0;

  virtual PeerConnectionState ConnectionState() = 0;

  virtual base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelInit& init) = 0;

  // Handlers replace any earlier one; an empty function removes it.
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) = 0;
  // A channel opened by the peer. Its handlers must be set inside this
  // handler: messages that arrive before are not kept.
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  // Collects statistics and hands them to done on the signaling thread
  // (usable from a handler). done may never run if the connection is
  // destroyed first, so capture nothing that dies with it.
  virtual void GetStats(std::function<void(const StatsReport&)> done) = 0;
  // Collects statistics and waits for them (refused on the callback thread).
  virtual base::Result<StatsReport> Stats(const base::Context& ctx) = 0;

  // Closes the connection and its channels. Once it returns, no handler of
  // the connection or of its channels runs again. Safe to call more than
  // once and from any thread; every call returns the first call's result.
  // Called from a handler, where waiting would deadlock, it only starts the
  // close, which finishes on a thread of its own as soon as the handler has
  // returned.
  virtual base::Error Close() = 0;
};

}  // namespace velto::rtc
