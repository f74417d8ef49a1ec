#include "internal/rtc/transport/gather.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace velto::rtc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Time stands still until the test moves it. The test can wait until the
// gathering wait is asleep and read the deadline it sleeps until, so every
// timing rule is checked exactly and without real delays.
class FakeClock final : public GatherClock {
 public:
  GatherTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void SleepUntil(GatherTime deadline) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    asleep_ = deadline;
    cv_.notify_all();
    cv_.wait(lock, [&] { return woken_ || now_ >= deadline; });
    woken_ = false;
    asleep_.reset();
  }

  void Wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }

  void Advance(GatherDuration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // The deadline of the sleep the waiter is in (waiting for it to sleep),
  // as an offset from the start.
  milliseconds Sleeping() {
    std::unique_lock lock(mu_);
    bool asleep = cv_.wait_for(lock, seconds(30), [&] { return asleep_ && !woken_; });
    EXPECT_TRUE(asleep) << "the waiter never went to sleep";
    if (!asleep) return milliseconds(-1);
    return std::chrono::duration_cast<milliseconds>(*asleep_ - start_);
  }

  bool WakePending() {
    std::lock_guard lock(mu_);
    return woken_;
  }

  int Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const GatherTime start_{};
  GatherTime now_{};
  bool woken_ = false;
  std::optional<GatherTime> asleep_;
  int sleeps_ = 0;
};

class FakeSource final : public CandidateSource {
 public:
  std::shared_ptr<base::DoneSignal> GatheringComplete() override { return complete; }

  void OnLocalCandidate(std::function<void(const Candidate&)> h) override {
    std::lock_guard lock(mu);
    handler = std::move(h);
  }

  base::Error SetLocalDescription(const SessionDescription& description) override {
    std::lock_guard lock(mu);
    ++descriptions_set;
    set_sdp = description.sdp;
    return set_error;
  }

  // Reports a candidate as the library would, from the caller's thread.
  void Emit(CandidateType type) {
    std::function<void(const Candidate&)> h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    ASSERT_TRUE(h) << "no candidate handler installed";
    Candidate c;
    c.type = type;
    h(c);
  }

  bool HasHandler() {
    std::lock_guard lock(mu);
    return static_cast<bool>(handler);
  }

  std::shared_ptr<base::DoneSignal> complete = std::make_shared<base::DoneSignal>();
  std::mutex mu;
  std::function<void(const Candidate&)> handler;
  int descriptions_set = 0;
  std::string set_sdp;
  base::Error set_error;
};

class GatherWaitTest : public ::testing::Test {
 protected:
  // Starts the finishing operation on its own thread, as the caller's
  // thread would run it.
  void Start(GatherDuration limit, bool local) {
    auto finish = waitICEGather(ctx_, source_, limit, local, clock_);
    EXPECT_TRUE(source_->HasHandler()) << "handler must be in place before the description";
    result_ = std::async(std::launch::async, [finish] {
      return finish(SessionDescription{SDPType::Offer, "v=0"});
    });
  }

  base::Error Result() {
    EXPECT_EQ(result_.wait_for(seconds(30)), std::future_status::ready);
    return result_.get();
  }

  bool Finished() { return result_.wait_for(milliseconds(0)) == std::future_status::ready; }

  std::pair<base::Context, base::CancelFunc> cancelable_ = base::WithCancel(base::Context());
  base::Context ctx_ = cancelable_.first;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::future<base::Error> result_;
};

TEST_F(GatherWaitTest, OverallLimitIsCappedWithTheLocalFlag) {
  struct Case {
    GatherDuration limit;
    bool local;
    milliseconds want;
  };
  const Case cases[] = {
      {milliseconds(1500), true, milliseconds(450)},
      {milliseconds(200), true, milliseconds(200)},
      {milliseconds(1500), false, milliseconds(1500)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gatherLimit(c.limit, c.local), c.want);
  }

  Start(milliseconds(1500), true);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(450));
  clock_->Advance(milliseconds(449));
  EXPECT_EQ(clock_->Sleeping(), milliseconds(450));
  EXPECT_FALSE(Finished());
  clock_->Advance(milliseconds(1));
  EXPECT_FALSE(Result());
  EXPECT_EQ(source_->descriptions_set, 1);
  EXPECT_EQ(source_->set_sdp, "v=0");
  EXPECT_FALSE(source_->HasHandler());
}

TEST_F(GatherWaitTest, LocalFlagFinishesSoonAfterTheFirstHostCandidate) {
  Start(milliseconds(1500), true);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(450));
  clock_->Advance(milliseconds(30));
  // Kinds that do not count for a LAN peer leave the deadline alone.
  source_->Emit(CandidateType::ServerReflexive);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(450));
  source_->Emit(CandidateType::Host);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(130));
  clock_->Advance(milliseconds(100));
  EXPECT_FALSE(Result());
}

TEST_F(GatherWaitTest, LocalFlagNeverWaitsPastTheCap) {
  Start(milliseconds(1500), true);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(450));
  clock_->Advance(milliseconds(400));
  source_->Emit(CandidateType::Host);
  // 400 + 100 would pass the cap of 450.
  EXPECT_EQ(clock_->Sleeping(), milliseconds(450));
  clock_->Advance(milliseconds(50));
  EXPECT_FALSE(Result());
}

TEST_F(GatherWaitTest, InternetPeerEarlyFinishDelays) {
  Start(milliseconds(1500), false);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(1500));
  // A host candidate alone does not end an internet wait early.
  clock_->Advance(milliseconds(10));
  source_->Emit(CandidateType::Host);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(1500));

  clock_->Advance(milliseconds(90));
  source_->Emit(CandidateType::ServerReflexive);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(480));

  // A second server-reflexive candidate is no news: no wake-up, and the
  // early timer stays where it was.
  clock_->Advance(milliseconds(100));
  int sleeps = clock_->Sleeps();
  source_->Emit(CandidateType::ServerReflexive);
  EXPECT_FALSE(clock_->WakePending());
  EXPECT_EQ(clock_->Sleeping(), milliseconds(480));
  EXPECT_EQ(clock_->Sleeps(), sleeps);

  // Relay as well: 120 ms from now (300 ms) is earlier than 480.
  clock_->Advance(milliseconds(100));
  source_->Emit(CandidateType::Relay);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(420));
  clock_->Advance(milliseconds(120));
  EXPECT_FALSE(Result());
}

TEST_F(GatherWaitTest, EarlyTimerIsNeverPushedBack) {
  Start(milliseconds(1500), false);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(1500));
  source_->Emit(CandidateType::Relay);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(380));
  // Both kinds at 300 would fire at 420, later than 380: keep 380.
  clock_->Advance(milliseconds(300));
  source_->Emit(CandidateType::ServerReflexive);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(380));
  clock_->Advance(milliseconds(80));
  EXPECT_FALSE(Result());
}

TEST_F(GatherWaitTest, GatheringCompleteEndsTheWait) {
  Start(milliseconds(1500), false);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(1500));
  source_->complete->Close();
  EXPECT_FALSE(Result());
  EXPECT_FALSE(source_->HasHandler());
}

TEST_F(GatherWaitTest, CancellationReturnsTheContextError) {
  Start(milliseconds(1500), false);
  EXPECT_EQ(clock_->Sleeping(), milliseconds(1500));
  cancelable_.second();
  base::Error err = Result();
  EXPECT_EQ(err, base::ContextCanceled());
  EXPECT_FALSE(source_->HasHandler());
}

TEST_F(GatherWaitTest, AlreadyCancelledContextSetsNothing) {
  cancelable_.second();
  Start(milliseconds(1500), false);
  EXPECT_EQ(Result(), base::ContextCanceled());
  EXPECT_EQ(source_->descriptions_set, 0);
  EXPECT_FALSE(source_->HasHandler());
}

TEST_F(GatherWaitTest, DescriptionErrorIsReturnedUnchanged) {
  source_->set_error = base::Error::New("bad description");
  Start(milliseconds(1500), false);
  base::Error err = Result();
  EXPECT_EQ(err, source_->set_error);
  EXPECT_FALSE(source_->HasHandler());
}

TEST_F(GatherWaitTest, CandidatesBeforeTheDescriptionAreCounted) {
  // Gathering may report a candidate while the description is still being
  // set; the notification waits for the wait loop.
  auto finish = waitICEGather(ctx_, source_, milliseconds(1500), true, clock_);
  source_->Emit(CandidateType::Host);
  result_ = std::async(std::launch::async, [finish] {
    return finish(SessionDescription{SDPType::Answer, "v=0"});
  });
  EXPECT_EQ(clock_->Sleeping(), milliseconds(100));
  clock_->Advance(milliseconds(100));
  EXPECT_FALSE(Result());
}

TEST(EarlyFinishDelayTest, Table) {
  struct Case {
    uint32_t kinds;
    bool local;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {0, true, std::nullopt},
      {kHostBit, true, milliseconds(100)},
      {kServerReflexiveBit | kRelayBit, true, std::nullopt},
      {0, false, std::nullopt},
      {kHostBit, false, std::nullopt},
      {kServerReflexiveBit, false, milliseconds(380)},
      {kRelayBit | kHostBit, false, milliseconds(380)},
      {kServerReflexiveBit | kRelayBit, false, milliseconds(120)},
  };
  for (const Case& c : cases) {
    auto got = earlyFinishDelay(c.kinds, c.local);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.kinds << " local=" << c.local;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.kinds << " local=" << c.local;
    }
  }
}

TEST(SystemGatherClockTest, WakeBeforeSleepIsNotLost) {
  auto clock = NewSystemGatherClock();
  clock->Wake();
  // Would block for the whole minute if the wake-up had been lost.
  auto start = std::chrono::steady_clock::now();
  clock->SleepUntil(clock->Now() + std::chrono::minutes(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
}

}  // namespace
}  // namespace velto::rtc
