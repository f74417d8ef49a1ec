/*
 * Runs the manager against fake capturers and injectors while test controllers connect to it
 * through a loopback API. The fixture's factories record each fake they make, so a test drives the
 * host from the controller's side and then inspects what reached the fakes. Capturer 0 belongs to
 * the manager's construction, so the first session uses capturer 1 and injector 0, and each
 * further session that gets past the busy check moves both indexes up by one. Checks that
 * something did not happen depend on SendAndSettle, which waits until the host has handled the
 * message. TearDown then verifies that the thread count returns to where it began.
 */
#include "internal/rtc/host/peer_manager.h"

#include <gtest/gtest.h>

#include "internal/rtc/testing/fake_capturer.h"
#include "internal/rtc/testing/fake_injector.h"
#include "internal/rtc/testing/test_controller.h"
#include "internal/rtc/transport/api.h"
#include "internal/testutil/threads.h"

namespace velto::rtc {
namespace {

using testing::FakeCapturer;
using testing::FakeInjector;
using testing::kPatience;
using testing::TestController;
using testing::WaitUntil;

TEST(NewPeerManagerTest, NeedsFactoriesAndAWorkingCapturer) {
  base::Error grabFailed = base::MakeError("no display");
  base::Error closeFailed = base::MakeError("close failed");
  InputFactory input = [] {
    // Share supplies the owning pointer the factory has to return, while the test keeps its own
    // handle on the fake to read its counters.
    return base::Result<std::unique_ptr<input::Injector>>(
        testing::Share(std::make_shared<FakeInjector>()));
  };
  auto probe = std::make_shared<FakeCapturer>();
  auto closing = std::make_shared<FakeCapturer>();
  closing->SetCloseError(closeFailed);
  auto from = [](std::shared_ptr<FakeCapturer> fake) -> CaptureFactory {
    return
        [fake] { return base::Result<std::unique_ptr<capture::Capturer>>(testing::Share(fake)); };
  };
  struct Case {
    const char* name;
    CaptureFactory capture;
    InputFactory input;
    std::string wantErr;
    base::Error wantIs;
  };
  // The first two cases leave wantIs empty because NewPeerManager makes those errors itself; the
  // other two must hand back the very error the capturer side produced.
  Case cases[] = {
      {"no capture factory", nullptr, input, "capture and input factories are required", {}},
      {"no input factory", from(probe), nullptr, "capture and input factories are required", {}},
      {"capture fails",
       [&] { return base::Result<std::unique_ptr<capture::Capturer>>(grabFailed); }, input,
       "no display", grabFailed},
      {"capturer fails to close", from(closing), input, "close failed", closeFailed},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = NewPeerManager("123456789", c.capture, c.input);
    ASSERT_FALSE(manager.ok());
    EXPECT_EQ(manager.error().Message(), c.wantErr);
    if (c.wantIs) {
      EXPECT_TRUE(manager.error().Is(c.wantIs));
    }
  }
  // The probe was offered in the case without an input factory, but both factories are checked
  // before either is called, so no capturer was made or closed.
  EXPECT_EQ(probe->CloseCount(), 0);

  auto manager = NewPeerManager("123456789", from(probe), input);
  ASSERT_TRUE(manager.ok()) << manager.error().Message();
  // The probe capturer only reads the monitors.
  EXPECT_EQ(probe->CloseCount(), 1);
  EXPECT_TRUE(probe->Calls().empty());
  EXPECT_EQ((*manager)->Monitors(), testing::TwoMonitors());
  EXPECT_FALSE((*manager)->Busy());
  EXPECT_EQ((*manager)->ConnectedClients(), 0);
}

// A manager over fakes and the loopback API, and controllers to reach it.
class PeerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the API and the manager exist, so threads started by either must be gone
    // again at the end of TearDown.
    baselineThreads_ = testutil::ThreadCount();
    auto api = NewLoopbackApi();
    ASSERT_TRUE(api.ok()) << api.error().Message();
    api_ = *api;
    // Construction calls the capture factory once and the input factory not at all, which is why
    // capturers_ runs one entry ahead of injectors_.
    auto manager = NewPeerManager(
        "123456789",
        [this] {
          auto fake = std::make_shared<FakeCapturer>();
          // This is the fixture's own mutex. During an offer the factories run with the manager's
          // mutex held, so they must not call back into manager_.
          std::lock_guard lock(mu_);
          capturers_.push_back(fake);
          return base::Result<std::unique_ptr<capture::Capturer>>(testing::Share(fake));
        },
        [this] {
          auto fake = std::make_shared<FakeInjector>();
          std::lock_guard lock(mu_);
          injectors_.push_back(fake);
          return base::Result<std::unique_ptr<input::Injector>>(testing::Share(fake));
        },
        {[api = api_](options& o) {
           o.api = api;
           o.configuration = Configuration{};
         },
         WithAccountIdentity([] { return std::string("user-7"); })});
    ASSERT_TRUE(manager.ok()) << manager.error().Message();
    manager_ = std::move(*manager);
  }

  void TearDown() override {
    if (manager_) {
      // Also passes after a test that has closed the manager itself: sessions_ is then empty and
      // contributes no errors.
      EXPECT_FALSE(manager_->Close());
    }
    // The manager goes first because its stored options hold a copy of the API pointer;
    // api_.reset() could not drop the last reference while they live.
    manager_.reset();
    controllers_.clear();
    api_.reset();
    // Polled rather than compared once, since a thread may take a moment to disappear after its
    // owner is gone.
    EXPECT_TRUE(WaitUntil([&] { return testutil::ThreadCount() == baselineThreads_; }))
        << testutil::ThreadCount() << " threads left, " << baselineThreads_ << " before";
  }

  // A controller connected to a new session, its channels open and greeted.
  TestController* Connect(bool external = true) {
    auto controller = std::make_unique<TestController>(api_);
    auto offer = controller->MakeOffer();
    // ASSERT macros return void and cannot be used in a function with a result, so each failure is
    // checked again and reported as nullptr. Callers must test for it.
    EXPECT_TRUE(offer.ok()) << offer.error().Message();
    if (!offer.ok()) return nullptr;
    auto answer = manager_->AcceptAuthorizedOffer(*offer, external);
    EXPECT_TRUE(answer.ok()) << answer.error().Message();
    if (!answer.ok()) return nullptr;
    EXPECT_FALSE(controller->ApplyAnswer(*answer));
    EXPECT_TRUE(controller->WaitOpen({"video", "control", "file"}));
    EXPECT_TRUE(controller->WaitControl("hello"));
    // The fixture owns the controller until TearDown. The returned pointer survives growth of the
    // vector, because only the unique_ptr moves, not the object.
    controllers_.push_back(std::move(controller));
    return controllers_.back().get();
  }

  std::shared_ptr<FakeCapturer> capturer(size_t i) {
    std::lock_guard lock(mu_);
    // An index for which no fake was made yet gives null, not an out-of-range read.
    return i < capturers_.size() ? capturers_[i] : nullptr;
  }
  std::shared_ptr<FakeInjector> injector(size_t i) {
    std::lock_guard lock(mu_);
    return i < injectors_.size() ? injectors_[i] : nullptr;
  }

  // Sends text and then a ping; once its pong is back, the host has handled
  // the text (control messages are handled in order).
  void SendAndSettle(TestController* c, const std::string& text) {
    // Static, so the number differs for every call across all tests: the first ping carries 1001,
    // the next 1002. An earlier pong cannot match, nor can the telemetry pongs with their far
    // larger clock times. A failed ASSERT here leaves only this helper; the calling test goes on.
    static int64_t t = 1000;
    ++t;
    ASSERT_FALSE(c->SendControl(text));
    ASSERT_FALSE(c->SendControl("{\"type\":\"ping\",\"t\":" + std::to_string(t) + "}"));
    ASSERT_TRUE(c->WaitControl("pong", [&](const base::json::Value& v) { return v["t"] == t; }))
        << "no pong after " << text;
  }

  int baselineThreads_ = 0;
  std::shared_ptr<Api> api_;
  std::unique_ptr<PeerManager> manager_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeCapturer>> capturers_;  // [0] is the probe
  std::vector<std::shared_ptr<FakeInjector>> injectors_;
  std::vector<std::unique_ptr<TestController>> controllers_;
};

TEST_F(PeerManagerTest, SessionGreetsStreamsAndAnswersPings) {
  TestController* c = Connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(manager_->Busy());
  EXPECT_TRUE(WaitUntil([&] { return manager_->ConnectedClients() == 1; }));
  // Needs the wait above: an external session counts here only once its connection is up, whereas
  // Busy is true from registration on.
  EXPECT_TRUE(manager_->HasExternalSession());

  auto hello = c->WaitControl("hello");
  ASSERT_TRUE(hello);
  // Compared as text, so the order of the keys is checked along with the values.
  EXPECT_EQ(base::json::Write(*hello),
            R"({"userId":"user-7","type":"hello","deviceId":"123456789","monitors":[)"
            R"({"index":0,"name":"Screen 1","width":64,"height":48,"primary":true},)"
            R"({"index":1,"name":"Screen 2","width":32,"height":24,"primary":false}],)"
            R"("activeMonitor":0,"preset":"hd"})");

  // The first frame: one full-frame tile numbered 1, covering the canvas.
  ASSERT_TRUE(WaitUntil([&] { return !c->Tiles().empty(); }));
  protocol::Header first = c->Tiles()[0].TileHeader;
  EXPECT_EQ(first.FrameID, 1u);
  EXPECT_EQ(first.Flags, protocol::kFlagFullFrame | protocol::kFlagLastTile);
  EXPECT_EQ(first.CanvasW, 64);
  EXPECT_EQ(first.CanvasH, 48);
  // A change on screen arrives as its own tile.
  capturer(1)->Paint(56, 40, 8, 8, 255);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& tile : c->Tiles()) {
      if (tile.TileHeader.TileIdx == 47 && tile.TileHeader.Flags == protocol::kFlagLastTile) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(c->VideoErrors().empty());

  // A ping is answered with its own t; the telemetry loop sends pongs of
  // its own with Unix-millisecond times.
  ASSERT_FALSE(c->SendControl(R"({"type":"ping","t":123})"));
  auto pong = c->WaitControl("pong", [](const base::json::Value& v) { return v["t"] == 123; });
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["preset"], "hd");
  // The lower bound on t rules out the reply to the ping with 123, and a positive hostFps skips
  // pongs sent before any frame rate was measured.
  auto unprompted = c->WaitControl("pong", [](const base::json::Value& v) {
    return v["t"].get<int64_t>() > 1'600'000'000'000 && v["hostFps"].get<double>() > 0;
  });
  ASSERT_TRUE(unprompted);
  EXPECT_EQ((*unprompted)["preset"], "hd");

  // A lighter preset: the next capture is forced and uses it; pongs say so.
  ASSERT_FALSE(c->SendControl(R"({"type":"set_quality","preset":"fluent"})"));
  ASSERT_TRUE(
      c->WaitControl("pong", [](const base::json::Value& v) { return v["preset"] == "fluent"; }));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& call : capturer(1)->Calls()) {
      if (call.preset == "fluent" && call.force) return true;
    }
    return false;
  }));
}

TEST_F(PeerManagerTest, ControlMessagesReachTheInjectorOrGetAStatus) {
  TestController* c = Connect();
  ASSERT_TRUE(c);
  auto inj = injector(0);
  ASSERT_TRUE(inj);

  // Preset names are case-sensitive, so "HD" fails where "hd" is valid; index 5 lies beyond
  // monitors 0 and 1. Cut-off JSON and a type that is not a string share one status.
  struct {
    const char* text;
    const char* status;
  } refused[] = {
      {R"({"type":"set_quality","preset":"HD"})", "Unknown quality preset"},
      {R"({"type":"select_monitor","index":5})", "Unknown monitor"},
      {R"({"type":"teleport"})", "Unknown control message type"},
      {R"({"type":"key",)", "Invalid control message"},
      {R"({"type":7})", "Invalid control message"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    // Comparing with the count before shows that each refused message yields exactly one status.
    size_t before = c->ControlMessages("status").size();
    SendAndSettle(c, r.text);
    auto statuses = c->ControlMessages("status");
    ASSERT_EQ(statuses.size(), before + 1);
    EXPECT_EQ(statuses.back()["message"], r.status);
  }
  // Binary control messages are ignored without a status.
  size_t statuses = c->ControlMessages("status").size();
  // The same bytes sent as text would be a valid key press, so only the binary form can be why
  // KeyB never shows up in Inputs. The keyframe request behind it serves to settle and must not
  // raise a status either.
  ASSERT_FALSE(c->SendBinary("control", R"({"type":"key","code":"KeyB","action":"down"})"));
  SendAndSettle(c, R"({"type":"request_keyframe"})");
  EXPECT_EQ(c->ControlMessages("status").size(), statuses);
  EXPECT_TRUE(inj->Inputs().empty());

  // Input goes to the injector with the streamed monitor's bounds, in order.
  SendAndSettle(c, R"({"type":"key","code":"KeyA","action":"down","shift":true})");
  SendAndSettle(c, R"({"type":"select_monitor","index":1})");
  SendAndSettle(c, R"({"type":"mouse_move","mode":"abs","x":0.5,"y":0.25})");
  auto inputs = inj->Inputs();
  // Three messages were sent, but select_monitor is handled by the host and does not reach the
  // injector.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].message.Type, "key");
  EXPECT_EQ(inputs[0].message.Code, "KeyA");
  EXPECT_TRUE(inputs[0].message.Shift);
  EXPECT_EQ(inputs[0].bounds, (base::Rect{0, 0, 64, 48}));
  EXPECT_EQ(inputs[1].message.Type, "mouse_move");
  EXPECT_DOUBLE_EQ(inputs[1].message.X, 0.5);
  // The rectangle is given by its corners: the second monitor is 32 wide and starts at x = 64, so
  // it ends at 96. The move is therefore tied to the monitor selected just before it.
  EXPECT_EQ(inputs[1].bounds, (base::Rect{64, 0, 96, 24}));
  // The new monitor streams from a full frame of its own.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& call : capturer(1)->Calls()) {
      if (call.index == 1 && call.force) return true;
    }
    return false;
  }));

  // Clipboard both ways.
  SendAndSettle(c, R"({"type":"clipboard_set","text":"from controller"})");
  EXPECT_EQ(inj->Clipboard(), "from controller");
  inj->FailSetClipboard(base::MakeError("clipboard busy"));
  SendAndSettle(c, R"({"type":"clipboard_set","text":"again"})");
  EXPECT_EQ(c->ControlMessages("status").back()["message"], "Clipboard update failed");
  // Waits until the host is watching the clipboard; a change emitted earlier could go unnoticed.
  ASSERT_TRUE(inj->Watching().WaitFor(kPatience));
  ASSERT_TRUE(inj->EmitClipboard("from host"));
  auto sync = c->WaitControl("clipboard_sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["text"], "from host");
}

TEST_F(PeerManagerTest, OneSessionAtATime) {
  // An offer the host refuses leaves the manager idle.
  auto tooLong = manager_->AcceptOffer(std::string(65537, 'v'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().Message(), "invalid SDP length");
  EXPECT_FALSE(manager_->Busy());
  // The session is created before its offer is examined, so even this refusal used up a capturer
  // and an injector, and the capturer has to be closed again.
  EXPECT_EQ(capturer(1)->CloseCount(), 1);

  TestController* first = Connect();
  ASSERT_TRUE(first);
  TestController second(api_);
  auto offer = second.MakeOffer();
  ASSERT_TRUE(offer.ok());
  auto busy = manager_->AcceptOffer(*offer);
  ASSERT_FALSE(busy.ok());
  // The busy check comes before the factories, so this refusal makes no fakes and the indexes
  // below do not shift.
  EXPECT_TRUE(busy.error().Is(ErrBusy()));
  EXPECT_EQ(busy.error().Message(), "该设备正在被其他终端控制，请稍后再试");

  // The controller leaves: the session ends and frees what it held.
  first->Close();
  ASSERT_TRUE(WaitUntil([&] { return !manager_->Busy(); }));
  // Index 2 follows the probe and the refused offer. The counts are read without waiting, which
  // requires a session to free its capturer and injector before the manager stops being busy.
  // Input may be released more than once, but each fake is closed exactly once.
  auto cap = capturer(2);
  auto inj = injector(1);
  EXPECT_EQ(cap->CloseCount(), 1);
  EXPECT_GE(inj->ReleaseCount(), 1);
  EXPECT_EQ(inj->CloseCount(), 1);

  // The next controller is accepted.
  ASSERT_TRUE(Connect());
  EXPECT_TRUE(manager_->Busy());
}

TEST_F(PeerManagerTest, SuspendedInputOfExternalSessions) {
  TestController* c = Connect(/*external=*/true);
  ASSERT_TRUE(c);
  auto inj = injector(0);
  const std::string key = R"({"type":"key","code":"KeyA","action":"down"})";

  auto resume1 = manager_->SuspendExternalInput();
  auto resume2 = manager_->SuspendExternalInput();
  // Each of the two suspensions releases held input, even though the first had already blocked it.
  EXPECT_GE(inj->ReleaseCount(), 2);  // what it held is let go at once
  SendAndSettle(c, key);
  SendAndSettle(c, R"({"type":"clipboard_set","text":"sneaky"})");
  EXPECT_TRUE(inj->Inputs().empty());
  EXPECT_EQ(inj->Clipboard(), "");

  // Resuming one suspension twice counts once.
  resume1();
  resume1();
  SendAndSettle(c, key);
  EXPECT_TRUE(inj->Inputs().empty());
  resume2();
  SendAndSettle(c, key);
  // The key was sent three times, and just the last one arrives: input ignored during a suspension
  // is dropped, not replayed afterwards.
  EXPECT_EQ(inj->Inputs().size(), 1u);

  // A controller of the host user's own account is not held back.
  auto resume3 = manager_->SuspendExternalInput();
  c->Close();
  ASSERT_TRUE(WaitUntil([&] { return !manager_->Busy(); }));
  TestController* own = Connect(/*external=*/false);
  ASSERT_TRUE(own);
  EXPECT_FALSE(manager_->HasExternalSession());
  EXPECT_TRUE(WaitUntil([&] { return manager_->ConnectedClients() == 1; }));
  SendAndSettle(own, key);
  EXPECT_EQ(injector(1)->Inputs().size(), 1u);
  resume3();
}

TEST_F(PeerManagerTest, CloseEndsTheSessionAndRefusesLaterOffers) {
  TestController* c = Connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE(manager_->Close());
  // Close returns only after it has closed the session, so the counts can be checked at once,
  // without polling.
  auto inj = injector(0);
  EXPECT_GE(inj->ReleaseCount(), 1);
  EXPECT_EQ(inj->CloseCount(), 1);
  EXPECT_EQ(capturer(1)->CloseCount(), 1);
  EXPECT_FALSE(manager_->Busy());
  EXPECT_TRUE(c->Ended().WaitFor(kPatience));

  TestController later(api_);
  auto offer = later.MakeOffer();
  ASSERT_TRUE(offer.ok());
  auto refused = manager_->AcceptOffer(*offer);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "host is closed");
  // Only the probe and the one session ever made a capturer.
  EXPECT_EQ(capturers_.size(), 2u);
}

}  // namespace
}  // namespace velto::rtc
