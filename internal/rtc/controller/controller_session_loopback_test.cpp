// A controller session against a minimal host on this machine: a real peer
// connection that answers the posted offer, greets, answers pings and sends
// two frames of tiles.
#include <gtest/gtest.h>

#include <thread>

#include "internal/rtc/controller/controller_session.h"
#include "internal/rtc/testing/jpeg.h"
#include "internal/rtc/transport/api.h"
#include "internal/rtc/transport/candidates.h"
#include "internal/rtc/transport/gather.h"
#include "internal/testutil/http_test_server.h"
#include "internal/testutil/threads.h"

namespace velto::rtc {
namespace {

using std::chrono::milliseconds;
// A ceiling, not an expected duration: the waits return as soon as their signal closes, so a large
// value costs time only when something has failed.
constexpr auto kPatience = std::chrono::seconds(60);

// Cuts one JPEG into the chunks of a tile on a fixed 16x16 canvas. X, Y, W and H are in pixels,
// and the caller sends the chunks in the order returned.
std::vector<std::vector<uint8_t>> tile(uint8_t flags, uint32_t frame, uint16_t x, uint16_t y,
                                       uint16_t w, uint16_t h, const std::vector<uint8_t>& jpeg) {
  protocol::Header header;
  header.Flags = flags;
  header.FrameID = frame;
  header.CanvasW = 16;
  header.CanvasH = 16;
  header.X = x;
  header.Y = y;
  header.W = w;
  header.H = h;
  // Row-major index on a grid of 8-pixel cells: (0,0) gives 0 and (8,8) gives 1 * kTileColumns +
  // 1.
  header.TileIdx = static_cast<uint8_t>(y / 8 * protocol::kTileColumns + x / 8);
  return protocol::ChunkTile(jpeg, header);
}

// The host side: answers one offer and then plays its part on the channels.
class TestHost {
 public:
  explicit TestHost(std::shared_ptr<Api> api) : api_(std::move(api)) {}

  // Runs as the HTTP server's handler. A wrong PIN is refused before a peer connection exists, so
  // pc_ stays null after such a request. Later failures answer 500, which lets the connecting side
  // fail instead of waiting for its patience to run out.
  testutil::TestResponse answer(const testutil::TestRequest& request) {
    auto body = base::json::Parse(request.body);
    if (!body.ok() || !body->contains("sdp") || (*body)["pin"] != "123456") {
      return testutil::Reply(403, R"({"error":"连接密码错误"})");
    }
    std::string offer = (*body)["sdp"].get<std::string>();
    auto created = api_->NewPeerConnection(Configuration{});
    if (!created.ok()) return testutil::Reply(500, "");
    pc_ = *created;
    // Registered before the remote description is applied, so that no channel the controller
    // opened can arrive without a handler.
    pc_->OnDataChannel([this](std::shared_ptr<DataChannel> channel) { attach(channel); });
    if (pc_->SetRemoteDescription({SDPType::Offer, offer})) return testutil::Reply(500, "");
    auto answer = pc_->CreateAnswer();
    if (!answer.ok()) return testutil::Reply(500, "");
    auto finish = waitICEGather(base::Context(), pc_, milliseconds(1500), hostOnlyOffer(offer));
    if (finish(*answer)) return testutil::Reply(500, "");
    // The local description is read after finish has returned, because the single HTTP reply is
    // the one chance to hand candidates to the controller.
    base::json::Value reply = {{"sdp", pc_->LocalDescription()->sdp}};
    return testutil::Reply(200, base::json::Write(reply));
  }

  void close() {
    // pc_ is null when no offer was accepted. Close runs before mu_ is taken because attach locks
    // the same mutex from a connection callback.
    if (pc_) {
      EXPECT_FALSE(pc_->Close());
    }
    std::lock_guard lock(mu_);
    channels_.clear();
    pc_.reset();
  }

 private:
  void attach(const std::shared_ptr<DataChannel>& channel) {
    std::string label = channel->Label();
    {
      std::lock_guard lock(mu_);
      // Keeps the channel alive until close(), since the handlers below hold just a raw pointer.
      // Capturing the shared pointer in the channel's own handler would form a cycle.
      channels_.push_back(channel);
    }
    DataChannel* dc = channel.get();
    if (label == "control") {
      channel->OnOpen([dc] {
        // The test compares control events as an exact list, so these three messages must keep
        // this order.
        dc->SendText(
            R"({"type":"hello","deviceId":"111222333","monitors":[{"index":0,"name":"Test","width":16,"height":16,"primary":true}],"activeMonitor":0,"preset":"hd"})");
        dc->SendText(R"({"type":"status","message":"Unknown monitor"})");
        dc->SendText(R"({"type":"clipboard_sync","text":"远端剪贴板"})");
      });
      channel->OnMessage([dc](const DataChannelMessage& m) {
        auto message = protocol::Decode<protocol::ControlMessage>(m.text());
        // The pong echoes the ping's T, which is how the controller matches the two. The 30 fps
        // and "hd" in it are checked later in the telemetry sample.
        if (!message.ok() || message->Type != "ping") return;
        dc->SendText(
            R"({"type":"pong","t":)" + std::to_string(message->T) +
            R"(,"hostFps":30,"droppedRatio":0,"bufferedBytes":0,"bitrateKbps":100,"preset":"hd"})");
      });
    } else if (label == "video") {
      // Frame 2 carries no full-frame flag and needs frame 1 as its baseline, so it must be sent
      // second. Colours are passed as blue, green, red: 0, 0, 255 is the red found in byte 2 of a
      // pixel.
      channel->OnOpen([dc] {
        // A red picture, then a green square in its lower right quarter.
        for (auto& chunk :
             tile(protocol::kFlagFullFrame | protocol::kFlagLastTile, 1, 0, 0, 16, 16,
                  testing::FlatJPEG(16, 16, 0, 0, 255, {.subsampling = TJSAMP_444}))) {
          dc->SendBinary(chunk);
        }
        for (auto& chunk : tile(protocol::kFlagLastTile, 2, 8, 8, 8, 8,
                                testing::FlatJPEG(8, 8, 0, 255, 0, {.subsampling = TJSAMP_444}))) {
          dc->SendBinary(chunk);
        }
      });
    }
  }

  std::shared_ptr<Api> api_;
  std::shared_ptr<PeerConnection> pc_;
  std::mutex mu_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
};

TEST(ControllerLoopbackTest, SessionWithATestHost) {
  base::WithTimeout(base::Context(), kPatience).second();  // starts the deadline thread
  // Taken after the deadline thread has started, so that this lasting thread is not counted as a
  // leak at the end.
  int baseline = testutil::ThreadCount();
  {
    auto api = NewLoopbackApi();
    ASSERT_TRUE(api.ok()) << api.error().Message();
    TestHost host(*api);
    // Declared after host, whose reference the handler uses, and therefore destroyed before it.
    testutil::HTTPTestServer server([&](const testutil::TestRequest& r) { return host.answer(r); });

    // Guards events, frameCount and sample, which callbacks write from other threads. These locals
    // come before the session, so they outlive it.
    std::mutex mu;
    std::vector<std::string> events;
    base::DoneSignal hello, frames, telemetry, connected;
    int frameCount = 0;
    TelemetrySample sample;
    ControllerCallbacks callbacks;
    auto note = [&](const std::string& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    callbacks.OnHello = [&](const protocol::HelloMessage& h) {
      note("hello " + h.DeviceID);
      hello.Close();
    };
    callbacks.OnFrame = [&](int w, int h) {
      // note locks and releases mu itself. It has to come before the lock below, as std::mutex is
      // not recursive.
      note("frame " + std::to_string(w) + "x" + std::to_string(h));
      std::lock_guard lock(mu);
      if (++frameCount == 2) frames.Close();
    };
    callbacks.OnTelemetry = [&](const TelemetrySample& s) {
      std::lock_guard lock(mu);
      sample = s;
      telemetry.Close();
    };
    callbacks.OnStatus = [&](const std::string& t) { note("status " + t); };
    callbacks.OnClipboard = [&](const std::string& t) { note("clipboard " + t); };
    callbacks.OnStateChange = [&](PeerConnectionState s) {
      if (s == PeerConnectionState::Connected) connected.Close();
    };
    callbacks.OnError = [&](const base::Error& e) { note("error " + e.Message()); };

    std::vector<Option> opts = {[api = *api](options& o) {
      o.api = api;
      o.configuration = Configuration{};
    }};
    // The rejected attempt shares the callbacks with the good one, so an event it left behind
    // would show up in the exact comparison further down.
    auto wrong = ConnectDirect(base::Context(), server.base(), "000000", callbacks, opts);
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(IsPINRejected(wrong.error()));

    auto connectedSession =
        ConnectDirect(base::Context(), server.base(), "123456", callbacks, opts);
    ASSERT_TRUE(connectedSession.ok()) << connectedSession.error().Message();
    std::unique_ptr<ControllerSession> session = std::move(connectedSession).value();

    // These waits are made without holding mu, which the callbacks need before they can close
    // their signals.
    ASSERT_TRUE(connected.WaitFor(kPatience));
    ASSERT_TRUE(hello.WaitFor(kPatience));
    ASSERT_TRUE(frames.WaitFor(kPatience));
    ASSERT_TRUE(telemetry.WaitFor(kPatience));
    {
      std::lock_guard lock(mu);
      // Each channel keeps its order; the two channels are independent.
      std::vector<std::string> control, video;
      // Whatever does not start with "frame" lands in control, so an unexpected "error ..." event
      // fails that comparison too.
      for (const std::string& e : events) (e.rfind("frame", 0) == 0 ? video : control).push_back(e);
      EXPECT_EQ(control, (std::vector<std::string>{"hello 111222333", "status Unknown monitor",
                                                   "clipboard 远端剪贴板"}));
      EXPECT_EQ(video, (std::vector<std::string>{"frame 16x16", "frame 16x16"}));
      EXPECT_EQ(sample.Preset, "hd");
      EXPECT_EQ(sample.HostFPS, 30);
      EXPECT_GE(sample.RTTMs, 0);
      EXPECT_EQ(sample.LocalCandidateType, "host");
      EXPECT_FALSE(sample.Relay);
    }

    // Red everywhere but the green lower right quarter (JPEG is close, not exact).
    bool read = false;
    // ASSERT inside the lambda leaves just the lambda, and the lambda might not run at all; read
    // catches the second case. Sequence 2 stands for the two frames applied.
    session->ReadFrameWithSeq([&](const uint8_t* bgra, int w, int h, uint64_t seq) {
      read = true;
      ASSERT_EQ(w, 16);
      ASSERT_EQ(h, 16);
      EXPECT_EQ(seq, 2u);
      auto isNear = [](int v, int want) { return std::abs(v - want) <= 8; };
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          // Four bytes a pixel with no row padding: pixel (8,8) starts at (8 * 16 + 8) * 4 = 544.
          const uint8_t* p = bgra + (y * 16 + x) * 4;
          bool green = x >= 8 && y >= 8;
          EXPECT_TRUE(isNear(p[0], 0) && isNear(p[1], green ? 255 : 0) &&
                      isNear(p[2], green ? 0 : 255) && p[3] == 255)
              << "pixel " << x << "," << y;
        }
      }
    });
    EXPECT_TRUE(read);
    EXPECT_GT(session->VideoBytesReceived(), 0u);

    EXPECT_FALSE(session->SetQuality("sd"));
    // A base::Error is true when it holds an error, so EXPECT_FALSE means success. Once closed,
    // the session must answer sends with the cancelled error.
    EXPECT_FALSE(session->Close());
    EXPECT_TRUE(session->Done().IsClosed());
    EXPECT_TRUE(session->SendText("late").Is(base::ContextCanceled()));
    session.reset();
    host.close();
  }
  // Threads may take a moment to wind down after the block has destroyed its objects, so the count
  // is polled before it is compared.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (testutil::ThreadCount() > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(testutil::ThreadCount(), baseline) << "threads left behind";
}

}  // namespace
}  // namespace velto::rtc
