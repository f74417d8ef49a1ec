// What an installation's device key signs (docs/device-keys.md): its proof
// to the rendezvous server when it registers, and a controller's proof that
// it made an offer. Each text starts with a label naming its purpose, so a
// signature made for one can never pass for the other.
#pragma once

#include <string>
#include <string_view>

namespace velto::protocol {

// A challenge's nonce: this many random bytes, base64.
inline constexpr size_t kRegisterNonceBytes = 32;

// "velto-register-v1\n" + deviceId + "\n" + devicePublicKey + "\n" + nonce + "\n"
std::string RegisterProofText(std::string_view deviceId, std::string_view devicePublicKey,
                              std::string_view nonce);

// "velto-pair-v1\n" + targetId + "\n" + controllerDeviceId + "\n" +
// hex(SHA-256(sdp)) + "\n", the digest in lower-case hexadecimal digits.
std::string PairProofText(std::string_view targetId, std::string_view controllerDeviceId,
                          std::string_view sdp);

// Whether signature is publicKey's over RegisterProofText or PairProofText.
// Malformed keys and signatures never verify.
bool VerifyRegisterProof(std::string_view deviceId, std::string_view devicePublicKey,
                         std::string_view nonce, std::string_view signature);
bool VerifyPairProof(std::string_view targetId, std::string_view controllerDeviceId,
                     std::string_view sdp, std::string_view publicKey, std::string_view signature);

// Whether nonce is the base64 of exactly kRegisterNonceBytes bytes: a host
// signs nothing else.
bool IsRegisterNonce(std::string_view nonce);

}  // namespace velto::protocol
