// Waiting for local ICE candidates before an offer or answer is sent.
//
// Offers and answers travel once, complete with their candidates, so each
// side sets its local description and then waits until gathering is complete
// or has found enough: a LAN peer needs only a host candidate, a peer on the
// internet a server-reflexive or relay one. The wait never fails for lack of
// candidates; it ends on time limits and the caller sends what it has.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rtc/transport/peer_connection.h"

namespace velto::rtc {

using GatherDuration = std::chrono::steady_clock::duration;
using GatherTime = std::chrono::steady_clock::time_point;

// Upper bound of every local-flag wait: a LAN peer has its host candidates
// almost at once.
inline constexpr std::chrono::milliseconds kLocalGatherLimit{450};

// The time source of a gathering wait and its way of sleeping until either a
// deadline or a wake-up. A Wake that comes while nobody sleeps makes the next
// sleep return at once, so no wake-up is lost.
class GatherClock {
 public:
  virtual ~GatherClock() = default;
  virtual GatherTime Now() = 0;
  virtual void SleepUntil(GatherTime deadline) = 0;
  virtual void Wake() = 0;
};

std::shared_ptr<GatherClock> NewSystemGatherClock();

// The overall limit: limit, but at most kLocalGatherLimit with the local flag.
GatherDuration gatherLimit(GatherDuration limit, bool local);

// How long to keep gathering once the kinds seen so far are known: with the
// local flag 100 ms once a host candidate is there; without it 380 ms with
// one of server-reflexive and relay, 120 ms with both; nullopt otherwise.
std::optional<GatherDuration> earlyFinishDelay(uint32_t kinds, bool local);

// Sets the description and waits (see waitICEGather); returns the setting's
// error or the context's error, never an error for a time limit.
using GatherFinish = std::function<base::Error(const SessionDescription& description)>;

// Prepares the wait: takes the gathering-complete signal and installs a
// local-candidate handler on the source, so it must be called before the
// local description is set. The returned operation sets the description,
// waits, and removes the handler on every way out; afterwards the source's
// local description holds the candidates gathered by then.
GatherFinish waitICEGather(const base::Context& ctx, std::shared_ptr<CandidateSource> source,
                           GatherDuration limit, bool local);
GatherFinish waitICEGather(const base::Context& ctx, std::shared_ptr<CandidateSource> source,
                           GatherDuration limit, bool local, std::shared_ptr<GatherClock> clock);

}  // namespace velto::rtc
