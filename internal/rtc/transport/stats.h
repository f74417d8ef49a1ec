// The part of a peer connection's statistics the program reads: transports,
// candidate pairs and candidates, and the pair ICE selected.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::rtc {

struct CandidateStats {
  std::string id;
  std::string type;  // "host", "srflx", "prflx", "relay" as reported
  std::string address;
  int port = 0;
  std::string protocol;
};

struct CandidatePairStats {
  std::string id;
  std::string localCandidateId;
  std::string remoteCandidateId;
  std::string state;  // "frozen", "waiting", "in-progress", "failed", "succeeded"
  bool nominated = false;
};

struct TransportStats {
  std::string id;
  std::string selectedCandidatePairId;
};

struct StatsReport {
  std::vector<TransportStats> transports;
  std::vector<CandidatePairStats> candidatePairs;
  // Local and remote candidates by id.
  std::map<std::string, CandidateStats> candidates;
};

// The candidate pair in use; a side whose candidate is missing from the
// report is left empty.
struct SelectedCandidatePair {
  CandidateStats local;
  CandidateStats remote;
};

// The pair a transport names as selected, if the report holds it; else a
// nominated pair whose state is "succeeded"; else nullopt.
std::optional<SelectedCandidatePair> SelectCandidatePair(const StatsReport& report);

}  // namespace velto::rtc
