/*
 * Draws bytes from OpenSSL, turns 8 of them at a time into an unbiased number below a bound, and
 * writes such a number as digits of fixed length. A failed draw is passed up as an Error.
 */
#include "internal/base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <string>

namespace velto::base {

Error RandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // RAND_bytes takes its length as an int, so larger buffers are filled in pieces.
    const size_t chunk = std::min<size_t>(size, INT_MAX);
    if (RAND_bytes(out, static_cast<int>(chunk)) != 1) {
      char reason[256] = "unknown error";
      if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
      return Error::New(std::string("read random source: ") + reason);
    }
    out += chunk;
    size -= chunk;
  }
  return Error();
}

Result<uint64_t> RandomBelow(uint64_t bound) {
  // Rejection sampling: drop draws from the incomplete top range so every
  // result is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t draw = 0;
    if (Error err = RandomBytes(&draw, sizeof draw)) return err;
    // With bound 10 the limit is 18446744073709551610, so the top 6 of the 2^64 values are drawn
    // again.
    if (draw < limit) return draw % bound;
  }
}

Result<std::string> RandomDigits(int n) {
  if (n < 1 || n > 18) return Error::New("random digits: length must be 1 to 18");
  uint64_t bound = 1;
  for (int i = 0; i < n; ++i) bound *= 10;
  Result<uint64_t> value = RandomBelow(bound);
  if (!value.ok()) return value.error();
  std::string digits = std::to_string(*value);
  // For n = 6 a value of 42 becomes 000042. The value is below 10^n, so it has at most n digits
  // and the subtraction cannot wrap.
  return std::string(static_cast<size_t>(n) - digits.size(), '0') + digits;
}

}  // namespace velto::base
