// Shared declarations of the WebRTC library wrapper. Only the files of this
// folder include library headers; everything else sees the transport's
// headers (internal/rtc/transport/*.h).
//
// Threading model: every API object owns a network, a worker and a
// signaling thread. All observers of the library run on the signaling
// thread, and so do the handlers of our wrappers. The library's proxies make
// a call from another thread wait for the signaling thread, and run it
// inline when made on that thread; so handlers are delivered without any of
// our locks held, and a call that would wait for a callback of its own
// (descriptions, statistics) refuses to run on a library thread.
//
// No exception may reach the library: its frames cannot be unwound, so one
// would end the program. Every entry point the library calls catches
// everything (RunGuarded). An exception from a channel's work or handlers
// ends that channel; one from the connection's ends all of its channels.
// Ending a channel tells its error handler "internal error: <what>", then
// its close handler, and closes it, so that whoever owns it closes too.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/peer_connection_interface.h"
#include "internal/base/sync.h"
#include "internal/rtc/transport/api.h"
#include "internal/rtc/transport/callback_guard.h"
#include "internal/rtc/transport/data_channel.h"
#include "internal/rtc/transport/peer_connection.h"
#include "rtc_base/thread.h"

namespace velto::rtc::lib {

class ApiImpl final : public Api, public std::enable_shared_from_this<ApiImpl> {
 public:
  // filter empty: the library's own network manager, loopback included.
  static base::Result<std::shared_ptr<ApiImpl>> Create(std::optional<NetworkFilter> filter);
  ~ApiImpl() override;

  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      const Configuration& configuration) override;

  bool IsLibraryThread() const;
  ::rtc::Thread* signalingThread() const { return signaling_.get(); }

 private:
  ApiImpl() = default;

  std::unique_ptr<::rtc::Thread> network_;
  std::unique_ptr<::rtc::Thread> worker_;
  std::unique_ptr<::rtc::Thread> signaling_;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

// Our end of one library data channel: its observer and the user's
// handlers. Owned by the peer connection, which unregisters it on close.
class ChannelCore final : public webrtc::DataChannelObserver {
 public:
  explicit ChannelCore(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  ~ChannelCore() override;

  webrtc::DataChannelInterface& channel() const { return *channel_; }

  // Drops the handlers and every later event.
  void Mute();
  void Unregister();
  // Ends the channel for an exception on the library's thread (see above).
  void Fail(const base::Error& err) noexcept;

  void SetOpenHandler(std::function<void()> handler);
  void SetCloseHandler(std::function<void()> handler);
  void SetErrorHandler(std::function<void(const base::Error&)> handler);
  void SetMessageHandler(std::function<void(const DataChannelMessage&)> handler);

  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;

 private:
  void stateChanged();
  void messageReceived(const webrtc::DataBuffer& buffer);
  // Delivers the channel's end once: the error handler when err is set, then
  // the close handler, each run even if the other throws.
  void deliverClose(const base::Error& err) noexcept;

  ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  std::mutex mu_;
  bool muted_ = false;
  bool registered_ = false;
  bool open_seen = false;
  bool open_delivered = false;
  bool close_seen = false;
  std::function<void()> on_open;
  std::function<void()> on_close;
  std::function<void(const base::Error&)> on_error;
  std::shared_ptr<std::function<void(const DataChannelMessage&)>> on_message;
};

class PeerConnectionImpl final : public PeerConnection,
                                 public webrtc::PeerConnectionObserver,
                                 public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  // The returned pointer is never destroyed on a library thread: a last
  // release there hands the destruction to a thread of its own.
  static std::shared_ptr<PeerConnectionImpl> Make(std::shared_ptr<ApiImpl> api);
  ~PeerConnectionImpl() override;

  void attach(::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc) { pc_ = std::move(pc); }
  ApiImpl& api() const { return *api_; }
  // Ends every channel, and every channel the peer announces later, for an
  // exception on the library's thread.
  void fail(const base::Error& err) noexcept;

  // CandidateSource
  std::shared_ptr<base::DoneSignal> GatheringComplete() override;
  void OnLocalCandidate(std::function<void(const Candidate&)> handler) override;
  base::Error SetLocalDescription(const SessionDescription& description) override;

  // PeerConnection
  base::Result<SessionDescription> CreateOffer() override;
  base::Result<SessionDescription> CreateAnswer() override;
  base::Error SetRemoteDescription(const SessionDescription& description) override;
  std::optional<SessionDescription> LocalDescription() override;
  PeerConnectionState ConnectionState() override;
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelInit& init) override;
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) override;
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) override;
  void GetStats(std::function<void(const StatsReport&)> done) override;
  base::Result<StatsReport> Stats(const base::Context& ctx) override;
  base::Error Close() override;

  // webrtc::PeerConnectionObserver, on the signaling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;

 private:
  explicit PeerConnectionImpl(std::shared_ptr<ApiImpl> api) : api_(std::move(api)) {}

  base::Result<SessionDescription> createDescription(bool offer);
  std::shared_ptr<DataChannel> adopt(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                                     std::shared_ptr<ChannelCore>* adopted = nullptr);
  void announceChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  void reportCandidate(const webrtc::IceCandidateInterface& candidate);
  // Runs the work of one library event; what it throws fails the connection.
  template <class Fn>
  void guarded(Fn&& fn) noexcept;
  base::Error closeNow();

  std::shared_ptr<ApiImpl> api_;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;

  base::CloseOnce close_once;
  std::mutex closer_mu;
  std::thread closer_;

  std::mutex mu_;
  bool muted_ = false;
  bool gathering_complete = false;
  base::Error failure_;
  std::vector<std::shared_ptr<base::DoneSignal>> gathering_waiters;
  std::vector<std::shared_ptr<ChannelCore>> channels_;
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  std::function<void(const Candidate&)> on_candidate;
};

// The handle given out for a channel; it keeps the connection (and so the
// library's threads) alive.
class DataChannelImpl final : public DataChannel {
 public:
  DataChannelImpl(std::shared_ptr<PeerConnectionImpl> owner, std::shared_ptr<ChannelCore> core)
      : owner_(std::move(owner)), core_(std::move(core)) {}

  std::string Label() const override;
  bool Ordered() const override;
  std::optional<int> MaxRetransmits() const override;
  std::optional<int> MaxPacketLifeTimeMs() const override;
  DataChannelState ReadyState() const override;
  uint64_t BufferedAmount() const override;
  base::Error SendText(std::string_view text) override;
  base::Error SendBinary(std::span<const uint8_t> data) override;
  void Close() override;
  void OnOpen(std::function<void()> handler) override;
  void OnClose(std::function<void()> handler) override;
  void OnError(std::function<void(const base::Error&)> handler) override;
  void OnMessage(std::function<void(const DataChannelMessage&)> handler) override;

 private:
  base::Error send(const uint8_t* data, size_t size, bool binary);

  std::shared_ptr<PeerConnectionImpl> owner_;
  std::shared_ptr<ChannelCore> core_;
};

}  // namespace velto::rtc::lib
