/*
 * Builds the texts that device keys sign and checks signatures over them. A verifier never
 * receives the signed text: it rebuilds it from its own copies of the fields with the same
 * builder, so one differing byte makes the check fail.
 */
#include "internal/protocol/device_proof.h"

#include <openssl/sha.h>

#include "internal/base/ed25519.h"

namespace velto::protocol {

namespace {

std::string hexSHA256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) {
    // High half first: byte 0xe3 yields kDigits[14] and kDigits[3], "e3". The unsigned type keeps
    // both indexes within 0 to 15.
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// Every part is followed by a newline, the last one included. Changing this layout would
// invalidate signatures made over the old one.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    out += part;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string RegisterProofText(std::string_view deviceId, std::string_view devicePublicKey,
                              std::string_view nonce) {
  return lines({"velto-register-v1", deviceId, devicePublicKey, nonce});
}

std::string PairProofText(std::string_view targetId, std::string_view controllerDeviceId,
                          std::string_view sdp) {
  // Hashing turns an SDP of many lines into a single line of 64 digits.
  return lines({"velto-pair-v1", targetId, controllerDeviceId, hexSHA256(sdp)});
}

bool VerifyRegisterProof(std::string_view deviceId, std::string_view devicePublicKey,
                         std::string_view nonce, std::string_view signature) {
  return base::ed25519::Verify(devicePublicKey, RegisterProofText(deviceId, devicePublicKey, nonce),
                               signature);
}

bool VerifyPairProof(std::string_view targetId, std::string_view controllerDeviceId,
                     std::string_view sdp, std::string_view publicKey, std::string_view signature) {
  return base::ed25519::Verify(publicKey, PairProofText(targetId, controllerDeviceId, sdp),
                               signature);
}

bool IsRegisterNonce(std::string_view nonce) {
  // The decoded size must match too, so valid base64 of another length is refused.
  return base::ed25519::DecodeBase64(nonce, kRegisterNonceBytes).has_value();
}

}  // namespace velto::protocol
