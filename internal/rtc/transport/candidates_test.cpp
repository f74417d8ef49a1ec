/*
 * Checks the host-only decision against small hand-made offers, and the mapping of candidate types
 * to bits and names. The offers are built from one sample line per kind, joined behind a fixed
 * session header. Malformed lines are mostly paired with a valid host line, so that wrongly
 * counting them would flip the result.
 */
#include "internal/rtc/transport/candidates.h"

#include <gtest/gtest.h>

namespace velto::rtc {
namespace {

// The type is the eighth field; what follows it, such as "generation 0" here or raddr below, must
// not affect the result.
constexpr std::string_view kHost =
    "a=candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host generation 0\r\n";
constexpr std::string_view kSrflx =
    "a=candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 192.168.1.10 rport 50000\r\n";
constexpr std::string_view kRelay =
    "a=candidate:3 1 udp 41885439 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0\r\n";
constexpr std::string_view kPrflx = "a=candidate:4 1 udp 1845501695 10.0.0.2 50002 typ prflx\r\n";

// Lines are appended as given, so each candidate has to bring its own line ending.
std::string offer(std::initializer_list<std::string_view> candidates) {
  std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  for (std::string_view line : candidates) sdp += line;
  return sdp;
}

TEST(HostOnlyOfferTest, DecidesFromCandidateKinds) {
  struct Case {
    const char* name;
    std::string sdp;
    bool want;
  };
  // The short srflx line has only seven fields, and the misplaced one has eight but "type" where
  // "typ" belongs. If either were counted, the set would become 1 | 2 = 3 and the answer false.
  // The short host line stands alone because there the mistake would show as true.
  const Case cases[] = {
      {"only host", offer({kHost, kHost}), true},
      {"host and srflx", offer({kHost, kSrflx}), false},
      {"host and relay", offer({kHost, kRelay}), false},
      {"no candidates", offer({}), false},
      {"only srflx", offer({kSrflx}), false},
      {"prflx adds nothing", offer({kHost, kPrflx}), true},
      {"only prflx", offer({kPrflx}), false},
      // Line feeds without carriage returns split lines just the same.
      {"bare line feeds",
       "a=candidate:1 1 udp 1 10.0.0.1 1 typ host\na=candidate:2 1 udp 1 "
       "1.2.3.4 2 typ srflx\n",
       false},
      // Too few fields, or "typ" out of place: the line does not count.
      {"short srflx line ignored", offer({kHost, "a=candidate:2 1 udp 1 1.2.3.4 typ srflx\r\n"}),
       true},
      {"misplaced typ ignored", offer({kHost, "a=candidate:2 1 udp 1 1.2.3.4 5 type srflx\r\n"}),
       true},
      {"short host line only", offer({"a=candidate:1 1 udp 1 10.0.0.1 typ host\r\n"}), false},
      // The attribute must begin the line.
      {"candidate text elsewhere",
       offer({kHost, "x a=candidate:2 1 udp 1 1.2.3.4 5 typ srflx\r\n"}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostOnlyOffer(c.sdp), c.want) << c.name;
  }
}

// Peer-reflexive and unknown types share the bit 0, so the bit alone cannot tell them apart; the
// names can.
TEST(CandidateTypeTest, BitsAndNames) {
  EXPECT_EQ(candidateBit(CandidateType::Host), kHostBit);
  EXPECT_EQ(candidateBit(CandidateType::ServerReflexive), kServerReflexiveBit);
  EXPECT_EQ(candidateBit(CandidateType::Relay), kRelayBit);
  EXPECT_EQ(candidateBit(CandidateType::PeerReflexive), 0u);
  EXPECT_EQ(candidateBit(CandidateType::Unknown), 0u);
  for (auto type : {CandidateType::Host, CandidateType::ServerReflexive,
                    CandidateType::PeerReflexive, CandidateType::Relay}) {
    // The round trip catches a name changed in only one of the two functions.
    EXPECT_EQ(ParseCandidateType(CandidateTypeName(type)), type);
  }
  EXPECT_EQ(ParseCandidateType("local"), CandidateType::Unknown);
}

}  // namespace
}  // namespace velto::rtc
