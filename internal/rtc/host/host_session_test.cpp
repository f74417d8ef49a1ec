/*
 * Runs real host sessions against a test controller over a loopback API, with a fake capturer and
 * injector in place of the screen and input. Most tests create a session, exchange offer and
 * answer, wait for a channel or message, provoke an ending and then check the result of Close and
 * how often the fakes were closed. Sessions can end on a background thread, so tests that don't
 * call Close themselves first wait for Done. After each test the fixture also checks that no
 * thread was left behind.
 */
#include "internal/rtc/host/host_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "internal/rtc/filetransfer/file_message.h"
#include "internal/rtc/filetransfer/testing/temp_dir.h"
#include "internal/rtc/testing/fake_capturer.h"
#include "internal/rtc/testing/fake_injector.h"
#include "internal/rtc/testing/test_controller.h"
#include "internal/rtc/transport/api.h"
#include "internal/testutil/threads.h"

namespace velto::rtc {
namespace {

using std::chrono::milliseconds;
using testing::ChannelSpec;
using testing::FakeCapturer;
using testing::FakeInjector;
using testing::kPatience;
using testing::TestController;
using testing::WaitUntil;

// Holds what a test shares with its session: the API and the two fakes, which stay readable after
// the session has closed them.
class HostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the API is created, so any thread the API starts must be gone again at the
    // end too.
    baselineThreads_ = testutil::ThreadCount();
    auto api = NewLoopbackApi();
    ASSERT_TRUE(api.ok()) << api.error().Message();
    api_ = *api;
  }

  void TearDown() override {
    // The fixture's reference to the API goes first, then the count is polled so that threads
    // still winding down have time to end.
    api_.reset();
    EXPECT_TRUE(WaitUntil([&] { return testutil::ThreadCount() == baselineThreads_; }))
        << testutil::ThreadCount() << " threads left, " << baselineThreads_ << " before";
  }

  std::vector<Option> loopback() {
    return {[api = api_](options& o) {
      o.api = api;
      o.configuration = Configuration{};
    }};
  }

  std::shared_ptr<HostSession> NewSession(HostSessionTimings timings = {},
                                          std::vector<Option> extra = {}) {
    // Options apply in order, so the extra ones come last and can override the loopback settings.
    std::vector<Option> opts = loopback();
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto session = NewHostSession("123456789", testing::Share(capturer_), testing::Share(injector_),
                                  opts, timings);
    EXPECT_TRUE(session.ok()) << session.error().Message();
    // Null after a failed creation, so callers assert on the pointer before they use it.
    return session.ok() ? *session : nullptr;
  }

  // The controller's offer with the usual channels, answered by session.
  static void Pair(HostSession& session, TestController& controller) {
    // A failed ASSERT returns only from Pair, not from the test, which is why callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    auto offer = controller.MakeOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().Message();
    auto answer = session.AcceptOffer(*offer);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    // An error object converts to true when it holds an error, so ASSERT_FALSE and EXPECT_FALSE on
    // such calls mean success.
    ASSERT_FALSE(controller.ApplyAnswer(*answer));
  }

  int baselineThreads_ = 0;
  std::shared_ptr<Api> api_;
  std::shared_ptr<FakeCapturer> capturer_ = std::make_shared<FakeCapturer>();
  std::shared_ptr<FakeInjector> injector_ = std::make_shared<FakeInjector>();
};

// Both arguments are checked before a peer connection is made, and each failure path closes the
// argument that was given.
TEST_F(HostSessionTest, CreationNeedsACapturerAndAnInjector) {
  auto noCapturer = NewHostSession("1", nullptr, testing::Share(injector_), loopback());
  ASSERT_FALSE(noCapturer.ok());
  EXPECT_EQ(noCapturer.error().Message(), "capturer is required");

  auto noInjector = NewHostSession("1", testing::Share(capturer_), nullptr, loopback());
  ASSERT_FALSE(noInjector.ok());
  EXPECT_EQ(noInjector.error().Message(), "injector is required");
  // What the session was given is closed, not left running.
  EXPECT_EQ(capturer_->CloseCount(), 1);
}

// The "file" channel is served by the session: the controller lists the
// host's folders and sends into its configured folder, and the session's
// end removes what an unfinished entry had written.
TEST_F(HostSessionTest, ServesTheFileChannelAndItsCloseLeavesNoTemporaryFile) {
  filetransfer::testing::TempDir dir;
  filetransfer::testing::WriteFile(dir / "shared/a.txt", "alpha");
  const std::string inbox = (dir / "inbox").string();
  auto session = NewSession({}, {WithFileDestination([inbox] { return inbox; })});
  ASSERT_TRUE(session);
  TestController controller(api_);
  ASSERT_NO_FATAL_FAILURE(Pair(*session, controller));
  ASSERT_TRUE(controller.WaitOpen({"video", "control", "file"}));

  std::shared_ptr<DataChannel> file = controller.Channel("file");
  // Replies arrive on a library thread while the test polls for them. The lookup below returns a
  // copy, so nothing refers into the vector once the lock is released.
  std::mutex mu;
  std::vector<filetransfer::FileMessage> replies;
  file->OnMessage([&](const DataChannelMessage& m) {
    auto decoded = filetransfer::DecodeFileMessage(m.text());
    std::lock_guard lock(mu);
    if (decoded.ok()) replies.push_back(*decoded);
  });
  auto reply = [&](const std::string& type) -> std::optional<filetransfer::FileMessage> {
    std::lock_guard lock(mu);
    for (const auto& m : replies) {
      if (m.Type == type) return m;
    }
    return std::nullopt;
  };

  filetransfer::FileMessage list;
  list.Type = "fs_list";
  list.ReqID = "r1";
  list.Path = (dir / "shared").string();
  ASSERT_FALSE(file->SendText(filetransfer::EncodeFileMessage(list)));
  ASSERT_TRUE(WaitUntil([&] { return reply("fs_list_resp").has_value(); }));
  auto listing = reply("fs_list_resp");
  EXPECT_EQ(listing->ReqID, "r1");
  ASSERT_EQ(listing->Entries.size(), 1u);
  EXPECT_EQ(listing->Entries[0].Name, "a.txt");

  // An entry started, part of its content sent, and no end.
  filetransfer::FileMessage start;
  start.Type = "file_start";
  start.TransferID = "t1";
  start.RelPath = "big.bin";
  // Announces 100 bytes while only 10 follow, which keeps the entry unfinished until the session
  // closes.
  start.Size = 100;
  start.TotalFiles = 1;
  start.TotalBytes = 100;
  ASSERT_FALSE(file->SendText(filetransfer::EncodeFileMessage(start)));
  std::vector<uint8_t> part(10, 'x');
  auto chunk = filetransfer::PackFileChunk("t1", part);
  ASSERT_TRUE(chunk.ok());
  ASSERT_FALSE(file->SendBinary(*chunk));
  auto holdsPart = [&] {
    if (!std::filesystem::exists(inbox)) return false;
    for (const auto& item : std::filesystem::directory_iterator(inbox)) {
      if (item.path().filename().string().starts_with(".velto-transfer-") &&
          item.file_size() == 10) {
        return true;
      }
    }
    return false;
  };
  // Sending does not wait for the host to write. Without this wait the close could come before the
  // temporary file exists, and the empty inbox would prove nothing about its removal.
  ASSERT_TRUE(WaitUntil(holdsPart));

  EXPECT_FALSE(session->Close());
  EXPECT_TRUE(std::filesystem::is_empty(inbox));
  controller.Close();
}

// AcceptOffer marks the session as negotiated before it looks at the offer or at whether the
// session is closed. Even an empty offer therefore uses up the one attempt, and the second call
// gets the same error in every case.
TEST_F(HostSessionTest, OfferRules) {
  struct Case {
    const char* name;
    bool closeFirst;
    std::string offer;
    // Left empty where the wording comes from the library; then only the failure itself is
    // checked.
    std::string want;
  };
  // 65,537 bytes is one more than kMaxOfferBytes. The third offer is short enough to pass the
  // length check, so it reaches the library.
  Case cases[] = {
      {"empty offer", false, "", "invalid SDP length"},
      {"offer of 65,537 bytes", false, std::string(65537, 'v'), "invalid SDP length"},
      {"offer the library refuses", false, "v=0\r\nnot an offer\r\n", ""},
      {"session closed", true, "v=0\r\n", "session is closed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = NewSession();
    ASSERT_TRUE(session);
    if (c.closeFirst) {
      EXPECT_FALSE(session->Close());
    }
    auto answer = session->AcceptOffer(c.offer);
    ASSERT_FALSE(answer.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(answer.error().Message(), c.want);
    }
    // Once only, whatever the outcome.
    auto again = session->AcceptOffer(c.offer);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), "session already negotiated");
    EXPECT_FALSE(session->Close());
    EXPECT_TRUE(session->Done().IsClosed());
  }
}

// Order and reliability are checked before the label, so the unordered control and the lossy video
// don't take the slots of the proper channels. The second video is refused because its slot is
// already filled, which relies on the plain one arriving first.
TEST_F(HostSessionTest, StrayChannelsAreClosedWithoutEndingTheSession) {
  auto session = NewSession();
  ASSERT_TRUE(session);
  DataChannelInit unordered;
  unordered.ordered = false;
  DataChannelInit lossy;
  lossy.maxRetransmits = 2;
  TestController c(api_);
  // The third field is the name the test uses to look a channel up where labels repeat.
  auto offer = c.MakeOffer({
      {"chat", {}, ""},
      {"control", unordered, "unordered control"},
      {"video", lossy, "lossy video"},
      {"video", {}, ""},
      {"control", {}, ""},
      {"file", {}, ""},
      {"video", {}, "second video"},
  });
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  auto answer = session->AcceptOffer(*offer);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_FALSE(c.ApplyAnswer(*answer));
  ASSERT_TRUE(c.WaitControl("hello"));
  for (const char* stray : {"chat", "unordered control", "lossy video", "second video"}) {
    EXPECT_TRUE(WaitUntil([&] {
      return c.Channel(stray)->ReadyState() == DataChannelState::Closed;
    })) << stray;
  }
  // Still streaming and answering on the accepted channels.
  ASSERT_TRUE(WaitUntil([&] { return !c.Tiles().empty(); }));
  ASSERT_FALSE(c.SendControl(R"({"type":"ping","t":5})"));
  // The telemetry worker can send pongs of its own on this channel, so the answer is recognised by
  // the echoed t.
  EXPECT_TRUE(c.WaitControl("pong", [](const base::json::Value& v) { return v["t"] == 5; }));
  EXPECT_FALSE(session->Done().IsClosed());

  // Closing an accepted channel ends the session.
  c.Channel("file")->Close();
  ASSERT_TRUE(session->Done().WaitFor(kPatience));
  EXPECT_EQ(capturer_->CloseCount(), 1);
  // Close releases held input both before it closes the connection and after the workers have
  // ended, so only a lower bound is checked, while the closes must happen exactly once.
  EXPECT_GE(injector_->ReleaseCount(), 1);
  EXPECT_EQ(injector_->CloseCount(), 1);
  c.Close();
}

TEST_F(HostSessionTest, ChannelsThatNeverOpenEndTheSession) {
  HostSessionTimings timings;
  // The watchdog gets past its wait for video and times out on control. Its single deadline counts
  // from creation, so 1500 ms must also leave room for pairing and for video to open.
  timings.channelOpenTimeout = milliseconds(1500);
  auto session = NewSession(timings);
  ASSERT_TRUE(session);
  TestController c(api_);
  auto offer = c.MakeOffer({{"video", {}, ""}});  // no "control"
  ASSERT_TRUE(offer.ok());
  auto answer = session->AcceptOffer(*offer);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_FALSE(c.ApplyAnswer(*answer));
  ASSERT_TRUE(c.WaitOpen({"video"}));
  ASSERT_TRUE(session->Done().WaitFor(kPatience));
  EXPECT_EQ(capturer_->CloseCount(), 1);
  EXPECT_EQ(injector_->CloseCount(), 1);
  // Every call to Close gives the first result.
  EXPECT_FALSE(session->Close());
  c.Close();
}

// The guard around handlers and workers catches the exception, records it as the session's failure
// and starts Close on a separate thread, since neither caller could wait for itself.
TEST_F(HostSessionTest, AnExceptionInAHandlerOrWorkerEndsTheSessionWithAnError) {
  // Input is handled on the library's thread, capture on the session's video
  // worker: an exception escaping either would end the program.
  struct Case {
    const char* name;
    std::function<void(FakeCapturer&, FakeInjector&)> arm;
    std::function<void(TestController&)> trigger;
    std::string error;
  } cases[] = {
      {"input handler",
       [](FakeCapturer&, FakeInjector& injector) {
         injector.SetInputHook([](const protocol::ControlMessage&) { throw std::bad_alloc(); });
       },
       [](TestController& c) {
         ASSERT_TRUE(c.WaitControl("hello"));
         ASSERT_FALSE(c.SendControl(R"({"type":"key","code":"KeyA","action":"down"})"));
       },
       "internal error: std::bad_alloc"},
      {"capture on the video worker",
       [](FakeCapturer& capturer, FakeInjector&) {
         capturer.SetCaptureFunc(
             [](int, const protocol::Preset&, bool) -> base::Result<capture::EncodedFrame> {
               throw std::runtime_error("capture buffer");
             });
       },
       [](TestController&) {},  // the first frame throws
       "internal error: capture buffer"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, because the close counts below must be exactly 1. They are armed
    // before the session exists, as its workers start with it.
    capturer_ = std::make_shared<FakeCapturer>();
    injector_ = std::make_shared<FakeInjector>();
    c.arm(*capturer_, *injector_);
    auto session = NewSession();
    ASSERT_TRUE(session);
    TestController controller(api_);
    ASSERT_NO_FATAL_FAILURE(Pair(*session, controller));
    ASSERT_NO_FATAL_FAILURE(c.trigger(controller));

    ASSERT_TRUE(session->Done().WaitFor(kPatience));
    // This returns the stored result of the background Close. The message matches exactly because
    // the other closes succeed and add nothing to it.
    EXPECT_EQ(session->Close().Message(), c.error);
    EXPECT_EQ(capturer_->CloseCount(), 1);
    EXPECT_EQ(injector_->CloseCount(), 1);
    EXPECT_TRUE(controller.Ended().WaitFor(kPatience)) << "the controller sees the end";
    controller.Close();
  }
}

TEST_F(HostSessionTest, CloseStopsALongTextInsteadOfWaitingBehindIt) {
  // The hook plays a text that takes until it is released; a close that
  // waited behind it would leave it to run out its hang guard.
  std::atomic<bool> typing{false};
  std::atomic<bool> stopped{false};
  injector_->SetInputHook([&](const protocol::ControlMessage& message) {
    if (message.Type != "text") return;
    typing = true;
    // True when a release arrives, false when the 30 seconds run out. The hook runs with the
    // session's input lock held, so only the release that Close makes without taking that lock can
    // end it early.
    stopped = injector_->Released().WaitFor(std::chrono::seconds(30));
  });
  auto session = NewSession();
  ASSERT_TRUE(session);
  TestController controller(api_);
  ASSERT_NO_FATAL_FAILURE(Pair(*session, controller));
  ASSERT_TRUE(controller.WaitControl("hello"));
  ASSERT_FALSE(controller.SendControl(R"({"type":"text","text":"long text"})"));
  // The text must be in progress before the close; otherwise the hook might not run and stopped
  // would stay false.
  ASSERT_TRUE(WaitUntil([&] { return typing.load(); }));

  session->Close();
  EXPECT_TRUE(stopped) << "the close waited for the text to end";
  controller.Close();
}

// With only the capturer failing, the joined error reads as that one message. The second Close
// returns the stored error without closing the capturer again.
TEST_F(HostSessionTest, CloseErrorsAreJoined) {
  capturer_->SetCloseError(base::MakeError("capture release failed"));
  auto session = NewSession();
  ASSERT_TRUE(session);
  base::Error first = session->Close();
  EXPECT_EQ(first.Message(), "capture release failed");
  EXPECT_EQ(session->Close(), first);
}

}  // namespace
}  // namespace velto::rtc
