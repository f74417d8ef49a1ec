/*
 * Runs the tabbed remote window: it owns the tabs and their sessions, turns presses into actions
 * and paints the result through a host interface. Session callbacks do not change tab state
 * directly; they post closures that recheck the window and the tab when they run. What has to be
 * read outside those closures lives in atomics, in a mutex-guarded progress record, or in shared_,
 * which background workers keep alive. A tab goes from AddTab through Callbacks and AttachSession
 * to CloseTab, and Destroyed ends whatever is left. Sessions are closed on worker threads, which
 * Destroyed counts down without blocking.
 */
#include "internal/winui/remote_window.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <thread>
#include <tuple>

#include "internal/protocol/presets.h"
#include "internal/winui/file_window.h"

namespace velto::winui {

namespace {

using namespace std::chrono_literals;

constexpr auto kFinishedTransferShown = 3s;

// The casts matter: std::tolower is undefined for the negative values a plain char can hold, as in
// UTF-8 names.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Puts both dimensions in one word so that a single atomic exchange can compare and store them
// together. 1920x1080 becomes 0x07800438: the width in the upper 16 bits, the height in the lower.
std::uint32_t PackSize(int width, int height) {
  return (static_cast<std::uint32_t>(width) << 16) | (static_cast<std::uint32_t>(height) & 0xFFFF);
}

// Forwards each call unchanged. It shares ownership of the session, so file sessions obtained
// through Files are made from the same object.
class ControllerSessionAdapter final : public RemoteSession {
 public:
  explicit ControllerSessionAdapter(std::shared_ptr<rtc::ControllerSession> session)
      : session_(std::move(session)) {}
  base::Error SetQuality(std::string_view name) override { return session_->SetQuality(name); }
  base::Error SelectMonitor(int index) override { return session_->SelectMonitor(index); }
  base::Error RequestKeyframe() override { return session_->RequestKeyframe(); }
  base::Error SendClipboard(std::string_view text) override {
    return session_->SendClipboard(text);
  }
  base::Error SendMouseMove(double x, double y) override { return session_->SendMouseMove(x, y); }
  base::Error SendMouseButton(std::string_view button, std::string_view action, bool hasPos,
                              double x, double y) override {
    return session_->SendMouseButton(button, action, hasPos, x, y);
  }
  base::Error SendMouseWheel(std::int64_t dx, std::int64_t dy) override {
    return session_->SendMouseWheel(dx, dy);
  }
  base::Error SendKey(std::string_view code, std::string_view action, bool ctrl, bool alt,
                      bool shift, bool meta) override {
    return session_->SendKey(code, action, ctrl, alt, shift, meta);
  }
  base::Error SendText(std::string_view text) override { return session_->SendText(text); }
  base::Error SendFiles(const base::Context& ctx, const std::vector<std::string>& paths,
                        const std::string& remoteDir) override {
    return session_->SendFiles(ctx, paths, remoteDir);
  }
  void ReadFrameWithSeq(const FrameReader& read) const override {
    session_->ReadFrameWithSeq(read);
  }
  void ReadFrameChanges(std::uint64_t sinceSeq, const ChangeReader& read) const override {
    session_->ReadFrameChanges(sinceSeq, read);
  }
  base::Error Close() override { return session_->Close(); }
  std::shared_ptr<FileSession> Files() override { return FileSessionOf(session_); }

 private:
  std::shared_ptr<rtc::ControllerSession> session_;
};

}  // namespace

std::unique_ptr<RemoteSession> WrapSession(std::shared_ptr<rtc::ControllerSession> session) {
  if (!session) return nullptr;
  return std::make_unique<ControllerSessionAdapter>(std::move(session));
}

std::string RemoteTab::DisplayName() const {
  if (!label.empty()) return label;
  if (hello && !hello->DeviceID.empty()) return hello->DeviceID;
  return target;
}

RemoteWindow::RemoteWindow(RemoteWindowHost& host, Post post, Now now)
    : host_(host),
      post_(std::move(post)),
      now_(std::move(now)),
      shared_(std::make_shared<Shared>()) {
  // The context is handed to file transfers and cancelled in Destroyed.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
}

// Covers a window that is deleted without having been told of its destruction; closed_ keeps the
// teardown from running twice.
RemoteWindow::~RemoteWindow() {
  if (!closed_) Destroyed();
}

// The argument is only compared, not dereferenced, so a pointer to a tab that has since been
// removed simply gives nullptr. The returned shared pointer keeps the tab alive while the caller
// works on it, even if it is erased from tabs_ meanwhile.
std::shared_ptr<RemoteTab> RemoteWindow::find(const RemoteTab* tab) const {
  for (const auto& candidate : tabs_) {
    if (candidate.get() == tab) return candidate;
  }
  return nullptr;
}

// Takes over cancel in each case: it is called at once when the window is closed or the target
// already has a tab, since the new connection attempt is then not needed. In the second case the
// existing tab is selected and returned.
RemoteTab* RemoteWindow::AddTab(std::string target, std::string label,
                                std::function<void()> cancel) {
  if (closed_) {
    if (cancel) cancel();
    return nullptr;
  }
  if (RemoteTab* existing = FindTab(target)) {
    if (cancel) cancel();
    SelectTab(existing);
    return existing;
  }
  auto tab = std::make_shared<RemoteTab>();
  tab->target = std::move(target);
  tab->label = std::move(label);
  tab->cancel = std::move(cancel);
  tabs_.push_back(tab);
  SelectTab(tab.get());
  return tab.get();
}

RemoteTab* RemoteWindow::FindTab(std::string_view target) {
  for (const auto& tab : tabs_) {
    // The typed target matches regardless of case, while the device ID from the hello must match
    // exactly.
    if (EqualFold(tab->target, target) || (tab->hello && tab->hello->DeviceID == target)) {
      return tab.get();
    }
  }
  return nullptr;
}

// The checks run inside the closure because the window or the tab may close between posting and
// running. The closure shares ownership of the tab, so tab->closed can be read even after the tab
// has left tabs_.
void RemoteWindow::postToTab(const std::shared_ptr<RemoteTab>& tab,
                             std::function<void(RemoteTab&)> fn) {
  std::weak_ptr<Shared> weakShared = shared_;
  post_([this, weakShared, tab, fn = std::move(fn)] {
    auto shared = weakShared.lock();
    if (!shared || !shared->alive || closed_ || tab->closed) return;
    fn(*tab);
  });
}

// Builds the callbacks for one tab, or an empty set when the tab is not in this window. Each one
// copies what it needs and leaves changes to the tab's displayed state to a posted closure. Frames
// and file progress can arrive far faster than the window paints, so those two are merged before
// posting.
rtc::ControllerCallbacks RemoteWindow::Callbacks(RemoteTab* tabPtr) {
  std::shared_ptr<RemoteTab> tab = find(tabPtr);
  rtc::ControllerCallbacks callbacks;
  if (!tab) return callbacks;
  // The callbacks hold the tab, not the window: they may run after both are
  // gone, and then only post closures that find nothing to do.
  auto post = [this, tab](std::function<void(RemoteTab&)> fn) { postToTab(tab, std::move(fn)); };

  callbacks.OnHello = [this, post](const protocol::HelloMessage& hello) {
    post([this, hello](RemoteTab& t) {
      t.hello = hello;
      t.preset = hello.Preset;
      // Advice gathered before this hello no longer applies, so both the advisor and its pending
      // suggestion start over.
      t.advisor.Reset();
      t.suggestion.reset();
      if (&t == active_) UpdateTitle();
      host_.Invalidate();
    });
  };
  std::shared_ptr<Shared> shared = shared_;
  std::weak_ptr<RemoteTab> weakTab = tab;
  // Posts only when there is something to do: a new picture size, or a repaint of the active tab
  // that is not already queued. A background tab with a steady size therefore posts nothing per
  // frame.
  callbacks.OnFrame = [this, post, shared, weakTab](int width, int height) {
    auto t = weakTab.lock();
    if (!t) return;
    const std::uint32_t size = PackSize(width, height);
    const bool sizeChanged = t->latestFrameSize.exchange(size) != size;
    bool expected = false;
    // The tab is compared first, so a background tab cannot claim the flag. Once claimed, it stays
    // set until Paint or PaintPicture clears it, and frames arriving in between share that one
    // repaint.
    const bool repaint = shared->activePaintTab.load() == t.get() &&
                         shared->paintQueued.compare_exchange_strong(expected, true);
    if (!sizeChanged && !repaint) return;
    post([this, sizeChanged, repaint, width, height](RemoteTab& tab) {
      if (sizeChanged) {
        tab.frameW = width;
        tab.frameH = height;
      }
      if (!repaint) return;
      // A new size changes the fit, and the letterbox around it.
      if (sizeChanged) {
        host_.Invalidate();
      } else {
        host_.InvalidatePicture(PictureFit());
      }
    });
  };
  callbacks.OnTelemetry = [this, post](const rtc::TelemetrySample& sample) {
    post([this, sample](RemoteTab& t) {
      t.telemetry = sample;
      // A suggestion made under another preset is out of date once the host reports the change.
      if (sample.Preset != t.preset) t.suggestion.reset();
      t.preset = sample.Preset;
      // No result from the advisor leaves the current suggestion standing.
      if (auto suggestion = t.advisor.Update(sample, now_())) t.suggestion = *suggestion;
      if (&t == active_) {
        UpdateTitle();
        host_.Invalidate();
      }
    });
  };
  // A host's clipboard text replaces what the user copied here, so a host
  // gets to do that only while the user works with it: its tab is the active
  // one, the window has the keyboard focus and the user has already pressed
  // a key or a button in that tab. Text that arrives otherwise is dropped,
  // not kept for later: applied when the window comes back, it would replace
  // what the user copied elsewhere in the meantime, likely to paste it here.
  callbacks.OnClipboard = [this, post](const std::string& text) {
    post([this, text](RemoteTab& t) {
      if (&t != active_ || !t.userInput || !host_.HasKeyboardFocus()) return;
      host_.WriteClipboardText(text);
    });
  };
  callbacks.OnStatus = [this, post](const std::string& text) {
    post([this, text](RemoteTab& t) {
      t.status = text;
      if (&t == active_) UpdateTitle();
    });
  };
  callbacks.OnError = [this, post](const base::Error& err) {
    post([this, text = err.Message()](RemoteTab& t) {
      t.status = text;
      if (&t == active_) UpdateTitle();
    });
  };
  callbacks.OnStateChange = [this, post](rtc::PeerConnectionState state) {
    // Only states that end the connection pass; connecting and connected need no action here.
    if (state != rtc::PeerConnectionState::Disconnected &&
        state != rtc::PeerConnectionState::Failed && state != rtc::PeerConnectionState::Closed) {
      return;
    }
    post([this](RemoteTab& t) { CloseTab(&t); });
  };
  // Stores the newest progress and posts one closure for however many updates arrive before it
  // runs. Intermediate percentages are overwritten, which is harmless as only the latest is shown.
  callbacks.OnFileProgress = [this, post, weakTab](const rtc::FileProgress& progress) {
    auto t = weakTab.lock();
    if (!t) return;
    {
      std::lock_guard lock(t->fileProgressMu);
      t->latestFileProgress = progress;
    }
    bool expected = false;
    if (!t->fileProgressPending.compare_exchange_strong(expected, true)) return;
    post([this](RemoteTab& tab) { onFileProgressUI(&tab); });
  };
  return callbacks;
}

// The pending flag is cleared before the record is copied. An update that comes after the clearing
// posts a new closure; with the order reversed, one stored between the copy and the clearing would
// stay unseen until the next update.
void RemoteWindow::onFileProgressUI(RemoteTab* tab) {
  tab->fileProgressPending.store(false);
  {
    std::lock_guard lock(tab->fileProgressMu);
    tab->fileProgress = tab->latestFileProgress;
  }
  const bool finished = tab->fileProgress.Done || !tab->fileProgress.Error.empty();
  // A zero time point means the transfer is still running and its panel has no end time;
  // ProgressTimer skips such tabs.
  tab->fileProgressUntil = finished ? now_() + kFinishedTransferShown : RemoteClock::time_point{};
  progressTimer_ = true;
  host_.SetProgressTimer(true);
  if (tab == active_) host_.Invalidate();
}

// Removes the panels whose time is up and stops the timer once no finished transfer waits to be
// hidden. A transfer still running does not keep the timer on, because its next progress update
// starts it again.
void RemoteWindow::ProgressTimer() {
  const auto now = now_();
  bool waiting = false;
  for (const auto& tab : tabs_) {
    if (tab->fileProgressUntil == RemoteClock::time_point{}) continue;
    if (now >= tab->fileProgressUntil) {
      tab->fileProgress = {};
      tab->fileProgressUntil = {};
      if (tab.get() == active_) host_.Invalidate();
    } else {
      waiting = true;
    }
  }
  if (!waiting && progressTimer_) {
    progressTimer_ = false;
    host_.SetProgressTimer(false);
  }
}

void RemoteWindow::readPictureSize(RemoteTab& tab) {
  if (!tab.session) return;
  // The size is taken from the frame the session already holds. When it holds none, the tab keeps
  // the size it had.
  tab.session->ReadFrameWithSeq([&tab](const std::uint8_t*, int width, int height, std::uint64_t) {
    if (width > 0 && height > 0) {
      tab.frameW = width;
      tab.frameH = height;
    }
  });
}

// A session can arrive after its tab or the window was closed; it is then closed instead of being
// attached.
void RemoteWindow::AttachSession(RemoteTab* tabPtr, std::unique_ptr<RemoteSession> session) {
  std::shared_ptr<RemoteTab> tab = find(tabPtr);
  if (closed_ || !tab || tab->closed) {
    closeSessionAsync(std::move(session));
    return;
  }
  tab->session = std::shared_ptr<RemoteSession>(std::move(session));
  // Needed although SelectTab also reads the size: it does so only when the active tab changes,
  // and this tab is usually active since AddTab.
  readPictureSize(*tab);
  SelectTab(tab.get());
  host_.ShowWindow();
}

// Closes on a detached thread so that a slow Close does not hold up the window. The worker is
// counted before its thread starts, so a Wait that follows cannot miss it, and it drops its
// reference to the session before it reports itself done.
void RemoteWindow::closeSessionAsync(std::shared_ptr<RemoteSession> session) {
  if (!session) return;
  shared_->closeWorkers.Add();
  std::thread([shared = shared_, session = std::move(session)]() mutable {
    // Nobody is left to show a close error to; the session logs its own.
    (void)session->Close();
    session.reset();
    shared->closeWorkers.Done();
  }).detach();
}

void RemoteWindow::SelectTab(RemoteTab* tabPtr) {
  std::shared_ptr<RemoteTab> tab = find(tabPtr);
  if (closed_ || !tab || tab->closed) return;
  if (tab.get() != active_) {
    // Runs while active_ still names the previous tab, so the host lets go of held input before
    // the switch.
    host_.ReleaseInput();
    host_.ReleaseMouseCapture();
    active_ = tab.get();
    shared_->activePaintTab.store(active_);
    if (tab->session) {
      readPictureSize(*tab);
      // A refused request only delays the picture until the next change.
      (void)tab->session->RequestKeyframe();
    }
  }
  // Scrolls the strip just far enough to show the tab. With room for 6 tabs and offset 0,
  // selecting index 7 sets the offset to 7 - 6 + 1 = 2, which shows tabs 2 to 7.
  const int index = static_cast<int>(std::find(tabs_.begin(), tabs_.end(), tab) - tabs_.begin());
  const int capacity = Layout().capacity;
  if (index < tabOffset_) tabOffset_ = index;
  if (index >= tabOffset_ + capacity) tabOffset_ = index - capacity + 1;
  UpdateTitle();
  host_.Invalidate();
}

// Marks the tab closed first, so closures already posted for it and a repeated call do nothing.
// The cancel function is moved out before it is called, so it cannot run a second time.
void RemoteWindow::stopTab(RemoteTab* tab) {
  if (tab->closed) return;
  tab->closed = true;
  if (auto cancel = std::move(tab->cancel)) cancel();
  tab->cancel = nullptr;
  closeSessionAsync(std::move(tab->session));
  if (onTabClosed) onTabClosed(*tab);
}

// The local shared pointer keeps the tab alive after it is erased from tabs_. active_ and
// activePaintTab are cleared before the tab is stopped, so frames still arriving ask for no
// repaint.
void RemoteWindow::CloseTab(RemoteTab* tabPtr) {
  std::shared_ptr<RemoteTab> tab = find(tabPtr);
  if (closed_ || !tab || tab->closed) return;
  if (tab.get() == active_) {
    host_.ReleaseInput();
    host_.ReleaseMouseCapture();
    active_ = nullptr;
    shared_->activePaintTab.store(nullptr);
  }
  stopTab(tab.get());
  auto at = std::find(tabs_.begin(), tabs_.end(), tab);
  const size_t index = static_cast<size_t>(at - tabs_.begin());
  tabs_.erase(at);
  if (!tabs_.empty() && !active_) {
    // The tab that moved into the closed one's place becomes active, or the last one if there is
    // none: closing index 2 of 3 selects min(2, 1) = 1.
    SelectTab(tabs_[std::min(index, tabs_.size() - 1)].get());
  }
  host_.Invalidate();
  // Comes last, since destroying the window ends the use of its state.
  if (tabs_.empty()) host_.DestroyWindow();
}

namespace {

// The host puts what is pasted into the folder its user is looking at.
constexpr const char* kActiveFolder = "__ACTIVE_EXPLORER__";

}  // namespace

void RemoteWindow::showTransferFailure(RemoteTab& tab, const std::string& error) {
  rtc::FileProgress failed;
  // Paint draws the panel only for a transfer with a non-empty ID, so a failure that never got one
  // needs this.
  failed.TransferID = "paste";
  failed.Error = error;
  tab.fileProgress = failed;
  tab.fileProgressUntil = now_() + kFinishedTransferShown;
  progressTimer_ = true;
  host_.SetProgressTimer(true);
  if (&tab == active_) host_.Invalidate();
}

// Starts one transfer at a time per tab: while filePasting is set, another paste is ignored. The
// flag is cleared by the posted result, whether the transfer succeeded or failed.
void RemoteWindow::PasteFiles(std::vector<std::string> paths) {
  std::shared_ptr<RemoteTab> tab = find(active_);
  if (closed_ || !tab || tab->closed || !tab->session || tab->filePasting || paths.empty()) {
    return;
  }
  host_.ReleaseInput();
  tab->filePasting = true;
  shared_->closeWorkers.Add();
  // The worker touches nothing of the window: it posts its result, which
  // the UI thread applies only while the window and the tab are there.
  std::thread([session = tab->session, paths = std::move(paths), ctx = ctx_, post = post_,
               shared = shared_, tab, self = this]() mutable {
    base::Error err;
    // An exception leaving a thread's function would end the whole process, so it is turned into
    // an error for the panel.
    try {
      err = session->SendFiles(ctx, paths, kActiveFolder);
    } catch (const std::exception& e) {
      err = base::Error::New(e.what());
    }
    session.reset();
    post([err, weakShared = std::weak_ptr<Shared>(shared), tab, self] {
      // self is a plain pointer and is used only after this check has shown that the window is
      // still alive.
      auto live = weakShared.lock();
      if (!live || !live->alive || tab->closed) return;
      tab->filePasting = false;
      if (err) self->showTransferFailure(*tab, err.Message());
    });
    shared->closeWorkers.Done();
  }).detach();
}

// Needs a tab with a session. When the request fails, the preset and the suggestion stay as they
// were, so the user can try again.
void RemoteWindow::applyPreset(RemoteTab& tab, const std::string& name) {
  if (tab.session->SetQuality(name)) return;
  // On "confirm" name refers to the string inside tab.suggestion, so it has to be copied before
  // the suggestion is reset.
  tab.preset = name;
  tab.advisor.Reset();
  tab.suggestion.reset();
}

// Runs a button's action by name. Those above the session check work on the window or the strip
// and also serve a tab that is still connecting; those below need a session. An unknown name
// returns without a repaint.
void RemoteWindow::Activate(std::string_view action) {
  if (closed_) return;
  const RemoteLayout layout = Layout();
  if (action == "next-tabs") {
    // Stops at the last full page: with 10 tabs and room for 6, the offset goes no further than 4.
    tabOffset_ =
        std::min(tabOffset_ + 1, std::max(0, static_cast<int>(tabs_.size()) - layout.capacity));
    host_.Invalidate();
    return;
  }
  if (action == "previous-tabs") {
    tabOffset_ = std::max(0, tabOffset_ - 1);
    host_.Invalidate();
    return;
  }
  if (action == "add") {
    host_.ReleaseInput();
    host_.Minimize();
    host_.FocusOwner();
    return;
  }
  if (action == "close") {
    if (active_) CloseTab(active_);
    return;
  }
  if (action == "fullscreen") {
    host_.ToggleFullscreen();
    host_.Invalidate();
    return;
  }
  RemoteTab* tab = active_;
  if (!tab || !tab->session) return;
  if (protocol::FindPreset(action)) {
    applyPreset(*tab, std::string(action));
  } else if (action == "confirm") {
    if (tab->suggestion) applyPreset(*tab, tab->suggestion->Preset);
  } else if (action == "dismiss") {
    tab->advisor.Dismiss(now_());
    tab->suggestion.reset();
  } else if (action == "monitor") {
    if (!tab->hello) return;
    const auto& monitors = tab->hello->Monitors;
    // Finds the current monitor by its Index, not by its place in the list, then takes the next
    // entry and wraps round: with indexes 0, 1 and 2, monitor 2 is followed by 0.
    auto at = std::find_if(monitors.begin(), monitors.end(), [&](const protocol::MonitorInfo& m) {
      return m.Index == tab->hello->ActiveMonitor;
    });
    if (at == monitors.end() || monitors.size() < 2) return;
    ++at;
    if (at == monitors.end()) at = monitors.begin();
    if (!tab->session->SelectMonitor(at->Index)) {
      tab->hello->ActiveMonitor = at->Index;
      tab->frameW = 0;
      tab->frameH = 0;
    }
  } else if (action == "files") {
    host_.OpenFileTransfer(*tab);
  } else if (action == "clipboard") {
    auto text = host_.ReadClipboardText();
    if (text.ok()) (void)tab->session->SendClipboard(*text);
  } else {
    return;
  }
  UpdateTitle();
  host_.Invalidate();
}

std::string RemoteWindow::Title() const {
  const RemoteTab* tab = active_;
  if (!tab) return "Velto · 正在连接…";
  const rtc::TelemetrySample& t = tab->telemetry;
  // A relay takes precedence. Otherwise one known candidate type is enough to call the path
  // direct, and with neither the tab counts as still connecting.
  const char* path = t.Relay ? "TURN中继"
                     : (!t.LocalCandidateType.empty() || !t.RemoteCandidateType.empty()) ? "P2P直连"
                                                                                         : "连接中";
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, "%.0fms · %.0fFPS · %.2fMbps", t.RTTMs, t.HostFPS,
                t.BitrateKbps / 1000);
  std::string title = "Velto · " + tab->DisplayName() + " · " + numbers + " · " +
                      RemotePresetLabel(tab->preset) + " · " + path;
  if (!tab->status.empty()) title += " · " + tab->status;
  return title;
}

// Opens the gate for the tab's OnClipboard, which drops the host's text until this has been
// called.
void RemoteWindow::NoteUserInput() {
  if (!closed_ && active_ && !active_->closed) active_->userInput = true;
}

void RemoteWindow::UpdateTitle() {
  if (closed_ || !active_) return;
  host_.SetTitle(Title());
}

// Builds the layout afresh from the current state on each call, so there is no cached copy to keep
// up to date. Callers must take a new one after changing tabs, size or suggestion.
RemoteLayout RemoteWindow::Layout() const {
  RemoteLayoutInput in;
  in.width = Unscale(widthPx_, dpi_);
  in.height = Unscale(heightPx_, dpi_);
  in.tabs = tabs_.size();
  in.tabOffset = tabOffset_;
  if (active_) {
    in.preset = active_->preset;
    in.monitors = active_->hello ? active_->hello->Monitors.size() : 0;
    in.suggestion = active_->suggestion.has_value();
  }
  return LayoutRemoteWindow(in);
}

// The suggestion bar moves the top down, so the picture's fit changes when the bar appears or
// goes.
Rect RemoteWindow::ViewportPixels() const {
  const int top = Scale(Layout().viewportTop, dpi_);
  return Rect{0, top, widthPx_, std::max(0, heightPx_ - top)};
}

Rect RemoteWindow::PictureFit() const {
  if (!active_) return {};
  return RemoteFit(ViewportPixels(), active_->frameW, active_->frameH);
}

void RemoteWindow::Resize(int widthPixels, int heightPixels) {
  widthPx_ = std::max(0, widthPixels);
  heightPx_ = std::max(0, heightPixels);
  host_.Invalidate();
}

void RemoteWindow::SetDpi(int dpi) {
  if (dpi < 1 || dpi == dpi_) return;
  dpi_ = dpi;
  host_.Invalidate();
}

// Returns true when the press belonged to the window's own controls and false when the caller may
// handle it otherwise. A press on a disabled button or an empty part of the strip still counts as
// taken.
bool RemoteWindow::PointerPress(int x, int y, bool buttonHeld) {
  if (buttonHeld || closed_) return false;
  const int lx = Unscale(x, dpi_);
  const int ly = Unscale(y, dpi_);
  const RemoteLayout layout = Layout();
  if (ly < kTabStripHeight) {
    if (const RemoteButton* control = HitButton(layout.stripControls, lx, ly)) {
      if (!control->disabled) Activate(control->action);
      return true;
    }
    // Close boxes lie inside their tabs, so they are tested first; otherwise a press on one would
    // only select the tab.
    for (const RemoteTabButton& tab : layout.tabs) {
      if (tab.close.Contains(lx, ly)) {
        CloseTab(tabs_[tab.index].get());
        // Must leave at once: closing the tab changes tabs_, and the indexes in this layout no
        // longer match it.
        return true;
      }
    }
    if (const RemoteTabButton* tab = HitTab(layout, lx, ly)) SelectTab(tabs_[tab->index].get());
    return true;
  }
  if (const RemoteButton* button = HitButton(layout.buttons, lx, ly)) {
    if (!button->disabled) Activate(button->action);
    return true;
  }
  return false;
}

bool RemoteWindow::Wheel(int x, int y, int delta, bool buttonHeld) {
  (void)x;
  // Only the tab strip scrolls; elsewhere the wheel is left to the caller.
  if (buttonHeld || closed_ || Unscale(y, dpi_) >= kTabStripHeight) return false;
  Activate(delta < 0 ? "next-tabs" : "previous-tabs");
  return true;
}

// Input is released while the window still counts as open. closed_ is set before the tabs are
// stopped, so calls back into the window from their handlers return early. Clearing alive then
// makes closures that are still queued do nothing.
void RemoteWindow::Destroyed() {
  if (closed_) return;
  host_.ReleaseInput();
  closed_ = true;
  shared_->activePaintTab.store(nullptr);
  if (progressTimer_) host_.SetProgressTimer(false);
  progressTimer_ = false;
  for (const auto& tab : tabs_) stopTab(tab.get());
  active_ = nullptr;
  shared_->alive = false;
  cancel_();
  // Waits on a thread of its own, so destruction does not block on slow sessions; closeDone is
  // closed once the counted workers have finished.
  std::thread([shared = shared_] {
    shared->closeWorkers.Wait();
    shared->closeDone.Close();
  }).detach();
  if (onClosed) {
    onClosed();
  } else {
    host_.FocusOwner();
  }
}

// Draws just the picture and returns false when there is none to draw or drawPicture fails. The
// flag is cleared before anything else: an early return that left it set would keep later frames
// from asking for a repaint, and a frame arriving during drawing can queue the next one.
bool RemoteWindow::PaintPicture(const PictureFn& drawPicture) {
  shared_->paintQueued.store(false);
  if (!active_ || !active_->session || active_->frameW == 0) return false;
  const Rect fit = PictureFit();
  return fit.w > 0 && fit.h > 0 && drawPicture(*active_->session, fit);
}

void RemoteWindow::Paint(Canvas& canvas, const PictureFn& drawPicture) {
  shared_->paintQueued.store(false);
  if (widthPx_ <= 0 || heightPx_ <= 0) return;
  const Theme& theme = CurrentTheme();
  const RemoteLayout layout = Layout();
  const int w = Unscale(widthPx_, dpi_);
  const int h = Unscale(heightPx_, dpi_);
  // Filled in pixels, so rounding in the layout units cannot leave an unpainted edge.
  canvas.FillPixels(Rect{0, 0, widthPx_, heightPx_}, theme.remoteBackground);

  canvas.Fill(Rect{0, 0, w, kTabStripHeight}, theme.remoteTab);
  for (const RemoteTabButton& button : layout.tabs) {
    const RemoteTab& tab = *tabs_[button.index];
    const bool isActive = &tab == active_;
    canvas.Fill(button.rect, isActive ? theme.remoteActiveTab : theme.remoteTab);
    if (isActive) canvas.Fill(Rect{button.rect.x, 0, button.rect.w, 2}, theme.accent);
    const Color text = isActive ? theme.text : theme.muted;
    const int nameX = button.rect.x + 12;
    canvas.Text(NulAsReplacement(tab.DisplayName()), FontStyle::Normal,
                Rect{nameX, 2, std::max(0, button.close.x - 4 - nameX), button.rect.h - 2}, text,
                TextAlign::Left);
    canvas.Text("×", FontStyle::Normal, button.close, text, TextAlign::Centre);
  }
  for (const RemoteButton& control : layout.stripControls) {
    canvas.Text(control.label, FontStyle::Normal, control.rect,
                control.disabled ? theme.disabled : theme.muted, TextAlign::Centre);
  }

  canvas.Fill(Rect{0, kTabStripHeight, w, kToolbarBottom - kTabStripHeight}, theme.sidebar);
  canvas.Fill(Rect{0, kToolbarBottom - 1, w, 1}, theme.border);

  if (layout.suggestionBar && active_) {
    canvas.Fill(Rect{0, kToolbarBottom, w, kSuggestionBarBottom - kToolbarBottom}, theme.selection);
    // Layout sets suggestionBar only when the active tab has a suggestion, so there is a value to
    // read here.
    const rtc::QualitySuggestion& s = *active_->suggestion;
    std::string text =
        s.Direction == "down" ? "当前网络较慢，建议切换至" : "当前网络稳定，建议切换至";
    text += RemotePresetLabel(s.Preset);
    canvas.Text(
        text, FontStyle::Normal,
        Rect{12, kToolbarBottom, std::max(0, w - 196 - 12), kSuggestionBarBottom - kToolbarBottom},
        theme.accent, TextAlign::Left);
  }

  for (const RemoteButton& button : layout.buttons) {
    Color fill = theme.card;
    Color label = theme.text;
    if (button.action == "close") {
      fill = theme.dangerBackground;
      label = theme.error;
    } else if (button.active) {
      fill = theme.selection;
      label = theme.accent;
    }
    // Comes after the colours above so that a disabled button looks disabled in each case, while
    // its fill stays.
    if (button.disabled) label = theme.disabled;
    canvas.Fill(button.rect, fill);
    canvas.Text(button.label, FontStyle::Normal, button.rect, label, TextAlign::Centre);
  }

  if (active_ && active_->session && drawPicture) {
    const Rect fit = PictureFit();
    if (fit.w > 0 && fit.h > 0) drawPicture(*active_->session, fit);
  }
  if (!active_ || active_->frameW == 0) {
    canvas.Text("正在等待远程画面…", FontStyle::Normal,
                Rect{0, layout.viewportTop, w, std::max(0, h - layout.viewportTop)}, theme.muted,
                TextAlign::Centre);
  }
  // Painted last, so that the panel lies over the picture.
  if (active_ && !active_->fileProgress.TransferID.empty()) paintFileOverlay(canvas, *active_);
}

void RemoteWindow::paintFileOverlay(Canvas& canvas, const RemoteTab& tab) const {
  const Theme& theme = CurrentTheme();
  const int w = Unscale(widthPx_, dpi_);
  const int h = Unscale(heightPx_, dpi_);
  // In a window 1000 units wide the panel starts at 650 and is 334 wide, leaving 16 units at the
  // right; narrow windows start it at 0.
  const int left = std::max(0, w - 350);
  const Rect panel{left, h - 68, std::max(0, w - 16 - left), 52};
  canvas.Fill(panel, theme.sidebar);
  const rtc::FileProgress& p = tab.fileProgress;
  // Keeps a percentage out of range from drawing the bar beyond its track.
  const int percent = std::clamp(p.Percent, 0, 100);
  std::string text;
  if (!p.Error.empty()) {
    text = "传输失败 · " + p.Error;
  } else if (p.Done) {
    text = "传输完成 · " + p.Name;
  } else {
    text = "正在传输 " + p.Name + " (" + std::to_string(percent) + "%)";
  }
  canvas.Text(NulAsReplacement(text), FontStyle::Normal,
              Rect{panel.x + 12, panel.y, std::max(0, panel.w - 24), panel.h - 10}, theme.text,
              TextAlign::Left);
  // The track is scaled first and the filled part worked out in pixels, so the bar moves in single
  // pixels at a high DPI too. A track of 310 pixels at 45% is filled for 310 * 45 / 100 = 139.
  const Rect track =
      ScaleRect(Rect{panel.x + 12, panel.y + panel.h - 10, std::max(0, panel.w - 24), 4}, dpi_);
  canvas.FillPixels(track, theme.border);
  canvas.FillPixels(Rect{track.x, track.y, track.w * percent / 100, track.h}, theme.accent);
}

}  // namespace velto::winui
