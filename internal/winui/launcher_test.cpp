/*
 * Tests the book's rules, the event queues and the launcher's connection flow without real windows
 * or a network. The plain tests call the functions directly; the fixture builds a Launcher on a
 * fake host, a scripted connector and a hand-moved clock. The test's thread plays the UI thread:
 * closures posted by workers wait in UIThread until RunUntil or RunOne runs them. A dial stays
 * held until Release, so a test can act while an attempt is under way.
 */
#include "internal/winui/launcher.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "internal/discovery/config/config_test_env.h"
#include "internal/rtc/controller/signaling_http.h"
#include "internal/winui/recording_canvas.h"
#include "internal/winui/silent_remote_session.h"

namespace velto::winui {
namespace {

using namespace std::chrono_literals;

// ---- The book's rules ----

TEST(LauncherBookTest, SidebarStateFollowsSignalingAndTheLAN) {
  struct Case {
    bool signal;
    bool lan;
    SidebarState want;
  };
  // The four combinations of the two flags. The first two differ only in the LAN flag and expect
  // the same state, since signaling decides first.
  const Case cases[] = {{true, true, SidebarState::Online},
                        {true, false, SidebarState::Online},
                        {false, true, SidebarState::LANOnly},
                        {false, false, SidebarState::Offline}};
  for (const Case& c : cases) EXPECT_EQ(SidebarStateOf(c.signal, c.lan), c.want);
  EXPECT_EQ(SignalBadge(true, kDarkTheme).text, "● 在线");
  EXPECT_EQ(SignalBadge(true, kDarkTheme).color, kDarkTheme.accent);
  EXPECT_EQ(SignalBadge(false, kLightTheme).text, "● 局域网");
  EXPECT_EQ(SignalBadge(false, kLightTheme).color, kLightTheme.warning);
}

TEST(LauncherBookTest, TextsOfTheSidebarAndTheRows) {
  EXPECT_EQ(DisplayDeviceID("123456789"), "123 456 789");
  // Eight characters miss the required length of nine and come back ungrouped.
  EXPECT_EQ(DisplayDeviceID("12345678"), "12345678");
  EXPECT_EQ(LANAddressText({"10.0.0.5", "192.168.1.2"}, 19384), "10.0.0.5:19384");
  EXPECT_EQ(LANAddressText({"fe80::1"}, 5000), "[fe80::1]:5000");
  EXPECT_EQ(LANAddressText({}, 19384), "");

  struct Case {
    discovery::SavedDevice device;
    const char* label;
  };
  // The two true flags make the device one of the same account and pinned, hence both marks in its
  // label. Its online flag keeps the default, so the first badge below reads offline.
  discovery::SavedDevice full{"123456789", "10.0.0.2", "书房", "g", true, true};
  discovery::SavedDevice byID{"123456789", "10.0.0.2", "", "g"};
  discovery::SavedDevice byAddress{"", "10.0.0.2", "", "g"};
  const Case cases[] = {{full, "★ 书房（同设备）"}, {byID, "123456789"}, {byAddress, "10.0.0.2"}};
  for (const Case& c : cases) EXPECT_EQ(DeviceLabel(c.device), c.label);
  // byID is not of the same account, so there is no badge at all rather than an offline one.
  EXPECT_FALSE(DeviceBadge(byID, kDarkTheme));
  EXPECT_EQ(DeviceBadge(full, kDarkTheme)->text, "○ 离线");
  full.online = true;
  EXPECT_EQ(DeviceBadge(full, kDarkTheme)->text, "● 在线");
}

// Mixes the stored order of the devices across groups to show that rows follow the groups first
// and the device order within each. Two headers, one device of my-devices and two of g2 make five
// rows.
TEST(LauncherBookTest, GroupRowsListEachGroupsDevicesButNotThisMachineOrStrays) {
  discovery::ConfigData data;
  data.deviceId = "111111111";
  data.groups = {{"my-devices", "我的设备", {}}, {"g2", "办公室", {}}};
  data.devices = {
      {"222222222", "", "", "g2"},         {"111111111", "", "", "my-devices"},  // this machine
      {"333333333", "", "", "my-devices"}, {"444444444", "", "", "gone"},  // its group was removed
      {"555555555", "", "", "g2"},
  };
  // An empty map leaves both groups expanded.
  std::vector<DeviceRow> rows = GroupRows(data, {});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].header);
  EXPECT_EQ(rows[0].count, 1);
  EXPECT_EQ(GroupHeaderText(rows[0], false), "▾ 我的设备 (1)");
  EXPECT_EQ(rows[1].device.deviceId, "333333333");
  EXPECT_TRUE(rows[2].header);
  EXPECT_EQ(rows[2].count, 2);
  EXPECT_EQ(rows[3].device.deviceId, "222222222");
  EXPECT_EQ(rows[4].device.deviceId, "555555555");

  // A collapsed group shows only its header, with the full count.
  rows = GroupRows(data, {{"g2", true}});
  // The header of my-devices, its one device and the folded header of g2.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(GroupHeaderText(rows[2], true), "▸ 办公室 (2)");
}

TEST(LauncherBookTest, ScrollingKeepsThreeRowsInView) {
  struct Case {
    int scroll;
    size_t rows;
    int want;
  };
  // With four rows the furthest position is 4 - 3 = 1, so 5 becomes 1. With nine it is 6, which is
  // still allowed, and up to three rows do not scroll at all.
  const Case cases[] = {{0, 2, 0}, {1, 3, 0}, {1, 4, 1}, {5, 4, 1}, {-1, 9, 0}, {6, 9, 6}};
  for (const Case& c : cases) EXPECT_EQ(ClampGroupScroll(c.scroll, c.rows), c.want);
}

TEST(LauncherBookTest, TargetsKeysAndNames) {
  discovery::ConfigData data;
  data.devices = {
      {"", "http://10.0.0.2:19384", "", "g", false, false, false, 0, "direct"},
      {"222222222", "http://10.0.0.3:19384", "", "g", false, false, false, 0, "signal"}};
  EXPECT_EQ(TargetKey(data, "http://10.0.0.2:19384"), "http://10.0.0.2:19384");
  // Found by address, but the device has an ID, so its key is the ID. The first entry has none and
  // is keyed by its address.
  EXPECT_EQ(TargetKey(data, "http://10.0.0.3:19384"), "222222222");
  EXPECT_EQ(TargetKey(data, "999999999"), "999999999");
  EXPECT_EQ(TargetKey(data, ""), "");
  EXPECT_EQ(DeviceTarget(data.devices[0]), "http://10.0.0.2:19384");
  EXPECT_EQ(DeviceTarget(data.devices[1]), "222222222");

  // A base::Error counts as true when it holds a failure, so EXPECT_FALSE means the name was
  // accepted.
  EXPECT_FALSE(NonemptyName(" 家 "));
  EXPECT_EQ(NonemptyName("  ").Message(), kInvalidGroupName);
  // The two sides of the limit: 256 bytes pass, 257 do not.
  EXPECT_FALSE(NonemptyName(std::string(256, 'a')));
  EXPECT_TRUE(NonemptyName(std::string(257, 'a')));
}

// ---- Events ----

TEST(LauncherEventsTest, ConsentIsAnsweredOrRefusedWhenNobodyAnswers) {
  Events events(2);
  // Confirm blocks its caller until an answer comes, so the answering side needs a thread of its
  // own.
  std::thread answerer([&] {
    std::optional<Event> e = events.Next(base::Context());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Consent);
    EXPECT_EQ(e->Name, "alice");
    e->Result->Offer(true);
    // A second offer finds the room taken and does not wait.
    EXPECT_FALSE(e->Result->Offer(false));
  });
  EXPECT_TRUE(events.Confirm(base::Context(), "alice", "222222222"));
  answerer.join();

  // Nobody reads the queue now. The question finds room and is queued, then the wait for its
  // answer ends with this 50 ms context instead of the full consent timeout.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  EXPECT_FALSE(events.Confirm(ctx, "bob", "333333333"));
  cancel();
}

TEST(LauncherEventsTest, NoticesAreDroppedWhenTheQueueIsFull) {
  Events events(2);
  events.DeviceOnline("1", "a");
  events.DeviceOnline("2", "b");
  events.DeviceOnline("3", "c");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  EXPECT_EQ(events.Next(ctx)->DeviceID, "1");
  EXPECT_EQ(events.Next(ctx)->DeviceID, "2");
  // The third notice found both places taken and was dropped, so this call waits until the context
  // ends and returns nothing.
  EXPECT_FALSE(events.Next(ctx));
  cancel();
}

TEST(LauncherEventsTest, AStoppedWorkQueueRefusesAndDropsWork) {
  int wakes = 0;
  WorkQueue queue([&] { ++wakes; });
  std::vector<int> ran;
  EXPECT_TRUE(queue.Enqueue([&] { ran.push_back(1); }));
  // Stops the queue from inside a running item. Drain has already taken all three items out, so it
  // is the check before each item that keeps the third from running.
  EXPECT_TRUE(queue.Enqueue([&] {
    ran.push_back(2);
    queue.Stop();
  }));
  EXPECT_TRUE(queue.Enqueue([&] { ran.push_back(3); }));
  // One wake for each accepted item, given before anything has run.
  EXPECT_EQ(wakes, 3);
  queue.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(queue.Enqueue([&] { ran.push_back(4); }));
  queue.Drain();
  EXPECT_EQ(ran.size(), 2u);
}

// ---- The launcher with fakes ----

struct FakeRemoteHost final : RemoteWindowHost {
  void Invalidate() override {}
  void SetTitle(const std::string&) override {}
  void ShowWindow() override { ++shown; }
  void Minimize() override {}
  void FocusOwner() override {}
  void ToggleFullscreen() override {}
  void DestroyWindow() override;
  base::Result<std::string> ReadClipboardText() override { return std::string(); }
  void WriteClipboardText(const std::string&) override {}
  void SetProgressTimer(bool) override {}
  void ReleaseMouseCapture() override {}
  void ReleaseInput() override {}
  void OpenFileTransfer(RemoteTab&) override {}

  // Not owned; FakeRemote's constructor points it at the model beside it.
  RemoteWindow* model = nullptr;
  int shown = 0;
};

// Runs posted closures on the test's thread, which plays the UI thread.
class UIThread {
 public:
  // Workers post from their own threads, hence the lock.
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  // Runs what is posted until done() or the patience of a loaded machine
  // is over.
  bool RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The condition is tested before each closure, so the loop stops as soon as it holds and
    // leaves later closures queued. Tests use this to look at states in between.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!RunOne()) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool RunOne() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return false;
      // Taken out under the lock but run after it is released, because a closure may post another
      // one.
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

// A remote window without a real one behind it. What its model posts goes to the test's UI thread,
// and Destroy reports the destruction to the model at once.
struct FakeRemote final : LauncherRemote {
  explicit FakeRemote(UIThread& ui)
      : model(host, [&ui](std::function<void()> fn) { ui.Post(std::move(fn)); }) {
    host.model = &model;
  }
  RemoteWindow& Model() override { return model; }
  void Show() override { ++shown; }
  void Destroy() override { model.Destroyed(); }

  // Declared before model, which is constructed with a reference to it and must be destroyed
  // first.
  FakeRemoteHost host;
  RemoteWindow model;
  int shown = 0;
};

// Reports the destruction directly, with no window message in between, so the model's close
// handling starts inside this call.
void FakeRemoteHost::DestroyWindow() { model->Destroyed(); }

// The tab's view of a dialed session. It shares the closed signal with FakeDialed, so closing the
// tab's session also ends the wait in runAttempt.
struct FakeTabSession final : testing::SilentRemoteSession {
  explicit FakeTabSession(std::shared_ptr<base::DoneSignal> closed) : closed(std::move(closed)) {}
  base::Error Close() override {
    closed->Close();
    return {};
  }
  std::shared_ptr<base::DoneSignal> closed;
};

// Stands for the connection that the worker watches. Closing it from the test plays a host that
// goes away.
struct FakeDialed final : DialedSession {
  std::unique_ptr<RemoteSession> ForTab() override {
    return std::make_unique<FakeTabSession>(closed);
  }
  base::Error Close() override {
    closed->Close();
    return {};
  }
  base::DoneSignal& Closed() override { return *closed; }
  std::shared_ptr<base::DoneSignal> closed = std::make_shared<base::DoneSignal>();
};

// Dials as told; keeps the callbacks of the last session so the test can
// play the host.
struct ScriptedConnector final : Connector {
  std::optional<LANEndpoint> FindLANHost(const base::Context&, std::string_view,
                                         std::chrono::milliseconds) override {
    // Empty unless a test sets it, which means that no host is found on the LAN.
    return lanHost;
  }
  base::Result<std::shared_ptr<DialedSession>> ConnectDirect(const base::Context& ctx,
                                                             std::string_view, std::string_view pin,
                                                             rtc::ControllerCallbacks callbacks,
                                                             const ControllerIdentity&) override {
    return answer(ctx, pin, std::move(callbacks));
  }
  base::Result<std::shared_ptr<DialedSession>> ConnectSignal(const base::Context& ctx,
                                                             std::string_view, std::string_view,
                                                             std::string_view pin,
                                                             rtc::ControllerCallbacks callbacks,
                                                             const ControllerIdentity&) override {
    return answer(ctx, pin, std::move(callbacks));
  }
  base::Result<std::shared_ptr<DialedSession>> answer(const base::Context& ctx,
                                                      std::string_view pin,
                                                      rtc::ControllerCallbacks callbacks) {
    // Holds the attempt until the test lets it go (or it is cancelled).
    while (!release.WaitFor(5ms)) {
      // Looked at between waits of five milliseconds, so a cancelled attempt leaves soon. It
      // returns before its PIN is recorded, so pins lists only the dials that were let go.
      if (ctx.IsDone()) return ctx.Err();
    }
    // Dials run on worker threads, while a test may be polling last under the same lock.
    std::lock_guard lock(mu);
    pins.push_back(std::string(pin));
    // Comes after the PIN is noted, so a test of a refused dial can still check which PIN was
    // offered.
    if (error) return error;
    last = std::make_shared<FakeDialed>();
    lastCallbacks = std::move(callbacks);
    return std::shared_ptr<DialedSession>(last);
  }

  std::mutex mu;
  base::DoneSignal release;
  std::optional<LANEndpoint> lanHost;
  base::Error error;
  std::vector<std::string> pins;
  std::shared_ptr<FakeDialed> last;
  rtc::ControllerCallbacks lastCallbacks;
};

struct FakeLauncherHost final : LauncherHost {
  // Answers dialogs without showing them and keeps their titles. With no answer set it behaves
  // like a user who cancels.
  struct Runner final : DialogRunner {
    bool Run(Dialog& dialog) override {
      dialogs.push_back(dialog.Title());
      if (!answer) {
        dialog.Close(false);
        return false;
      }
      dialog.SetText(3, *answer);  // the prompt's edit box
      // Every edit control is told about the text as if it had been typed, whatever its ID.
      for (const DialogControl& c : dialog.Controls()) {
        if (c.IsEdit()) dialog.EditedText(c.id, *answer);
      }
      dialog.Command(kAcceptID);
      // A dialog that did not accept the input is still open here; it is closed as declined so
      // that Run can return.
      if (!dialog.Done()) dialog.Close(false);
      return dialog.Accepted();
    }
    std::optional<std::string> answer;
    std::vector<std::string> dialogs;
  };

  void Invalidate() override {}
  std::string TargetText() override { return target; }
  std::string PINText() override { return pin; }
  void SetTargetText(const std::string& text) override { target = text; }
  void SetPINText(const std::string& text) override { pin = text; }
  void ShowEdits(bool visible) override { editsShown = visible; }
  void SetFocus(LauncherFocus f) override { focus = f; }
  base::Error SetClipboard(const std::string& text) override {
    clipboard = text;
    return {};
  }
  DialogRunner& Dialogs() override { return runner; }
  bool AskConsent(const base::Context& ctx, const std::string& title,
                  const std::string& text) override {
    consentAsked.push_back(title + "|" + text);
    // Keeps the question open until its context ends, like a user who does not react.
    if (holdConsent) ctx.Wait();
    // A yes counts only while the question is still alive.
    return !ctx.IsDone() && consentAnswer;
  }
  int PopupMenu(const std::vector<MenuItem>& items, int, int) override {
    menus.push_back(items);
    return menuChoice;
  }
  base::Result<std::shared_ptr<LauncherRemote>> NewRemoteWindow(
      std::function<void()> onClosed) override {
    // Needs ui to be set, which the fixture's SetUp does before a launcher exists.
    auto remote = std::make_shared<FakeRemote>(*ui);
    remote->model.onClosed = std::move(onClosed);
    ++windowsMade;
    return std::shared_ptr<LauncherRemote>(remote);
  }
  void Present() override { ++presented; }
  void ApplyTheme(const std::string& name) override { theme = name; }
  void CloseWindow() override { ++closeAsked; }

  UIThread* ui = nullptr;
  std::string target, pin, clipboard, theme;
  bool editsShown = false;
  LauncherFocus focus = LauncherFocus::Window;
  Runner runner;
  std::vector<std::string> consentAsked;
  bool consentAnswer = true;
  bool holdConsent = false;
  std::vector<std::vector<MenuItem>> menus;
  int menuChoice = 0;
  int windowsMade = 0, presented = 0, closeAsked = 0;
};

// Gives each test a freshly loaded configuration, a fake host and a connector that holds its
// dials. A test sets up what it needs and then calls Start, because the launcher receives its
// options and services there.
class LauncherTest : public discovery::testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    // The base class is set up before the configuration is loaded and torn down after the launcher
    // is gone.
    ConfigFolderTest::SetUp();
    auto loaded = discovery::LoadConfig("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
    host.ui = &ui;
    connector = std::make_shared<ScriptedConnector>();
  }
  void TearDown() override {
    // Lets go of a dial that a test left held, which would otherwise keep its worker waiting while
    // Finish waits for the workers.
    connector->release.Close();
    if (launcher) {
      launcher->CloseRequested();
      launcher->Destroyed();
      // The UI thread keeps running while the launcher waits for its
      // workers.
      std::thread finisher([&] {
        launcher->Finish();
        finished = true;
      });
      ui.RunUntil([&] { return finished.load(); });
      finisher.join();
      launcher.reset();
    }
    ConfigFolderTest::TearDown();
  }

  // Options come from the test, except for Config, which is always the fixture's, so that the test
  // and the launcher see the same store.
  void Start(LauncherOptions options = {}) {
    options.Config = config;
    LauncherServices services;
    services.post = [this](std::function<void()> fn) { ui.Post(std::move(fn)); };
    services.connector = connector;
    services.lanIPs = [] { return std::vector<std::string>{"10.0.0.5"}; };
    // Reads the field at each call, so adding to clock in a test moves the launcher's time on
    // without waiting.
    services.now = [this] { return clock; };
    launcher = std::make_unique<Launcher>(host, services, options, base::Context());
    launcher->Start();
  }

  // Until the worker's attempt has reached the connector, then lets it on.
  void Release() { connector->release.Close(); }

  // Dereferences the current remote window, so it may be used only while one is open.
  RemoteWindow& Window() { return launcher->CurrentRemote()->Model(); }

  std::shared_ptr<discovery::Config> config;
  UIThread ui;
  FakeLauncherHost host;
  std::shared_ptr<ScriptedConnector> connector;
  std::unique_ptr<Launcher> launcher;
  // Written by the finishing thread and read by the test's thread, hence atomic.
  std::atomic<bool> finished{false};
  Launcher::Clock::time_point clock = Launcher::Clock::now();
};

TEST_F(LauncherTest, ALANHostIsConnectedRecordedAsSignalAndItsTabClosesWithTheSession) {
  connector->lanHost = LANEndpoint{"127.0.0.1", 19384};
  Start();
  // Typed in groups as the sidebar shows an ID. The tab below is filed under 222222222, without
  // the spaces.
  host.target = "222 222 222";
  host.pin = "123456";
  launcher->connect();
  EXPECT_TRUE(launcher->Connecting());
  EXPECT_EQ(launcher->Message(), kConnecting);
  ASSERT_EQ(Window().Tabs().size(), 1u);
  EXPECT_EQ(Window().Tabs()[0]->target, "222222222");

  Release();
  // The flag falls when complete() runs on the UI thread, which attaches the session to the tab in
  // the same call.
  ASSERT_TRUE(ui.RunUntil([&] { return !launcher->Connecting(); }));
  ASSERT_TRUE(Window().Tabs()[0]->session);
  EXPECT_EQ(connector->pins, std::vector<std::string>{"123456"});
  // The LAN session has no state callback into the tab.
  EXPECT_FALSE(connector->lastCallbacks.OnStateChange);

  protocol::HelloMessage hello;
  hello.DeviceID = "222222222";
  // Plays the host's greeting. The recording is queued for the UI thread, so the message changes
  // only once RunUntil lets it run.
  connector->lastCallbacks.OnHello(hello);
  ASSERT_TRUE(ui.RunUntil([&] { return launcher->Message() == kConnected; }));
  std::vector<discovery::SavedDevice> recent = config->RecentThree();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].deviceId, "222222222");
  // The PIN is stored along with the device, under the ID that serves as the key.
  EXPECT_EQ(config->SavedPIN("222222222"), "123456");

  // The host goes away: the worker closes the tab, the window goes with it.
  connector->last->Close();
  // Closing the session ends the worker's wait, the worker posts the closing of the tab, and
  // losing its only tab closes the window.
  ASSERT_TRUE(ui.RunUntil([&] { return launcher->CurrentRemote() == nullptr; }));
  EXPECT_EQ(launcher->Message(), kRemoteSessionClosed);
  EXPECT_GE(host.presented, 1);
}

// The connector is not released in this test, so the first attempt stays in progress throughout.
TEST_F(LauncherTest, AnOpenTabIsReusedEvenWhileAnotherAttemptRuns) {
  Start();
  host.target = "http://10.0.0.2:19384";
  host.pin = "123456";
  launcher->connect();
  ASSERT_TRUE(launcher->Connecting());

  // The bare address resolves to the same key as the full URL above, with port 19384 filled in, so
  // connect finds the open tab.
  host.target = "10.0.0.2";
  launcher->connect();
  EXPECT_EQ(launcher->Message(), kSwitchedToExistingTab);
  EXPECT_FALSE(launcher->ErrorMessage());
  EXPECT_EQ(launcher->CurrentRemote()->Model().Tabs().size(), 1u);

  // Another target while one attempt runs is ignored.
  host.target = "10.0.0.3";
  launcher->connect();
  // The refused attempt returned before a tab was added.
  EXPECT_EQ(launcher->CurrentRemote()->Model().Tabs().size(), 1u);
  EXPECT_EQ(host.windowsMade, 1);
}

TEST_F(LauncherTest, ARejectedPINIsForgottenAndTheFailureShown) {
  // Stores the device together with a PIN, which fillTarget and the empty PIN box rely on below.
  ASSERT_FALSE(config->RecordConnection({"222222222", "", "", "", false, false, false, 0, "signal"},
                                        "111111"));
  ASSERT_FALSE(config->SetSignalServer("ws://127.0.0.1:9/ws"));
  // This failure makes the dial call back to forget the stored PIN, which is why SavedPIN is empty
  // at the end.
  connector->error = rtc::MakeSignalingError(403, "连接密码错误");
  Start();
  launcher->fillTarget("222222222");
  EXPECT_EQ(host.pin, "111111");  // the saved PIN fills the box
  // With the box empty, the attempt falls back on the stored PIN; the connector then sees 111111.
  host.pin = "";
  launcher->connect();
  Release();
  ASSERT_TRUE(ui.RunUntil([&] { return !launcher->Connecting(); }));
  EXPECT_EQ(connector->pins, std::vector<std::string>{"111111"});
  EXPECT_EQ(launcher->Message(), "连接失败：连接密码错误");
  EXPECT_TRUE(launcher->ErrorMessage());
  EXPECT_EQ(config->SavedPIN("222222222"), "");
  // The failed tab was the only one: the window is gone.
  ASSERT_TRUE(ui.RunUntil([&] { return launcher->CurrentRemote() == nullptr; }));
}

TEST_F(LauncherTest, TargetAndPINAreCheckedBeforeAnythingStarts) {
  Start();
  struct Case {
    const char* target;
    const char* pin;
    bool keepHistory;
    std::string_view message;
  };
  // The stored PIN matters for the last case: there the history setting is off, so it may not
  // stand in for the empty box.
  ASSERT_FALSE(config->RecordConnection({"222222222", "", "", "", false, false, false, 0, "signal"},
                                        "111111"));
  const Case cases[] = {
      {"", "123456", true, kEnterTarget},  {"ftp://x", "123456", true, kInvalidDirectTarget},
      {"333333333", "", true, kEnterPIN},  {"333333333", "12345", true, kEnterPIN},
      {"222222222", "", false, kEnterPIN},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(config->Update([&](discovery::ConfigData& d) {
      d.saveHistoryPIN = c.keepHistory;
      return base::Error();
    }));
    host.target = c.target;
    host.pin = c.pin;
    launcher->connect();
    EXPECT_EQ(launcher->Message(), c.message) << c.target;
    EXPECT_TRUE(launcher->ErrorMessage());
    EXPECT_FALSE(launcher->Connecting());
  }
  // None of the cases got as far as opening a window, since target and PIN are checked first.
  EXPECT_EQ(host.windowsMade, 0);
}

// Two attempts overlap: the first loses its window and is superseded. Its late result must change
// neither the message nor the state of the second.
TEST_F(LauncherTest, AFailureAfterTheWindowWasClosedStaysSilentOnceANewerAttemptRuns) {
  Start();
  host.target = "10.0.0.2";
  host.pin = "123456";
  launcher->connect();
  // Runs the close callback, which clears the connecting state and so lets the second connect()
  // through.
  launcher->CurrentRemote()->Destroy();
  EXPECT_EQ(launcher->Message(), kRemoteSessionClosed);
  EXPECT_FALSE(launcher->Connecting());
  host.target = "10.0.0.3";
  launcher->connect();
  EXPECT_EQ(launcher->Message(), kConnecting);
  EXPECT_EQ(host.windowsMade, 2);
  Release();
  ASSERT_TRUE(ui.RunUntil([&] { return !launcher->Connecting(); }));
  // Gives the first attempt's worker time to post its result; the loop below then runs whatever
  // has arrived.
  std::this_thread::sleep_for(50ms);
  while (ui.RunOne()) {
  }
  // Attached, no hello yet: the first attempt's failure said nothing.
  EXPECT_EQ(launcher->Message(), kConnecting);
  EXPECT_FALSE(launcher->ErrorMessage());
  // The second attempt's session reached its tab, so only the hello is still to come.
  EXPECT_TRUE(Window().Tabs()[0]->session);
}

// Covers a session that is dialed successfully while the launcher is stopping, when no tab can
// take it over.
TEST_F(LauncherTest, ASessionWhoseCompletionNeverRanIsClosedWhenTheLauncherStops) {
  Start();
  host.target = "10.0.0.2";
  host.pin = "123456";
  launcher->connect();
  Release();
  // The session is there, its completion waits on the UI thread, which
  // closes the window first.
  const auto end = std::chrono::steady_clock::now() + 30s;
  std::shared_ptr<FakeDialed> session;
  // Polls without running any UI closure, so the completion stays in the queue until the launcher
  // is told to close.
  while (!session && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(connector->mu);
    session = connector->last;
  }
  ASSERT_TRUE(session);
  launcher->CloseRequested();
  launcher->Destroyed();
  // Finish waits for the workers, so it runs beside the test's thread, which goes on serving the
  // UI queue.
  std::thread finisher([&] {
    launcher->Finish();
    finished = true;
  });
  EXPECT_TRUE(ui.RunUntil([&] { return finished.load(); })) << "the launcher never finished";
  finisher.join();
  // The worker closes the session once it sees the launcher stopped, whether its completion was
  // refused or dropped unrun.
  EXPECT_TRUE(session->closed->IsClosed());
}

TEST_F(LauncherTest, ConsentGoesThroughTheLauncherUnlessARemoteUserCouldAnswer) {
  auto events = std::make_shared<Events>();
  bool external = false;
  LauncherOptions options;
  options.Events = events;
  options.HasExternalSession = [&] { return external; };
  Start(options);

  // Confirm blocks, so it is called on a second thread while this one runs the closures that show
  // the question. The join makes the plain answer variable readable afterwards.
  auto ask = [&] {
    bool answer = false;
    std::atomic<bool> done{false};
    std::thread asker([&] {
      answer = events->Confirm(base::Context(), "alice", "222222222");
      done = true;
    });
    EXPECT_TRUE(ui.RunUntil([&] { return done.load(); }));
    asker.join();
    return answer;
  };
  EXPECT_TRUE(ask());
  ASSERT_EQ(host.consentAsked.size(), 1u);
  EXPECT_EQ(host.consentAsked[0],
            "远程连接请求|是否允许 alice / 222222222 连接本机？\n25 秒内未确认将自动拒绝。");
  host.consentAnswer = false;
  EXPECT_FALSE(ask());
  host.consentAnswer = true;
  // The launcher asks HasExternalSession through the captured flag, so this takes effect from the
  // next question on.
  external = true;
  EXPECT_FALSE(ask());
  EXPECT_EQ(host.consentAsked.size(), 2u);  // the third was never shown
}

TEST_F(LauncherTest, AQuestionWhoseAskerGaveUpIsNeverShown) {
  auto events = std::make_shared<Events>();
  LauncherOptions options;
  options.Events = events;
  Start(options);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20ms);
  // Called on the test's own thread, so no UI closure can run before the 20 ms are over and the
  // question has already expired when its turn comes.
  EXPECT_FALSE(events->Confirm(ctx, "alice", "222222222"));
  cancel();
  // Whatever the worker handed over meanwhile finds the question ended.
  std::this_thread::sleep_for(50ms);
  while (ui.RunOne()) {
  }
  EXPECT_TRUE(host.consentAsked.empty());
}

TEST_F(LauncherTest, OnlineNoticesShowForFiveSecondsUnlessSwitchedOff) {
  auto events = std::make_shared<Events>();
  LauncherOptions options;
  options.Events = events;
  Start(options);
  // Without a name the notice falls back on the device ID.
  events->DeviceOnline("222222222", "");
  ASSERT_TRUE(ui.RunUntil([&] { return !launcher->Message().empty(); }));
  EXPECT_EQ(launcher->Message(), "222222222 已上线");
  // Four seconds are within the five of the notice; the two added below make six, and the next
  // Timer call clears it.
  clock += 4s;
  launcher->Timer();
  EXPECT_FALSE(launcher->Message().empty());
  clock += 2s;
  launcher->Timer();
  EXPECT_TRUE(launcher->Message().empty());

  // The setting is changed after Start, so the launcher must look at the current configuration for
  // each notice.
  ASSERT_FALSE(config->Update([](discovery::ConfigData& d) {
    d.onlineNotify = false;
    return base::Error();
  }));
  events->DeviceOnline("222222222", "书房");
  // The notice reaches the UI thread and changes nothing there.
  std::this_thread::sleep_for(100ms);
  while (ui.RunOne()) {
  }
  EXPECT_TRUE(launcher->Message().empty());
}

TEST_F(LauncherTest, PaintingShowsTheStoresIDAndPINAndTheLANAddress) {
  Start();
  RecordingCanvas canvas;
  launcher->Paint(canvas);
  const discovery::ConfigData data = config->Snapshot();
  const auto* id = canvas.FindText(DisplayDeviceID(data.deviceId));
  ASSERT_TRUE(id);
  // The box holds left, top, width and height; the click at (100, 170) further down falls inside
  // it.
  EXPECT_EQ(id->pixels, (Rect{24, 151, 208, 45}));
  EXPECT_EQ(id->style, FontStyle::Mono);
  const auto* pin = canvas.FindText(config->PIN());
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->pixels, (Rect{24, 239, 108, 34}));
  EXPECT_TRUE(canvas.FindText("10.0.0.5:19384"));
  // No signaling connection was reported, so the badge is the LAN one.
  EXPECT_TRUE(canvas.FindText("● 局域网"));
  EXPECT_TRUE(canvas.FindText("连接过的设备会显示在这里"));

  // Clicking the ID copies it without the spaces and shows "已复制" for two
  // seconds.
  launcher->Click(100, 170);
  EXPECT_EQ(host.clipboard, data.deviceId);
  canvas.Clear();
  launcher->Paint(canvas);
  EXPECT_TRUE(canvas.FindText("已复制"));
  // Moves the clock past the two seconds; no timer call is needed, since painting compares the
  // times.
  clock += 3s;
  canvas.Clear();
  launcher->Paint(canvas);
  EXPECT_FALSE(canvas.FindText("已复制"));
}

TEST_F(LauncherTest, TabCyclesOnTheConnectPageOnlyAndTheWheelScrollsGroupRows) {
  Start();
  // Forward, the focus goes from target to PIN to the window's own button and back to the target.
  // With the second argument true it runs the other way.
  EXPECT_TRUE(launcher->Key("Tab", false, LauncherFocus::Target));
  EXPECT_EQ(host.focus, LauncherFocus::PIN);
  EXPECT_TRUE(launcher->Key("Tab", false, LauncherFocus::PIN));
  EXPECT_EQ(host.focus, LauncherFocus::Window);
  EXPECT_EQ(launcher->ButtonFocus(), 1);
  EXPECT_TRUE(launcher->Key("Tab", false, LauncherFocus::Window));
  EXPECT_EQ(host.focus, LauncherFocus::Target);
  EXPECT_TRUE(launcher->Key("Tab", true, LauncherFocus::Target));
  EXPECT_EQ(host.focus, LauncherFocus::Window);
  launcher->switchTab(1);
  EXPECT_FALSE(host.editsShown);
  // The key is left unhandled on the other page, where the edit boxes are hidden.
  EXPECT_FALSE(launcher->Key("Tab", false, LauncherFocus::Window));
  launcher->switchTab(0);

  // The default group and three devices: four rows scroll by one at most.
  for (const char* id : {"222222222", "333333333", "444444444"}) {
    ASSERT_FALSE(config->SaveDevice({id, "", "", "my-devices"}));
  }
  // The first step reaches row 1; the second is held there, since four rows allow 4 - 3 = 1.
  // Scrolling back stops at 0 in the same way.
  launcher->Wheel(-120);
  launcher->Wheel(-120);
  EXPECT_EQ(launcher->GroupScroll(), 1);
  launcher->Wheel(120);
  launcher->Wheel(120);
  EXPECT_EQ(launcher->GroupScroll(), 0);
}

TEST_F(LauncherTest, TheContextMenuActsOnTheRowUnderThePointer) {
  Start();
  ASSERT_FALSE(config->SaveGroup("g2", "办公室", {}));
  ASSERT_FALSE(config->SaveDevice({"222222222", "", "", "my-devices"}));
  // Rows: my-devices header, the device, the g2 header.
  host.menuChoice = kMenuDeleteGroup;
  launcher->RightClick(400, 420);  // the default group: no menu
  EXPECT_TRUE(host.menus.empty());

  // The menu number is a base plus the group's index, so adding 1 selects the second group, g2.
  host.menuChoice = kMenuMoveToGroup + 1;
  launcher->RightClick(400, 447);
  ASSERT_EQ(host.menus.size(), 1u);
  EXPECT_EQ(host.menus[0][2].submenu.size(), 2u);
  // The device now belongs to g2, so the g2 header moves up to the second row and the device to
  // the third.
  EXPECT_EQ(config->Snapshot().devices[0].groupId, "g2");

  host.menuChoice = kMenuPin;
  launcher->RightClick(400, 447);  // now the g2 header sits here
  EXPECT_EQ(host.menus[1][0].label, "重命名分组");

  // A double click on a device without a known PIN asks for one; a
  // cancelled prompt leaves the target filled and connects nothing.
  launcher->DoubleClick(400, 474);
  // The target was filled in before the prompt appeared and stays after it is cancelled.
  EXPECT_EQ(host.target, "222222222");
  // The runner has no answer set, so it declines the prompt; the title is noted all the same.
  EXPECT_EQ(host.runner.dialogs, std::vector<std::string>{"连接设备"});
  EXPECT_EQ(host.windowsMade, 0);
}

}  // namespace
}  // namespace velto::winui
