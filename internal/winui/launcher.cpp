/*
 * Runs the main window's state, painting, hit-testing and actions on the UI thread, while slow
 * work runs on counted worker threads. Workers leave the painted state alone: they hand closures
 * to post, which puts them on queue_, and the queue drains them on the UI thread, so the members
 * need no locks. Layout is a set of literal coordinates, written once in the paint methods and
 * again in Click and deviceAt, so the two sides must change together. Start comes after the window
 * exists, Destroyed stops the queue, and Finish blocks until the workers and remote windows have
 * ended.
 */
#include "internal/winui/launcher.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "internal/base/timestamp.h"
#include "internal/base/unicode_space.h"
#include "internal/base/version.h"

namespace velto::winui {

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultPort = 19384;
constexpr auto kCopiedShown = 2s;
constexpr auto kToastShown = 5s;
constexpr auto kScanWait = 1200ms;

constexpr std::string_view kCopied = "已复制";
constexpr std::string_view kSecurityTitle = "安全设置 · 本机确认";
constexpr std::string_view kSecurityText =
    "当前有其他账号正在远程控制本机。\n请由本机使用者确认访问或修改安全设置。";

// Both ends count, so a rectangle at x = 284 with width 468 is tested as 284 to 751, its last
// unit, not 752.
bool Inside(int v, int low, int high) { return v >= low && v <= high; }

// An address that contains a colon is IPv6 and gets brackets, so that the port's colon can be told
// apart: "fe80::1" with port 19384 becomes "[fe80::1]:19384".
std::string HostAddress(const discovery::LANHost& host) {
  const std::string address =
      host.address.find(':') != std::string::npos ? "[" + host.address + "]" : host.address;
  return address + ":" + std::to_string(host.port);
}

// Adapts ValidPIN to the validator that PromptText takes: an empty error accepts the text, any
// other carries the message for the user.
base::Error ValidPINText(const std::string& text) {
  if (ValidPIN(text)) return base::Error();
  return base::Error::New("请输入有效的 6 位数字密码");
}

}  // namespace

Launcher::Launcher(LauncherHost& host, LauncherServices services, LauncherOptions options,
                   const base::Context& parent)
    : host_(host), services_(std::move(services)), opts_(std::move(options)) {
  if (opts_.Port == 0) opts_.Port = kDefaultPort;
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  // One wake per item; the wake holds the queue, never the launcher, and a
  // stopped queue runs nothing.
  auto self = std::make_shared<std::weak_ptr<WorkQueue>>();
  // The wake needs a pointer to the queue it belongs to, which does not exist yet, so it reads one
  // from a shared cell filled just after construction. The cell holds a weak pointer because a
  // strong one would make the queue own itself and never be freed.
  queue_ = std::make_shared<WorkQueue>([post = services_.post, self] {
    if (!post) return;
    // The weak pointer is copied out of the cell when the wake fires, so a closure still waiting
    // in the UI thread's message queue does not keep the work queue alive.
    post([weak = *self] {
      if (auto queue = weak.lock()) queue->Drain();
    });
  });
  *self = queue_;
}

// Workers capture this, so the members may not go away before Finish has waited for them.
Launcher::~Launcher() {
  if (!finished_) Finish();
}

// The copied notice and the toast both take their deadlines from this clock, so a supplied now
// moves the two together.
Launcher::Clock::time_point Launcher::now() const {
  return services_.now ? services_.now() : Clock::now();
}

bool Launcher::post(std::function<void()> work) { return queue_->Enqueue(std::move(work)); }

void Launcher::startWorker(std::function<void()> body) {
  // Counted before the thread exists; counting inside it would let Finish's Wait return before a
  // new worker had registered.
  workers_.Add();
  std::thread([this, body = std::move(body)] {
    // A worker's failure must not take the process down; what it would
    // have reported is lost with it.
    try {
      body();
    } catch (const std::exception&) {
    }
    // Reached after a caught exception too, otherwise Finish would wait forever. It must stay the
    // thread's last use of the launcher, which may be destroyed as soon as the count reaches zero.
    workers_.Done();
  }).detach();
}

// Does its work once; a second call would start the workers and subscribe to the configuration
// again.
void Launcher::Start() {
  if (started_) return;
  started_ = true;
  if (services_.lanIPs) lanIPs_ = services_.lanIPs();
  host_.ApplyTheme(opts_.Config->Snapshot().theme);
  host_.ShowEdits(tab_ == 0);
  host_.SetFocus(LauncherFocus::Target);

  // The end of the run closes the window from the UI thread.
  ctx_.Done().Subscribe(
      [queue = queue_, this] { queue->Enqueue([this] { host_.CloseWindow(); }); });

  if (opts_.Events) {
    startWorker([this] {
      // Next is tied to ctx_, and the worker ends when it yields no event.
      while (std::optional<Event> event = opts_.Events->Next(ctx_)) {
        Event e = std::move(*event);
        // The closure takes a copy because e is still needed if post refuses it. In that case the
        // queue has stopped and no dialog can appear, so the asker is told no at once instead of
        // being left waiting.
        if (!post([this, e] { handleEvent(e); }) && e.Result) e.Result->Offer(false);
      }
    });
  }
  // A theme saved elsewhere (preferences, the local API) reaches every
  // window; a changed device book or PIN shows.
  changes_ = opts_.Config->SubscribeChanges();
  // The worker only turns change signals into UI work; the configuration is read inside the posted
  // closure, so it applies the theme current at that moment.
  startWorker([this, queue = changes_.queue] {
    while (queue->Wait(ctx_)) {
      post([this] {
        host_.ApplyTheme(opts_.Config->Snapshot().theme);
        host_.Invalidate();
      });
    }
  });

  if (!opts_.ConnectTarget.empty()) {
    fillTarget(opts_.ConnectTarget);
    // The boxes are filled at once, but the connection starts from the queue, after Start has
    // returned.
    post([this] { connect(); });
  }
}

// Does not wait for the workers, since that would block the UI thread while the window goes away;
// Finish does the waiting. Work posted from here on is dropped.
void Launcher::Destroyed() {
  cancel_();
  queue_->Stop();
  if (changes_.unsubscribe) changes_.unsubscribe();
}

// Leaves the queue running, so closures already posted still execute until Destroyed. Cancelling
// also fires the subscription made in Start, which queues CloseWindow, so this method has to
// tolerate being called again; the Closed check covers the remote window.
void Launcher::CloseRequested() {
  cancel_();
  if (remote_ && !remote_->Model().Closed()) remote_->Destroy();
}

// The order matters. Cancelling releases workers that wait on ctx_, and stopping the queue makes
// their late posts fail. Only then are the windows destroyed and the two blocking waits entered.
// Waiting before cancelling could hang on a worker that still waits for events.
void Launcher::Finish() {
  if (finished_) return;
  finished_ = true;
  cancel_();
  queue_->Stop();
  if (changes_.unsubscribe) changes_.unsubscribe();
  // remotes_ is walked rather than remote_ alone, because windows other than the current one may
  // still be closing.
  for (const auto& window : remotes_) {
    if (!window->Model().Closed()) window->Destroy();
  }
  workers_.Wait();
  for (const auto& window : remotes_) window->Model().CloseDone().Wait();
}

std::string Launcher::PIN() const { return opts_.Config->PIN(); }

void Launcher::showMessage(std::string text, bool error) {
  message_ = std::move(text);
  errorMessage_ = error;
  host_.Invalidate();
}

// ---- Painting ----

void Launcher::Paint(Canvas& canvas) {
  // One snapshot serves the whole frame, so the sidebar and the page cannot show two different
  // states of the configuration.
  const discovery::ConfigData data = opts_.Config->Snapshot();
  const Theme& theme = CurrentTheme();
  canvas.Fill({0, 0, kLauncherWidth, kLauncherHeight}, theme.background);
  paintSidebar(canvas, data);
  canvas.Rounded({284, 24, 468, 39}, theme.card);
  // The painted tabs are a little smaller than their click areas: Click splits the card at x =
  // 518, taking 284 to 517 and 518 to 751, so the gap between the tabs still reacts.
  const Rect tabs[2] = {{288, 28, 228, 31}, {520, 28, 228, 31}};
  const char* labels[2] = {"远程控制", "局域网发现"};
  for (int i = 0; i < 2; ++i) {
    const bool active = i == tab_;
    canvas.Rounded(tabs[i], active ? theme.selection : theme.card);
    canvas.Text(labels[i], FontStyle::Button, tabs[i], active ? theme.accent : theme.muted,
                TextAlign::Centre);
  }
  if (tab_ == 0) {
    paintConnectPage(canvas, data);
  } else {
    paintLANPage(canvas);
  }
}

// Click repeats these rectangles as inclusive ranges. The theme button at y = 367 with height 29,
// for example, is tested there as 367 to 395.
void Launcher::paintSidebar(Canvas& canvas, const discovery::ConfigData& data) {
  const Theme& theme = CurrentTheme();
  canvas.Fill({0, 0, 256, kLauncherHeight}, theme.sidebar);
  canvas.Fill({255, 0, 1, kLauncherHeight}, theme.border);
  canvas.Text("Velto", FontStyle::Brand, {24, 20, 130, 40}, theme.text, TextAlign::Left);
  const StateBadge badge = SignalBadge(opts_.SignalConnected && opts_.SignalConnected(), theme);
  canvas.Text(badge.text, FontStyle::Small, {164, 28, 72, 28}, badge.color, TextAlign::Centre);

  if (!data.authToken.empty()) {
    canvas.Text(data.username, FontStyle::Normal, {24, 78, 146, 34}, theme.text, TextAlign::Left);
    canvas.Button("退出", {180, 78, 56, 34}, false);
  } else {
    canvas.Button("登录 / 注册", {20, 78, 216, 34}, false);
  }

  // One deadline serves both copyable fields, and copied_ tells which of them shows the notice.
  // Nothing fires at the deadline itself; the text goes back at the next repaint, at the latest
  // the one Timer asks for.
  const bool copiedShown = now() < copiedUntil_;
  canvas.Text("本机识别码", FontStyle::Small, {24, 126, 208, 22}, theme.muted, TextAlign::Left);
  canvas.Rounded({20, 151, 216, 45}, theme.card);
  canvas.Text(
      copiedShown && copied_ == "id" ? std::string(kCopied) : DisplayDeviceID(data.deviceId),
      FontStyle::Mono, {24, 151, 208, 45}, theme.text, TextAlign::Centre);

  canvas.Text("临时密码", FontStyle::Small, {24, 210, 208, 22}, theme.muted, TextAlign::Left);
  canvas.Text(PIN(), FontStyle::Pin, {24, 239, 108, 34}, theme.text, TextAlign::Left);
  canvas.Button("刷新", {136, 241, 42, 29}, false);
  canvas.Button("自定义", {183, 241, 53, 29}, false);

  canvas.Text("局域网直连", FontStyle::Small, {24, 294, 208, 22}, theme.muted, TextAlign::Left);
  canvas.Rounded({20, 323, 216, 35}, theme.card);
  std::string lan = LANAddressText(lanIPs_, opts_.Port);
  // This placeholder is only painted. Click builds the address again and copies nothing when it is
  // empty.
  if (lan.empty()) lan = std::string(kNoLANAddress);
  if (copiedShown && copied_ == "ip") lan = std::string(kCopied);
  canvas.Text(lan, FontStyle::Normal, {28, 323, 200, 35}, theme.accentBlue, TextAlign::Centre);

  // The label names the theme a click switches to, not the current one.
  canvas.Button(theme.name == "light" ? "☾ 深色" : "☀ 浅色", {20, 367, 216, 29}, false);
  canvas.Button("⚙ 设置", {20, 404, 216, 36}, false);
  canvas.Button("信令服务器设置", {20, 453, 216, 36}, false);
  canvas.Text("v" + std::string(kVersion), FontStyle::Small, {24, 492, 208, 22}, theme.muted,
              TextAlign::Left);
}

std::vector<DeviceRow> Launcher::groupRows(const discovery::ConfigData& data) const {
  return GroupRows(data, collapsed_);
}

void Launcher::paintConnectPage(Canvas& canvas, const discovery::ConfigData& data) {
  const Theme& theme = CurrentTheme();
  canvas.Text("对方设备 ID 或局域网 IP", FontStyle::Small, {284, 78, 468, 24}, theme.muted,
              TextAlign::Left);
  canvas.Rounded({284, 105, 468, 39}, theme.card);
  canvas.Text("连接密码（已保存的设备可留空）", FontStyle::Small, {284, 145, 468, 24}, theme.muted,
              TextAlign::Left);
  canvas.Rounded({284, 171, 468, 39}, theme.card);
  // Drawn before the button and two units larger on each side, so that only its rim stays visible
  // as the focus ring.
  if (buttonFocus_ == 1) canvas.Rounded({282, 218, 472, 42}, theme.text);
  canvas.Button(connecting_ ? "正在连接…" : "开始远程控制", {284, 220, 468, 38}, true);
  canvas.Text(message_, FontStyle::Small, {284, 262, 468, 22},
              errorMessage_ ? theme.error : theme.accent, TextAlign::Left);

  canvas.Text("近期连接 · 最多 3 台", FontStyle::Small, {284, 282, 428, 22}, theme.muted,
              TextAlign::Left);
  const std::vector<discovery::SavedDevice> recent = opts_.Config->RecentThree();
  if (recent.empty()) {
    canvas.Text("连接过的设备会显示在这里", FontStyle::Small, {284, 309, 428, 30}, theme.muted,
                TextAlign::Left);
  }
  // Rows start at y = 306, 332 and 358; deviceAt divides by the same pitch of 26.
  for (size_t i = 0; i < recent.size() && i < 3; ++i) {
    const int y = 306 + 26 * static_cast<int>(i);
    canvas.Rounded({284, y, 468, 24}, theme.card);
    canvas.Text(DeviceLabel(recent[i]), FontStyle::Small, {296, y, 350, 24}, theme.text,
                TextAlign::Left);
    if (auto badge = DeviceBadge(recent[i], theme)) {
      canvas.Text(badge->text, FontStyle::Small, {660, y, 82, 24}, badge->color, TextAlign::Left);
    }
  }

  canvas.Text("设备分组 · 滚轮浏览", FontStyle::Small, {284, 387, 280, 26}, theme.muted,
              TextAlign::Left);
  canvas.Button("+ 新建分组", {624, 387, 128, 26}, false);
  const std::vector<DeviceRow> rows = groupRows(data);
  // The list may have shrunk since the last wheel step, through a folded group or a removed
  // device, so the clamped offset is stored back before it is used as an index.
  groupScroll_ = ClampGroupScroll(groupScroll_, rows.size());
  for (int k = 0; k < 3; ++k) {
    const size_t index = static_cast<size_t>(groupScroll_ + k);
    if (index >= rows.size()) break;
    const DeviceRow& row = rows[index];
    const int y = 418 + 27 * k;
    canvas.Rounded({284, y, 468, 25}, theme.card);
    if (row.header) {
      // A group without an entry counts as unfolded. Using find keeps painting from adding entries
      // to the map.
      auto folded = collapsed_.find(row.group.id);
      const bool collapsed = folded != collapsed_.end() && folded->second;
      canvas.Text(GroupHeaderText(row, collapsed), FontStyle::Small, {290, y, 458, 25},
                  theme.accent, TextAlign::Left);
      continue;
    }
    canvas.Text(DeviceLabel(row.device), FontStyle::Small, {302, y, 346, 25}, theme.text,
                TextAlign::Left);
    if (auto badge = DeviceBadge(row.device, theme)) {
      canvas.Text(badge->text, FontStyle::Small, {660, y, 82, 25}, badge->color, TextAlign::Left);
    }
  }
}

void Launcher::paintLANPage(Canvas& canvas) {
  const Theme& theme = CurrentTheme();
  canvas.Button(scanning_ ? "正在扫描…" : "扫描局域网设备", {284, 83, 428, 38}, true);
  canvas.Text(message_, FontStyle::Small, {284, 128, 428, 28}, theme.muted, TextAlign::Left);
  // Six rows with a pitch of 45 fill y = 165 to 434, the range Click tests. Further hosts stay in
  // hosts_ but are neither shown nor clickable.
  for (size_t i = 0; i < hosts_.size() && i < 6; ++i) {
    const int y = 165 + 45 * static_cast<int>(i);
    canvas.Rounded({284, y, 428, 39}, theme.card);
    canvas.Text(hosts_[i].hostname, FontStyle::Normal, {296, y, 195, 39}, theme.text,
                TextAlign::Left);
    canvas.Text(HostAddress(hosts_[i]), FontStyle::Small, {488, y, 212, 39}, theme.muted,
                TextAlign::Left);
  }
}

// ---- Pointer and keys ----

std::optional<Launcher::RowHit> Launcher::deviceAt(int x, int y) const {
  if (!Inside(x, 284, 751)) return std::nullopt;
  // Three rows of 26 units make 78, hence 306 to 383. The two units below each row count as part
  // of it: y = 340 gives 34 / 26 = 1, the second device.
  if (Inside(y, 306, 383)) {
    const std::vector<discovery::SavedDevice> recent = opts_.Config->RecentThree();
    const size_t index = static_cast<size_t>((y - 306) / 26);
    if (index >= recent.size()) return std::nullopt;
    RowHit hit;
    hit.device = recent[index];
    hit.recent = true;
    return hit;
  }
  if (Inside(y, 418, 498)) {
    const std::vector<DeviceRow> rows = groupRows(opts_.Config->Snapshot());
    // The offset is clamped again because the configuration may have changed since the last paint,
    // and this const method cannot store the result. With an offset of 2 and y = 450, 32 / 27 = 1
    // gives row 3.
    const size_t index =
        static_cast<size_t>(ClampGroupScroll(groupScroll_, rows.size()) + (y - 418) / 27);
    if (index >= rows.size()) return std::nullopt;
    RowHit hit;
    hit.device = rows[index].device;
    hit.group = rows[index].group;
    hit.header = rows[index].header;
    return hit;
  }
  return std::nullopt;
}

// Shared by single and double clicks. True means the point was used up and Click must look no
// further, even if the user then cancelled a dialog.
bool Launcher::deviceClick(int x, int y, bool connectNow) {
  if (tab_ != 0) return false;
  if (Inside(x, 624, 751) && Inside(y, 387, 412)) {
    newGroup();
    return true;
  }
  std::optional<RowHit> hit = deviceAt(x, y);
  if (!hit) return false;
  if (hit->header) {
    // Indexing creates a missing entry as false, so the first click on a header folds its group.
    collapsed_[hit->group.id] = !collapsed_[hit->group.id];
    host_.Invalidate();
    return true;
  }
  const std::string target = DeviceTarget(hit->device);
  // Both boxes are read before fillTarget overwrites them.
  const std::string oldTarget = host_.TargetText();
  const std::string oldPIN = host_.PINText();
  fillTarget(target);
  const discovery::ConfigData data = opts_.Config->Snapshot();
  // Clicking the device that is already entered must not wipe a PIN typed by hand, so it is put
  // back when no saved one was filled in. A PIN typed for a different target is not carried over.
  if (TargetKey(data, oldTarget) == TargetKey(data, target) && host_.PINText().empty()) {
    host_.SetPINText(oldPIN);
  }
  if (!connectNow) return true;
  // Reached only by a double click. A single click leaves the PIN box empty for the user to fill.
  if (host_.PINText().empty()) {
    std::optional<std::string> pin =
        PromptText(host_.Dialogs(), "连接设备", "请输入连接密码", "", true, ValidPINText);
    if (!pin) return true;
    host_.SetPINText(*pin);
  }
  connect();
  return true;
}

void Launcher::Click(int x, int y) {
  if (deviceClick(x, y, false)) return;
  const bool sidebar = Inside(x, 20, 235);
  const discovery::ConfigData data = opts_.Config->Snapshot();
  if (sidebar && Inside(y, 78, 111)) {
    // Signed out, the whole strip is one login button. Signed in, only the part from x = 180 is
    // the logout button, and a click on the user name does nothing.
    if (data.authToken.empty()) {
      if (services_.openLogin) services_.openLogin();
    } else if (x >= 180) {
      if (services_.logout) services_.logout();
    }
    return;
  }
  if (sidebar && Inside(y, 151, 195)) {
    copy(data.deviceId, "id");
    return;
  }
  if (y > 240 && y < 270) {
    if (Inside(x, 136, 177)) {
      base::Result<std::string> refreshed = opts_.Config->RefreshPIN();
      if (!refreshed.ok()) {
        showMessage(refreshed.error().Message(), true);
      } else {
        // A repaint is enough, because paintSidebar reads the PIN from the configuration each
        // time.
        host_.Invalidate();
      }
      return;
    }
    if (Inside(x, 183, 235)) {
      if (services_.openSettings) services_.openSettings("pin");
      return;
    }
  }
  if (sidebar) {
    if (Inside(y, 323, 357)) {
      const std::string lan = LANAddressText(lanIPs_, opts_.Port);
      if (!lan.empty()) copy(lan, "ip");
      return;
    }
    if (Inside(y, 367, 395)) {
      setTheme(CurrentTheme().name == "light" ? "dark" : "light");
      return;
    }
    if (Inside(y, 404, 439)) {
      if (services_.openPreferences) services_.openPreferences();
      return;
    }
    if (Inside(y, 453, 488)) {
      if (services_.openSettings) services_.openSettings("signal");
      return;
    }
  }
  if (Inside(y, 24, 62)) {
    if (Inside(x, 284, 517)) {
      switchTab(0);
      return;
    }
    if (Inside(x, 518, 751)) {
      switchTab(1);
      return;
    }
  }
  // Must come before the tests below: the LAN page's ranges overlap the connect page, and a click
  // on empty space there would otherwise start a scan or pick a host.
  if (tab_ == 0) {
    if (Inside(x, 284, 751) && Inside(y, 220, 257)) connect();
    return;
  }
  if (Inside(x, 284, 711) && Inside(y, 83, 120)) {
    scan();
    return;
  }
  if (Inside(x, 284, 711) && Inside(y, 165, 434)) {
    const size_t index = static_cast<size_t>((y - 165) / 45);
    // Only fills in the target, which also switches to the connect page; the user still enters the
    // PIN and starts the connection.
    if (index < hosts_.size() && index < 6) fillTarget(HostAddress(hosts_[index]));
  }
}

void Launcher::DoubleClick(int x, int y) { deviceClick(x, y, true); }

// Each call moves the list by one row, whatever the size of delta.
void Launcher::Wheel(int delta) {
  if (tab_ != 0) return;
  if (delta > 0) {
    groupScroll_ = std::max(groupScroll_ - 1, 0);
  } else {
    groupScroll_ = ClampGroupScroll(groupScroll_ + 1, groupRows(opts_.Config->Snapshot()).size());
  }
  host_.Invalidate();
}

bool Launcher::Key(std::string_view code, bool shift, LauncherFocus focus) {
  if (code == "Enter" || code == "NumpadEnter") {
    if (tab_ == 1) {
      scan();
    } else {
      connect();
    }
    return true;
  }
  // On the LAN page the edit boxes are hidden, so there is nothing to cycle through and the key is
  // left to the caller.
  if (code != "Tab" || tab_ != 0) return false;
  static constexpr LauncherFocus kCycle[3] = {LauncherFocus::Target, LauncherFocus::PIN,
                                              LauncherFocus::Window};
  int at = 0;
  while (at < 3 && kCycle[at] != focus) ++at;
  // Adding 2 modulo 3 is one step back without a negative index: from Target, Shift+Tab gives (0 +
  // 2) % 3 = 2, Window, and Tab from Window gives (2 + 1) % 3 = 0, Target.
  const LauncherFocus next = kCycle[(at + (shift ? 2 : 1)) % 3];
  // The button is painted rather than a real control, so window focus stands for it and this flag
  // draws its ring.
  buttonFocus_ = next == LauncherFocus::Window ? 1 : 0;
  host_.SetFocus(next);
  host_.Invalidate();
  return true;
}

void Launcher::Timer() {
  if (services_.lanIPs) lanIPs_ = services_.lanIPs();
  // A default time point means that no toast is pending. Without that test, every tick would clear
  // ordinary messages, which are meant to stay.
  if (toastUntil_ != Clock::time_point{} && now() >= toastUntil_) {
    message_.clear();
    errorMessage_ = false;
    toastUntil_ = {};
  }
  host_.Invalidate();
}

void Launcher::HandOver(const std::string& target) {
  host_.Present();
  if (target.empty()) return;
  // Filling and connecting share one closure, so no other queued work can change the target
  // between them.
  post([this, target] {
    fillTarget(target);
    connect();
  });
}

// ---- Actions ----

void Launcher::fillTarget(const std::string& text) {
  // Comes first because switchTab puts the focus on the target box, while this method has to end
  // with it on the PIN box.
  switchTab(0);
  host_.SetTargetText(text);
  const discovery::ConfigData data = opts_.Config->Snapshot();
  std::string pin;
  if (data.saveHistoryPIN) {
    auto saved = data.savedTargetPINs.find(TargetKey(data, text));
    if (saved != data.savedTargetPINs.end()) pin = saved->second;
  }
  // Set even when no PIN was found, so that the previous target's PIN does not stay next to the
  // new target. deviceClick relies on the empty box to notice this.
  host_.SetPINText(pin);
  host_.SetFocus(LauncherFocus::PIN);
}

void Launcher::switchTab(int tab) {
  tab_ = tab;
  // The edit boxes are system controls lying over the painted page, so painting the other page
  // would not cover them.
  host_.ShowEdits(tab == 0);
  host_.SetFocus(tab == 0 ? LauncherFocus::Target : LauncherFocus::Window);
  buttonFocus_ = 0;
  host_.Invalidate();
}

// The tag, "id" or "ip", selects the field that shows the notice. It is set only after the
// clipboard accepted the text.
void Launcher::copy(const std::string& text, const std::string& tag) {
  if (base::Error err = host_.SetClipboard(text)) {
    showMessage("复制失败：" + err.Message(), true);
    return;
  }
  copied_ = tag;
  copiedUntil_ = now() + kCopiedShown;
  host_.Invalidate();
}

void Launcher::scan() {
  // The flag is read and written on the UI thread only, so this plain test is enough to keep a
  // second scan from starting.
  if (scanning_) return;
  scanning_ = true;
  message_ = "搜索同一局域网中的 Velto…";
  host_.Invalidate();
  startWorker([this] {
    // Without a scan service the result is an empty list, reported as zero devices and not as a
    // failure.
    base::Result<std::vector<discovery::LANHost>> found =
        services_.scanLAN
            ? services_.scanLAN(kScanWait)
            : base::Result<std::vector<discovery::LANHost>>(std::vector<discovery::LANHost>{});
    // The result travels inside the closure, because hosts_ may be painted at the same moment the
    // worker finishes.
    post([this, found = std::move(found)] {
      scanning_ = false;
      if (!found.ok()) {
        hosts_.clear();
        showMessage("扫描失败：" + found.error().Message(), true);
        return;
      }
      hosts_ = *found;
      showMessage("发现 " + std::to_string(hosts_.size()) + " 台设备，点击设备即可连接", false);
    });
  });
}

void Launcher::setTheme(const std::string& name) {
  // Saving comes first, so a theme that could not be stored is not shown either.
  if (base::Error err = opts_.Config->SetTheme(name)) {
    showMessage("皮肤保存失败：" + err.Message(), true);
    return;
  }
  host_.ApplyTheme(name);
  host_.Invalidate();
}

void Launcher::newGroup() {
  std::optional<std::string> name =
      PromptText(host_.Dialogs(), "新建分组", "分组名称", "", false, NonemptyName);
  if (!name) return;
  char id[48];
  // Nanoseconds since the epoch serve as the group's ID. The prefix, a 64-bit number and the
  // terminator need at most 27 bytes, well within the buffer.
  std::snprintf(id, sizeof id, "group-%lld",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()));
  bookChanged(opts_.Config->SaveGroup(id, base::TrimSpace(*name), base::Timestamp{}));
}

void Launcher::contextMenu(int x, int y) {
  if (tab_ != 0) return;
  std::optional<RowHit> hit = deviceAt(x, y);
  if (!hit) return;
  // The menu's group indices refer to this snapshot. Resolving the choice against a newer one
  // could move the device to the wrong group if the list changed while the menu was open.
  const discovery::ConfigData data = opts_.Config->Snapshot();
  std::vector<MenuItem> items;
  if (hit->header) {
    if (hit->group.id == discovery::kDefaultGroupID) return;
    items = {{kMenuRenameGroup, "重命名分组", {}}, {kMenuDeleteGroup, "删除分组", {}}};
  } else {
    MenuItem move{0, "移动分组", {}};
    for (size_t i = 0; i < data.groups.size(); ++i) {
      move.submenu.push_back({kMenuMoveToGroup + static_cast<int>(i), data.groups[i].name, {}});
    }
    items = {{kMenuSaveToMyDevices, "保存至我的设备", {}},
             {kMenuSetRemark, "设置备注", {}},
             move,
             {kMenuShortcut, "创建快捷方式至桌面", {}},
             {kMenuPin, hit->device.pinned ? "取消置顶" : "置顶", {}},
             {kMenuDelete, "删除", {}}};
  }
  const int command = host_.PopupMenu(items, x, y);
  // Only a command of the menu shown acts, and only on its kind of row.
  const bool groupCommand = command == kMenuRenameGroup || command == kMenuDeleteGroup;
  if (command == 0 || groupCommand != hit->header) return;
  // Changes are made on a copy and saved as a whole device; the painted rows follow from the
  // configuration.
  discovery::SavedDevice device = hit->device;
  switch (command) {
    case kMenuRenameGroup: {
      std::optional<std::string> name = PromptText(host_.Dialogs(), "重命名分组", "分组名称",
                                                   hit->group.name, false, NonemptyName);
      if (!name) return;
      bookChanged(opts_.Config->SaveGroup(hit->group.id, *name, hit->group.createdAt));
      return;
    }
    case kMenuDeleteGroup:
      bookChanged(opts_.Config->RemoveGroup(hit->group.id));
      return;
    case kMenuSaveToMyDevices:
      device.groupId = std::string(discovery::kDefaultGroupID);
      bookChanged(opts_.Config->SaveDevice(device));
      return;
    case kMenuSetRemark: {
      std::optional<std::string> remark =
          PromptText(host_.Dialogs(), "设置备注", "设备备注", device.remark, false);
      if (!remark) return;
      device.remark = *remark;
      bookChanged(opts_.Config->SaveDevice(device));
      return;
    }
    case kMenuShortcut: {
      base::Error err = services_.createShortcut ? services_.createShortcut(device)
                                                 : base::Error::New("shortcuts are not available");
      if (err) {
        showMessage("创建快捷方式失败：" + err.Message(), true);
      } else {
        showMessage("已创建桌面快捷方式", false);
      }
      return;
    }
    case kMenuPin:
      device.pinned = !device.pinned;
      bookChanged(opts_.Config->SaveDevice(device));
      return;
    case kMenuDelete:
      bookChanged(opts_.Config->RemoveDevice(device.Key()));
      return;
    default:
      break;
  }
  // For commands below kMenuMoveToGroup the subtraction wraps to a huge index, so the next line
  // tests the command first. Command 102 selects data.groups[2].
  const size_t group = static_cast<size_t>(command - kMenuMoveToGroup);
  if (command >= kMenuMoveToGroup && group < data.groups.size()) {
    device.groupId = data.groups[group].id;
    bookChanged(opts_.Config->SaveDevice(device));
  }
}

void Launcher::RightClick(int x, int y) { contextMenu(x, y); }

// Receives the result of a local save. The change stays stored whatever the upload does, and
// without a signed-in account there is no upload.
void Launcher::bookChanged(const base::Error& err) {
  if (err) {
    showMessage(err.Message(), true);
    return;
  }
  host_.Invalidate();
  if (opts_.Config->Snapshot().authToken.empty()) return;
  if (bookSyncing_) {
    // Changes made during a sync share one follow-up run: three edits while one is under way lead
    // to a single further sync, not three.
    bookSyncAgain_ = true;
    return;
  }
  syncDeviceBook();
}

void Launcher::syncDeviceBook() {
  bookSyncing_ = true;
  // Cleared before the worker starts, so an edit made after this point sets it again and is not
  // missed.
  bookSyncAgain_ = false;
  startWorker([this] {
    base::Error err = services_.syncDevices ? services_.syncDevices(ctx_) : base::Error();
    post([this, err] {
      bookSyncing_ = false;
      if (err) showMessage("本地已保存；云端同步失败：" + err.Message(), true);
      // The sign-in is tested again because the user may have logged out while the sync ran.
      if (bookSyncAgain_ && !opts_.Config->Snapshot().authToken.empty()) syncDeviceBook();
    });
  });
}

// ---- The host's questions ----

void Launcher::handleEvent(const Event& event) {
  if (event.Consent) {
    // The asking side has stopped waiting: nobody would hear the answer.
    if (event.Context.IsDone()) return;
    const std::string text = "是否允许 " + event.Name + " / " + event.DeviceID +
                             " 连接本机？\n25 秒内未确认将自动拒绝。";
    const bool accepted = localConsent(event.Context, std::string(kConsentTitle), text);
    if (event.Result) event.Result->Offer(accepted);
    return;
  }
  // Applies to online notices only; consent requests were handled above and ignore this setting.
  if (!opts_.Config->Snapshot().onlineNotify) return;
  showMessage((event.Name.empty() ? event.DeviceID : event.Name) + std::string(kOnlineSuffix),
              false);
  // The deadline is checked only in Timer, so with a tick every 2 seconds the notice can last up
  // to about 7 seconds.
  toastUntil_ = now() + kToastShown;
}

bool Launcher::localConsent(const base::Context& ctx, const std::string& title,
                            const std::string& text) {
  std::function<void()> resume;
  // When suspending is possible, it decides alone and the question can be asked during a session.
  // Otherwise an existing external session is enough to refuse without asking.
  if (opts_.SuspendExternalInput) {
    resume = opts_.SuspendExternalInput();
    // A remote user must not be able to answer for the local one.
    if (!resume) return false;
  } else if (opts_.HasExternalSession && opts_.HasExternalSession()) {
    return false;
  }
  const bool accepted = host_.AskConsent(ctx, title, text);
  // Runs after either answer; leaving it out would keep the remote input suspended once the dialog
  // has closed.
  if (resume) resume();
  return accepted;
}

bool Launcher::securityConsent() {
  const discovery::ConfigData data = opts_.Config->Snapshot();
  // The question is needed only when the second factor is on and an external session exists. In
  // all other cases consent is given without a dialog.
  if (!data.secondFactorEnabled || !opts_.HasExternalSession || !opts_.HasExternalSession()) {
    return true;
  }
  // Derived from ctx_, so the question ends at the timeout or when the launcher shuts down,
  // whichever comes first.
  auto [ask, cancel] = base::WithTimeout(ctx_, kConsentTimeout);
  const bool accepted = localConsent(ask, std::string(kSecurityTitle), std::string(kSecurityText));
  cancel();
  return accepted;
}

}  // namespace velto::winui
