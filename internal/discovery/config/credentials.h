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

// The key as text, for stores that keep text: base64 of its 32 bytes.
std::string EncodeCredentialKey(const CredentialKey& key);
base::Result<CredentialKey> DecodeCredentialKey(std::string_view text);

// The key kept in the file at path: exactly 32 bytes, in a regular file of
// the current user that no one else may read or write, in a folder no one
// else may change. Such a file that someone else could read or change is
// refused (an error that Is ErrNotPrivate) and left as it is, so nothing is
// protected with a key others may know or have chosen. A file of another
// size cannot be a key this program wrote: it is renamed aside
// ("credentials.key.bad-<UTC time>", logged) rather than replaced, and
// counts as no file. No file fails with an error that Is ErrFileNotExist.
base::Result<CredentialKey> ReadCredentialKey(const std::string& path);

// The key at path, created (owner-only, in an owner-only folder) when there
// is none, also after a file of the wrong size was set aside. An existing
// file is never written over: one that others could read or change is an
// error, as is a folder that others may change.
base::Result<CredentialKey> LoadOrCreateCredentialKey(const std::string& path);

}  // namespace velto::discovery
