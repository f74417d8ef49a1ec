#include <mutex>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "internal/rtc/transport/webrtc/library.h"
#include "rtc_base/logging.h"
#include "rtc_base/network.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace velto::rtc::lib {

namespace {

void initializeLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library logs to standard error by default; the program's log
    // holds only what it decides to write.
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::InitializeSSL();
  });
}

std::optional<IPAddress> toAddress(const ::rtc::IPAddress& ip) {
  if (ip.IsNil()) return std::nullopt;
  return ParseIPAddress(ip.ToString());
}

// Reports the networks of the library's own manager that the filter allows,
// each with only its allowed addresses. Owning the system manager (rather
// than enumerating interfaces again) keeps the library's enumeration and
// change monitoring; the filter only narrows what it found.
class FilteredNetworkManager final : public ::rtc::NetworkManagerBase, public sigslot::has_slots<> {
 public:
  FilteredNetworkManager(::rtc::SocketFactory* sockets, NetworkFilter filter)
      : system_(sockets), filter_(std::move(filter)) {
    system_.SignalNetworksChanged.connect(this, &FilteredNetworkManager::onSystemChanged);
    system_.SignalError.connect(this, &FilteredNetworkManager::onSystemError);
  }

  void Initialize() override { system_.Initialize(); }
  void StartUpdating() override { system_.StartUpdating(); }
  void StopUpdating() override { system_.StopUpdating(); }

  // The allocator falls back to sockets on the "any" address, which the
  // system routes through whatever interface it likes, when no network is
  // reported. That would bypass the filters, so there are none to fall
  // back to.
  std::vector<const ::rtc::Network*> GetAnyAddressNetworks() override { return {}; }

 private:
  // On the network thread, where nothing may throw: a list that cannot be
  // built (memory) leaves the last one in place, and the change is passed
  // on all the same.
  void onSystemChanged() {
    (void)RunGuarded([this] { filterNetworks(); });
    // Always passed on: a second start of the system manager announces an
    // unchanged list, and the allocator that started it waits for that.
    SignalNetworksChanged();
  }

  void filterNetworks() {
    std::vector<std::unique_ptr<::rtc::Network>> allowed;
    for (const ::rtc::Network* network : system_.GetNetworks()) {
      if (!filter_.interfaceAllowed(network->name())) continue;
      std::vector<::rtc::InterfaceAddress> addresses;
      for (const ::rtc::InterfaceAddress& ip : network->GetIPs()) {
        if (filter_.addressAllowed(toAddress(ip))) addresses.push_back(ip);
      }
      if (addresses.empty()) continue;
      auto copy = std::make_unique<::rtc::Network>(network->name(), network->description(),
                                                   network->prefix(), network->prefix_length(),
                                                   network->type());
      copy->set_underlying_type_for_vpn(network->underlying_type_for_vpn());
      copy->set_scope_id(network->scope_id());
      copy->SetIPs(addresses, false);
      allowed.push_back(std::move(copy));
    }
    // The default-route addresses stand in for "any address" sockets; keep
    // them only where they belong to an allowed network.
    auto allowedAddress = [&](int family) {
      ::rtc::IPAddress ip;
      if (!system_.GetDefaultLocalAddress(family, &ip)) return ::rtc::IPAddress();
      for (const auto& network : allowed) {
        for (const ::rtc::InterfaceAddress& own : network->GetIPs()) {
          if (static_cast<const ::rtc::IPAddress&>(own) == ip) return ip;
        }
      }
      return ::rtc::IPAddress();
    };
    set_default_local_addresses(allowedAddress(AF_INET), allowedAddress(AF_INET6));
    bool changed = false;
    MergeNetworkList(std::move(allowed), &changed);
  }

  void onSystemError() { SignalError(); }

  ::rtc::BasicNetworkManager system_;
  NetworkFilter filter_;
};

std::unique_ptr<::rtc::Thread> startThread(std::unique_ptr<::rtc::Thread> thread,
                                           const char* name) {
  thread->SetName(name, nullptr);
  if (!thread->Start()) return nullptr;
  return thread;
}

}  // namespace

base::Result<std::shared_ptr<ApiImpl>> ApiImpl::Create(std::optional<NetworkFilter> filter) {
  initializeLibraryOnce();
  std::shared_ptr<ApiImpl> api(new ApiImpl(), [](ApiImpl* api) {
    if (api->IsLibraryThread()) {
      // A thread cannot stop itself; let one of our own do it.
      std::thread([api] { delete api; }).detach();
      return;
    }
    delete api;
  });
  api->network_ = startThread(::rtc::Thread::CreateWithSocketServer(), "velto-rtc-net");
  api->worker_ = startThread(::rtc::Thread::Create(), "velto-rtc-work");
  api->signaling_ = startThread(::rtc::Thread::Create(), "velto-rtc-sig");
  if (!api->network_ || !api->worker_ || !api->signaling_) {
    return base::Error::New("cannot start WebRTC threads");
  }

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = api->network_.get();
  deps.worker_thread = api->worker_.get();
  deps.signaling_thread = api->signaling_.get();
  deps.socket_factory = api->network_->socketserver();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
  if (filter) {
    deps.network_manager =
        std::make_unique<FilteredNetworkManager>(api->network_->socketserver(), std::move(*filter));
  }
  api->factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!api->factory_) return base::Error::New("cannot create WebRTC peer connection factory");

  // The default mask drops loopback networks. Loopback must reach the
  // filter (which decides by name and address) or, without one, be usable.
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;
  api->factory_->SetOptions(options);
  return api;
}

ApiImpl::~ApiImpl() {
  factory_ = nullptr;
  signaling_.reset();
  worker_.reset();
  network_.reset();
}

bool ApiImpl::IsLibraryThread() const {
  return (signaling_ && signaling_->IsCurrent()) || (worker_ && worker_->IsCurrent()) ||
         (network_ && network_->IsCurrent());
}

base::Result<std::shared_ptr<PeerConnection>> ApiImpl::NewPeerConnection(
    const Configuration& configuration) {
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  for (const ICEServer& server : configuration.iceServers) {
    webrtc::PeerConnectionInterface::IceServer ice;
    ice.urls = server.urls;
    ice.username = server.username;
    ice.password = server.credential;
    config.servers.push_back(std::move(ice));
  }
  std::shared_ptr<PeerConnectionImpl> pc = PeerConnectionImpl::Make(shared_from_this());
  webrtc::PeerConnectionDependencies deps(pc.get());
  auto created = factory_->CreatePeerConnectionOrError(config, std::move(deps));
  if (!created.ok()) {
    std::string text = created.error().message();
    return base::Error::New(text.empty() ? "cannot create peer connection" : text);
  }
  pc->attach(created.MoveValue());
  return std::shared_ptr<PeerConnection>(std::move(pc));
}

}  // namespace velto::rtc::lib

namespace velto::rtc {

base::Result<std::shared_ptr<Api>> NewApi(NetworkFilter filter) {
  auto api = lib::ApiImpl::Create(std::move(filter));
  if (!api.ok()) return api.error();
  return std::shared_ptr<Api>(std::move(api).value());
}

base::Result<std::shared_ptr<Api>> NewLoopbackApi() {
  auto api = lib::ApiImpl::Create(std::nullopt);
  if (!api.ok()) return api.error();
  return std::shared_ptr<Api>(std::move(api).value());
}

}  // namespace velto::rtc
