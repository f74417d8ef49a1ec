// Ed25519 keys and signatures, with keys and signatures carried as padded
// standard base64 of their raw bytes (44 characters for a public key, 88 for
// a signature) and private keys as PEM (PKCS #8).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace velto::base::ed25519 {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSignatureBytes = 64;

struct KeyPair {
  std::string privateKeyPEM;
  std::string publicKey;  // base64
};

base::Result<KeyPair> Generate();
// The public key (base64) of a PEM private key; an error for anything but
// an Ed25519 key.
base::Result<std::string> PublicKeyOf(std::string_view privateKeyPEM);
// The signature (base64) of message.
base::Result<std::string> Sign(std::string_view privateKeyPEM, std::string_view message);
// True only for a well-formed key and signature that verify over message.
bool Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Standard padded base64.
std::string EncodeBase64(std::string_view bytes);
// Exactly want bytes from their canonical padded base64; nothing for any
// other text.
std::optional<std::string> DecodeBase64(std::string_view text, size_t want);

}  // namespace velto::base::ed25519
