/*
 * Packs SDP text by compressing it, encoding the result as base64 and adding the prefix; unpacking
 * undoes these steps in reverse. Size limits are checked on the code before any decoding and on
 * the text after inflating, so both the work and the result stay bounded.
 */
#include "internal/protocol/compact_sdp.h"

#include <cstdint>
#include <span>
#include <vector>

#include "internal/protocol/base64url.h"
#include "internal/protocol/gzip.h"

namespace velto::protocol {

namespace {

using base::Error;

// A fixed ASCII set, unlike std::isspace, which depends on the locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A view only: the text must outlive it.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

base::Result<std::string> EncodeCompactSDP(std::string_view sdp) {
  if (sdp.empty() || sdp.size() > kMaxSDPBytes) return Error::New("invalid SDP size");
  base::Result<std::vector<uint8_t>> compressed = GzipCompress(bytesOf(sdp));
  if (!compressed.ok()) return compressed.error();
  return std::string(kCompactSDPPrefix) + EncodeBase64URL(*compressed);
}

base::Result<std::string> DecodeCompactSDP(std::string_view code) {
  std::string_view text = trimSpace(code);
  if (!text.starts_with(kCompactSDPPrefix)) return Error::New("invalid compact SDP prefix");
  // Measured after trimming but with the prefix and inner line breaks counted, and before the
  // base64 decoder allocates anything.
  if (text.size() > kMaxCompactSDPBytes) return Error::New("compact SDP too large");
  base::Result<std::vector<uint8_t>> compressed =
      DecodeBase64URL(text.substr(kCompactSDPPrefix.size()));
  if (!compressed.ok()) return compressed.error();
  // One byte past the limit is enough to know the text is too long; a code
  // that would inflate to far more never costs more than that.
  base::Result<std::string> sdp = GunzipLimited(*compressed, kMaxSDPBytes + 1);
  if (!sdp.ok()) return sdp.error();
  // A result of exactly kMaxSDPBytes + 1 bytes means the text was cut off there, so it is refused,
  // never returned shortened.
  if (sdp->empty() || sdp->size() > kMaxSDPBytes) return Error::New("invalid decoded SDP size");
  return std::move(*sdp);
}

}  // namespace velto::protocol
