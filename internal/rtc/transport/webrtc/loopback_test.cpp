// Two peer connections in one process, over the machine's own addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/rtc/transport/api.h"
#include "internal/rtc/transport/gather.h"
#include "internal/rtc/transport/options.h"
#include "internal/testutil/threads.h"

namespace velto::rtc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: the machine may be busy with other builds.
constexpr auto kPatience = seconds(60);

// One message as a handler saw it, with its bytes copied. The DataChannelMessage given to a
// handler is built from the library buffer's pointer and size, so a record that outlives the
// handler has to own its data.
struct Received {
  bool binary;
  std::string data;
};

// One side: its connection and what its channels saw, recorded from the
// library's threads.
struct Peer {
  std::shared_ptr<PeerConnection> pc;
  // Guards the maps, the states and the open count, which handlers write on the signaling thread
  // while the test thread reads them. It is not recursive, so nothing that may run a handler
  // inline can be called with it held.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::map<std::string, std::vector<Received>> messages;
  std::map<std::string, std::vector<std::string>> errors;
  std::map<std::string, int> closes;
  std::vector<PeerConnectionState> states;
  base::DoneSignal connected;
  base::DoneSignal all_open;
  // Closed by the first close handler to run on any channel of this side. Later ones close it
  // again, so it tells that a closing arrived, not which or how many; closes holds the counts.
  base::DoneSignal closed_by_peer;
  // Reaches 3 when "video", "control" and "file" are open. The test for equality makes all_open
  // fire at that moment, and channels added later merely count on to 4 and 5.
  int open_count = 0;
  std::function<void(const std::string& label, const Received&)> on_message;

  // Hooks this recorder to a channel. The handlers hold a bare this, so the Peer has to outlive
  // their last call; TearDown closes the connection before the Peer goes away.
  void watch(const std::shared_ptr<DataChannel>& channel) {
    std::string label = channel->Label();
    {
      // Scoped to end before the handlers are set: for a channel that is open already, OnOpen may
      // run its handler inside the call, and that handler takes mu again.
      std::lock_guard lock(mu);
      channels[label] = channel;
    }
    channel->OnOpen([this] {
      std::lock_guard lock(mu);
      if (++open_count == 3) all_open.Close();
    });
    channel->OnClose([this, label] {
      {
        // Counted before the signal, so a test woken by closed_by_peer finds the close in the map.
        std::lock_guard lock(mu);
        ++closes[label];
      }
      closed_by_peer.Close();
    });
    // The channel runs its error handler before its close handler, so a test that has seen the
    // close count rise can read the errors without a further wait.
    channel->OnError([this, label](const base::Error& err) {
      std::lock_guard lock(mu);
      errors[label].push_back(err.Message());
    });
    channel->OnMessage([this, label](const DataChannelMessage& m) {
      Received r{m.binary, std::string(m.text())};
      // The hook is copied under the lock and run outside it. Hooks call channel(), which locks
      // mu, and may throw; the message is recorded first, so even one whose hook throws is
      // counted.
      std::function<void(const std::string&, const Received&)> hook;
      {
        std::lock_guard lock(mu);
        messages[label].push_back(r);
        hook = on_message;
      }
      if (hook) hook(label, r);
    });
  }

  // Has to be called once pc is set and before descriptions are exchanged, or the first change, to
  // Connecting, could be missed.
  void watchState() {
    pc->OnConnectionStateChange([this](PeerConnectionState state) {
      std::lock_guard lock(mu);
      states.push_back(state);
      if (state == PeerConnectionState::Connected) connected.Close();
    });
  }

  // Returns a shared handle, so the channel is used without mu. A call on it may wait for the
  // signaling thread, which may itself be waiting for mu in a handler. An unknown label gives
  // null, which lets tests poll for a channel the peer has yet to announce.
  std::shared_ptr<DataChannel> channel(const std::string& label) {
    std::lock_guard lock(mu);
    return channels[label];
  }

  std::vector<Received> received(const std::string& label) {
    std::lock_guard lock(mu);
    return messages[label];
  }

  // The errors and the number of closes the channel's handlers heard.
  std::pair<std::vector<std::string>, int> ending(const std::string& label) {
    // Both halves are read under one lock, so they belong to the same moment. A label that heard
    // nothing gives an empty list and 0.
    std::lock_guard lock(mu);
    return {errors[label], closes[label]};
  }

  size_t receivedCount(const std::string& label) {
    std::lock_guard lock(mu);
    return messages[label].size();
  }
};

// Polls every 5 ms until done() holds or kPatience has passed. The condition is tested ahead of
// the deadline, so one that became true during the last sleep still counts. It runs on the calling
// thread with no lock held, so it may use the locking accessors of Peer.
bool waitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Collects the address of each candidate line in a session description. The address is the fifth
// field: in "a=candidate:1 1 udp 99 HOST 5000 typ host" the five reads give "a=candidate:1", "1",
// "udp", "99" and "HOST", and the last one stays in field.
std::vector<std::string> candidateAddresses(const std::string& sdp) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = sdp.find("a=candidate:", pos)) != std::string::npos) {
    // On a last line without a newline, end is npos: substr then takes the rest of the text, and
    // the next search starts at npos and ends the loop.
    size_t end = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, end - pos);
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    out.push_back(field);
    pos = end;
  }
  return out;
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest may give every thread that first touches its per-thread
    // state a watcher thread living as long as it does (it does on Windows):
    // the main thread's starts here, before the count, not in the first
    // case's first assertion.
    { SCOPED_TRACE("thread baseline"); }
    // Taken before the API exists, since the API starts its network, worker and signaling threads.
    // TearDown expects to come back to this number.
    baseline_threads = testutil::ThreadCount();
    auto api = NewLoopbackApi();
    ASSERT_TRUE(api.ok()) << api.error().Message();
    opts_.api = *api;
    // No ICE servers: everything stays on this machine.
    opts_.configuration = Configuration{};
  }

  // Offer and answer exchanged once, each complete with its candidates.
  void Connect() {
    // The assertions here return from Connect alone, not from the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop when the setup failed.
    auto a = opts_.newPeerConnection();
    auto b = opts_.newPeerConnection();
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    offerer_.pc = *a;
    answerer_.pc = *b;
    offerer_.watchState();
    answerer_.watchState();
    // Set before any description is exchanged: the answerer creates no channels itself and learns
    // of all three through this handler.
    answerer_.pc->OnDataChannel(
        [this](std::shared_ptr<DataChannel> channel) { answerer_.watch(channel); });
    // Created before the offer, because a WebRTC offer describes data channels only if one exists
    // by then.
    for (const char* label : {"video", "control", "file"}) {
      auto channel = offerer_.pc->CreateDataChannel(label, DataChannelInit{});
      ASSERT_TRUE(channel.ok()) << channel.error().Message();
      EXPECT_TRUE((*channel)->OrderedAndReliable());
      offerer_.watch(*channel);
    }

    base::Context ctx;
    auto offer = offerer_.pc->CreateOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().Message();
    // Prepared before the offer is applied, so the wait is in place when gathering starts. Calling
    // the result with the offer applies it as the local description and waits for candidates,
    // within the given limit.
    auto finishOffer = waitICEGather(ctx, offerer_.pc, milliseconds(1500), true);
    ASSERT_FALSE(finishOffer(*offer));
    // Read back instead of sending *offer: candidates are added to the local description as they
    // are found, and this test passes none separately, so the peer knows just those in the text.
    auto localOffer = offerer_.pc->LocalDescription();
    ASSERT_TRUE(localOffer);
    EXPECT_TRUE(hostOnlyOffer(localOffer->sdp)) << localOffer->sdp;

    ASSERT_FALSE(answerer_.pc->SetRemoteDescription(*localOffer));
    auto answer = answerer_.pc->CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ(answer->type, SDPType::Answer);
    auto finishAnswer =
        waitICEGather(ctx, answerer_.pc, milliseconds(1500), hostOnlyOffer(localOffer->sdp));
    ASSERT_FALSE(finishAnswer(*answer));
    auto localAnswer = answerer_.pc->LocalDescription();
    ASSERT_TRUE(localAnswer);
    ASSERT_FALSE(offerer_.pc->SetRemoteDescription(*localAnswer));

    ASSERT_TRUE(offerer_.connected.WaitFor(kPatience));
    ASSERT_TRUE(answerer_.connected.WaitFor(kPatience));
    // Connected comes before the channels open, and each side hears of its openings in its own
    // time, so both sides are awaited before a test sends anything.
    ASSERT_TRUE(offerer_.all_open.WaitFor(kPatience));
    ASSERT_TRUE(answerer_.all_open.WaitFor(kPatience));
  }

  void TearDown() override {
    for (Peer* peer : {&offerer_, &answerer_}) {
      // Empty when the setup stopped early or when a test's handler took the connection away.
      if (peer->pc) {
        EXPECT_FALSE(peer->pc->Close());
      }
    }
    for (Peer* peer : {&offerer_, &answerer_}) {
      std::lock_guard lock(peer->mu);
      // Each channel handle owns its connection, so releasing pc alone would keep the connection
      // and the library's threads alive.
      peer->channels.clear();
      peer->pc.reset();
    }
    // The fixture's own hold on the API; its threads can end once the connections have let go as
    // well.
    opts_.api.reset();
    // Polled, because a connection last released on a library thread is destroyed later, on a
    // thread of its own.
    EXPECT_TRUE(waitFor([&] { return testutil::ThreadCount() == baseline_threads; }))
        << testutil::ThreadCount() << " threads left, " << baseline_threads << " before";
  }

  int baseline_threads = 0;
  options opts_;
  Peer offerer_;
  Peer answerer_;
};

TEST_F(LoopbackTest, ChannelsCarryTextAndBinaryIntactAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (Peer* peer : {&offerer_, &answerer_}) {
    EXPECT_EQ(peer->pc->ConnectionState(), PeerConnectionState::Connected);
    for (const char* label : {"video", "control", "file"}) {
      auto channel = peer->channel(label);
      ASSERT_TRUE(channel) << label;
      EXPECT_EQ(channel->ReadyState(), DataChannelState::Open);
      EXPECT_TRUE(channel->OrderedAndReliable()) << label;
    }
  }
  {
    std::lock_guard lock(offerer_.mu);
    ASSERT_FALSE(offerer_.states.empty());
    EXPECT_EQ(offerer_.states.front(), PeerConnectionState::Connecting);
  }

  // Mixed text and binary on one channel, both directions.
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    std::string text = "{\"type\":\"ping\",\"t\":" + std::to_string(i) + "}";
    ASSERT_FALSE(offerer_.channel("control")->SendText(text));
    // Zero bytes at both ends, a newline and 0xff, which is not valid UTF-8, would show a payload
    // cut at a terminator or treated as text. The counter stays below 200 and fits the byte.
    std::vector<uint8_t> bytes = {0, static_cast<uint8_t>(i), 0xff, '\n', 0};
    ASSERT_FALSE(answerer_.channel("control")->SendBinary(bytes));
  }

  // A 1 MiB run of 15 KB binary messages, each with its own pattern.
  constexpr size_t kTotal = 1 << 20, kChunk = 15 * 1024;
  std::vector<std::string> sent;
  // 1048576 bytes in steps of 15360 make 68 full chunks and a last one of 4096, so 69 messages.
  for (size_t offset = 0; offset < kTotal; offset += kChunk) {
    std::string chunk(std::min(kChunk, kTotal - offset), '\0');
    // The offset gives each chunk its own start: the first begins 0, 7, 14, the second 49, 56, 63,
    // since 15360 % 251 is 49. As 251 is prime, none of the 69 starts repeats, and swapped chunks
    // would not compare equal.
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((offset + j * 7) % 251);
    ASSERT_FALSE(offerer_.channel("video")->SendBinary(
        {reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()}));
    sent.push_back(std::move(chunk));
  }

  // The counts have to be reached before the loops below, which index the received lists without
  // checking their size.
  ASSERT_TRUE(waitFor([&] { return answerer_.receivedCount("control") == kCount; }));
  ASSERT_TRUE(waitFor([&] { return offerer_.receivedCount("control") == kCount; }));
  ASSERT_TRUE(waitFor([&] { return answerer_.receivedCount("video") == sent.size(); }));

  auto texts = answerer_.received("control");
  auto binaries = offerer_.received("control");
  for (int i = 0; i < kCount; ++i) {
    EXPECT_FALSE(texts[i].binary);
    EXPECT_EQ(texts[i].data, "{\"type\":\"ping\",\"t\":" + std::to_string(i) + "}");
    EXPECT_TRUE(binaries[i].binary);
    // Built from a list of characters, since a string literal would end at its first zero byte.
    EXPECT_EQ(binaries[i].data, std::string({'\0', static_cast<char>(i), '\xff', '\n', '\0'}));
  }
  auto video = answerer_.received("video");
  size_t total = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(video[i].binary);
    // Compared inside EXPECT_TRUE so that a failure prints the chunk's number and not 15 KB of
    // binary data.
    EXPECT_TRUE(video[i].data == sent[i]) << "chunk " << i << " differs";
    total += video[i].data.size();
  }
  EXPECT_EQ(total, kTotal);
  EXPECT_TRUE(answerer_.received("file").empty());
  EXPECT_TRUE(waitFor([&] { return offerer_.channel("video")->BufferedAmount() == 0; }));
}

TEST_F(LoopbackTest, OpenHandlerSetLateStillSeesTheOpening) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // A channel added on the running association, with nobody listening yet.
  auto late = offerer_.pc->CreateDataChannel("late", DataChannelInit{});
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(waitFor([&] { return (*late)->ReadyState() == DataChannelState::Open; }));
  // A plain int is enough: the opening was already seen, so OnOpen runs the handler on this thread
  // before it returns, and the count can be checked at once.
  int opened = 0;
  (*late)->OnOpen([&] { ++opened; });
  EXPECT_EQ(opened, 1);
  // Only once: a second handler does not get the same opening again.
  (*late)->OnOpen([&] { ++opened; });
  EXPECT_EQ(opened, 1);

  // An unordered, partly reliable channel keeps its settings on both ends.
  DataChannelInit lossy;
  lossy.ordered = false;
  // Zero is a set value, not an absent one: a lost message is never sent again. The far end has to
  // report 0 and not an empty optional.
  lossy.maxRetransmits = 0;
  auto chat = offerer_.pc->CreateDataChannel("chat", lossy);
  ASSERT_TRUE(chat.ok());
  EXPECT_FALSE((*chat)->OrderedAndReliable());
  ASSERT_TRUE(waitFor([&] { return answerer_.channel("chat") != nullptr; }));
  auto remote = answerer_.channel("chat");
  EXPECT_FALSE(remote->Ordered());
  EXPECT_EQ(remote->MaxRetransmits(), 0);
  EXPECT_TRUE(answerer_.channel("late")->OrderedAndReliable());
}

TEST_F(LoopbackTest, AHandlerThatThrowsEndsItsChannelNotTheProgram) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The exception leaves the hook on the signaling thread and is caught around the channel's
  // OnMessage, which turns it into an error, tells the handlers and closes the channel.
  answerer_.on_message = [](const std::string& label, const Received&) {
    if (label == "video") throw std::bad_alloc();
  };
  ASSERT_FALSE(offerer_.channel("video")->SendText("tile"));
  ASSERT_TRUE(waitFor([&] { return answerer_.ending("video").second == 1; }));
  EXPECT_EQ(answerer_.ending("video").first,
            std::vector<std::string>{"internal error: std::bad_alloc"});
  // Closed on both ends, each end told once.
  EXPECT_TRUE(waitFor([&] {
    return offerer_.channel("video")->ReadyState() == DataChannelState::Closed &&
           answerer_.channel("video")->ReadyState() == DataChannelState::Closed;
  }));
  EXPECT_TRUE(waitFor([&] { return offerer_.ending("video").second == 1; }));
  // Checked again after both ends are closed: the library's own closed event follows the failure
  // and must not run the close handler a second time.
  EXPECT_EQ(answerer_.ending("video").second, 1);

  // The other channels carry on.
  ASSERT_FALSE(offerer_.channel("control")->SendText("still here"));
  ASSERT_TRUE(waitFor([&] { return answerer_.receivedCount("control") == 1; }));
  EXPECT_EQ(answerer_.ending("control"), (std::pair<std::vector<std::string>, int>{{}, 0}));
}

TEST_F(LoopbackTest, AConnectionHandlerThatThrowsEndsEveryChannel) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The callback belongs to the connection and to no single channel, so its exception ends all
  // three. The offerer's handlers get the error text; on the answerer just the closing is checked.
  offerer_.pc->GetStats([](const StatsReport&) { throw std::runtime_error("no stats"); });
  for (const char* label : {"video", "control", "file"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(waitFor([&] { return offerer_.ending(label).second == 1; }));
    EXPECT_EQ(offerer_.ending(label).first, std::vector<std::string>{"internal error: no stats"});
    EXPECT_TRUE(waitFor([&] { return answerer_.ending(label).second == 1; }))
        << "the peer sees the channel close";
  }
}

TEST_F(LoopbackTest, LastReleaseInsideAHandlerDoesNotDeadlock) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  base::DoneSignal released;
  // Runs on the signaling thread and drops the last handles there. The connection cannot be
  // destroyed on that thread, so its destruction is handed to another one and this handler
  // returns.
  answerer_.on_message = [&](const std::string&, const Received&) {
    std::shared_ptr<PeerConnection> pc;
    std::map<std::string, std::shared_ptr<DataChannel>> channels;
    {
      std::lock_guard lock(answerer_.mu);
      // Moved out under the lock and released after it, so that no destructor runs with mu held.
      // TearDown then finds pc empty and skips it.
      pc.swap(answerer_.pc);
      channels.swap(answerer_.channels);
    }
    pc.reset();
    // This is the last release, not the reset above: the channel handles still own the connection
    // until they go.
    channels.clear();
    released.Close();
  };
  ASSERT_FALSE(offerer_.channel("control")->SendText("go"));
  ASSERT_TRUE(released.WaitFor(kPatience));
  // The connection closes once the handler has returned.
  ASSERT_TRUE(offerer_.closed_by_peer.WaitFor(kPatience));
}

TEST_F(LoopbackTest, ReportsTheSelectedCandidatePair) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto report = offerer_.pc->Stats(base::Context());
  ASSERT_TRUE(report.ok()) << report.error().Message();
  auto pair = SelectCandidatePair(*report);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  // The answerer may start its connectivity checks before the offerer has applied the answer. The
  // offerer then learns the address from the check itself and reports it as "prflx", peer
  // reflexive.
  EXPECT_TRUE(pair->remote.type == "host" || pair->remote.type == "prflx") << pair->remote.type;
  EXPECT_TRUE(ParseIPAddress(pair->local.address)) << pair->local.address;
  EXPECT_TRUE(ParseIPAddress(pair->remote.address)) << pair->remote.address;
  EXPECT_GT(pair->local.port, 0);
  EXPECT_GT(pair->remote.port, 0);

  // The answerer's view of the same pair is mirrored.
  auto other = answerer_.pc->Stats(base::Context());
  ASSERT_TRUE(other.ok());
  auto mirrored = SelectCandidatePair(*other);
  ASSERT_TRUE(mirrored);
  // If the offerer reports 5000 to 6000, the answerer has to report 6000 to 5000.
  EXPECT_EQ(mirrored->local.port, pair->remote.port);
  EXPECT_EQ(mirrored->remote.port, pair->local.port);
}

TEST_F(LoopbackTest, CallbacksMayNotWaitButMayAskForStatsAndClose) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Written on the signaling thread and read here after statsDelivered closes, which happens after
  // all three results are set.
  base::Error createOfferErr, statsErr;
  base::DoneSignal statsDelivered;
  std::optional<SelectedCandidatePair> pairFromCallback;
  base::DoneSignal closeReturned;
  answerer_.on_message = [&](const std::string& label, const Received& r) {
    if (label != "control") return;
    if (r.data == "stats") {
      // Waiting here would wait for this very thread.
      auto offer = answerer_.pc->CreateOffer();
      // A call that succeeded would leave an empty error, which fails the comparison with
      // ErrCallbackThread below.
      createOfferErr = offer.ok() ? base::Error() : offer.error();
      auto stats = answerer_.pc->Stats(base::Context());
      statsErr = stats.ok() ? base::Error() : stats.error();
      // Allowed where Stats is not: it returns at once and the report comes through the callback
      // later. The locals captured by reference stay valid because the test waits for
      // statsDelivered.
      answerer_.pc->GetStats([&](const StatsReport& report) {
        pairFromCallback = SelectCandidatePair(report);
        statsDelivered.Close();
      });
      // Sends and state are fine here.
      EXPECT_FALSE(answerer_.channel("control")->SendText("ack"));
      EXPECT_EQ(answerer_.channel("control")->ReadyState(), DataChannelState::Open);
    } else if (r.data == "bye") {
      // Closing from a handler must not deadlock: it finishes on its own
      // thread once this handler returns.
      EXPECT_FALSE(answerer_.pc->Close());
      closeReturned.Close();
    }
  };
  ASSERT_FALSE(offerer_.channel("control")->SendText("stats"));
  ASSERT_TRUE(statsDelivered.WaitFor(kPatience));
  EXPECT_EQ(createOfferErr, ErrCallbackThread());
  EXPECT_EQ(statsErr, ErrCallbackThread());
  ASSERT_TRUE(pairFromCallback);
  EXPECT_EQ(pairFromCallback->local.type, "host");

  ASSERT_FALSE(offerer_.channel("control")->SendText("bye"));
  ASSERT_TRUE(closeReturned.WaitFor(kPatience));
  // The peer's close reaches this side as channels closing.
  ASSERT_TRUE(offerer_.closed_by_peer.WaitFor(kPatience));
  // The one message is the "ack" sent while handling "stats".
  EXPECT_EQ(offerer_.received("control").size(), 1u);
  // The answerer's own close is silent and final.
  EXPECT_TRUE(
      waitFor([&] { return answerer_.pc->ConnectionState() == PeerConnectionState::Closed; }));
  // Sent after the state is Closed, since a close made in a handler finishes later, on another
  // thread; until then the send could still succeed.
  EXPECT_EQ(answerer_.channel("video")->SendText("late"), ErrDataChannelNotOpen());
  // Locked after the calls to channel() above, which take mu themselves.
  std::lock_guard lock(answerer_.mu);
  EXPECT_TRUE(std::find(answerer_.states.begin(), answerer_.states.end(),
                        PeerConnectionState::Closed) == answerer_.states.end());
}

TEST_F(LoopbackTest, CloseStopsEveryHandlerAndIsRepeatable) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::atomic<int> afterClose{0};
  std::atomic<bool> closed{false};
  offerer_.on_message = [&](const std::string&, const Received&) {
    if (closed) ++afterClose;
  };
  // Keep traffic flowing toward the side that closes.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      // An error ends the loop as well, so the sender stops by itself once its channel has closed.
      if (answerer_.channel("control")->SendText("tick")) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  // More than ten messages prove that traffic is flowing, so the close meets a busy channel and
  // not an idle one.
  ASSERT_TRUE(waitFor([&] { return offerer_.receivedCount("control") > 10; }));
  EXPECT_FALSE(offerer_.pc->Close());
  // Set after the first Close has returned: messages handled while it was closing are allowed,
  // later ones are counted as failures.
  closed = true;
  EXPECT_FALSE(offerer_.pc->Close());
  // Time for a stray handler to show itself while the sender is still free to send.
  std::this_thread::sleep_for(milliseconds(50));
  stop = true;
  sender.join();
  EXPECT_EQ(afterClose.load(), 0);
  EXPECT_EQ(offerer_.pc->ConnectionState(), PeerConnectionState::Closed);
  EXPECT_EQ(offerer_.channel("control")->SendText("x"), ErrDataChannelNotOpen());
  ASSERT_TRUE(answerer_.closed_by_peer.WaitFor(kPatience));
}

// An API with filters reports only what they allow.
TEST(FilteredApiTest, GathersOnlyOnAllowedNetworks) {
  struct Case {
    const char* name;
    NetworkFilter filter;
    // True demands at least one candidate. False demands nothing by itself: what the program's own
    // filters let through depends on the machine, so that case may yield addresses or none.
    bool want_candidates;
  };
  Case cases[] = {
      {"loopback only",
       {[](std::string_view name) { return name == "lo"; },
        [](const std::optional<IPAddress>& ip) { return ip && !usableICEIP(ip); }},
       true},
      {"nothing allowed",
       {[](std::string_view) { return false; },
        [](const std::optional<IPAddress>&) { return true; }},
       false},
      {"the program's filters", SystemNetworkFilter(), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = NewApi(c.filter);
    ASSERT_TRUE(api.ok()) << api.error().Message();
    auto pc = (*api)->NewPeerConnection(Configuration{});
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    // Without a channel the offer would have no section to gather candidates for.
    ASSERT_TRUE((*pc)->CreateDataChannel("control", DataChannelInit{}).ok());
    auto offer = (*pc)->CreateOffer();
    ASSERT_TRUE(offer.ok());
    auto complete = (*pc)->GatheringComplete();
    ASSERT_FALSE(waitICEGather(base::Context(), *pc, seconds(10), false)(*offer));
    auto local = (*pc)->LocalDescription();
    ASSERT_TRUE(local);
    auto addresses = candidateAddresses(local->sdp);
    if (c.want_candidates) {
      EXPECT_FALSE(addresses.empty()) << local->sdp;
    }
    // The name is wrapped in a string_view because comparing two char pointers would compare
    // addresses, not text. Here the interface filter refuses every name although the address
    // filter accepts everything, so either one is enough to keep a network out.
    if (!c.want_candidates && std::string_view(c.name) == "nothing allowed") {
      EXPECT_TRUE(addresses.empty()) << local->sdp;
    }
    // Checks whatever was gathered against the same filter the API was given; with no addresses
    // there is nothing to check.
    for (const std::string& address : addresses) {
      auto ip = ParseIPAddress(address);
      ASSERT_TRUE(ip) << address;
      EXPECT_TRUE(c.filter.addressAllowed(ip)) << address;
    }
    // Gathering ended by itself, not by the ten-second limit.
    EXPECT_TRUE(complete->IsClosed());
    EXPECT_FALSE((*pc)->Close());
  }
}

TEST(NewPeerConnectionTest, WithoutAnAPIMakesAFilteredOneAndReleasesIt) {
  int before = testutil::ThreadCount();
  options o = applyOptions({});
  o.configuration = Configuration{};
  {
    auto pc = o.newPeerConnection();
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    EXPECT_EQ((*pc)->ConnectionState(), PeerConnectionState::New);
    // The options held no API, so the call made one, and its threads raise the count. The
    // connection is what keeps it alive: leaving this scope has to bring the count back.
    EXPECT_GT(testutil::ThreadCount(), before);
  }
  EXPECT_TRUE(waitFor([&] { return testutil::ThreadCount() == before; }));

  // A configuration the library refuses comes back as its error.
  o.configuration.iceServers = {ICEServer{{"turn:turn.example.net:3478"}, "", ""}};
  auto refused = o.newPeerConnection();
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace velto::rtc
