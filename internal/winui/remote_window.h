// The remote window's portable part: its tabs (one remote desktop each), the
// toolbar and preset actions, the quality-suggestion bar, the file-transfer
// overlay, the title telemetry, what is drawn and the session callbacks.
// It lives on the UI thread; the platform shell owns the real window and
// implements RemoteWindowHost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/protocol/control.h"
#include "internal/rtc/controller/controller_session.h"
#include "internal/rtc/controller/quality_advisor.h"
#include "internal/rtc/controller/telemetry.h"
#include "internal/rtc/transport/file_progress.h"
#include "internal/winui/canvas.h"
#include "internal/winui/remote_layout.h"

namespace velto::winui {

class FileSession;

// What a tab asks of its connection: the controller session in the program,
// a fake in tests.
class RemoteSession {
 public:
  using FrameReader =
      std::function<void(const std::uint8_t* bgra, int width, int height, std::uint64_t seq)>;

  virtual ~RemoteSession() = default;
  virtual base::Error SetQuality(std::string_view name) = 0;
  virtual base::Error SelectMonitor(int index) = 0;
  virtual base::Error RequestKeyframe() = 0;
  virtual base::Error SendClipboard(std::string_view text) = 0;
  virtual base::Error SendMouseMove(double x, double y) = 0;
  virtual base::Error SendMouseButton(std::string_view button, std::string_view action, bool hasPos,
                                      double x, double y) = 0;
  virtual base::Error SendMouseWheel(std::int64_t dx, std::int64_t dy) = 0;
  virtual base::Error SendKey(std::string_view code, std::string_view action, bool ctrl, bool alt,
                              bool shift, bool meta) = 0;
  virtual base::Error SendText(std::string_view text) = 0;
  // Sends local files and folders into the host's folder remoteDir and
  // returns when the transfer has ended.
  virtual base::Error SendFiles(const base::Context& ctx, const std::vector<std::string>& paths,
                                const std::string& remoteDir) = 0;
  // Calls read under the picture's read lock.
  virtual void ReadFrameWithSeq(const FrameReader& read) const = 0;
  // As ReadFrameWithSeq, with the rectangles of the picture changed since
  // sinceSeq, or all set when they are not known (see
  // rtc::FrameAssembler::ReadFrameChanges). By default nothing is known.
  using ChangeReader = rtc::FrameAssembler::ChangeReader;
  virtual void ReadFrameChanges(std::uint64_t sinceSeq, const ChangeReader& read) const {
    (void)sinceSeq;
    ReadFrameWithSeq([&read](const std::uint8_t* bgra, int width, int height, std::uint64_t seq) {
      read(bgra, width, height, seq, {}, true);
    });
  }
  virtual base::Error Close() = 0;
  // The file operations of the file transfer window; null without them.
  virtual std::shared_ptr<FileSession> Files() { return nullptr; }
};

// The program's controller session behind RemoteSession.
std::unique_ptr<RemoteSession> WrapSession(std::shared_ptr<rtc::ControllerSession> session);

using RemoteClock = std::chrono::steady_clock;

struct RemoteTab {
  std::string target;  // device ID or address, as the launcher normalised it
  std::string label;   // remark of a saved device, may be empty
  // Shared with a running file paste, which may outlive the tab's hold.
  std::shared_ptr<RemoteSession> session;
  std::function<void()> cancel;  // the connection attempt; called once when the tab stops
  bool closed = false;

  // Written by the frame callback on the session's threads.
  std::atomic<std::uint32_t> latestFrameSize{0};
  int frameW = 0;  // 0: no picture yet
  int frameH = 0;

  std::optional<protocol::HelloMessage> hello;
  std::string preset = "hd";
  rtc::QualityAdvisor advisor;
  std::optional<rtc::QualitySuggestion> suggestion;
  rtc::TelemetrySample telemetry;
  // The user has pressed a key or a mouse button in this tab: until then its
  // host may not write to this machine's clipboard.
  bool userInput = false;
  std::string status;

  rtc::FileProgress fileProgress;
  RemoteClock::time_point fileProgressUntil{};  // zero: no expiry
  bool filePasting = false;
  // Hand-over of progress reports from the transfer threads.
  std::mutex fileProgressMu;
  rtc::FileProgress latestFileProgress;
  std::atomic<bool> fileProgressPending{false};

  // The label, else the device ID from the hello, else the target.
  std::string DisplayName() const;
};

// What the portable part asks of the real window. Called on the UI thread.
class RemoteWindowHost {
 public:
  virtual ~RemoteWindowHost() = default;
  virtual void Invalidate() = 0;
  // Only the picture changed: repainting its rectangle (pixels) is enough.
  virtual void InvalidatePicture(const Rect& fit) { (void)fit, Invalidate(); }
  virtual void SetTitle(const std::string& title) = 0;
  // Restores, raises and focuses the window (and takes the keyboard).
  virtual void ShowWindow() = 0;
  virtual void Minimize() = 0;
  // Brings the owner (the launcher) forward, if there is one.
  virtual void FocusOwner() = 0;
  virtual void ToggleFullscreen() = 0;
  // Destroys the real window; the shell then calls RemoteWindow::Destroyed.
  virtual void DestroyWindow() = 0;
  virtual base::Result<std::string> ReadClipboardText() = 0;
  virtual void WriteClipboardText(const std::string& text) = 0;
  // Whether the window has the keyboard focus now, as the system sees it (not
  // only as the toolkit last heard). Without it no host's clipboard text is
  // written to this machine's clipboard.
  virtual bool HasKeyboardFocus() const { return false; }
  // The 250 ms timer that expires finished transfers' overlays.
  virtual void SetProgressTimer(bool running) = 0;
  virtual void ReleaseMouseCapture() = 0;
  // Forgets held keys and buttons (sending "up" for each) and ends any
  // input-method composition.
  virtual void ReleaseInput() = 0;
  // The file transfer window for a tab.
  virtual void OpenFileTransfer(RemoteTab& tab) = 0;
};

class RemoteWindow {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Now = std::function<RemoteClock::time_point()>;

  // post runs a closure on the UI thread from any thread; it must stay
  // usable after the window is gone (late session callbacks still post).
  RemoteWindow(RemoteWindowHost& host, Post post, Now now = RemoteClock::now);
  ~RemoteWindow();
  RemoteWindow(const RemoteWindow&) = delete;
  RemoteWindow& operator=(const RemoteWindow&) = delete;

  std::function<void()> onClosed;
  std::function<void(RemoteTab&)> onTabClosed;

  // A new tab for target, selected; an existing one for the same target is
  // selected instead and cancel is called. nullptr once closed.
  RemoteTab* AddTab(std::string target, std::string label, std::function<void()> cancel);
  RemoteTab* FindTab(std::string_view target);
  rtc::ControllerCallbacks Callbacks(RemoteTab* tab);
  void AttachSession(RemoteTab* tab, std::unique_ptr<RemoteSession> session);
  void CloseTab(RemoteTab* tab);
  void SelectTab(RemoteTab* tab);
  void Activate(std::string_view action);
  // Sends files copied on this machine to the active tab's host (its active
  // folder); one paste at a time per tab. A failure shows in the overlay.
  void PasteFiles(std::vector<std::string> paths);
  bool PasteRunning() const { return active_ && active_->filePasting; }
  void UpdateTitle();
  std::string Title() const;
  // The user pressed a key or a mouse button meant for the active tab's
  // host (not one the strip or the toolbar took).
  void NoteUserInput();

  // The shell's events.
  void Resize(int widthPixels, int heightPixels);
  void SetDpi(int dpi);
  // A left press in the tab strip or on a button (pixels). True when it was
  // taken there; otherwise it belongs to the picture.
  bool PointerPress(int x, int y, bool buttonHeld);
  // A wheel turn over the tab strip scrolls it; true when taken.
  bool Wheel(int x, int y, int delta, bool buttonHeld);
  void ProgressTimer();
  // The real window is gone: stop every tab and release everything.
  void Destroyed();

  // Paints the whole client area. drawPicture paints the active session's
  // picture into the fit rectangle (pixels) and returns false when it could
  // not; painting clears the pending-repaint flag first.
  using PictureFn = std::function<bool(RemoteSession& session, const Rect& fit)>;
  void Paint(Canvas& canvas, const PictureFn& drawPicture);
  // Paints only the picture, for a repaint limited to its rectangle; false
  // when there is none to paint (the caller then paints everything).
  bool PaintPicture(const PictureFn& drawPicture);

  RemoteTab* Active() const { return active_; }
  const std::vector<std::shared_ptr<RemoteTab>>& Tabs() const { return tabs_; }
  RemoteLayout Layout() const;
  // The viewport and the active picture's fit rectangle, in pixels.
  Rect ViewportPixels() const;
  Rect PictureFit() const;
  int Dpi() const { return dpi_; }
  bool Closed() const { return closed_; }
  base::DoneSignal& CloseDone() { return shared_->closeDone; }

 private:
  // What the session threads touch; it outlives the window.
  struct Shared {
    std::atomic<bool> paintQueued{false};
    std::atomic<const RemoteTab*> activePaintTab{nullptr};
    base::WaitGroup closeWorkers;
    base::DoneSignal closeDone;
    // Cleared on the UI thread when the window is destroyed: posted closures
    // check it before touching the window.
    bool alive = true;
  };

  std::shared_ptr<RemoteTab> find(const RemoteTab* tab) const;
  void stopTab(RemoteTab* tab);
  void closeSessionAsync(std::shared_ptr<RemoteSession> session);
  void showTransferFailure(RemoteTab& tab, const std::string& error);
  void applyPreset(RemoteTab& tab, const std::string& name);
  void readPictureSize(RemoteTab& tab);
  void onFileProgressUI(RemoteTab* tab);
  void paintFileOverlay(Canvas& canvas, const RemoteTab& tab) const;
  // Runs fn on the UI thread if the window and the tab are still there.
  void postToTab(const std::shared_ptr<RemoteTab>& tab, std::function<void(RemoteTab&)> fn);

  RemoteWindowHost& host_;
  Post post_;
  Now now_;
  std::shared_ptr<Shared> shared_;
  // Ends with the window: file pastes still running give up.
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Shared with the tab's session callbacks, which may outlive the tab's
  // place in the list.
  std::vector<std::shared_ptr<RemoteTab>> tabs_;
  RemoteTab* active_ = nullptr;
  int tabOffset_ = 0;
  int dpi_ = 96;
  int widthPx_ = 0;
  int heightPx_ = 0;
  bool closed_ = false;
  bool progressTimer_ = false;
};

}  // namespace velto::winui
