// Decoding of compact offer and answer codes pasted or posted by users, and
// the base64 and gzip readers beneath it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/protocol/base64url.h"
#include "internal/protocol/compact_sdp.h"
#include "internal/protocol/gzip.h"

using namespace velto::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto sdp = DecodeCompactSDP(text);
  if (sdp.ok()) {
    FUZZ_CHECK(!sdp->empty() && sdp->size() <= kMaxSDPBytes);
    auto code = EncodeCompactSDP(*sdp);
    FUZZ_CHECK(code.ok());
    auto again = DecodeCompactSDP(*code);
    FUZZ_CHECK(again.ok() && *again == *sdp);
  }

  auto bytes = DecodeBase64URL(text);
  if (bytes.ok()) {
    auto again = DecodeBase64URL(EncodeBase64URL(*bytes));
    FUZZ_CHECK(again.ok() && *again == *bytes);
  }

  // Raw input as a gzip stream, with a limit small enough to be reached.
  constexpr size_t kLimit = 4096;
  auto inflated = GunzipLimited(std::span<const uint8_t>(data, size), kLimit);
  if (inflated.ok()) FUZZ_CHECK(inflated->size() <= kLimit);
  return 0;
}
