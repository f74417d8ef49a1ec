/*
 * Bounds the wait for local ICE candidates by an overall limit and a shorter one that depends on
 * the candidate kinds seen. The candidate handler records kinds in a shared GatherState and wakes
 * the clock; the loop in the returned operation turns them into a deadline and sleeps until it or
 * the next wake-up. Cancellation and gathering completion use the same Wake, so the loop tests
 * every condition again after each sleep.
 */
#include "internal/rtc/transport/gather.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velto::rtc {

using std::chrono::milliseconds;

namespace {

class SystemGatherClock final : public GatherClock {
 public:
  GatherTime Now() override { return std::chrono::steady_clock::now(); }

  void SleepUntil(GatherTime deadline) override {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a Wake that came before the sleep. Several wakes
    // merge into one flag, so the caller must recheck everything it waits for.
    cv_.wait_until(lock, deadline, [this] { return woken_; });
    woken_ = false;
  }

  void Wake() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Shared between the waiting thread and the candidate handler, which runs on
// the library's thread and may outlive the wait.
struct GatherState {
  std::shared_ptr<GatherClock> clock;
  std::atomic<uint32_t> kinds{0};
  // The notification queue of capacity one: set when a new kind is seen,
  // taken by the waiter.
  std::atomic<bool> notified{false};
};

}  // namespace

std::shared_ptr<GatherClock> NewSystemGatherClock() {
  return std::make_shared<SystemGatherClock>();
}

GatherDuration gatherLimit(GatherDuration limit, bool local) {
  // The explicit type is needed because the two durations have different types. With the local
  // flag 1500 ms becomes 450 ms, while 200 ms stays.
  return local ? std::min<GatherDuration>(limit, kLocalGatherLimit) : limit;
}

std::optional<GatherDuration> earlyFinishDelay(uint32_t kinds, bool local) {
  if (local) {
    if (kinds & kHostBit) return milliseconds(100);
    return std::nullopt;
  }
  bool srflx = (kinds & kServerReflexiveBit) != 0;
  bool relay = (kinds & kRelayBit) != 0;
  if (srflx && relay) return milliseconds(120);
  if (srflx || relay) return milliseconds(380);
  return std::nullopt;
}

GatherFinish waitICEGather(const base::Context& ctx, std::shared_ptr<CandidateSource> source,
                           GatherDuration limit, bool local) {
  return waitICEGather(ctx, std::move(source), limit, local, NewSystemGatherClock());
}

GatherFinish waitICEGather(const base::Context& ctx, std::shared_ptr<CandidateSource> source,
                           GatherDuration limit, bool local, std::shared_ptr<GatherClock> clock) {
  std::shared_ptr<base::DoneSignal> complete = source->GatheringComplete();
  auto state = std::make_shared<GatherState>();
  state->clock = std::move(clock);
  source->OnLocalCandidate([state](const Candidate& candidate) {
    uint32_t bit = candidateBit(candidate.type);
    if (bit == 0) return;
    // fetch_or returns the mask from before, so only the first candidate of a kind passes the next
    // test. The bit is stored before notified is raised, so a waiter that takes the notification
    // also sees the kind.
    uint32_t before = state->kinds.fetch_or(bit);
    if ((before & bit) != 0) return;
    if (!state->notified.exchange(true)) state->clock->Wake();
  });
  GatherDuration overallLimit = gatherLimit(limit, local);

  return [ctx, source, complete, state, overallLimit,
          local](const SessionDescription& description) -> base::Error {
    GatherClock& clock = *state->clock;
    uint64_t ctxWake = 0, completeWake = 0;
    auto cleanup = [&] {
      source->OnLocalCandidate(nullptr);
      ctx.Done().Unsubscribe(ctxWake);
      complete->Unsubscribe(completeWake);
    };
    // Checked first, so a context that is already cancelled leaves the description unset.
    if (base::Error err = ctx.Err()) {
      cleanup();
      return err;
    }
    // The limit starts before the description is set, so time spent in that call counts against
    // it.
    GatherTime overall = clock.Now() + overallLimit;
    if (base::Error err = source->SetLocalDescription(description)) {
      cleanup();
      return err;
    }
    ctxWake = ctx.Done().Subscribe([c = state->clock] { c->Wake(); });
    completeWake = complete->Subscribe([c = state->clock] { c->Wake(); });

    std::optional<GatherTime> early;
    for (;;) {
      if (base::Error err = ctx.Err()) {
        cleanup();
        return err;
      }
      // Tested on every pass before sleeping, which also catches a completion that came before the
      // subscription above.
      if (complete->IsClosed()) break;
      if (state->notified.exchange(false)) {
        if (auto delay = earlyFinishDelay(state->kinds.load(), local)) {
          // Without the local flag, a relay candidate at 0 ms gives 380. A server-reflexive one at
          // 200 ms then gives 320, which wins; at 300 ms it would give 420 and be ignored.
          GatherTime fire = clock.Now() + *delay;
          // A later kind may only bring the early finish closer, never push
          // it back.
          if (!early || fire < *early) early = fire;
        }
      }
      GatherTime deadline = early ? std::min(*early, overall) : overall;
      if (clock.Now() >= deadline) break;
      clock.SleepUntil(deadline);
    }
    // Removes the candidate handler too, so the operation serves one wait only.
    cleanup();
    return {};
  };
}

}  // namespace velto::rtc
