// The controller session against a fake connection: the fake's handlers run
// on the test's thread, so what the session does with a message is done when
// the delivery returns.
#include "internal/rtc/controller/controller_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "internal/base/ed25519.h"
#include "internal/base/json.h"
#include "internal/protocol/device_proof.h"
#include "internal/protocol/pin_hash.h"
#include "internal/protocol/video.h"
#include "internal/rtc/testing/jpeg.h"
#include "internal/testutil/http_test_server.h"
#include "internal/testutil/threads.h"

namespace velto::rtc {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testutil::HTTPTestServer;
using testutil::Reply;
using testutil::TestRequest;

// Limit for waits that normally end at once; it is reached when the awaited event does not come.
constexpr auto kPatience = std::chrono::seconds(60);

// A channel without a transport. Text the session sends is recorded, and deliver, fireClose and
// fireError call the session's handlers as the library would. Tests set the state and the backlog
// directly.
class FakeChannel : public DataChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}

  std::string Label() const override { return label_; }
  bool Ordered() const override { return true; }
  std::optional<int> MaxRetransmits() const override { return std::nullopt; }
  std::optional<int> MaxPacketLifeTimeMs() const override { return std::nullopt; }
  DataChannelState ReadyState() const override { return state; }
  uint64_t BufferedAmount() const override { return buffered; }

  base::Error SendText(std::string_view text) override {
    std::lock_guard lock(mu_);
    // A refused text is not recorded, so sent() lists accepted messages and a test can count them
    // to see whether a send went out.
    if (state != DataChannelState::Open) return ErrDataChannelNotOpen();
    sent_.push_back(std::string(text));
    cv_.notify_all();
    return {};
  }
  // Binary data is accepted and dropped; tests of outgoing traffic look at text messages.
  base::Error SendBinary(std::span<const uint8_t>) override { return {}; }
  void Close() override {}
  // The handler is discarded because the channel starts out Open and the fake has no opening event
  // to report.
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()> handler) override { set(on_close, std::move(handler)); }
  void OnError(std::function<void(const base::Error&)> handler) override {
    set(on_error, std::move(handler));
  }
  void OnMessage(std::function<void(const DataChannelMessage&)> handler) override {
    set(on_message, std::move(handler));
  }

  void deliver(std::string_view text, bool binary = false) {
    // The handler is copied under the lock and called without it. It may therefore send on this
    // channel, or close the session and so reach mute(), without deadlocking on mu_.
    auto handler = get(on_message);
    if (handler) {
      // The message views the caller's text without copying it, so its data is valid for the
      // duration of this call.
      handler(
          DataChannelMessage{binary, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}});
    }
  }
  void fireClose() {
    if (auto handler = get(on_close)) handler();
  }
  void fireError(const base::Error& err) {
    if (auto handler = get(on_error)) handler(err);
  }
  // Drops the handlers, as closing the connection requires: later deliveries and events do
  // nothing. A handler already copied out by get can still be running.
  void mute() {
    std::lock_guard lock(mu_);
    on_close = {};
    on_error = {};
    on_message = {};
  }

  // Returns a copy, so a test can look through it while a session thread goes on sending.
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until at least n messages were sent.
  bool waitSent(size_t n) {
    // sent_ is never cleared, so n counts from the creation of the channel, not from this call.
    // Returns false when the patience runs out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return sent_.size() >= n; });
  }

  // Atomic because tests change these without mu_ while a session thread, such as the one sending
  // pings, may read them.
  std::atomic<DataChannelState> state{DataChannelState::Open};
  std::atomic<uint64_t> buffered{0};

 private:
  template <class F>
  void set(F& slot, F handler) {
    std::lock_guard lock(mu_);
    slot = std::move(handler);
  }
  // Returning a copy also keeps the handler's captures alive if mute() empties the slot during the
  // call.
  template <class F>
  F get(const F& slot) {
    std::lock_guard lock(mu_);
    return slot;
  }

  std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::function<void()> on_close;
  std::function<void(const base::Error&)> on_error;
  std::function<void(const DataChannelMessage&)> on_message;
};

// A connection that negotiates nothing. It hands out a fixed offer, stores the descriptions it is
// given and records the channels created and the number of closes. Tests steer it by filling
// failChannel, localOverride, report or closeErr before the step concerned.
class FakePeer : public PeerConnection {
 public:
  // The signal is closed before it is returned, so code waiting for candidates goes on at once.
  std::shared_ptr<base::DoneSignal> GatheringComplete() override {
    auto done = std::make_shared<base::DoneSignal>();
    done->Close();
    return done;
  }
  void OnLocalCandidate(std::function<void(const Candidate&)>) override {}
  base::Error SetLocalDescription(const SessionDescription& d) override {
    std::lock_guard lock(mu);
    local = d;
    return {};
  }
  base::Result<SessionDescription> CreateOffer() override {
    // Fixed text, because tests compare the posted bodies and verify signatures against exactly
    // this SDP.
    return SessionDescription{SDPType::Offer, "v=0 fake offer"};
  }
  base::Result<SessionDescription> CreateAnswer() override { return base::MakeError("no answers"); }
  base::Error SetRemoteDescription(const SessionDescription& d) override {
    std::lock_guard lock(mu);
    remote = d;
    return {};
  }
  std::optional<SessionDescription> LocalDescription() override {
    std::lock_guard lock(mu);
    // Takes precedence over what SetLocalDescription stored, which lets a test present an SDP the
    // session did not create.
    if (localOverride) return SessionDescription{SDPType::Offer, *localOverride};
    return local;
  }
  // Stays New whatever happens; state changes reach the session through fireState alone.
  PeerConnectionState ConnectionState() override { return PeerConnectionState::New; }
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelInit& init) override {
    // Reliability is checked here for each channel of each test: ordered, with neither a
    // retransmit nor a lifetime limit.
    EXPECT_TRUE(init.ordered && !init.maxRetransmits && !init.maxPacketLifeTimeMs) << label;
    std::lock_guard lock(mu);
    // Returns before anything is recorded, so a refused channel appears in neither channels nor
    // order.
    if (label == failChannel) return base::MakeError("channel refused");
    auto channel = std::make_shared<FakeChannel>(label);
    channels[label] = channel;
    order.push_back(label);
    return std::shared_ptr<DataChannel>(channel);
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) override {
    std::lock_guard lock(mu);
    onState = std::move(handler);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)>) override {}
  // Answers on the calling thread, so telemetry has been delivered by the time a pong's deliver
  // returns. The report is read without mu and must be filled in before the session starts.
  void GetStats(std::function<void(const StatsReport&)> done) override { done(report); }
  base::Result<StatsReport> Stats(const base::Context&) override { return report; }
  // Counts each call, so a test can tell one close from two. Channels are muted after mu is
  // released, which keeps this lock and the channels' own locks from nesting.
  base::Error Close() override {
    std::map<std::string, std::shared_ptr<FakeChannel>> all;
    {
      std::lock_guard lock(mu);
      ++closes;
      onState = {};
      all = channels;
    }
    for (auto& [label, channel] : all) channel->mute();
    return closeErr;
  }

  // The handler runs outside mu because a state such as Failed makes the session call Close, which
  // takes mu again.
  void fireState(PeerConnectionState state) {
    std::function<void(PeerConnectionState)> handler;
    {
      std::lock_guard lock(mu);
      handler = onState;
    }
    if (handler) handler(state);
  }
  std::shared_ptr<FakeChannel> channel(const std::string& label) {
    std::lock_guard lock(mu);
    // The label must name a channel that was already created; for another one operator[] yields a
    // null pointer.
    return channels[label];
  }

  // Guards the members that the methods change during a session. Tests read closes, order and
  // remote directly once the call that changed them has returned.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FakeChannel>> channels;
  std::vector<std::string> order;
  std::string failChannel;
  std::optional<SessionDescription> local, remote;
  std::optional<std::string> localOverride;
  std::function<void(PeerConnectionState)> onState;
  StatsReport report;
  int closes = 0;
  base::Error closeErr;
};

// Gives out the same peer on each call, so peer->closes adds up over several attempts. created
// shows whether a connection was asked for at all.
class FakeApi : public Api {
 public:
  explicit FakeApi(std::shared_ptr<FakePeer> peer) : peer(std::move(peer)) {}
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration&) override {
    ++created;
    return std::shared_ptr<PeerConnection>(peer);
  }
  std::shared_ptr<FakePeer> peer;
  int created = 0;
};

// Telemetry and other callbacks as they arrive, from any thread.
struct Heard {
  // Held by add and get around each access, since callbacks may come from a session thread while
  // the test reads.
  std::mutex mu;
  std::vector<TelemetrySample> telemetry;
  std::vector<std::string> errors, statuses, clipboards;
  std::vector<protocol::HelloMessage> hellos;
  std::vector<PeerConnectionState> states;
  std::vector<FileProgress> progress;

  // The callbacks capture this, so the object must outlive the sessions that use them. The fixture
  // declares heard before session and resets the session first.
  ControllerCallbacks callbacks() {
    ControllerCallbacks c;
    c.OnTelemetry = [this](const TelemetrySample& s) { add(telemetry, s); };
    c.OnError = [this](const base::Error& e) { add(errors, e.Message()); };
    c.OnStatus = [this](const std::string& t) { add(statuses, t); };
    c.OnClipboard = [this](const std::string& t) { add(clipboards, t); };
    c.OnHello = [this](const protocol::HelloMessage& h) { add(hellos, h); };
    c.OnStateChange = [this](PeerConnectionState s) { add(states, s); };
    c.OnFileProgress = [this](const FileProgress& p) { add(progress, p); };
    return c;
  }
  template <class T>
  void add(std::vector<T>& list, const T& item) {
    std::lock_guard lock(mu);
    list.push_back(item);
  }
  // Returns a copy taken under the lock, so comparisons work on a list that no longer changes.
  template <class T>
  std::vector<T> get(const std::vector<T>& list) {
    std::lock_guard lock(mu);
    return list;
  }
};

protocol::ControlMessage decoded(const std::string& text) {
  auto message = protocol::Decode<protocol::ControlMessage>(text);
  EXPECT_TRUE(message.ok()) << text;
  // An undecodable text fails the test above but still yields an empty message, so the caller can
  // go on without dereferencing an error.
  return message.ok() ? *message : protocol::ControlMessage{};
}

class ControllerSessionTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process's one deadline thread starts with the first deadline.
    base::WithTimeout(base::Context(), kPatience).second();
    // Counted once the deadline thread is running, so TearDown can ask for exactly this number.
    baseline_threads = testutil::ThreadCount();
  }

  // The session goes first because it owns the threads being counted. The count is then polled, as
  // an ended thread may be visible for a moment longer.
  void TearDown() override {
    session.reset();
    auto deadline = Clock::now() + kPatience;
    while (testutil::ThreadCount() > baseline_threads && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(testutil::ThreadCount(), baseline_threads) << "threads left behind";
  }

  // The option captures api by value. A test that replaces api must call this again, or its
  // sessions would still use the old peer.
  std::vector<Option> fakeOptions() {
    return {[api = api](options& o) { o.api = api; }};
  }

  // Builds a session on the current peer and refreshes control and video from it. A fatal failure
  // in a helper returns from the helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Start(ControllerTiming timing = {}, base::Context ctx = base::Context()) {
    auto opts = fakeOptions();
    auto s = ControllerSession::newController(ctx, heard.callbacks(), opts, timing);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session = std::move(s).value();
    control = peer->channel("control");
    video = peer->channel("video");
  }

  // Order matters here: api is built from peer, and session comes after heard so that it is
  // destroyed before the callbacks' target.
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>(peer);
  Heard heard;
  std::unique_ptr<ControllerSession> session;
  std::shared_ptr<FakeChannel> control, video;
  int baseline_threads = 0;
};

TEST_F(ControllerSessionTest, CreatesThreeReliableChannelsInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Checks the order of creation; the reliability of each channel is checked in
  // FakePeer::CreateDataChannel.
  EXPECT_EQ(peer->order, (std::vector<std::string>{"video", "control", "file"}));
}

TEST_F(ControllerSessionTest, FileOperationsTravelOnTheFileChannelAndEndWithTheSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::shared_ptr<FakeChannel> file = peer->channel("file");
  // Finds the first message of a type, not the newest. That is enough here because each type
  // looked up is sent once.
  auto sentOfType = [&](const std::string& type) -> std::optional<filetransfer::FileMessage> {
    for (const std::string& text : file->sent()) {
      auto m = filetransfer::DecodeFileMessage(text);
      if (m.ok() && m->Type == type) return *m;
    }
    return std::nullopt;
  };

  // A listing waits for the host's answer to its request.
  auto listing =
      std::async(std::launch::async, [&] { return session->ListFiles(base::Context(), "/srv"); });
  ASSERT_TRUE(file->waitSent(1));
  auto request = sentOfType("fs_list");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Path, "/srv");
  // The session chose the request ID, so the answer has to copy it from the recorded request to be
  // matched with the waiting call.
  file->deliver(R"({"type":"fs_list_resp","reqId":")" + request->ReqID +
                R"(","path":"/srv","entries":[{"name":"a","path":"/srv/a","isDir":true,)"
                R"("size":0,"modTime":1}]})");
  auto entries = listing.get();
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Path, "/srv/a");

  // A pull is asked for at once; the host's refusal ends it on this side.
  auto id = session->PullFiles(base::Context(), "/srv/a", "/tmp/in");
  ASSERT_TRUE(id.ok());
  // No wait is needed: PullFiles returns the transfer ID after its request has been sent, without
  // waiting for the host.
  auto pull = sentOfType("file_pull");
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->TransferID, *id);
  EXPECT_EQ(pull->SrcPath, "/srv/a");
  file->deliver(R"({"type":"file_ack","transferId":")" + *id + R"(","error":"no such file"})");
  // The refusal is handled within deliver, so exactly one progress entry, already marked Done,
  // must exist now.
  auto progress = heard.get(heard.progress);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].TransferID, *id);
  EXPECT_TRUE(progress[0].Done);
  EXPECT_EQ(progress[0].Error, "no such file");

  // The host may not browse the controller's disk.
  file->deliver(R"({"type":"fs_list","reqId":"r9","path":"/"})");
  std::optional<filetransfer::FileMessage> refusal;
  // The refusal may be sent from another thread, so the test looks for it by type until it turns
  // up.
  for (auto until = Clock::now() + kPatience; !refusal && Clock::now() < until;) {
    refusal = sentOfType("fs_list_resp");
    if (!refusal) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->ReqID, "r9");
  EXPECT_EQ(refusal->Error, "file transfer refused");
  EXPECT_TRUE(refusal->Entries.empty());

  // After closing, the two operations fail differently: sending reports the transfer as
  // unavailable, while listing returns the cancelled error.
  ASSERT_FALSE(session->Close());
  base::Error send = session->SendFiles(base::Context(), {"/etc/hostname"}, "");
  ASSERT_TRUE(send);
  EXPECT_EQ(send.Message(), "file transfer unavailable or busy");
  auto after = session->ListFiles(base::Context(), "/");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "context canceled");
}

TEST_F(ControllerSessionTest, FailedChannelLeavesNothingOpen) {
  // "video" is created first and succeeds, so a connection with one channel already exists when
  // "control" fails. newController must close it exactly once before returning the error.
  peer->failChannel = "control";
  auto opts = fakeOptions();
  auto s = ControllerSession::newController(base::Context(), {}, opts);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "channel refused");
  EXPECT_EQ(peer->closes, 1);
}

TEST_F(ControllerSessionTest, ControlSendRules) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // {"type":"text","value":""} is 26 bytes.
  const std::string fits(protocol::kMaxControlMessageBytes - 26, 'a');
  struct Case {
    const char* name;
    DataChannelState state;
    uint64_t buffered;
    std::function<base::Error(ControllerSession&)> send;
    const char* error;  // "" when sent
  };
  // Limits are tested from both sides. A text of kMaxControlMessageBytes - 26 letters plus 26
  // bytes of JSON just fits, and one letter more is refused. A backlog equal to
  // kMaxControlQueuedBytes still sends; one byte more does not. Preset names are case-sensitive.
  // "preset" has to stay the last case, because the check after the loop reads the last message
  // sent.
  const Case cases[] = {
      {"exactly the size limit", DataChannelState::Open, 0,
       [&](ControllerSession& s) { return s.SendText(fits); }, ""},
      {"one byte over", DataChannelState::Open, 0,
       [&](ControllerSession& s) { return s.SendText(fits + "a"); }, "control message too large"},
      {"not open yet", DataChannelState::Connecting, 0,
       [](ControllerSession& s) { return s.SendText("x"); }, "control channel is not open"},
      {"closing", DataChannelState::Closing, 0,
       [](ControllerSession& s) { return s.SendKey("KeyA", "down", false, false, false, false); },
       "control channel is not open"},
      {"backlog at the limit", DataChannelState::Open, protocol::kMaxControlQueuedBytes,
       [](ControllerSession& s) { return s.SendClipboard("x"); }, ""},
      {"backlog over the limit", DataChannelState::Open, protocol::kMaxControlQueuedBytes + 1,
       [](ControllerSession& s) { return s.SendClipboard("x"); }, "control channel backpressure"},
      {"unknown preset", DataChannelState::Open, 0,
       [](ControllerSession& s) { return s.SetQuality("HD"); }, "unknown quality preset"},
      {"negative monitor", DataChannelState::Open, 0,
       [](ControllerSession& s) { return s.SelectMonitor(-1); },
       "monitor index must not be negative"},
      {"preset", DataChannelState::Open, 0,
       [](ControllerSession& s) { return s.SetQuality("ultra"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->state = c.state;
    control->buffered = c.buffered;
    size_t before = control->sent().size();
    base::Error err = c.send(*session);
    EXPECT_EQ(err.Message(), c.error);
    // A refused send must leave nothing on the channel, and an accepted one exactly one message.
    EXPECT_EQ(control->sent().size(), before + (c.error[0] == '\0' ? 1 : 0));
  }
  EXPECT_EQ(control->sent().back(), R"({"type":"set_quality","preset":"ultra"})");

  EXPECT_FALSE(session->Close());
  // With the channel open, the refusal must come from the ended session and not from the
  // channel-state rule.
  control->state = DataChannelState::Open;
  EXPECT_TRUE(session->SendText("late").Is(base::ContextCanceled()));
  EXPECT_TRUE(session->SendMouseMove(0.5, 0.5).Is(base::ContextCanceled()));
}

TEST_F(ControllerSessionTest, InputMessagesCarryNormalisedValues) {
  ControllerTiming never;
  never.mouseMoveInterval = std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(Start(never));
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Positions are fractions from 0 to 1. Values that are not finite become 0, so infinity gives 0
  // and not 1; finite ones are clamped, so -0.5 gives 0 and 1.5 gives 1.
  ASSERT_FALSE(session->SendMouseButton("left", "down", true, nan, inf));
  ASSERT_FALSE(session->SendMouseButton("right", "up", true, -0.5, 1.5));
  ASSERT_FALSE(session->SendMouseWheel(-120, 3));
  ASSERT_FALSE(session->SendKey("KeyA", "down", true, false, true, false));
  ASSERT_FALSE(session->SelectMonitor(1));
  ASSERT_FALSE(session->RequestKeyframe());
  auto sent = control->sent();
  // One message for each of the six calls, in call order; the indexes below rely on this.
  ASSERT_EQ(sent.size(), 6u);
  auto b1 = decoded(sent[0]), b2 = decoded(sent[1]);
  EXPECT_EQ(b1.Type, "mouse_button");
  EXPECT_EQ(b1.Button, "left");
  EXPECT_EQ(b1.Action, "down");
  EXPECT_TRUE(b1.HasPos);
  EXPECT_EQ(b1.X, 0);
  EXPECT_EQ(b1.Y, 0);
  EXPECT_EQ(b2.X, 0);
  EXPECT_EQ(b2.Y, 1);
  auto wheel = decoded(sent[2]);
  EXPECT_EQ(wheel.Type, "mouse_wheel");
  // Wheel deltas are not positions and pass through unclamped.
  EXPECT_EQ(wheel.DX, -120);
  EXPECT_EQ(wheel.DY, 3);
  auto key = decoded(sent[3]);
  EXPECT_EQ(key.Type, "key");
  EXPECT_EQ(key.Code, "KeyA");
  EXPECT_TRUE(key.Ctrl && key.Shift && !key.Alt && !key.Meta);
  EXPECT_EQ(decoded(sent[4]).Index, 1);
  EXPECT_EQ(sent[5], R"({"type":"request_keyframe"})");
}

TEST_F(ControllerSessionTest, ClicksAndWheelsNeverOvertakeAWaitingMove) {
  // The flush never comes by itself: only the input decides the order.
  ControllerTiming never;
  never.mouseMoveInterval = std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(Start(never));
  ASSERT_FALSE(session->SendMouseMove(0.1, 0.1));  // at once
  ASSERT_FALSE(session->SendMouseMove(0.2, 0.2));  // waits
  ASSERT_FALSE(session->SendMouseMove(0.3, 0.3));  // replaces it
  // This click carries no position, so the host would apply it where the pointer was last sent.
  // The waiting 0.3 must go out first.
  ASSERT_FALSE(session->SendMouseButton("left", "down", false, 0, 0));
  ASSERT_FALSE(session->SendMouseMove(0.4, 0.4));
  // This click brings its own position, which makes the waiting 0.4 superfluous; it is dropped
  // instead of sent.
  ASSERT_FALSE(session->SendMouseButton("left", "up", true, 0.45, 0.45));  // drops 0.4
  ASSERT_FALSE(session->SendMouseButton("left", "down", false, 0, 0));     // nothing waits
  ASSERT_FALSE(session->SendMouseMove(0.5, 0.5));
  // A wheel message has no position here either, so it pushes out the waiting 0.5 first.
  ASSERT_FALSE(session->SendMouseWheel(0, -1));

  std::vector<std::string> got;
  for (const std::string& text : control->sent()) {
    auto m = decoded(text);
    if (m.Type == "mouse_move") {
      EXPECT_EQ(m.Mode, "abs");
      // std::to_string(0.3) gives "0.300000"; the first three characters are enough to tell the
      // moves apart.
      got.push_back("move " + std::to_string(m.X).substr(0, 3));
    } else {
      got.push_back(m.Type + (m.HasPos ? " at" : ""));
    }
  }
  // Nine calls give seven messages: 0.2 was replaced by 0.3, and 0.4 gave way to the click at
  // 0.45.
  EXPECT_EQ(got,
            (std::vector<std::string>{"move 0.1", "move 0.3", "mouse_button", "mouse_button at",
                                      "mouse_button", "move 0.5", "mouse_wheel"}));
}

TEST_F(ControllerSessionTest, MouseMovesAreCoalescedAndTheLastArrives) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Default timing, the same as Start() used, so the bound at the end is computed from the
  // interval the session really has.
  const ControllerTiming timing;
  Clock::time_point start = Clock::now();
  ASSERT_FALSE(session->SendMouseMove(0, 0));
  EXPECT_EQ(control->sent().size(), 1u) << "the first move leaves at once";
  double last = 0;
  // Fifty moves about 2 ms apart. X climbs from 0.02 to 1 while Y falls to 0, so the final
  // position differs from all earlier ones.
  for (int i = 1; i <= 50; ++i) {
    last = i / 50.0;
    ASSERT_FALSE(session->SendMouseMove(last, 1 - last));
    std::this_thread::sleep_for(milliseconds(2));
  }
  // The final position arrives by the flush.
  auto deadline = Clock::now() + kPatience;
  protocol::ControlMessage finalMove;
  do {
    // No further input follows, so the last position can arrive only through the session's own
    // flush.
    finalMove = decoded(control->sent().back());
    if (finalMove.X == last) break;
    std::this_thread::sleep_for(milliseconds(2));
  } while (Clock::now() < deadline);
  Clock::duration elapsed = Clock::now() - start;
  EXPECT_EQ(finalMove.X, last);
  EXPECT_EQ(finalMove.Y, 0);
  size_t count = control->sent().size();
  // One message for each full interval, plus two for the immediate first move and the final flush.
  // If the interval were 10 ms and 105 ms had passed, the division would give 10 and the bound
  // would be 12. Using the measured time keeps the check valid on a slow machine.
  EXPECT_LE(count, static_cast<size_t>(elapsed / timing.mouseMoveInterval) + 2)
      << "moves are not held back to one per interval";
}

TEST_F(ControllerSessionTest, PongsBecomeTelemetryOnce) {
  ControllerTiming fast;
  fast.pingInterval = milliseconds(20);
  // The statistics form a chain: the transport names the pair, and the pair names both candidates.
  // Their types, "host" and "relay", appear in the sample, and a relay at one end is enough to set
  // Relay.
  peer->report.transports = {{"t1", "pair"}};
  peer->report.candidatePairs = {{"pair", "local", "remote", "succeeded", true}};
  CandidateStats local, remote;
  local.id = "local";
  local.type = "host";
  remote.id = "remote";
  remote.type = "relay";
  peer->report.candidates = {{"local", local}, {"remote", remote}};
  ASSERT_NO_FATAL_FAILURE(Start(fast));
  ASSERT_TRUE(control->waitSent(1));
  auto ping = decoded(control->sent()[0]);
  ASSERT_EQ(ping.Type, "ping");

  auto pong = [](int64_t t) {
    return R"({"type":"pong","t":)" + std::to_string(t) +
           R"(,"hostFps":29.5,"droppedRatio":0.25,"bufferedBytes":4096,"bitrateKbps":800,"preset":"sd"})";
  };
  // This time matches no outstanding ping, so the pong is ignored; otherwise a round trip would be
  // computed from a ping that did not exist.
  control->deliver(pong(ping.T + 999999));  // never sent
  EXPECT_TRUE(heard.get(heard.telemetry).empty());
  control->deliver(pong(ping.T));
  // The first matching pong used up the ping, so the repeated one must not give a second sample.
  control->deliver(pong(ping.T));  // answered already
  auto samples = heard.get(heard.telemetry);
  ASSERT_EQ(samples.size(), 1u);
  const TelemetrySample& s = samples[0];
  // Just the sign is checked, because the round trip is measured on a real clock.
  EXPECT_GE(s.RTTMs, 0);
  EXPECT_EQ(s.HostFPS, 29.5);
  EXPECT_EQ(s.DroppedRatio, 0.25);
  EXPECT_EQ(s.BufferedBytes, 4096u);
  EXPECT_EQ(s.BitrateKbps, 800);
  EXPECT_EQ(s.Preset, "sd");
  EXPECT_EQ(s.LocalCandidateType, "host");
  EXPECT_EQ(s.RemoteCandidateType, "relay");
  EXPECT_TRUE(s.Relay);
}

TEST_F(ControllerSessionTest, ExpiredPingsGiveNoTelemetry) {
  ControllerTiming forgetful;
  forgetful.pingInterval = milliseconds(20);
  forgetful.pingExpiry = Clock::duration::zero();  // each tick forgets the earlier pings
  ASSERT_NO_FATAL_FAILURE(Start(forgetful));
  // The second ping shows that another tick has run, and with an expiry of zero that tick has
  // dropped the first ping. Its pong then finds nothing to match.
  ASSERT_TRUE(control->waitSent(2));
  control->deliver(R"({"type":"pong","t":)" + std::to_string(decoded(control->sent()[0]).T) + "}");
  EXPECT_TRUE(heard.get(heard.telemetry).empty());
}

TEST_F(ControllerSessionTest, ControlMessagesReachTheirCallbacks) {
  ASSERT_NO_FATAL_FAILURE(Start());
  control->deliver(
      R"({"type":"hello","deviceId":"123456789","monitors":[{"index":0,"name":"A","width":64,"height":48,"primary":true}],"activeMonitor":0,"preset":"hd"})");
  control->deliver(R"({"type":"status","message":"Unknown monitor"})");
  control->deliver(R"({"type":"clipboard_sync","text":"复制的文字"})");
  // Ignored: binary, oversized, undecodable, of the wrong shape, unknown.
  control->deliver(R"({"type":"status","message":"binary"})", true);
  // The text alone has the maximum length, so with the JSON around it the message is over the
  // limit. It is otherwise a valid status and would be reported if size were not checked.
  control->deliver(R"({"type":"status","message":")" +
                   std::string(protocol::kMaxControlMessageBytes, 'x') + "\"}");
  control->deliver("not json");
  // Valid JSON of a known type, but the message field is a number where a string belongs.
  control->deliver(R"({"type":"status","message":5})");
  control->deliver(R"({"type":"surprise"})");

  // The lists must hold exactly the three good messages, which also proves that none of the
  // ignored ones reached a callback.
  auto hellos = heard.get(heard.hellos);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].DeviceID, "123456789");
  ASSERT_EQ(hellos[0].Monitors.size(), 1u);
  EXPECT_EQ(hellos[0].Monitors[0].Width, 64);
  EXPECT_EQ(heard.get(heard.statuses), std::vector<std::string>{"Unknown monitor"});
  EXPECT_EQ(heard.get(heard.clipboards), std::vector<std::string>{"复制的文字"});

  ASSERT_FALSE(session->Close());
  control->deliver(R"({"type":"status","message":"after close"})");  // muted and ignored
  EXPECT_EQ(heard.get(heard.statuses).size(), 1u);
}

TEST_F(ControllerSessionTest, RejectedVideoReportsAndAsksForAKeyframe) {
  ASSERT_NO_FATAL_FAILURE(Start());
  video->deliver("text on the video channel is ignored");
  // A tile without the full-frame flag, sent before any full frame, so there is no picture it
  // could be applied to.
  protocol::Header delta;
  delta.Flags = protocol::kFlagLastTile;
  delta.TileIdx = 1;
  delta.FrameID = 7;
  delta.CanvasW = 64;
  delta.CanvasH = 48;
  delta.W = 8;
  delta.H = 8;
  // The payload is no JPEG, yet the error expected below is about the baseline, so that check has
  // to come before decoding.
  const std::vector<uint8_t> notAJpeg(100, 0x42);
  auto chunks = protocol::ChunkTile(notAJpeg, delta);
  // The payload fits into one chunk; the delivery and the byte count below use chunks[0] alone.
  ASSERT_EQ(chunks.size(), 1u);
  video->deliver({reinterpret_cast<const char*>(chunks[0].data()), chunks[0].size()}, true);

  EXPECT_EQ(heard.get(heard.errors),
            std::vector<std::string>{"delta tile requires a complete baseline"});
  ASSERT_TRUE(control->waitSent(1));
  EXPECT_EQ(control->sent()[0], R"({"type":"request_keyframe"})");
  // Rejected video still counts as received, while the text message sent earlier does not, hence
  // exactly one chunk's size.
  EXPECT_EQ(session->VideoBytesReceived(), chunks[0].size());
}

TEST_F(ControllerSessionTest, EndsOnEveryCloseTrigger) {
  // Each trigger receives the cancel function, though just the last case uses it. Of these endings
  // only the channel error is reported through OnError; the others end the session without one.
  struct Case {
    const char* name;
    std::function<void(ControllerSessionTest&, const base::CancelFunc&)> trigger;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"disconnected",
       [](ControllerSessionTest& t, auto&) {
         t.peer->fireState(PeerConnectionState::Disconnected);
       },
       {}},
      {"failed",
       [](ControllerSessionTest& t, auto&) { t.peer->fireState(PeerConnectionState::Failed); },
       {}},
      {"file channel closed",
       [](ControllerSessionTest& t, auto&) { t.peer->channel("file")->fireClose(); },
       {}},
      {"video channel error",
       [](ControllerSessionTest& t, auto&) { t.video->fireError(base::MakeError("sctp failure")); },
       {"sctp failure"}},
      {"caller's context",
       [](ControllerSessionTest&, const base::CancelFunc& cancel) { cancel(); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A closed peer has lost its handlers and keeps its close count, so each case needs a new one,
    // and api must be rebuilt around it.
    peer = std::make_shared<FakePeer>();
    api = std::make_shared<FakeApi>(peer);
    // Cleared without the lock, which is possible because no session is alive at this point.
    heard.errors.clear();
    heard.states.clear();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    ASSERT_NO_FATAL_FAILURE(Start({}, ctx));
    c.trigger(*this, cancel);
    // The end may be carried out on another thread, as with the cancelled context. closes and the
    // errors are read right afterwards, so both must be settled before Done closes.
    ASSERT_TRUE(session->Done().WaitFor(kPatience));
    EXPECT_EQ(peer->closes, 1);
    EXPECT_EQ(heard.get(heard.errors), c.errors);
    EXPECT_TRUE(session->SendText("late").Is(base::ContextCanceled()));
    EXPECT_FALSE(session->Close());
    session.reset();
    // Releases the context in the cases that did not cancel it themselves.
    cancel();
  }
  // The state handler reports the state as well as closing.
  EXPECT_EQ(testutil::ThreadCount(), baseline_threads);
}

// The messages of a 16x16 full frame, all grey.
std::vector<std::vector<uint8_t>> GreyFullFrame() {
  std::vector<uint8_t> jpeg = testing::FlatJPEG(16, 16, 128, 128, 128, {.quality = 90});
  protocol::Header header;
  header.Flags = protocol::kFlagFullFrame | protocol::kFlagLastTile;
  header.FrameID = 1;
  // One tile as large as the canvas, with its position left at the header's defaults, so the frame
  // is complete by itself.
  header.CanvasW = header.CanvasH = header.W = header.H = 16;
  return protocol::ChunkTile(jpeg, header);
}

TEST_F(ControllerSessionTest, AnExceptionInAHandlerEndsTheSessionWithAnError) {
  // Each handler runs on the library's thread in a real session, where an
  // exception that escaped would end the program.
  const std::string hello =
      R"({"type":"hello","deviceId":"123456789","monitors":[],"activeMonitor":0,"preset":"hd"})";
  // arm replaces one of the recording callbacks with one that throws, trigger makes the session
  // call it, and errors is what OnError must have recorded by the end.
  struct Case {
    const char* name;
    std::function<void(ControllerCallbacks&)> arm;
    std::function<void(ControllerSessionTest&)> trigger;
    std::vector<std::string> errors;
  };
  // The expected text is "internal error: " followed by what(). For std::bad_alloc that text is
  // chosen by the standard library, and the int 7 has none, which gives "unknown exception".
  const Case cases[] = {
      {"frame callback out of memory",
       [](ControllerCallbacks& c) { c.OnFrame = [](int, int) { throw std::bad_alloc(); }; },
       [](ControllerSessionTest& t) {
         // The frame callback runs after a picture has been decoded, so this case needs a real
         // JPEG and a complete frame.
         for (const auto& m : GreyFullFrame()) {
           t.video->deliver({reinterpret_cast<const char*>(m.data()), m.size()}, true);
         }
       },
       {"internal error: std::bad_alloc"}},
      {"hello callback",
       [](ControllerCallbacks& c) {
         c.OnHello = [](const protocol::HelloMessage&) { throw std::runtime_error("no room"); };
       },
       [&](ControllerSessionTest& t) { t.control->deliver(hello); },
       {"internal error: no room"}},
      {"state callback",
       [](ControllerCallbacks& c) {
         c.OnStateChange = [](PeerConnectionState) { throw std::length_error("state"); };
       },
       [](ControllerSessionTest& t) { t.peer->fireState(PeerConnectionState::Connected); },
       {"internal error: state"}},
      {"something that is not an exception class",
       [](ControllerCallbacks& c) { c.OnHello = [](const protocol::HelloMessage&) { throw 7; }; },
       [&](ControllerSessionTest& t) { t.control->deliver(hello); },
       {"internal error: unknown exception"}},
      {"the error callback throws as well",
       [this](ControllerCallbacks& c) {
         c.OnHello = [](const protocol::HelloMessage&) { throw std::runtime_error("no room"); };
         c.OnError = [this](const base::Error& e) {
           // Recorded before throwing, or the test could not see the call. One entry is expected:
           // the second exception must neither escape nor be reported through OnError again.
           heard.add(heard.errors, e.Message());
           throw std::bad_alloc();
         };
       },
       [&](ControllerSessionTest& t) { t.control->deliver(hello); },
       {"internal error: no room"}},
      {"telemetry callback, delivered with the statistics",
       [](ControllerCallbacks& c) {
         c.OnTelemetry = [](const TelemetrySample&) { throw std::bad_alloc(); };
       },
       [](ControllerSessionTest& t) {
         ASSERT_TRUE(t.control->waitSent(1));
         // The pong must echo a ping that was really sent, or no telemetry would be produced and
         // nothing would throw.
         int64_t sent = decoded(t.control->sent()[0]).T;
         t.control->deliver(R"({"type":"pong","t":)" + std::to_string(sent) + "}");
       },
       {"internal error: std::bad_alloc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer = std::make_shared<FakePeer>();
    api = std::make_shared<FakeApi>(peer);
    heard.errors.clear();
    // Start() always passes the plain recording callbacks, so the session is created by hand here
    // with the armed copy.
    ControllerCallbacks callbacks = heard.callbacks();
    c.arm(callbacks);
    ControllerTiming timing;
    // Short, so that the telemetry case gets its first ping quickly.
    timing.pingInterval = milliseconds(20);
    auto opts = fakeOptions();
    auto s = ControllerSession::newController(base::Context(), callbacks, opts, timing);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session = std::move(s).value();
    control = peer->channel("control");
    video = peer->channel("video");

    c.trigger(*this);
    // Closing is the required outcome in each case: the exception ends the session, closes the
    // connection once and leaves deliver or fireState to return normally.
    ASSERT_TRUE(session->Done().WaitFor(kPatience));
    EXPECT_EQ(peer->closes, 1);
    EXPECT_EQ(heard.get(heard.errors), c.errors);
    session.reset();
  }
}

TEST_F(ControllerSessionTest, CloseReturnsTheConnectionsResultToEveryCaller) {
  peer->closeErr = base::MakeError("close failed");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::thread> closers;
  std::vector<base::Error> results(4);
  // Four threads race to close. Each writes its own element of a vector already at full size, so
  // results needs no lock before the joins.
  for (int i = 0; i < 4; ++i) closers.emplace_back([&, i] { results[i] = session->Close(); });
  for (auto& t : closers) t.join();
  for (const base::Error& err : results) EXPECT_EQ(err, peer->closeErr);
  // A call made after the race gets the stored result as well, and the count below shows that the
  // connection was closed just once.
  EXPECT_EQ(session->Close(), peer->closeErr);
  EXPECT_EQ(peer->closes, 1);
  EXPECT_TRUE(session->Done().IsClosed());
}

// ---- Connecting, with a fake connection and a local HTTP endpoint ----

TEST_F(ControllerSessionTest, ConnectDirectPostsTheOfferAndAppliesTheAnswer) {
  HTTPTestServer host([](const TestRequest&) { return Reply(200, R"({"sdp":"v=0 answer"})"); });
  auto opts = fakeOptions();
  // The slash added to the base must not turn into a double slash in the requested path.
  auto s = ConnectDirect(base::Context(), host.base() + "/", "123456", heard.callbacks(), opts);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  session = std::move(s).value();
  auto requests = host.requests();
  // A single request: with no controller key set, the host is not asked for /api/info.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/signal/offer");
  EXPECT_EQ(requests[0].body, R"({"pin":"123456","sdp":"v=0 fake offer"})");
  ASSERT_TRUE(peer->remote);
  EXPECT_EQ(peer->remote->type, SDPType::Answer);
  EXPECT_EQ(peer->remote->sdp, "v=0 answer");
  // On success the connection belongs to the returned session and must still be open.
  EXPECT_EQ(peer->closes, 0);
}

TEST_F(ControllerSessionTest, ConnectSignalSendsOnlyThePINHash) {
  HTTPTestServer server([](const TestRequest&) { return Reply(200, R"({"sdp":"v=0 answer"})"); });
  auto opts = fakeOptions();
  opts.push_back(WithControllerIdentity("token-1", "987654321", "2.0.1"));
  // The address is given in WebSocket form, yet the offer arrives as an HTTP request to /api/pair
  // on the same host and port, with the /ws path replaced.
  std::string address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  auto s = ConnectSignal(base::Context(), address, "123456789", "246810", {}, opts);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  session = std::move(s).value();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/pair");
  // The whole body is compared, including the order of its fields, so a new or moved field shows
  // up here.
  EXPECT_EQ(requests[0].body,
            R"({"targetId":"123456789","pinHash":")" + protocol::HashPIN("246810") +
                R"(","controllerToken":"token-1","controllerDeviceId":"987654321",)"
                R"("appVersion":"2.0.1","sdp":"v=0 fake offer"})");
  // The PIN in clear must not appear anywhere in the body, not even in another field.
  EXPECT_EQ(requests[0].body.find("246810"), std::string::npos);
}

// With a device key the controller signs its offers: for the ID a LAN host
// reports at /api/info, or for the device ID it asks the server for.
TEST_F(ControllerSessionTest, OffersAreSignedForTheHostWithTheDeviceKey) {
  auto key = base::ed25519::Generate();
  ASSERT_TRUE(key.ok());
  auto parse = [](const std::string& body) {
    auto value = base::json::Parse(body);
    EXPECT_TRUE(value.ok()) << body;
    return value.ok() ? *value : base::json::Value::object();
  };
  // True when the body names this controller and its public key and the signature verifies for the
  // given target and offer. The target is part of what is signed, so a signature made for another
  // host fails. Missing fields read as empty strings and give false, not an exception.
  auto proves = [&](const base::json::Value& body, std::string_view target) {
    return body.value("controllerDeviceId", "") == "987654321" &&
           body.value("controllerPublicKey", "") == key->publicKey &&
           protocol::VerifyPairProof(target, "987654321", "v=0 fake offer", key->publicKey,
                                     body.value("controllerSignature", ""));
  };
  auto opts = fakeOptions();
  opts.push_back(WithControllerIdentity("", "987654321", "2.0.1"));
  opts.push_back(WithControllerKey(key->privateKeyPEM));

  struct Case {
    const char* name;
    std::string info;  // the answer to GET /api/info; empty: 404
    bool isSigned;
  };
  // Signing needs a usable device ID from the host. A 404 or an ID such as "studio" must not stop
  // the connection; the offer is then posted unsigned.
  const Case cases[] = {
      {"a host that reports its ID", R"({"deviceId":"555555555"})", true},
      {"a host without information", "", false},
      {"a host that reports no device ID", R"({"deviceId":"studio"})", false},
  };
  for (const Case& c : cases) {
    HTTPTestServer host([&](const TestRequest& request) {
      if (request.target == "/api/info") {
        return c.info.empty() ? Reply(404, R"({"error":"unknown endpoint"})") : Reply(200, c.info);
      }
      return Reply(200, R"({"sdp":"v=0 answer"})");
    });
    auto s = ConnectDirect(base::Context(), host.base(), "123456", {}, opts);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Message();
    (void)s.value()->Close();
    auto requests = host.requests();
    ASSERT_FALSE(requests.empty()) << c.name;
    // The offer is the last request, after the query for the host's information, so it is taken
    // from the end of the list.
    const base::json::Value body = parse(requests.back().body);
    EXPECT_EQ(requests.back().target, "/api/signal/offer") << c.name;
    EXPECT_EQ(body.value("pin", ""), "123456") << c.name;
    EXPECT_EQ(proves(body, "555555555"), c.isSigned) << c.name << ": " << requests.back().body;
    // An unsigned offer must lack the field altogether, not carry an empty one.
    EXPECT_EQ(body.contains("controllerSignature"), c.isSigned) << c.name;
  }

  HTTPTestServer server([](const TestRequest&) { return Reply(200, R"({"sdp":"v=0 answer"})"); });
  std::string address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  auto s = ConnectSignal(base::Context(), address, "123456789", "246810", {}, opts);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  session = std::move(s).value();
  auto requests = server.requests();
  // The target is the device ID the caller asked for, so no information query comes before the
  // offer.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(proves(parse(requests[0].body), "123456789")) << requests[0].body;
}

TEST_F(ControllerSessionTest, FailedConnectionsLeaveNothingOpen) {
  HTTPTestServer refusing(
      [](const TestRequest&) { return Reply(403, R"({"error":"连接密码错误"})"); });
  auto opts = fakeOptions();

  auto refused = ConnectDirect(base::Context(), refusing.base(), "000000", {}, opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsPINRejected(refused.error()));
  // All attempts in this test share one peer, so its close count grows: 1 after the refusal, 2
  // after the oversized SDP.
  EXPECT_EQ(peer->closes, 1);

  // One byte over the limit. The request count stays at 1, so the size is checked before posting,
  // and the connection already made is closed.
  peer->localOverride = std::string(kMaxSDPBytes + 1, 'v');
  auto huge = ConnectDirect(base::Context(), refusing.base(), "000000", {}, opts);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "invalid local SDP");
  EXPECT_EQ(refusing.requests().size(), 1u) << "nothing posted";
  EXPECT_EQ(peer->closes, 2);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // Remembered because the two earlier attempts have created connections; a context cancelled
  // beforehand must not add another.
  int created = api->created;
  auto cancelled = ConnectDirect(ctx, refusing.base(), "000000", {}, opts);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), base::ContextCanceled());
  EXPECT_EQ(api->created, created) << "no connection for a cancelled context";

  // The oversized local SDP is still in force, so getting this message also shows that the URL is
  // checked first.
  auto bad = ConnectDirect(base::Context(), "http://127.0.0.1/?a=b", "000000", {}, opts);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid signaling URL");
}

}  // namespace
}  // namespace velto::rtc
