#include "internal/discovery/config/credentials.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/discovery/config/files.h"

namespace velto::discovery {

using base::Error;

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kKeyTempPrefix = ".velto-key-";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const Error& ErrCannotUnprotect() {
  static const Error err = Error::New("stored credential cannot be unprotected");
  return err;
}

std::string Base64Encode(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strict standard base64 with padding; false for anything else.
bool Base64Decode(std::string_view text, std::vector<unsigned char>& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return false;
  }
  size_t padding = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  if (text[text.size() - 2] == '=' && text.back() != '=') return false;
  out.assign(text.size() / 4 * 3, 0);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<size_t>(n) - padding);
  return true;
}

}  // namespace

bool IsProtectedCredential(std::string_view stored) {
  return stored.starts_with(kProtectedCredentialPrefix);
}

base::Result<std::string> ProtectCredential(const CredentialKey& key, std::string_view plain) {
  std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
  if (Error err = base::RandomBytes(sealed.data(), kNonceSize)) return err;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  int finalLength = 0;
  bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), sealed.data()) ==
          1 &&
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceSize, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceSize + length, &finalLength) == 1 &&
      static_cast<size_t>(length + finalLength) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          sealed.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return Error::New("protect credential failed");
  return std::string(kProtectedCredentialPrefix) + Base64Encode(sealed.data(), sealed.size());
}

base::Result<std::string> UnprotectCredential(const CredentialKey& key, std::string_view stored) {
  if (!IsProtectedCredential(stored)) return ErrCannotUnprotect();
  std::vector<unsigned char> sealed;
  if (!Base64Decode(stored.substr(kProtectedCredentialPrefix.size()), sealed) ||
      sealed.size() < kNonceSize + kTagSize) {
    return ErrCannotUnprotect();
  }
  size_t size = sealed.size() - kNonceSize - kTagSize;
  std::string plain(size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  int finalLength = 0;
  // The tag check in EVP_DecryptFinal_ex is what rejects a wrong key or a
  // changed byte; nothing decrypted is used before it passes.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                               sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                              sealed.data() + kNonceSize, static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                sealed.data() + kNonceSize + size) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                                &finalLength) == 1;
  if (!ok) return ErrCannotUnprotect();
  return plain;
}

std::string EncodeCredentialKey(const CredentialKey& key) {
  return Base64Encode(key.bytes.data(), key.bytes.size());
}

base::Result<CredentialKey> DecodeCredentialKey(std::string_view text) {
  std::vector<unsigned char> bytes;
  CredentialKey key;
  // The text is not quoted in the error: it may be a key.
  if (!Base64Decode(text, bytes) || bytes.size() != key.bytes.size()) {
    return Error::New("stored credential key is damaged");
  }
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

namespace {

// The key in the file at path; nullopt when there is no file, also when
// one of the wrong size was just set aside.
base::Result<std::optional<CredentialKey>> ReadKeyFile(const std::string& path) {
  CredentialKey key;
  auto content = ReadPrivateFile(path, key.bytes.size());
  if (!content.ok()) {
    if (content.error().Is(ErrFileNotExist())) return std::optional<CredentialKey>();
    if (!content.error().Is(ErrFileTooLarge())) {
      return base::Errorf("credential key file not used: %w", content.error());
    }
  } else if (content->size() == key.bytes.size()) {
    if (Error err = CheckPrivateFolder(FolderOf(path))) {
      return base::Errorf("credential key file " + path + " not used: %w", err);
    }
    std::copy(content->begin(), content->end(), key.bytes.begin());
    return std::optional<CredentialKey>(key);
  }
  // Its size alone shows it was never a key this program wrote. It stays
  // aside rather than being replaced: whatever it was may still be wanted.
  auto aside = SetFileAside(path, "bad");
  if (!aside.ok()) {
    // Gone already: another process set it aside first.
    if (aside.error().Is(ErrFileNotExist())) return std::optional<CredentialKey>();
    return base::Errorf("credential key file has the wrong size and cannot be set aside: %w",
                        aside.error());
  }
  base::Log("config: credential key file " + path + " has the wrong size and was kept as " +
            *aside + "; values protected with it can no longer be read");
  return std::optional<CredentialKey>();
}

}  // namespace

base::Result<CredentialKey> ReadCredentialKey(const std::string& path) {
  auto key = ReadKeyFile(path);
  if (!key.ok()) return key.error();
  if (!*key) return base::Errorf("no credential key file " + path + ": %w", ErrFileNotExist());
  return **key;
}

base::Result<CredentialKey> LoadOrCreateCredentialKey(const std::string& path) {
  // Two passes: a key published by another process between our read and our
  // create is read on the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    auto existing = ReadKeyFile(path);
    if (!existing.ok()) return existing.error();
    if (*existing) return **existing;
    std::string folder = FolderOf(path);
    // The folder is created owner-only if missing, but an existing one keeps
    // its permission: a key in a folder others may change could be swapped
    // for one they know.
    if (Error err = CheckPrivateFolder(folder); err && !err.Is(ErrFileNotExist())) {
      return base::Errorf("credential key not stored: %w", err);
    }
    CredentialKey key;
    if (Error err = base::RandomBytes(key.bytes.data(), key.bytes.size())) return err;
    std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    Error err = PublishFileExclusive(path, bytes, kKeyTempPrefix);
    if (!err) return key;
    if (!err.Is(ErrFileExist())) return err;
  }
  return Error::New("credential key file " + path + " keeps changing");
}

}  // namespace velto::discovery
