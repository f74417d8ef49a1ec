// Credentials at rest: the account token and the remembered target PINs are
// stored encrypted with a per-user key, so that a copied or backed-up
// configuration file does not give them away. In memory they are plain.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::discovery {

// The mark in front of a protected value in the file; values without it are
// plain text from older files.
inline constexpr std::string_view kProtectedCredentialPrefix = "velto-protected:v1:";

struct CredentialKey {
  std::array<unsigned char, 32> bytes{};
};

bool IsProtectedCredential(std::string_view stored);

// The marked text: prefix + base64(12-byte nonce || ciphertext || 16-byte
// tag), AES-256-GCM with a fresh random nonce per value.
base::Result<std::string> ProtectCredential(const CredentialKey& key, std::string_view plain);

// The plain value of a marked text; fails for unmarked, damaged or foreign
// values (another key) without revealing anything about them.
base::Result<std::string> UnprotectCredential(const CredentialKey& key, std::string_view stored);

// The key kept in the file at path (exactly 32 bytes, owner-only). Fails
// with an error that Is ErrFileNotExist when there is none.
base::Result<CredentialKey> ReadCredentialKey(const std::string& path);

// The key at path, created when there is none. A key file of the wrong
// size can protect nothing (nothing readable was protected with it), so it
// is replaced by a new key.
base::Result<CredentialKey> LoadOrCreateCredentialKey(const std::string& path);

}  // namespace velto::discovery
