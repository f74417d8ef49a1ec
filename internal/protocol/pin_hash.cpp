#include "internal/protocol/pin_hash.h"

#include <openssl/sha.h>

namespace velto::protocol {

std::string HashPIN(std::string_view pin) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The one-shot digest has no failure path for SHA-256 in memory.
  SHA256(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace velto::protocol
