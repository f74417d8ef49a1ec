/*
 * Keeps per-group counts of connections and running handlers, and decides from them who gets a
 * place. Consider only advises: the caller must Remove the connection it names before calling Add
 * for the new one. One counter, tick_, stamps both spare connections and waiting requests, so the
 * smallest stamp is the oldest. A handler place taken in RequestHandler or passed on by
 * HandlerDone stays counted until HandlerDone is called for its group.
 */
#include "internal/net/http/admission.h"

#include <algorithm>
#include <limits>

#include "internal/base/address_group.h"

namespace velto::net::http {

namespace asio = boost::asio;

PeerSource SourceOf(const asio::ip::address& address) {
  asio::ip::address plain = address;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    plain = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return {base::AddressGroup(plain.to_string()), plain.is_loopback()};
}

Admission::Admission(Limits limits) : limits_(limits) {}

Admission::Decision Admission::Consider(const std::string& group) const {
  auto mine = groups_.find(group);
  size_t own = mine == groups_.end() ? 0 : mine->second.connections;
  if (own >= limits_.connectionsPerSource) {
    // A group without an entry can get here only when the per-source limit is 0; it has nothing to
    // give up.
    if (mine == groups_.end() || mine->second.spare.empty()) return {};
    return {true, mine->second.spare.begin()->second};
  }
  if (connections_.size() < limits_.connections) return {true, 0};
  const Group* heaviest = nullptr;
  for (const auto& [name, candidate] : groups_) {
    if (candidate.spare.empty()) continue;
    // On a tie the group whose first spare stamp is older gives way.
    if (!heaviest || candidate.connections > heaviest->connections ||
        (candidate.connections == heaviest->connections &&
         *candidate.spare.begin() < *heaviest->spare.begin())) {
      heaviest = &candidate;
    }
  }
  // Taking the place of a group no larger than the newcomer's would only
  // move the excess from one source to another.
  if (!heaviest || heaviest->connections <= own) return {};
  // With a limit of 4, a holding 3 and b 1, a newcomer of b evicts from a, leaving 2 and 2; the
  // next one of b is refused, as 2 <= 2.
  return {true, heaviest->spare.begin()->second};
}

void Admission::Add(uint64_t id, const std::string& group) {
  auto [it, inserted] = connections_.try_emplace(id);
  if (!inserted) return;
  Conn& conn = it->second;
  conn.group = group;
  Group& owner = groups_[group];
  ++owner.connections;
  // Incremented before use, so no stamp is 0, which means "not spare".
  conn.spareSince = ++tick_;
  owner.spare.emplace(conn.spareSince, id);
}

void Admission::Remove(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Conn& conn = it->second;
  Group& owner = groups_[conn.group];
  if (conn.spareSince != 0) owner.spare.erase({conn.spareSince, id});
  if (conn.waitingSince != 0) waiting_.erase(conn.waitingSince);
  --owner.connections;
  // The name must outlive the erased entry, as dropIfUnused still needs it.
  std::string group = std::move(conn.group);
  connections_.erase(it);
  dropIfUnused(group);
}

void Admission::SetSpare(uint64_t id, bool spare) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Conn& conn = it->second;
  // A repeated call keeps the old stamp, so going from idle to reading does not make a connection
  // look newer.
  if (spare == (conn.spareSince != 0)) return;
  Group& owner = groups_[conn.group];
  if (spare) {
    conn.spareSince = ++tick_;
    owner.spare.emplace(conn.spareSince, id);
  } else {
    owner.spare.erase({conn.spareSince, id});
    conn.spareSince = 0;
  }
}

bool Admission::RequestHandler(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  Conn& conn = it->second;
  // Places are handed on as they free up, so while any request waits every
  // place is taken.
  if (running_ < limits_.handlers) {
    ++running_;
    ++groups_[conn.group].running;
    return true;
  }
  // Asking again while waiting keeps the earlier place in the queue.
  if (conn.waitingSince == 0) {
    conn.waitingSince = ++tick_;
    waiting_.emplace(conn.waitingSince, id);
  }
  return false;
}

void Admission::StopWaiting(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.waitingSince == 0) return;
  waiting_.erase(it->second.waitingSince);
  it->second.waitingSince = 0;
}

// Takes the group, not an id, because the connection may already have been removed.
std::optional<uint64_t> Admission::HandlerDone(const std::string& group) {
  auto owner = groups_.find(group);
  if (owner != groups_.end() && owner->second.running > 0) --owner->second.running;
  if (running_ > 0) --running_;
  dropIfUnused(group);
  if (running_ >= limits_.handlers) return std::nullopt;

  uint64_t chosen = 0;
  uint64_t chosenSince = 0;
  size_t fewest = std::numeric_limits<size_t>::max();
  for (const auto& [since, id] : waiting_) {
    size_t running = groups_[connections_[id].group].running;
    // Stamps ascend, so the strict comparison leaves ties to the longest waiting: with a running 1
    // and b and c none, b's earlier request beats c's.
    if (running < fewest) {
      fewest = running;
      chosen = id;
      chosenSince = since;
    }
  }
  if (chosen == 0) return std::nullopt;
  waiting_.erase(chosenSince);
  Conn& conn = connections_[chosen];
  conn.waitingSince = 0;
  ++running_;
  ++groups_[conn.group].running;
  return chosen;
}

std::string Admission::GroupOf(uint64_t id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? std::string() : it->second.group;
}

// A group goes only when both counts are 0; running handlers must still find theirs after the last
// connection closes.
void Admission::dropIfUnused(const std::string& group) {
  auto it = groups_.find(group);
  if (it != groups_.end() && it->second.connections == 0 && it->second.running == 0) {
    groups_.erase(it);
  }
}

}  // namespace velto::net::http
