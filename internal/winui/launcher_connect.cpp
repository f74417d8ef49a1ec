// The launcher's connection flow: from the two edit boxes to a remote tab
// with a session, and the device book entry once the host has said hello.
#include <thread>

#include "internal/base/unicode_space.h"
#include "internal/winui/launcher.h"

namespace velto::winui {

// What one press of connect carries along. The worker, the hello callback and the closures posted
// to the UI thread share it, so it lives until the last of them lets go.
struct Launcher::Attempt {
  ConnectTarget target;
  std::string pin;
  std::string key;
  // Compared with connectGeneration_ to keep an older attempt from writing over the messages of a
  // newer one.
  std::uint64_t generation = 0;
  std::shared_ptr<LauncherRemote> window;
  // The tab by weak reference: a later tab may take a closed one's address.
  std::weak_ptr<RemoteTab> tab;
  base::Context ctx;
  DialRequest request;
};

// Checks the input, reuses an open tab if it can, and otherwise prepares window, tab and request
// before a worker dials. State changes come after the checks, so a mistyped target or PIN leaves
// nothing to undo.
void Launcher::connect() {
  const std::string typedTarget(base::TrimSpace(host_.TargetText()));
  const std::string typedPIN(base::TrimSpace(host_.PINText()));
  base::Result<ConnectTarget> target = ParseConnectTarget(typedTarget);
  if (!target.ok()) {
    showMessage(target.error().Message(), true);
    return;
  }
  // One snapshot serves the key, PIN, label and request, so they agree even if the configuration
  // changes meanwhile.
  const discovery::ConfigData data = opts_.Config->Snapshot();
  const std::string key = TargetKey(data, target->address);

  // Comes before the connecting_ test, so switching to an open tab works while another attempt is
  // still dialing.
  if (remote_ && !remote_->Model().Closed()) {
    if (RemoteTab* open = remote_->Model().FindTab(key)) {
      remote_->Model().SelectTab(open);
      remote_->Show();
      showMessage(std::string(kSwitchedToExistingTab), false);
      return;
    }
  }
  if (connecting_) return;

  const std::string pin = AttemptPIN(data, typedPIN, key);
  if (!ValidPIN(pin)) {
    showMessage(std::string(kEnterPIN), true);
    host_.SetFocus(LauncherFocus::PIN);
    return;
  }

  auto attempt = std::make_shared<Attempt>();
  base::CancelFunc cancel;
  std::tie(attempt->ctx, cancel) = base::WithCancel(ctx_);
  attempt->generation = ++connectGeneration_;
  attempt->target = *target;
  attempt->pin = pin;
  attempt->key = key;

  if (!remote_ || remote_->Model().Closed()) {
    // The close callback must name its window, which exists only after NewRemoteWindow returns.
    // The shared holder is filled in afterwards; until then the callback would pass null.
    auto holder = std::make_shared<LauncherRemote*>(nullptr);
    base::Result<std::shared_ptr<LauncherRemote>> created =
        host_.NewRemoteWindow([this, holder] { remoteClosed(*holder); });
    if (!created.ok()) {
      cancel();
      showMessage(created.error().Message(), true);
      return;
    }
    remote_ = *created;
    *holder = remote_.get();
    remote_->Model().onTabClosed = [this](RemoteTab& tab) { tabClosed(tab); };
    remotes_.push_back(remote_);
  }
  attempt->window = remote_;

  std::string label;
  for (const discovery::SavedDevice& device : data.devices) {
    if (device.Key() == key) {
      label = device.remark;
      break;
    }
  }
  RemoteWindow& model = remote_->Model();
  // The tab receives the cancel function of this attempt, which ties the dial to the tab.
  RemoteTab* tab = model.AddTab(key, label, cancel);
  if (!tab) {
    showMessage(std::string(kConnectFailedPrefix) + "remote window is closed", true);
    return;
  }
  // AddTab returns a plain pointer, so the owning entry is looked up to obtain the weak reference.
  for (const auto& candidate : model.Tabs()) {
    if (candidate.get() == tab) attempt->tab = candidate;
  }
  connectingTab_ = tab;
  connecting_ = true;
  showMessage(std::string(kConnecting), false);

  rtc::ControllerCallbacks callbacks = model.Callbacks(tab);
  auto windowHello = callbacks.OnHello;
  std::shared_ptr<WorkQueue> queue = queue_;
  // The window's own handler runs first, on the calling thread; the launcher's part is queued for
  // the UI thread. Holding the queue by shared pointer lets the callback reach it without going
  // through the launcher, and a stopped queue refuses the item.
  callbacks.OnHello = [windowHello, queue, this, attempt](const protocol::HelloMessage& hello) {
    if (windowHello) windowHello(hello);
    queue->Enqueue([this, attempt, hello] { helloReceived(attempt, hello); });
  };

  DialRequest& request = attempt->request;
  request.target = attempt->target;
  request.pin = pin;
  request.signalServer = data.signalServer;
  request.key = key;
  request.identity.token = data.authToken;
  request.identity.deviceID = data.deviceId;
  request.identity.keyPEM = opts_.Config->DeviceKeyPEM();
  // Reads the folder at the time of the call, so a folder changed during the session takes effect.
  request.identity.fileDestination = [config = opts_.Config] {
    return config->Snapshot().fileTransferDir;
  };
  request.callbacks = std::move(callbacks);

  // Started last, because the worker reads the request from its own thread.
  startWorker([this, attempt] { runAttempt(attempt); });
}

// Runs on a worker: dials, posts the result to the UI thread, then stays with the session until it
// has closed.
void Launcher::runAttempt(std::shared_ptr<Attempt> attempt) {
  DialOutcome outcome;
  if (services_.connector) {
    outcome = Dial(*services_.connector, attempt->ctx, attempt->request,
                   [config = opts_.Config](const std::string& key) {
                     // A PIN that cannot be forgotten is offered once more
                     // and rejected again: nothing worse follows.
                     (void)config->ForgetTargetPIN(key);
                   });
  } else {
    outcome.err = base::Error::New("no connector");
  }
  std::shared_ptr<DialedSession> session = outcome.session;
  const bool accepted =
      post([this, attempt, session, err = outcome.err] { complete(attempt, session, err); });
  if (!session) return;
  // Nobody will own the session once the launcher has stopped: neither
  // when it refused the completion nor when it dropped it unrun.
  if (!accepted) (void)session->Close();
  // Waiting in steps of 100 ms lets one loop watch both the session's end and the launcher's.
  // Close may be called again on later rounds until the closed signal appears.
  while (!session->Closed().WaitFor(std::chrono::milliseconds(100))) {
    if (ctx_.IsDone()) (void)session->Close();
  }
  // Once a LAN session has ended, its tab is closed from here. The tab is touched only on the UI
  // thread, and the weak reference covers a tab that went earlier.
  if (outcome.lan && accepted) {
    post([attempt] {
      std::shared_ptr<RemoteTab> tab = attempt->tab.lock();
      if (tab && !tab->closed && !attempt->window->Model().Closed()) {
        attempt->window->Model().CloseTab(tab.get());
      }
    });
  }
}

// True while the attempt's tab is open in the launcher's present window; a replaced window or a
// closed tab makes its late results stale.
bool Launcher::isCurrentTab(const Attempt& attempt) const {
  std::shared_ptr<RemoteTab> tab = attempt.tab.lock();
  return attempt.window == remote_ && remote_ && !remote_->Model().Closed() && tab && !tab->closed;
}

void Launcher::complete(const std::shared_ptr<Attempt>& attempt,
                        std::shared_ptr<DialedSession> session, const base::Error& err) {
  if (isCurrentTab(*attempt)) {
    RemoteTab* tab = attempt->tab.lock().get();
    // Cleared before CloseTab, whose handlers may run tabClosed or remoteClosed. The failure text
    // follows that call, so a message set during it does not hide the reason.
    connecting_ = false;
    connectingTab_ = nullptr;
    if (!session) {
      attempt->window->Model().CloseTab(tab);
      showMessage(std::string(kConnectFailedPrefix) + err.Message(), true);
      return;
    }
    attempt->window->Model().AttachSession(tab, session->ForTab());
    return;
  }
  if (session) {
    // The tab is gone, so the session has no taker. Closing it on a worker spares the UI thread
    // the wait.
    startWorker([session] {
      // Nobody is left to show this close's error to.
      (void)session->Close();
    });
  }
  // A stale attempt may still report its failure, but only while it is the newest one and the
  // launcher is running.
  if (err && attempt->generation == connectGeneration_ && !ctx_.IsDone()) {
    connecting_ = false;
    showMessage(std::string(kConnectFailedPrefix) + err.Message(), true);
  }
}

void Launcher::helloReceived(const std::shared_ptr<Attempt>& attempt,
                             const protocol::HelloMessage& hello) {
  if (!isCurrentTab(*attempt)) return;
  if (attempt->generation == connectGeneration_) showMessage(std::string(kConnected), false);
  const discovery::ConfigData data = opts_.Config->Snapshot();
  const discovery::SavedDevice device = RecordedDevice(attempt->target, hello, data.userId);
  // A true error means the entry was not stored. The PIN is recorded here, after the host's hello,
  // so one that got no session is not saved by this flow.
  if (opts_.Config->RecordConnection(device, attempt->pin)) {
    showMessage(std::string(kRecordFailed), true);
    return;
  }
  bookChanged(base::Error());
}

void Launcher::remoteClosed(LauncherRemote* window) {
  // A window that was already replaced must not clear its successor.
  if (remote_.get() == window) remote_ = nullptr;
  connecting_ = false;
  connectingTab_ = nullptr;
  showMessage(std::string(kRemoteSessionClosed), false);
  host_.Present();
  host_.SetFocus(LauncherFocus::Target);
}

void Launcher::tabClosed(RemoteTab& tab) {
  // Closing some other tab leaves the running attempt marked as connecting.
  if (&tab == connectingTab_) {
    connecting_ = false;
    connectingTab_ = nullptr;
  }
}

}  // namespace velto::winui
