/*
 * Decides by counting which datagrams are answered and which drops are logged. Both limiters use
 * windows that start at an arriving datagram and not on a clock tick, and both take the time from
 * the caller. The source table makes room before it grows, so it stays within its fixed size.
 */
#include "internal/discovery/lan/lan_discovery_limits.h"

#include <algorithm>

#include "internal/base/address_group.h"

namespace velto::discovery {

namespace {

constexpr std::chrono::seconds kWindow{1};

}  // namespace

bool LANRateLimiter::Admit(Clock::time_point now) {
  if (now - window_start >= kWindow) {
    window_start = now;
    count_ = 0;
  }
  if (count_ >= kRepliesPerWindow) return false;
  ++count_;
  return true;
}

std::string LANSourceGroup(std::string_view sender) {
  std::string group = base::AddressGroup(sender);
  return group.empty() ? std::string(sender) : group;
}

LANSourceLimiter::Verdict LANSourceLimiter::Admit(std::string_view sender, Clock::time_point now) {
  std::string group = LANSourceGroup(sender);
  auto it = sources_.find(group);
  if (it == sources_.end()) {
    // Runs before the insertion and frees at least one place, so the table never exceeds
    // kTrackedSources.
    if (sources_.size() >= kTrackedSources) makeRoom(now);
    it = sources_.emplace(std::move(group), Source{now}).first;
  } else if (now - it->second.window_start >= kWindow) {
    // Replacing the whole entry clears the count and the reported flag together, so a new window
    // can report its first refusal again.
    it->second = Source{now};
  }
  Source& source = it->second;
  if (source.count < kDatagramsPerSource) {
    ++source.count;
    return Verdict::Admitted;
  }
  if (source.refusal_reported) return Verdict::Refused;
  source.refusal_reported = true;
  return Verdict::RefusedFirst;
}

// Linear in the table, which is small, and only run for a new group when the
// table is full.
void LANSourceLimiter::makeRoom(Clock::time_point now) {
  std::erase_if(sources_,
                [now](const auto& entry) { return now - entry.second.window_start >= kWindow; });
  if (sources_.size() < kTrackedSources) return;
  sources_.erase(std::min_element(
      sources_.begin(), sources_.end(),
      [](const auto& a, const auto& b) { return a.second.window_start < b.second.window_start; }));
}

void LANDropLog::Note(std::string_view line) {
  // The count stops at kLines + 1: notes 1 to 10 are written, the eleventh writes the closing
  // line, and later ones return here.
  if (notes_ > kLines) return;
  ++notes_;
  if (notes_ <= kLines) {
    write_(line);
  } else {
    write_("LAN discovery: further dropped probes are not logged");
  }
}

}  // namespace velto::discovery
