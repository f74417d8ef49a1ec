#include "cmd/velto/startup.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "cmd/velto/platform.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/capture/capturer.h"
#include "internal/discovery/access/access.h"
#include "internal/discovery/account/relay_client.h"
#include "internal/discovery/config/config.h"
#include "internal/discovery/lan/lan_discovery.h"
#include "internal/discovery/localapi/local_api.h"
#include "internal/discovery/signal/signal_client.h"
#include "internal/input/injector.h"
#include "internal/net/http/server.h"
#include "internal/rtc/host/peer_manager.h"
#include "internal/rtc/transport/configuration.h"
#include "internal/updater/updater.h"
#include "internal/winui/system/system_integration.h"

namespace velto::app {

namespace {

// The session manager as the local API sees it.
class HostOffers : public discovery::OfferAcceptor {
 public:
  explicit HostOffers(rtc::PeerManager& manager) : manager(manager) {}

  base::Result<std::string> AcceptOffer(const std::string& sdp) override {
    return manager.AcceptOffer(sdp);
  }
  base::Result<std::string> AcceptAuthorizedOffer(const std::string& sdp, bool external) override {
    return manager.AcceptAuthorizedOffer(sdp, external);
  }
  int ConnectedClients() override { return manager.ConnectedClients(); }
  std::vector<discovery::HostMonitor> Monitors() override {
    std::vector<discovery::HostMonitor> monitors;
    for (const capture::MonitorInfo& m : manager.Monitors()) {
      monitors.push_back({m.Index, m.Name, m.Left, m.Top, m.Width, m.Height, m.Primary});
    }
    return monitors;
  }
  bool Busy() override { return manager.Busy(); }

 private:
  rtc::PeerManager& manager;
};

constexpr std::chrono::seconds kHTTPShutdownLimit{5};
constexpr std::chrono::seconds kUpdateCheckLimit{300};
// The log file is moved aside once it reaches this size; with the one copy
// kept, the log takes at most twice as much.
constexpr uintmax_t kMaxLogBytes = 4 * 1024 * 1024;

}  // namespace

base::Error Run(const Options& options, const std::vector<std::string>& arguments,
                const base::Context& runParent, const UIHooks& ui) {
  if (options.port < 1 || options.port > 65535) {
    return base::Error::New("port must be between 1 and 65535");
  }
  const int port = static_cast<int>(options.port);

  // A second start in window mode only hands its target to the first.
  if (!options.headless && ui.handOver && ui.handOver(options.connect)) return base::Error();

  // The desktop comes first: without one a start in window mode has nothing
  // to show, and says so where the user who started it can read it.
  if (!options.headless && ui.init) {
    if (base::Error err = ui.init()) return err;
  }

  // Window mode keeps a log file; headless mode logs to standard error. A log
  // file that cannot be made is not an error: logging stays on standard error.
  if (!options.headless) {
    base::Result<std::FILE*> file = OpenLogFile();
    if (file.ok()) {
      base::SetLogFile(*file, LogFilePath(), kMaxLogBytes, [] {
        base::Result<std::FILE*> reopened = OpenLogFile();
        return reopened.ok() ? *reopened : nullptr;
      });
    }
  }

  base::Result<std::unique_ptr<Listener>> listener = ListenTCP(port);
  if (!listener.ok()) {
    // The port may belong to an instance that was not yet listening for
    // hand-overs a moment ago.
    if (!options.headless && ui.handOver && ui.handOver(options.connect)) return base::Error();
    return base::Errorf("listen for signaling: %w", listener.error());
  }

  base::Result<std::shared_ptr<discovery::Config>> config = discovery::LoadConfig("");
  if (!config.ok()) return base::Errorf("load config: %w", config.error());

  // An explicit value, even an empty one, is saved and outlives this run.
  if (options.signalServer) {
    if (base::Error err = (*config)->SetSignalServer(*options.signalServer)) return err;
  }

  std::shared_ptr<discovery::Config> store = *config;

  // A staged release is installed before anything else starts: the swap
  // script waits for this process to end and starts the new program with
  // the same arguments. Without a desktop window there is no one to ask, and
  // headless hosts only ever stage releases.
  if (!options.headless) {
    updater::Settings settings = updater::DefaultSettings();
    settings.arguments = arguments;
    updater::ConfirmFunc confirm;
    if (ui.confirmUpdate) {
      confirm = [&ui, store](const std::string& version, const std::string& notes) {
        return ui.confirmUpdate(version, notes, store->Snapshot().theme);
      };
    }
    if (updater::ApplyPendingIfReady(store->Snapshot().autoUpdate, confirm, settings)) {
      return base::Error();
    }
  }

  // The system's auto-start entry follows the configuration (a copy of the
  // program moved elsewhere, or an entry removed by hand, is set right).
  if (!options.headless) {
    if (base::Error err = winui::SyncAutoStart(store.get())) {
      base::Log("auto-start setting: " + err.Message());
    }
  }

  // The destination folder and the account are read when a session needs
  // them, so later changes of the configuration apply.
  const std::string deviceId = store->Snapshot().deviceId;
  base::Result<std::unique_ptr<rtc::PeerManager>> peers = rtc::NewPeerManager(
      deviceId, [] { return capture::New(); }, [] { return input::New(); },
      {rtc::WithFileDestination([store] { return store->Snapshot().fileTransferDir; }),
       rtc::WithAccountIdentity([store] { return store->Snapshot().userId; })});
  if (!peers.ok()) return base::Errorf("initialize desktop capture: %w", peers.error());

  auto [run_ctx, cancel_run] = base::WithCancel(runParent);
  const std::string hostname = discovery::HostName();
  rtc::PeerManager& manager = **peers;

  // The local user's consent for controllers of another account, asked
  // through the desktop UI. Headless there is nobody to ask, so such offers
  // are refused.
  discovery::ConfirmFunc consent = [](const std::string&, const std::string&) { return false; };
  if (!options.headless && ui.confirm) {
    consent = [&ui, ctx = run_ctx](const std::string& name, const std::string& id) {
      return ui.confirm(ctx, name, id);
    };
  }
  const discovery::AccessAuthorizer authorizer = discovery::NewAccessAuthorizer(store, consent);
  // Both doors, the local API and the rendezvous server, count wrong PINs
  // together.
  auto offers = std::make_shared<HostOffers>(manager);
  auto guard = std::make_shared<discovery::PINGuard>(store);

  discovery::SignalClient signal(store, offers, guard, hostname);
  signal.SetAccessAuthorizer(authorizer);
  // Until there is a launcher window to show it, a device of the account
  // coming online is a log line.
  if (!options.headless && ui.deviceOnline) {
    signal.SetOnDeviceOnline(ui.deviceOnline);
  } else {
    signal.SetOnDeviceOnline([](const std::string& deviceId, const std::string& deviceName) {
      // The name comes from the network: quoted, it cannot forge log lines.
      base::Log("device " + base::Quote(deviceId) + " (" + base::Quote(deviceName) + ") is online");
    });
  }

  discovery::HTTPOptions httpOptions;
  httpOptions.Config = store;
  httpOptions.Peers = offers;
  httpOptions.Port = port;
  httpOptions.Hostname = hostname;
  httpOptions.SignalConnected = [&signal] { return signal.Connected(); };
  httpOptions.AccessAuthorizer = authorizer;
  httpOptions.Guard = guard;
  base::Result<net::http::Handler> handler = discovery::NewHandler(httpOptions);
  if (!handler.ok()) return handler.error();
  net::http::Server server(*handler);

  // A server that stops on its own takes the whole program down with it.
  base::Error serveResult;
  std::thread serveWorker([&, cancel = cancel_run] {
    serveResult = server.Serve((*listener)->NativeHandle());
    cancel();
  });

  // Background workers; shutdown waits for every one of them.
  std::vector<std::thread> workers;
  // Keeps the machine awake while the configuration asks for it.
  workers.emplace_back([store, ctx = run_ctx] { winui::RunPowerSettings(ctx, *store); });
  workers.emplace_back([&signal, ctx = run_ctx] { signal.Run(ctx); });
  // Every peer connection made from now on relays through the configured
  // rendezvous server's TURN, with the credential that server hands out.
  workers.emplace_back([store, ctx = run_ctx] {
    const rtc::ICESettings built = rtc::BuildICESettings();
    discovery::RunRelayRefresher(
        ctx, store, std::make_shared<discovery::HTTPClient>(),
        [built](const std::string& host, const std::optional<discovery::RelayCredential>& issued) {
          rtc::SetICESettings(rtc::SettingsForRendezvous(
              built, host, issued ? issued->username : "", issued ? issued->credential : ""));
        });
  });
  // One look for a newer release per run; a staged one is installed at the
  // next start with a window.
  workers.emplace_back([store, ctx = run_ctx] {
    const std::string server = store->Snapshot().signalServer;
    if (server.empty()) return;
    auto [checkCtx, cancelCheck] = base::WithTimeout(ctx, kUpdateCheckLimit);
    base::Result<updater::UpdateCheckResult> result =
        updater::CheckAndStage(checkCtx, server, kVersion);
    cancelCheck();
    if (!result.ok()) {
      if (!ctx.IsDone()) base::Log("update check: " + result.error().Message());
    } else if (result->updateAvailable) {
      base::Log("update " + result->latestVersion + " staged for next UI startup");
    }
  });
  // The host announces itself only once it answers discovery (or could not).
  base::DoneSignal lanSettled;
  workers.emplace_back([&, ctx = run_ctx] {
    // Each probe gets a fresh description, so a changed configuration shows.
    auto describe = [&] {
      discovery::LANHost host;
      host.magic = std::string(discovery::kLANHostMagic);
      host.deviceId = store->Snapshot().deviceId;
      host.hostname = hostname;
      host.port = port;
      host.monitors = static_cast<int64_t>(manager.Monitors().size());
      host.version = std::string(kVersion);
      return host;
    };
    base::Error err =
        discovery::ServeLAN(ctx, ":19385", describe, [&](int) { lanSettled.Close(); });
    if (err && !ctx.IsDone()) base::Log("LAN discovery unavailable: " + err.Message());
    lanSettled.Close();
  });
  lanSettled.Wait();

  base::Log("Velto " + std::string(kVersion) + " — device " + deviceId +
            ", HTTP signaling :" + std::to_string(port));

  // Main phase: window mode runs the UI on this thread until the user quits
  // it or the run context ends; headless, the host serves until interrupted.
  base::Error result;
  if (!options.headless && ui.run) {
    WindowModeInputs inputs;
    inputs.store = store;
    inputs.port = port;
    inputs.connect = options.connect;
    inputs.signalConnected = [&signal] { return signal.Connected(); };
    inputs.hasExternalSession = [&manager] { return manager.HasExternalSession(); };
    inputs.suspendExternalInput = [&manager] { return manager.SuspendExternalInput(); };
    result = ui.run(run_ctx, inputs);
  } else {
    run_ctx.Wait();
  }

  // Shutdown: stop the workers, let the server finish what it is answering
  // (not longer than its limit), then close the sessions. The listener
  // closes when it goes out of scope, after every service that uses it.
  cancel_run();
  {
    auto [shutdownCtx, cancelShutdown] =
        base::WithTimeout(base::Context::Background(), kHTTPShutdownLimit);
    if (base::Error err = server.Shutdown(shutdownCtx)) {
      server.Close();
      if (!result) result = err;
    }
    cancelShutdown();
  }
  serveWorker.join();
  if (!result && serveResult && !serveResult.Is(net::http::ErrServerClosed())) {
    result = serveResult;
  }
  for (std::thread& worker : workers) worker.join();
  base::Error closeErr = manager.Close();
  return result ? result : closeErr;
}

int Main(const std::string& program, const std::vector<std::string>& args, const UIHooks& ui) {
  ParsedCommandLine parsed = ParseCommandLine(args);
  switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::Help:
      std::cerr << Usage(program);
      return 0;
    case ParsedCommandLine::Outcome::Error:
      std::cerr << parsed.error << "\n" << Usage(program);
      return 2;
    case ParsedCommandLine::Outcome::Run:
      break;
  }

  // The watcher must exist before any other thread so that interrupts reach
  // it and nothing else.
  auto [interrupted, interrupt] = base::WithCancel(base::Context::Background());
  base::Result<std::unique_ptr<TerminationWatcher>> watcher = WatchTermination(interrupt);
  if (!watcher.ok()) {
    base::Log(watcher.error().Message());
    return 1;
  }

  base::Error err = Run(parsed.options, args, interrupted, ui);
  if (err) base::Log(err.Message());
  base::CloseLogFile();
  return err ? 1 : 0;
}

}  // namespace velto::app
