// The publisher's signature of a release: Ed25519 over a short text that
// binds the platform, the version and the SHA-256 digest of the file, so a
// signed release can be installed neither as another version nor on another
// platform, and no byte of the file can change.
//
//   "velto-release\n" + platform + "\n" + version + "\n" + sha256 + "\n"
//
// with sha256 as 64 lower-case hexadecimal digits. Keys and signatures travel
// as standard base64 (padded) of their raw bytes: 32 for a public key, 64 for
// a signature.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::updater {

// "update signature verification failed".
const base::Error& ErrSignature();

// The signed text for a release (the digest is written in lower case).
std::string ReleaseMessage(std::string_view platform, std::string_view version,
                           std::string_view sha256);

// Succeeds when signature is publicKey's signature of the release;
// ErrSignature for a missing, malformed or wrong signature or a malformed
// key.
base::Error VerifyRelease(std::string_view publicKey, std::string_view platform,
                          std::string_view version, std::string_view sha256,
                          std::string_view signature);

// For the publisher's tool: a new private key (PEM, PKCS #8) and its public
// key (base64), and the signature (base64) of a release with a private key.
struct KeyPair {
  std::string privateKeyPEM;
  std::string publicKey;
};
base::Result<KeyPair> GenerateKey();
base::Result<std::string> PublicKeyOf(std::string_view privateKeyPEM);
base::Result<std::string> SignRelease(std::string_view privateKeyPEM, std::string_view platform,
                                      std::string_view version, std::string_view sha256);

}  // namespace velto::updater
