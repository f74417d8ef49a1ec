/*
 * Tests the SDP codes from both ends: round trips through encoder and decoder, then hand-made gzip
 * streams wrapped by codeFor to reach states the encoder refuses to produce. Error texts are
 * compared in full, so they show which decoding stage rejected the input. The last tests check the
 * base64 functions alone, including the offsets in their errors.
 */
#include "internal/protocol/compact_sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/protocol/base64url.h"
#include "internal/protocol/gzip.h"

namespace velto::protocol {
namespace {

// Lines end in CRLF, so the round trip also shows that line ends inside the text survive, unlike
// those the decoder skips in the base64.
const char kOffer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 192.168.1.20 50123 typ host generation 0\r\n"
    "a=ice-ufrag:Zx3f\r\n"
    "a=ice-pwd:k9Yd0uW2nHq8aZr1mB5cT7vL\r\n"
    "a=fingerprint:sha-256 3A:9F:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:"
    "44:55:66:77:88:99:AA:BB:CC:DD\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The span points into text, so a temporary passed here lasts only to the end of the calling
// expression.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A code for an arbitrary gzip stream, bypassing the encoder's own limits.
std::string codeFor(const std::vector<uint8_t>& stream) {
  return std::string(kCompactSDPPrefix) + EncodeBase64URL(stream);
}

std::vector<uint8_t> gzipOf(const std::string& text) {
  auto stream = GzipCompress(bytesOf(text));
  // ASSERT_TRUE needs a function returning void, so a failure is recorded with EXPECT_TRUE and an
  // empty stream is returned.
  EXPECT_TRUE(stream.ok());
  return stream.ok() ? *stream : std::vector<uint8_t>{};
}

// Text that compresses poorly, so large sizes exercise long base64 and
// several inflate rounds.
std::string noisyText(size_t size) {
  std::string text(size, ' ');
  // The fixed start value makes the text the same on each run; the unsigned arithmetic wraps
  // around by definition.
  uint32_t state = 12345;
  for (char& c : text) {
    state = state * 1103515245 + 12345;
    // The remainder is 0 to 94, so the characters run from 32 (space) to 126 (tilde).
    c = static_cast<char>(' ' + (state >> 16) % 95);
  }
  return text;
}

TEST(CompactSDP, RoundTripsEverySize) {
  // The three-byte string needs its explicit length, since it begins with a zero byte that would
  // otherwise end it. The last two sit exactly at the size limit, one easy and one hard to
  // compress.
  for (const std::string& sdp :
       {std::string("x"), std::string(kOffer), std::string("\0\xff\x80", 3), noisyText(70000),
        std::string(kMaxSDPBytes, 'a'), noisyText(kMaxSDPBytes)}) {
    SCOPED_TRACE(sdp.size());
    auto code = EncodeCompactSDP(sdp);
    ASSERT_TRUE(code.ok()) << code.error().Message();
    EXPECT_TRUE(code->starts_with("VELTO1:"));
    // The search starts at 7, just past the prefix, whose colon is not in the alphabet. Padding or
    // a line break would be found here.
    EXPECT_EQ(code->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 7),
              std::string::npos)
        << "not one line of URL-safe text";
    auto decoded = DecodeCompactSDP(*code);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ(*decoded, sdp);
  }
  // The same text always gives the same code.
  EXPECT_EQ(*EncodeCompactSDP(kOffer), *EncodeCompactSDP(kOffer));
}

TEST(CompactSDP, ToleratesSurroundingSpaceAndLineBreaksInside) {
  const std::string code = *EncodeCompactSDP(kOffer);
  // The first 20 characters are the prefix and 13 symbols. With 16 more per line, each break falls
  // one symbol into a group of four, so the decoder has to carry bits across it.
  std::string wrapped = code.substr(0, 20);
  for (size_t i = 20; i < code.size(); i += 16) wrapped += "\r\n" + code.substr(i, 16);
  for (const std::string& variant : {" \t\r\n" + code + "\n\n  ", wrapped + "\n"}) {
    auto decoded = DecodeCompactSDP(variant);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ(*decoded, kOffer);
  }
}

TEST(CompactSDP, EncodeRefusesEmptyAndOversizedSDP) {
  // The nearest refused sizes on either side; the accepted ends, 1 and kMaxSDPBytes, are covered
  // by the round trips.
  for (size_t size : {size_t{0}, kMaxSDPBytes + 1}) {
    auto code = EncodeCompactSDP(std::string(size, 'v'));
    ASSERT_FALSE(code.ok()) << size;
    EXPECT_EQ(code.error().Message(), "invalid SDP size");
  }
}

TEST(CompactSDP, DecodeErrors) {
  const std::string good = *EncodeCompactSDP(kOffer);
  const std::string body = good.substr(7);
  std::vector<uint8_t> stream = gzipOf(kOffer);
  std::vector<uint8_t> badChecksum = stream;
  // The gzip trailer is eight bytes, checksum first and then length, so this flips a bit in the
  // first checksum byte.
  badChecksum[badChecksum.size() - 8] ^= 0x01;  // CRC-32 of the trailer
  std::vector<uint8_t> badLength = stream;
  badLength.back() ^= 0x01;  // ISIZE of the trailer
  std::vector<uint8_t> trailingGarbage = stream;
  // Eleven bytes, more than the ten of a gzip header, so the decoder can read a whole header and
  // reject it instead of running out of input.
  trailingGarbage.insert(trailingGarbage.end(), {'j', 'u', 'n', 'k', 0, 0, 0, 0, 0, 0, 0});
  // Header of a gzip member followed by a final block of the reserved type 3.
  const std::vector<uint8_t> badBlock = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255, 0x07, 0};

  struct Case {
    const char* name;
    std::string code;
    std::string want;
  };
  // Offsets in the expected errors count from the first character after the prefix. The code one
  // too long has 7 + (kMaxCompactSDPBytes - 6) characters. In the one at the limit, the line break
  // fills a place so that 2097144 symbols remain, a multiple of four; one more 'A' instead would
  // fail as a lone last symbol.
  const std::vector<Case> cases = {
      {"empty", "", "invalid compact SDP prefix"},
      {"only spaces", " \r\n\t", "invalid compact SDP prefix"},
      {"lower-case prefix", "velto1:" + body, "invalid compact SDP prefix"},
      {"prefix without colon", "VELTO1", "invalid compact SDP prefix"},
      {"other version", "VELTO2:" + body, "invalid compact SDP prefix"},
      {"raw SDP pasted", kOffer, "invalid compact SDP prefix"},
      {"prefix alone", "VELTO1:", "EOF"},
      {"prefix alone, then spaces", "VELTO1:  \n", "EOF"},
      {"plus sign", "VELTO1:" + body.substr(0, 10) + "+" + body.substr(10),
       "illegal base64 data at input byte 10"},
      {"slash", "VELTO1:/" + body, "illegal base64 data at input byte 0"},
      {"padding", "VELTO1:" + body + "=",
       "illegal base64 data at input byte " + std::to_string(body.size())},
      {"space inside", "VELTO1:" + body.substr(0, 4) + " " + body.substr(4),
       "illegal base64 data at input byte 4"},
      {"not gzip", "VELTO1:" + EncodeBase64URL(bytesOf("hello, world")), "gzip: invalid header"},
      {"zlib instead of gzip", "VELTO1:eJzLSM3JyQcABiwCFQ", "gzip: invalid header"},
      {"cut inside the header", codeFor({0x1f, 0x8b, 8}), "unexpected EOF"},
      {"cut inside the data", codeFor({stream.begin(), stream.begin() + 20}), "unexpected EOF"},
      {"cut inside the trailer", codeFor({stream.begin(), stream.end() - 3}), "unexpected EOF"},
      {"checksum wrong", codeFor(badChecksum), "gzip: invalid checksum"},
      {"length wrong", codeFor(badLength), "gzip: invalid checksum"},
      {"reserved block type", codeFor(badBlock), "flate: corrupt input: invalid block type"},
      {"garbage after the stream", codeFor(trailingGarbage), "gzip: invalid header"},
      {"empty text inside", codeFor(gzipOf("")), "invalid decoded SDP size"},
      {"decoded text one byte too long", codeFor(gzipOf(std::string(kMaxSDPBytes + 1, 'a'))),
       "invalid decoded SDP size"},
      {"code one byte too long", "VELTO1:" + std::string(kMaxCompactSDPBytes - 6, 'A'),
       "compact SDP too large"},
      // At the limit the code is read: all-'A' base64 is zero bytes, not gzip.
      {"code exactly at the limit", "VELTO1:\n" + std::string(kMaxCompactSDPBytes - 8, 'A'),
       "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeCompactSDP(c.code);
    // The loop stops at the first code that decodes, because there is no error to compare then.
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().Message(), c.want) << c.name;
  }
}

// The gzip format allows several members in a row, and their texts are joined in order.
TEST(CompactSDP, JoinsConcatenatedGzipMembers) {
  std::vector<uint8_t> stream = gzipOf("v=0\r\n");
  std::vector<uint8_t> second = gzipOf("s=-\r\n");
  stream.insert(stream.end(), second.begin(), second.end());
  auto decoded = DecodeCompactSDP(codeFor(stream));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(*decoded, "v=0\r\ns=-\r\n");
}

TEST(CompactSDP, SmallCodeForHugeTextStopsAtTheLimit) {
  // 64 MiB of zeros compress to about 64 KB; reading must stop one byte past
  // the limit rather than inflate it all.
  const std::vector<uint8_t> bomb = gzipOf(std::string(64 << 20, '\0'));
  // Keeps the code far below its own limit: 100000 bytes make about 133334 symbols against 2097152
  // allowed. The refusal further down must therefore come from the inflated size.
  ASSERT_LT(bomb.size(), 100000u);
  // Reaching the limit is not an error for GunzipLimited; it returns the 1048577 bytes read so
  // far, and DecodeCompactSDP has to judge the size.
  auto inflated = GunzipLimited(bomb, kMaxSDPBytes + 1);
  ASSERT_TRUE(inflated.ok()) << inflated.error().Message();
  EXPECT_EQ(inflated->size(), kMaxSDPBytes + 1);

  auto decoded = DecodeCompactSDP(codeFor(bomb));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().Message(), "invalid decoded SDP size");
}

// The growing prefixes of "foobar" pass through each remainder of the length divided by three, so
// all endings of the encoder and decoder are used.
TEST(Base64URL, RFC4648VectorsWithoutPadding) {
  const struct {
    std::string data;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // the two URL-safe symbols
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64URL(bytesOf(c.data)), c.text);
    auto decoded = DecodeBase64URL(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.data);
  }
}

TEST(Base64URL, DecoderSkipsLineBreaksAndNamesTheBadByte) {
  // The breaks fall before, inside, between and after the groups of four.
  auto decoded = DecodeBase64URL("\r\nZm\r9v\nYmFy\n");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "foobar");

  // A bad byte is named by its own position, and a lone symbol by where it stands, even with line
  // breaks behind it. The last text is not ASCII, so its bytes are negative where char is signed
  // and must still index the table correctly.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"Zm9v+", "illegal base64 data at input byte 4"},
      {"Zm/9", "illegal base64 data at input byte 2"},
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm9v\tYmFy", "illegal base64 data at input byte 4"},
      {"Zm9vY", "illegal base64 data at input byte 4"},  // a lone final symbol
      {"Zm9vY\n\n", "illegal base64 data at input byte 4"},
      {"\xc3\xa9", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64URL(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace velto::protocol
