// The launcher: the program's main window. It shows this machine's ID, PIN
// and LAN address, connects to other machines by ID or address, scans the
// LAN, keeps a small device book (recent devices and groups), asks the local
// user before a stranger takes control and shows when a device of the
// account comes online.
//
// Launcher is the portable part: state, layout in layout units, painting,
// hit-testing, actions and the connection flow. It lives on the UI thread;
// the platform shell owns the real window and implements LauncherHost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/discovery/config/config.h"
#include "internal/discovery/lan/lan_discovery_datagram.h"
#include "internal/winui/canvas.h"
#include "internal/winui/connect_flow.h"
#include "internal/winui/dialog.h"
#include "internal/winui/launcher_book.h"
#include "internal/winui/launcher_events.h"
#include "internal/winui/remote_window.h"

namespace velto::winui {

// The launcher's client size in layout units.
inline constexpr int kLauncherWidth = 780;
inline constexpr int kLauncherHeight = 520;
inline constexpr std::string_view kLauncherTitle = "Velto 2.0";
inline constexpr std::string_view kConfigRequired = "native UI requires a configuration";
inline constexpr std::string_view kOnlineSuffix = " 已上线";
inline constexpr std::string_view kConsentTitle = "远程连接请求";

// Where the two system edit boxes sit (layout units).
inline constexpr Rect kTargetEditRect{296, 112, 438, 24};
inline constexpr Rect kPINEditRect{296, 178, 438, 24};
inline constexpr int kTargetMaxChars = 2048;
inline constexpr int kPINMaxChars = 6;

// Given to Run by start-up.
struct LauncherOptions {
  std::shared_ptr<discovery::Config> Config;  // required
  int Port = 0;                               // 0: 19384
  std::function<bool()> SignalConnected;
  std::string ConnectTarget;
  std::shared_ptr<winui::Events> Events;
  std::function<bool()> HasExternalSession;
  // Suspends remote controllers' input; returns the resume function, or an
  // empty one when the input cannot be suspended.
  std::function<std::function<void()>()> SuspendExternalInput;
};

// Which part of the launcher has the keyboard.
enum class LauncherFocus { Target, PIN, Window };

struct MenuItem {
  int command = 0;  // 0 for a sub-menu's title
  std::string label;
  std::vector<MenuItem> submenu;
};

// Context menu commands.
inline constexpr int kMenuSaveToMyDevices = 1;
inline constexpr int kMenuSetRemark = 2;
inline constexpr int kMenuShortcut = 4;
inline constexpr int kMenuPin = 5;
inline constexpr int kMenuDelete = 6;
inline constexpr int kMenuRenameGroup = 20;
inline constexpr int kMenuDeleteGroup = 21;
inline constexpr int kMenuMoveToGroup = 100;  // + the group's index

// One remote window as the launcher holds it.
class LauncherRemote {
 public:
  virtual ~LauncherRemote() = default;
  virtual RemoteWindow& Model() = 0;
  virtual void Show() = 0;
  // Destroys the window unless it is gone already.
  virtual void Destroy() = 0;
};

// What the portable launcher asks of the real window. Called on the UI
// thread.
class LauncherHost {
 public:
  virtual ~LauncherHost() = default;
  virtual void Invalidate() = 0;
  virtual std::string TargetText() = 0;
  virtual std::string PINText() = 0;
  virtual void SetTargetText(const std::string& text) = 0;
  virtual void SetPINText(const std::string& text) = 0;
  virtual void ShowEdits(bool visible) = 0;
  virtual void SetFocus(LauncherFocus focus) = 0;
  virtual base::Error SetClipboard(const std::string& text) = 0;
  // Dialogs owned by the launcher window.
  virtual DialogRunner& Dialogs() = 0;
  // A consent question placed above the innermost open dialog, else above
  // the launcher.
  virtual bool AskConsent(const base::Context& ctx, const std::string& title,
                          const std::string& text) = 0;
  // A pop-up menu at a point (layout units); the chosen command, 0 for none.
  virtual int PopupMenu(const std::vector<MenuItem>& items, int x, int y) = 0;
  // A hidden remote window owned by the launcher; onClosed runs on the UI
  // thread once it is destroyed.
  virtual base::Result<std::shared_ptr<LauncherRemote>> NewRemoteWindow(
      std::function<void()> onClosed) = 0;
  // Restores the launcher from minimised and brings it to the foreground.
  virtual void Present() = 0;
  // Makes the named theme current and redraws every window.
  virtual void ApplyTheme(const std::string& name) = 0;
  // Closes the launcher window as its close box does (CloseRequested, then
  // the window is destroyed).
  virtual void CloseWindow() = 0;
};

// What the launcher needs beyond the window; each may be empty.
struct LauncherServices {
  // Runs a closure on the UI thread from any thread.
  std::function<void(std::function<void()>)> post;
  std::function<std::vector<std::string>()> lanIPs;
  std::function<base::Result<std::vector<discovery::LANHost>>(std::chrono::milliseconds wait)>
      scanLAN;
  // Uploads the device book to the account.
  std::function<base::Error(const base::Context& ctx)> syncDevices;
  std::function<base::Error(const discovery::SavedDevice& device)> createShortcut;
  std::shared_ptr<Connector> connector;
  // The dialogs of other windows: login, logout, settings (custom PIN or
  // signaling server), preferences.
  std::function<void()> openLogin;
  std::function<void()> logout;
  std::function<void(std::string_view page)> openSettings;
  std::function<void()> openPreferences;
  std::function<std::chrono::steady_clock::time_point()> now;
};

class Launcher {
 public:
  using Clock = std::chrono::steady_clock;

  Launcher(LauncherHost& host, LauncherServices services, LauncherOptions options,
           const base::Context& parent);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Once the window and its edit boxes exist: the theme, the workers, and
  // the connect target of the command line.
  void Start();

  // ---- The shell's events (UI thread; points in layout units) ----
  void Paint(Canvas& canvas);
  void Click(int x, int y);
  void DoubleClick(int x, int y);
  void RightClick(int x, int y);
  // delta > 0: a step away from the user.
  void Wheel(int delta);
  // A key before the focused control sees it; true when consumed.
  bool Key(std::string_view code, bool shift, LauncherFocus focus);
  // Every 2 seconds.
  void Timer();
  // A target handed over by a later start of the program.
  void HandOver(const std::string& target);
  // The window is asked to close: stop, and destroy the remote window.
  void CloseRequested();
  // The window is gone: no more work runs.
  void Destroyed();
  // After the main loop: ends the workers and waits for them and for every
  // remote window to finish closing.
  void Finish();

  // Runs work on the UI thread; false (work dropped) once stopped.
  bool post(std::function<void()> work);

  // ---- Actions (UI thread) ----
  void connect();
  void fillTarget(const std::string& text);
  void switchTab(int tab);
  void scan();
  void setTheme(const std::string& name);
  bool localConsent(const base::Context& ctx, const std::string& title, const std::string& text);
  bool securityConsent();
  // The message line (red when error); repaints.
  void showMessage(std::string text, bool error);
  // Runs body on a thread counted in the launcher's workers (Finish waits
  // for it), for the dialogs' requests.
  void startWorker(std::function<void()> body);

  // ---- State, for the shell and tests ----
  const base::Context& Context() const { return ctx_; }
  int Tab() const { return tab_; }
  const std::string& Message() const { return message_; }
  bool ErrorMessage() const { return errorMessage_; }
  bool Connecting() const { return connecting_; }
  bool Scanning() const { return scanning_; }
  int ButtonFocus() const { return buttonFocus_; }
  int GroupScroll() const { return groupScroll_; }
  const std::vector<discovery::LANHost>& Hosts() const { return hosts_; }
  LauncherRemote* CurrentRemote() const { return remote_.get(); }
  const std::vector<std::shared_ptr<LauncherRemote>>& Remotes() const { return remotes_; }
  // The current PIN text as painted (the store's).
  std::string PIN() const;

  // The device row under a point: a recent row or a group row.
  struct RowHit {
    discovery::SavedDevice device;
    discovery::DeviceGroup group;
    bool header = false;
    bool recent = false;
  };
  std::optional<RowHit> deviceAt(int x, int y) const;

 private:
  struct Attempt;

  void copy(const std::string& text, const std::string& tag);
  bool deviceClick(int x, int y, bool connect);
  void contextMenu(int x, int y);
  void newGroup();
  void bookChanged(const base::Error& err);
  void syncDeviceBook();
  void handleEvent(const Event& event);
  Clock::time_point now() const;
  std::vector<DeviceRow> groupRows(const discovery::ConfigData& data) const;

  // The connection flow.
  void runAttempt(std::shared_ptr<Attempt> attempt);
  void complete(const std::shared_ptr<Attempt>& attempt, std::shared_ptr<DialedSession> session,
                const base::Error& err);
  void helloReceived(const std::shared_ptr<Attempt>& attempt, const protocol::HelloMessage& hello);
  void remoteClosed(LauncherRemote* window);
  void tabClosed(RemoteTab& tab);
  bool isCurrentTab(const Attempt& attempt) const;

  void paintSidebar(Canvas& canvas, const discovery::ConfigData& data);
  void paintConnectPage(Canvas& canvas, const discovery::ConfigData& data);
  void paintLANPage(Canvas& canvas);

  LauncherHost& host_;
  LauncherServices services_;
  LauncherOptions opts_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<WorkQueue> queue_;
  base::WaitGroup workers_;
  discovery::Config::Subscription changes_;

  int tab_ = 0;
  std::string message_;
  bool errorMessage_ = false;
  Clock::time_point copiedUntil_{};
  std::string copied_;
  std::vector<std::string> lanIPs_;
  std::vector<discovery::LANHost> hosts_;
  bool scanning_ = false;
  bool connecting_ = false;
  std::shared_ptr<LauncherRemote> remote_;
  std::vector<std::shared_ptr<LauncherRemote>> remotes_;
  RemoteTab* connectingTab_ = nullptr;
  std::uint64_t connectGeneration_ = 0;
  int buttonFocus_ = 0;
  std::map<std::string, bool> collapsed_;
  int groupScroll_ = 0;
  Clock::time_point toastUntil_{};
  bool bookSyncing_ = false;
  bool bookSyncAgain_ = false;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace velto::winui
