/*
 * Translates ICE candidate kinds between enum, SDP name and bit, and uses them to judge an offer.
 * hostOnlyOffer walks the SDP line by line, splits each candidate line into fields and gathers the
 * kinds it finds into one bit set. The parsing works on views into the caller's text, so nothing
 * is copied.
 */
#include "internal/rtc/transport/candidates.h"

#include <vector>

namespace velto::rtc {

std::string_view CandidateTypeName(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
    case CandidateType::Unknown:
      break;
  }
  return "";
}

CandidateType ParseCandidateType(std::string_view name) {
  if (name == "host") return CandidateType::Host;
  if (name == "srflx") return CandidateType::ServerReflexive;
  if (name == "prflx") return CandidateType::PeerReflexive;
  if (name == "relay") return CandidateType::Relay;
  return CandidateType::Unknown;
}

uint32_t candidateBit(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return kHostBit;
    case CandidateType::ServerReflexive:
      return kServerReflexiveBit;
    case CandidateType::Relay:
      return kRelayBit;
    default:
      return 0;
  }
}

namespace {

// Carriage return counts as space, so a line ending in "typ host\r" still yields the field "host".
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool hostOnlyOffer(std::string_view sdp) {
  uint32_t kinds = 0;
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // A last line without a line feed must consume the rest: npos + 1 wraps to 0, which would
    // remove nothing and loop forever.
    sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
    if (!line.starts_with("a=candidate:")) continue;
    auto f = fields(line);
    // "a=candidate:<foundation> <component> <transport> <priority> <address>
    //  <port> typ <type> ..."
    if (f.size() < 8 || f[6] != "typ") continue;
    kinds |= candidateBit(ParseCandidateType(f[7]));
  }
  // Equality rejects mixtures as well as empty sets: host and srflx give 1 | 2 = 3, and no
  // candidates give 0.
  return kinds == kHostBit;
}

}  // namespace velto::rtc
