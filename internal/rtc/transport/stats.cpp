/*
 * Finds the candidate pair in use by joining the report's records through their ids: transport to
 * pair, then pair to its two candidates.
 */
#include "internal/rtc/transport/stats.h"

namespace velto::rtc {

std::optional<SelectedCandidatePair> SelectCandidatePair(const StatsReport& report) {
  const CandidatePairStats* pair = nullptr;
  for (const TransportStats& transport : report.transports) {
    if (transport.selectedCandidatePairId.empty()) continue;
    for (const CandidatePairStats& candidate : report.candidatePairs) {
      if (candidate.id == transport.selectedCandidatePairId) {
        pair = &candidate;
        break;
      }
    }
    // An id that matches no pair leaves this null, and the next transport is tried.
    if (pair) break;
  }
  if (!pair) {
    for (const CandidatePairStats& candidate : report.candidatePairs) {
      // Both conditions are required; the first such pair in report order wins.
      if (candidate.nominated && candidate.state == "succeeded") {
        pair = &candidate;
        break;
      }
    }
  }
  if (!pair) return std::nullopt;
  SelectedCandidatePair out;
  // A missing candidate leaves that side at its defaults instead of failing the call.
  if (auto it = report.candidates.find(pair->localCandidateId); it != report.candidates.end()) {
    out.local = it->second;
  }
  if (auto it = report.candidates.find(pair->remoteCandidateId); it != report.candidates.end()) {
    out.remote = it->second;
  }
  return out;
}

}  // namespace velto::rtc
