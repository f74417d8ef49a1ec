/*
 * Drives a RemoteWindow with a fake shell and fake sessions, and checks the layout functions on
 * their own. A session callback queues a closure with the fixture; Drain runs it on the test's
 * thread, where it changes the tab and calls the fake shell, so results are looked at after
 * draining. The window's time is the fixture's clock, which stands still until a test moves it,
 * while waits for other threads use real time. Button rectangles come from a computed layout and
 * must be fetched again after anything that moves the tabs or the toolbar. At the end Destroyed is
 * called and CloseDone awaited, since sessions close in the background.
 */
#include "internal/winui/remote_window.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "internal/winui/recording_canvas.h"
#include "internal/winui/silent_remote_session.h"

namespace velto::winui {
namespace {

using namespace std::chrono_literals;

rtc::FileProgress Progress(std::string id, std::string name, int percent, bool done = false,
                           std::string error = "") {
  rtc::FileProgress p;
  p.TransferID = std::move(id);
  p.Name = std::move(name);
  p.Percent = percent;
  p.Done = done;
  p.Error = std::move(error);
  return p;
}

rtc::TelemetrySample Sample(double rtt, std::string preset) {
  rtc::TelemetrySample s;
  s.RTTMs = rtt;
  s.Preset = std::move(preset);
  return s;
}

// Monitors are numbered from 0 and active is an index into them: Hello("1", 3, 2) describes
// monitors 0, 1 and 2 with the last one shown.
protocol::HelloMessage Hello(std::string deviceID, int monitors = 1, int active = 0) {
  protocol::HelloMessage h;
  h.DeviceID = std::move(deviceID);
  for (int i = 0; i < monitors; ++i) {
    protocol::MonitorInfo m;
    m.Index = i;
    h.Monitors.push_back(m);
  }
  h.ActiveMonitor = active;
  h.Preset = "hd";
  return h;
}

// Counts or stores what the window asks of the shell. InvalidatePicture is not overridden, so its
// default forwards to Invalidate and lands in the same counter. The focus is on by default here,
// unlike in the base class, because without it no host text reaches the clipboard.
struct FakeHost final : RemoteWindowHost {
  void Invalidate() override { ++invalidated; }
  void SetTitle(const std::string& t) override { title = t; }
  void ShowWindow() override { ++shown; }
  void Minimize() override { ++minimized; }
  void FocusOwner() override { ++ownerFocused; }
  void ToggleFullscreen() override { fullscreen = !fullscreen; }
  // Only counts the request. The real shell answers it by calling RemoteWindow::Destroyed; here
  // the test or the fixture's destructor has to do that.
  void DestroyWindow() override { ++destroyed; }
  // Reads and writes share one string, so a test can see whether a host's text replaced the local
  // one.
  base::Result<std::string> ReadClipboardText() override { return clipboard; }
  void WriteClipboardText(const std::string& text) override { clipboard = text; }
  bool HasKeyboardFocus() const override { return focused; }
  void SetProgressTimer(bool running) override { timer = running; }
  void ReleaseMouseCapture() override {}
  void ReleaseInput() override { ++released; }
  void OpenFileTransfer(RemoteTab&) override { ++fileWindows; }

  int invalidated = 0, shown = 0, minimized = 0, ownerFocused = 0, destroyed = 0, released = 0,
      fileWindows = 0;
  bool fullscreen = false, timer = false, focused = true;
  std::string title, clipboard;
};

// Records the requests in calls, in order and as plain text, so that a test can compare the whole
// sequence at once.
struct FakeSession final : testing::SilentRemoteSession {
  base::Error SetQuality(std::string_view name) override {
    calls.push_back("quality " + std::string(name));
    return {};
  }
  base::Error SelectMonitor(int index) override {
    calls.push_back("monitor " + std::to_string(index));
    return {};
  }
  base::Error RequestKeyframe() override {
    calls.push_back("keyframe");
    return {};
  }
  base::Error SendClipboard(std::string_view text) override {
    calls.push_back("clipboard " + std::string(text));
    return {};
  }
  base::Error SendFiles(const base::Context& ctx, const std::vector<std::string>& paths,
                        const std::string& remoteDir) override {
    {
      // The paths are stored before the wait below, under a lock, because the paste runs on a
      // thread of its own and the test looks at them while it is still running.
      std::lock_guard lock(filesMu);
      sentFiles = paths;
      sentTo = remoteDir;
    }
    // Waits like a transfer does, until the test lets it end or the window
    // goes away.
    base::DoneSignal* release = &filesRelease;
    // Waits in slices of 10 ms because two things can end it: the test closing filesRelease, or
    // the window's context being cancelled. With a single long wait the cancellation would go
    // unnoticed.
    while (!release->WaitFor(std::chrono::milliseconds(10))) {
      if (ctx.IsDone()) return ctx.Err();
    }
    // An empty filesError means success. A test that wants a failure sets it before PasteFiles, as
    // it is read on the paste's thread.
    return filesError;
  }
  void ReadFrameWithSeq(const FrameReader& read) const override {
    // With the defaults the reader gets a 0 x 0 picture with sequence number 0.
    read(frame.data(), width, height, seq);
  }
  base::Error Close() override {
    ++*closes;
    return {};
  }

  std::vector<std::string> calls;
  std::mutex filesMu;
  std::vector<std::string> sentFiles;
  std::string sentTo;
  base::DoneSignal filesRelease;
  base::Error filesError;
  std::vector<std::uint8_t> frame;
  int width = 0, height = 0;
  std::uint64_t seq = 0;
  // Held through a shared pointer so that a test can keep a copy and read the count after the
  // window has released the session. It is atomic because Close may run on a background thread.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
};

// Polls until done() holds, within the patience of a loaded machine.
bool WaitFor(const std::function<bool()>& done) {
  // Real time, not the fixture's now: other threads make progress whether or not the test moves
  // its clock. The condition is checked before the deadline, so one that already holds succeeds at
  // once.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A window of 1180 x 720 pixels at 96 DPI with posted work run by Drain and
// a clock the test moves.
class RemoteWindowTest : public ::testing::Test {
 protected:
  RemoteWindowTest()
      : window(
            host, [this](std::function<void()> fn) { posted.push_back(std::move(fn)); },
            [this] { return now; }) {
    window.Resize(1180, 720);
  }
  ~RemoteWindowTest() override {
    // Some tests have called Destroyed already, so a repeated call has to be harmless. The wait
    // that follows keeps the fixture's members in place until the sessions are closed and the
    // pastes have ended.
    window.Destroyed();
    EXPECT_TRUE(window.CloseDone().WaitFor(30s));
  }

  void Drain() {
    // Runs until the queue is empty, including closures posted by the ones being run. Each is
    // moved out and removed before the call, so that it can post again without disturbing the
    // element in use.
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
  // A tab with a fake session; the session stays readable through the
  // returned pointer while the tab holds it.
  FakeSession* Connect(const std::string& target, RemoteTab** tabOut = nullptr) {
    // No cancel function is given, so the window must cope with an empty one. AddTab selects the
    // new tab, which makes the tab connected last the active one.
    RemoteTab* tab = window.AddTab(target, "", nullptr);
    auto session = std::make_unique<FakeSession>();
    // Taken before the move below, after which the unique pointer is empty.
    FakeSession* raw = session.get();
    window.AttachSession(tab, std::move(session));
    if (tabOut) *tabOut = tab;
    return raw;
  }
  void Click(const Rect& r) {
    // Presses the centre of the rectangle and expects the window to take the press. Layout units
    // are passed as pixels, which is right only at 96 DPI; the DPI test scales its rectangles
    // itself.
    EXPECT_TRUE(window.PointerPress(r.x + r.w / 2, r.y + r.h / 2, false));
  }
  const RemoteButton& Button(std::string_view action) {
    // The returned reference points into this member, so it holds only until the next call of
    // Button or the next assignment to layout.
    layout = window.Layout();
    for (const auto& list : {&layout.buttons, &layout.stripControls}) {
      for (const RemoteButton& b : *list) {
        if (b.action == action) return b;
      }
    }
    // The test is marked as failed but goes on with an empty button, as a reference has to be
    // returned.
    ADD_FAILURE() << "no button " << action;
    static RemoteButton none;
    return none;
  }

  // The host, the queue and the clock are declared before the window, so they are built before it
  // and destroyed after it; the window uses all three.
  FakeHost host;
  std::deque<std::function<void()>> posted;
  // Starts an hour past the zero time point, because a zero fileProgressUntil means that an
  // overlay has no expiry.
  RemoteClock::time_point now = RemoteClock::time_point{} + 1h;
  RemoteWindow window;
  RemoteLayout layout;
};

TEST(RemoteLayoutTest, FitsThePictureLetterboxed) {
  struct Case {
    Rect viewport;
    int w, h;
    Rect want;
  };
  // The smaller of the two scales wins and the rest is split evenly, rounded down: 1920 x 1080 in
  // 1180 x 652 is limited by the height, giving 1920 * 652 / 1080 = 1159 wide and a left margin of
  // 21 / 2 = 10. A picture of 100000 x 1 keeps a height of at least 1, centred at 68 + 651 / 2 =
  // 393. An empty viewport or picture gives an empty rectangle.
  for (const Case& c : {
           Case{{0, 68, 1180, 652}, 1920, 1080, {10, 68, 1159, 652}},
           Case{{0, 68, 1180, 652}, 1180, 652, {0, 68, 1180, 652}},
           Case{{0, 100, 800, 500}, 400, 1000, {300, 100, 200, 500}},
           Case{{0, 68, 1180, 652}, 100000, 1, {0, 393, 1180, 1}},
           Case{{0, 68, 0, 652}, 1920, 1080, {}},
           Case{{0, 68, 1180, 652}, 0, 1080, {}},
       }) {
    EXPECT_EQ(RemoteFit(c.viewport, c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST(RemoteLayoutTest, TabStripOverflowsIntoArrows) {
  RemoteLayoutInput in;
  in.width = 540;
  in.height = 400;
  in.tabs = 3;
  RemoteLayout fits = LayoutRemoteWindow(in);
  EXPECT_EQ(fits.capacity, 4);
  ASSERT_EQ(fits.stripControls.size(), 1u);
  EXPECT_EQ(fits.stripControls[0].rect, (Rect{506, 0, 34, 32}));
  ASSERT_EQ(fits.tabs.size(), 3u);
  // Three tabs share 0 ... 502, at most 190 wide, less 2 on the right.
  EXPECT_EQ(fits.tabs[1].rect, (Rect{167, 0, 165, 32}));
  EXPECT_EQ(fits.tabs[1].close, (Rect{306, 3, 24, 26}));

  // Ten tabs with room for four can scroll by at most 10 - 4 = 6, so the offset of 99 is brought
  // down to 6. There the last tab is in view: the left arrow works and the right one is disabled.
  in.tabs = 10;
  in.tabOffset = 99;
  RemoteLayout over = LayoutRemoteWindow(in);
  EXPECT_EQ(over.tabOffset, 6);
  ASSERT_EQ(over.stripControls.size(), 3u);
  EXPECT_EQ(over.stripControls[1].rect, (Rect{0, 0, 28, 32}));
  EXPECT_FALSE(over.stripControls[1].disabled);
  EXPECT_EQ(over.stripControls[2].rect, (Rect{474, 0, 28, 32}));
  EXPECT_TRUE(over.stripControls[2].disabled);
  ASSERT_EQ(over.tabs.size(), 4u);
  EXPECT_EQ(over.tabs[0].index, 6u);
  EXPECT_EQ(over.tabs[0].rect.x, 28);
  // The tabs share the space between the arrows, 474 - 28 = 446, which gives 111 each. The fourth
  // share therefore ends at 28 + 444 = 472, and the 2 left over stay empty before the right arrow.
  EXPECT_EQ(over.tabs[3].rect.x + over.tabs[3].rect.w + 2, 28 + 4 * ((474 - 28) / 4));
}

TEST_F(RemoteWindowTest, AddingAKnownTargetSelectsItsTabAndCancelsTheNewAttempt) {
  RemoteTab* first = nullptr;
  Connect("Office-PC", &first);
  RemoteTab* second = nullptr;
  Connect("123456789", &second);
  // The host reports another device ID than the one the tab was opened with. A later attempt at
  // the reported ID has to find this tab too.
  window.Callbacks(second).OnHello(Hello("987654321"));
  Drain();
  EXPECT_EQ(window.Active(), second);

  int cancelled = 0;
  // The target differs only in case and still matches. The function cancelled is the one passed in
  // with the new attempt; the existing tab keeps its connection.
  EXPECT_EQ(window.AddTab("office-pc", "", [&] { ++cancelled; }), first);
  EXPECT_EQ(window.Active(), first);
  EXPECT_EQ(window.AddTab("987654321", "", [&] { ++cancelled; }), second) << "hello device ID";
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(window.Tabs().size(), 2u);
}

TEST_F(RemoteWindowTest, ClosingTheLastTabDestroysTheWindowAndClosesSessions) {
  RemoteTab* a = nullptr;
  RemoteTab* b = nullptr;
  FakeSession* sa = Connect("a", &a);
  // Copied now, because the session may be gone by the time the count is read and sa must not be
  // used then.
  auto closes = sa->closes;
  Connect("b", &b);
  std::vector<std::string> stopped;
  window.onTabClosed = [&](RemoteTab& t) { stopped.push_back(t.target); };

  // The close box of tab "a" (not active), then the toolbar's "断开".
  layout = window.Layout();
  Click(layout.tabs[0].close);
  EXPECT_EQ(window.Tabs().size(), 1u);
  EXPECT_EQ(window.Active(), b);
  EXPECT_EQ(host.destroyed, 0);
  Click(Button("close").rect);
  EXPECT_EQ(stopped, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(host.destroyed, 1);
  // Plays the shell's part after DestroyWindow. Sessions close in the background, so the count is
  // final only once CloseDone is signalled.
  window.Destroyed();
  ASSERT_TRUE(window.CloseDone().WaitFor(30s));
  EXPECT_EQ(closes->load(), 1);
  EXPECT_EQ(host.ownerFocused, 1) << "without onClosed the launcher comes forward";
}

TEST_F(RemoteWindowTest, StripScrollsByOneTabAndSelectionScrollsIntoView) {
  window.Resize(540, 400);
  std::vector<RemoteTab*> tabs;
  for (int i = 0; i < 10; ++i) {
    RemoteTab* t = nullptr;
    Connect("host" + std::to_string(i), &t);
    tabs.push_back(t);
  }
  EXPECT_EQ(window.Layout().tabOffset, 6) << "the last added tab is in view";
  window.SelectTab(tabs[0]);
  EXPECT_EQ(window.Layout().tabOffset, 0);
  EXPECT_TRUE(Button("previous-tabs").disabled);
  // An offset of 6 is the end here as well: ten tabs, four of them visible.
  for (int want = 1; want <= 6; ++want) {
    Click(Button("next-tabs").rect);
    EXPECT_EQ(window.Layout().tabOffset, want);
  }
  EXPECT_TRUE(Button("next-tabs").disabled);
  // The disabled arrow still takes the press, which Click checks, but the strip stays where it is.
  Click(Button("next-tabs").rect);
  EXPECT_EQ(window.Layout().tabOffset, 6);
  // A positive wheel delta scrolls back towards the first tab, by one tab.
  EXPECT_TRUE(window.Wheel(100, 10, 120, false));
  EXPECT_EQ(window.Layout().tabOffset, 5);

  // Selection scrolls just far enough. Tab 1 lies to the left of the view and becomes its first
  // tab; tab 9 lies to the right and becomes its last, which gives the offset 9 - 3 = 6.
  window.SelectTab(tabs[1]);
  EXPECT_EQ(window.Layout().tabOffset, 1);
  window.SelectTab(tabs[9]);
  EXPECT_EQ(window.Layout().tabOffset, 6);
  // A click on a tab selects it.
  layout = window.Layout();
  // Layout positions start at the scroll offset: the second visible tab at offset 6 is tab 7.
  Click(layout.tabs[1].rect);
  EXPECT_EQ(window.Active(), tabs[7]);
}

TEST_F(RemoteWindowTest, SelectingATabReleasesInputAndAsksForAPicture) {
  RemoteTab* a = nullptr;
  FakeSession* sa = Connect("a", &a);
  Connect("b");
  // Both records are taken from this point on, as connecting the two tabs may already have added
  // to them.
  const int released = host.released;
  sa->calls.clear();
  window.SelectTab(a);
  EXPECT_EQ(host.released, released + 1);
  EXPECT_EQ(sa->calls, (std::vector<std::string>{"keyframe"}));
}

// A host may replace this machine's clipboard only while the user works with
// it: its tab active, the window focused, and after the user's first key or
// button in that tab. Anything else is dropped, and never applied later.
TEST_F(RemoteWindowTest, HostClipboardReachesThisMachineOnlyWhileTheUserWorksWithIt) {
  RemoteTab* a = nullptr;
  RemoteTab* b = nullptr;
  Connect("a", &a);
  Connect("b", &b);
  host.clipboard = "local";
  // Returns the local clipboard after the host's text has been handled; an unchanged value means
  // that the text was dropped.
  auto send = [this](RemoteTab* tab, const std::string& text) {
    window.Callbacks(tab).OnClipboard(text);
    Drain();
    return host.clipboard;
  };

  EXPECT_EQ(send(b, "before any input"), "local") << "active and focused, but nothing typed yet";
  window.NoteUserInput();
  EXPECT_EQ(send(b, "b1"), "b1");

  host.focused = false;
  EXPECT_EQ(send(b, "while away"), "b1") << "the window has lost the focus";
  host.focused = true;
  EXPECT_EQ(host.clipboard, "b1") << "a dropped text is not applied when the focus comes back";

  EXPECT_EQ(send(a, "from the other tab"), "b1") << "a tab that is not the active one";
  window.SelectTab(a);
  EXPECT_EQ(host.clipboard, "b1") << "selecting a tab brings back nothing it sent";
  EXPECT_EQ(send(a, "a before input"), "b1") << "input in another tab does not count";
  window.NoteUserInput();
  EXPECT_EQ(send(a, "a1"), "a1");

  window.SelectTab(b);
  EXPECT_EQ(send(b, "b2"), "b2") << "the first input counts for the tab's whole life";
  // The text is queued while the tab is still open and active, but its closure runs after the
  // close. The check for the tab therefore has to happen when the closure runs, not when the text
  // arrives.
  window.Callbacks(b).OnClipboard("late");
  window.CloseTab(b);
  Drain();
  EXPECT_EQ(host.clipboard, "b2") << "a closed tab's late text";
}

TEST_F(RemoteWindowTest, MonitorSwitchCyclesAndIsDisabledWithOneMonitor) {
  RemoteTab* tab = nullptr;
  FakeSession* session = Connect("a", &tab);
  auto callbacks = window.Callbacks(tab);
  protocol::HelloMessage hello = Hello("1");
  callbacks.OnHello(hello);
  callbacks.OnFrame(1920, 1080);
  Drain();
  EXPECT_EQ(tab->frameW, 1920);
  EXPECT_TRUE(Button("monitor").disabled);
  session->calls.clear();
  // The press counts as taken although the button is disabled, so it is not passed on to the
  // picture.
  EXPECT_TRUE(window.PointerPress(240, 50, false));
  EXPECT_TRUE(session->calls.empty()) << "a disabled button sends nothing";

  hello = Hello("1", 3, 2);
  callbacks.OnHello(hello);
  Drain();
  Click(Button("monitor").rect);
  // The switch goes round: after monitor 2 of three comes (2 + 1) % 3 = 0.
  EXPECT_EQ(session->calls, (std::vector<std::string>{"monitor 0"}));
  // The tab's copy of the hello is updated at once, without a new one from the host, so that a
  // further click would go on from monitor 0. The picture size is cleared because it belonged to
  // the previous monitor, and the waiting text shows until a frame arrives.
  EXPECT_EQ(tab->hello->ActiveMonitor, 0);
  EXPECT_EQ(tab->frameW, 0);
  RecordingCanvas canvas;
  window.Paint(canvas, nullptr);
  EXPECT_NE(canvas.FindText("正在等待远程画面…"), nullptr);
}

TEST_F(RemoteWindowTest, PresetsAndSuggestions) {
  RemoteTab* tab = nullptr;
  FakeSession* session = Connect("a", &tab);
  auto callbacks = window.Callbacks(tab);
  rtc::TelemetrySample poor = Sample(300, "hd");
  // Five poor samples, a second apart, are enough for a suggestion. The clock moves before each
  // callback, since the fixture's time would otherwise stand still.
  for (int i = 0; i < 5; ++i) {
    now += 1s;
    callbacks.OnTelemetry(poor);
    Drain();
  }
  ASSERT_TRUE(tab->suggestion.has_value());
  EXPECT_EQ(tab->suggestion->Preset, "sd");
  RecordingCanvas canvas;
  window.Paint(canvas, nullptr);
  EXPECT_NE(canvas.FindText("当前网络较慢，建议切换至标清"), nullptr);
  // The suggestion bar takes 32 units above the picture, moving the viewport's top from 68 to 100;
  // it returns to 68 when the suggestion goes.
  EXPECT_EQ(window.ViewportPixels().y, 100);

  // Choosing "极速" instead removes the suggestion and resets the advisor:
  // four more poor samples at "fluent" suggest nothing.
  Click(Button("fluent").rect);
  EXPECT_EQ(session->calls.back(), "quality fluent");
  EXPECT_EQ(tab->preset, "fluent");
  EXPECT_FALSE(tab->suggestion.has_value());
  EXPECT_TRUE(Button("fluent").active);
  EXPECT_EQ(window.ViewportPixels().y, 68);

  // "确认切换" applies a suggestion; "暂不切换" dismisses one.
  tab->preset = "hd";
  for (int i = 0; i < 5; ++i) {
    now += 1s;
    callbacks.OnTelemetry(poor);
    Drain();
  }
  ASSERT_TRUE(tab->suggestion.has_value());
  Click(Button("confirm").rect);
  EXPECT_EQ(session->calls.back(), "quality sd");
  EXPECT_EQ(tab->preset, "sd");
  // Later samples name the preset now in use, so the advisor judges sd and still finds a lower one
  // to suggest.
  poor.Preset = "sd";
  for (int i = 0; i < 5; ++i) {
    now += 1s;
    callbacks.OnTelemetry(poor);
    Drain();
  }
  ASSERT_TRUE(tab->suggestion.has_value());
  Click(Button("dismiss").rect);
  EXPECT_FALSE(tab->suggestion.has_value());
  now += 1s;
  callbacks.OnTelemetry(poor);
  Drain();
  EXPECT_FALSE(tab->suggestion.has_value()) << "held off for a minute";
}

TEST_F(RemoteWindowTest, TitleShowsTelemetryPathAndStatus) {
  RemoteTab* tab = nullptr;
  Connect("192.168.1.20", &tab);
  auto callbacks = window.Callbacks(tab);
  rtc::TelemetrySample sample = Sample(12.4, "ultra");
  sample.HostFPS = 29.6;
  sample.BitrateKbps = 2346;
  sample.LocalCandidateType = "host";
  callbacks.OnTelemetry(sample);
  Drain();
  // Values are rounded for display: 12.4 ms to 12, 29.6 frames to 30, and 2346 kbit/s to 2.35
  // Mbit/s.
  EXPECT_EQ(host.title, "Velto · 192.168.1.20 · 12ms · 30FPS · 2.35Mbps · 原画 · P2P直连");
  // The new sample replaces the old one as a whole, so the rates fall back to zero. A preset
  // without a display name is shown as it is, and the error text is added at the end while the tab
  // stays open.
  sample = Sample(0, "custom");
  sample.Relay = true;
  callbacks.OnTelemetry(sample);
  callbacks.OnError(base::Error::New("control channel closed"));
  Drain();
  EXPECT_EQ(host.title,
            "Velto · 192.168.1.20 · 0ms · 0FPS · 0.00Mbps · custom · TURN中继 · control channel "
            "closed");
}

TEST_F(RemoteWindowTest, FrameCallbacksCoalesceIntoOneRepaint) {
  RemoteTab* tab = nullptr;
  Connect("a", &tab);
  auto callbacks = window.Callbacks(tab);
  for (int i = 0; i < 50; ++i) callbacks.OnFrame(1920, 1080);
  EXPECT_EQ(posted.size(), 1u) << "one for the first size, which also repaints";
  Drain();
  // The size is known by now and the fake shell has not painted, so the pending flag is still set
  // and no frame posts anything.
  for (int i = 0; i < 50; ++i) callbacks.OnFrame(1920, 1080);
  EXPECT_EQ(posted.size(), 0u) << "the repaint is still pending";
  RecordingCanvas canvas;
  Rect drawnAt;
  window.Paint(canvas, [&](RemoteSession&, const Rect& fit) {
    drawnAt = fit;
    return true;
  });
  EXPECT_EQ(drawnAt, (Rect{10, 68, 1159, 652}));
  callbacks.OnFrame(1920, 1080);
  EXPECT_EQ(posted.size(), 1u) << "painting cleared the flag";
  Drain();

  // A closed tab ignores late callbacks, and so does a destroyed window.
  window.CloseTab(tab);
  // The callbacks share ownership of the tab, so calling them after the close is valid; they must
  // not bring it back. The tab pointer itself is not used again.
  callbacks.OnFrame(800, 600);
  callbacks.OnStatus("late");
  Drain();
  EXPECT_TRUE(window.Tabs().empty());
}

TEST_F(RemoteWindowTest, FinishedTransferOverlayDisappearsAfterThreeSeconds) {
  RemoteTab* tab = nullptr;
  Connect("a", &tab);
  auto callbacks = window.Callbacks(tab);
  callbacks.OnFileProgress(Progress("t1", "报告.pdf", 40));
  // Overwrites the report waiting to be handed over; the closure posted for the first one then
  // reads 55 percent.
  callbacks.OnFileProgress(Progress("t1", "报告.pdf", 55));
  EXPECT_EQ(posted.size(), 1u) << "reports coalesce";
  Drain();
  EXPECT_EQ(tab->fileProgress.Percent, 55);
  EXPECT_TRUE(host.timer);
  RecordingCanvas canvas;
  window.Paint(canvas, nullptr);
  EXPECT_NE(canvas.FindText("正在传输 报告.pdf (55%)"), nullptr);
  // A running transfer stays however long it takes.
  now += 1min;
  window.ProgressTimer();
  EXPECT_EQ(tab->fileProgress.TransferID, "t1");

  callbacks.OnFileProgress(Progress("t1", "报告.pdf", 100, true));
  Drain();
  canvas.Clear();
  window.Paint(canvas, nullptr);
  EXPECT_NE(canvas.FindText("传输完成 · 报告.pdf"), nullptr);
  // The track is filled over percent of its width.
  const Rect panel{1180 - 350, 720 - 68, 350 - 16, 52};
  // Stays at -1 if no accent-coloured fill is found at the track's height. At 100 percent the fill
  // is as wide as the track: the panel's 334 less 24, or 310.
  int accentWidth = -1;
  for (const auto& call : canvas.Calls()) {
    if (call.color == kDarkTheme.accent && call.pixels.y == panel.y + 42)
      accentWidth = call.pixels.w;
  }
  EXPECT_EQ(accentWidth, panel.w - 24);
  // The three seconds count from the finished report: at 2.9 s the overlay is still there, at 3.1
  // s it is gone and the timer has stopped.
  now += 2900ms;
  window.ProgressTimer();
  EXPECT_EQ(tab->fileProgress.TransferID, "t1");
  now += 200ms;
  window.ProgressTimer();
  EXPECT_TRUE(tab->fileProgress.TransferID.empty());
  EXPECT_FALSE(host.timer);

  // An error text alone makes the report a failure, even though done is false.
  callbacks.OnFileProgress(Progress("t2", "x", 0, false, "磁盘已满"));
  Drain();
  canvas.Clear();
  window.Paint(canvas, nullptr);
  EXPECT_NE(canvas.FindText("传输失败 · 磁盘已满"), nullptr);
}

TEST_F(RemoteWindowTest, PastedFilesGoToTheHostsActiveFolderOneAtATime) {
  RemoteTab* tab = nullptr;
  FakeSession* session = Connect("a", &tab);
  session->filesError = base::Error::New("对方拒绝接收");
  const int released = host.released;
  window.PasteFiles({"/home/u/a.txt", "/home/u/b"});
  EXPECT_TRUE(window.PasteRunning());
  EXPECT_EQ(host.released, released + 1) << "held keys go up before the paste";
  window.PasteFiles({"/home/u/c"});  // a second Ctrl+V while the first runs
  // The paste runs on another thread, so its arrival in SendFiles has to be awaited. The second
  // paste must not have replaced these paths.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(session->filesMu);
    return !session->sentFiles.empty();
  }));
  {
    std::lock_guard lock(session->filesMu);
    EXPECT_EQ(session->sentFiles, (std::vector<std::string>{"/home/u/a.txt", "/home/u/b"}));
    EXPECT_EQ(session->sentTo, "__ACTIVE_EXPLORER__");
  }
  session->filesRelease.Close();
  // The end of the paste comes back as a posted closure, so each round has to drain the queue;
  // without that, PasteRunning would stay true until the wait gave up.
  ASSERT_TRUE(WaitFor([&] {
    Drain();
    return !window.PasteRunning();
  }));
  RecordingCanvas canvas;
  window.Paint(canvas, nullptr);
  EXPECT_NE(canvas.FindText("传输失败 · 对方拒绝接收"), nullptr);
  now += 3100ms;
  window.ProgressTimer();
  EXPECT_TRUE(tab->fileProgress.TransferID.empty());
}

TEST_F(RemoteWindowTest, ClosingTheWindowEndsARunningPaste) {
  RemoteTab* tab = nullptr;
  Connect("a", &tab);
  // Nothing closes filesRelease here, so the fake transfer can end only through the context that
  // Destroyed cancels.
  window.PasteFiles({"/home/u/big.iso"});
  window.Destroyed();
  EXPECT_TRUE(window.CloseDone().WaitFor(30s)) << "the paste worker gave up with the window";
}

TEST_F(RemoteWindowTest, NamesFromThePeerShowANulAsAReplacementCharacter) {
  RemoteTab* tab = nullptr;
  Connect("a", &tab);
  // The length is given because the string would otherwise end at its NUL. The literal is split
  // because "\034" would be read as one octal escape; the expected texts are split too, since a
  // hex escape would swallow the digits or the "b" after it.
  window.Callbacks(tab).OnHello(
      Hello(std::string("12\0"
                        "34",
                        5)));
  window.Callbacks(tab).OnFileProgress(Progress("t", std::string("a\0b", 3), 10));
  Drain();
  RecordingCanvas canvas;
  window.Paint(canvas, nullptr);
  EXPECT_NE(canvas.FindText("12\xEF\xBF\xBD"
                            "34"),
            nullptr);
  EXPECT_NE(canvas.FindText("正在传输 a\xEF\xBF\xBD"
                            "b (10%)"),
            nullptr);
}

TEST_F(RemoteWindowTest, HitTestingFollowsTheDpi) {
  RemoteTab* a = nullptr;
  FakeSession* session = Connect("a", &a);
  Connect("b");
  window.SetDpi(144);
  // At 144 DPI one unit is 1.5 pixels, so the toolbar's lower edge at 68 units lies at pixel 102
  // and leaves 1080 - 102 = 978 for the picture.
  window.Resize(1770, 1080);  // 1180 x 720 layout units
  // "标清" spans 60 ... 110 x 36 ... 64 units: pixels 90 ... 165 x 54 ... 96.
  window.SelectTab(a);
  session->calls.clear();
  EXPECT_TRUE(window.PointerPress(91, 55, false));
  EXPECT_TRUE(window.PointerPress(164, 95, false));
  EXPECT_FALSE(window.PointerPress(166, 55, false)) << "between two buttons";
  EXPECT_EQ(session->calls, (std::vector<std::string>{"quality sd", "quality sd"}));
  EXPECT_FALSE(window.PointerPress(200, 200, false)) << "the picture's area";
  EXPECT_EQ(window.ViewportPixels(), (Rect{0, 102, 1770, 978}));
  // The first tab's close box: units (share - 28 ... share - 4) x (3 ... 29).
  const RemoteLayout l = window.Layout();
  // The layout is in units while PointerPress takes pixels, so the rectangle has to be scaled
  // first.
  const Rect close = ScaleRect(l.tabs[0].close, 144);
  EXPECT_TRUE(window.PointerPress(close.x + 1, close.y + 1, false));
  EXPECT_EQ(window.Tabs().size(), 1u);
}

TEST_F(RemoteWindowTest, ConnectionEndClosesTheTab) {
  RemoteTab* tab = nullptr;
  Connect("a", &tab);
  auto callbacks = window.Callbacks(tab);
  callbacks.OnStateChange(rtc::PeerConnectionState::Connected);
  Drain();
  EXPECT_EQ(window.Tabs().size(), 1u);
  // A failed connection closes the tab just as the user would; as it was the only one, the window
  // goes with it.
  callbacks.OnStateChange(rtc::PeerConnectionState::Failed);
  Drain();
  EXPECT_TRUE(window.Tabs().empty());
  EXPECT_EQ(host.destroyed, 1);
}

}  // namespace
}  // namespace velto::winui
