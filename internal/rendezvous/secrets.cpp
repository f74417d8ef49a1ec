/*
 * Turns passwords into Argon2id encodings and checks them, and makes session tokens along with the
 * digest they are stored under. The functions share no state: the text HashPassword returns
 * carries its own salt and costs for VerifyPassword to read back, and NewToken's text is what
 * TokenDigest takes.
 */
#include "internal/rendezvous/secrets.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

#include "internal/base/random.h"

namespace velto::rendezvous {

using base::Error;

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr size_t kTokenBytes = 32;
// Longer passwords are refused before hashing; the bound also keeps a
// stored hash's verification from reading an attacker-sized input.
constexpr size_t kMaxPasswordBytes = 4096;

// Two digits a byte, high half first: 0x0f becomes "0f", and 32 bytes become 64 digits.
std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password, const PasswordCost& cost) {
  if (password.size() > kMaxPasswordBytes) return Error::New("password too long");
  std::array<unsigned char, kSaltBytes> salt{};
  if (Error err = base::RandomBytes(salt.data(), salt.size())) return err;
  // The length counts the terminating NUL, so the buffer needs no extra byte.
  size_t length =
      argon2_encodedlen(cost.passes, cost.memoryKiB, cost.lanes, kSaltBytes, kHashBytes, Argon2_id);
  std::vector<char> encoded(length);
  int rc = argon2id_hash_encoded(cost.passes, cost.memoryKiB, cost.lanes, password.data(),
                                 password.size(), salt.data(), salt.size(), kHashBytes,
                                 encoded.data(), encoded.size());
  OPENSSL_cleanse(salt.data(), salt.size());
  if (rc != ARGON2_OK) return Error::New(std::string("password hash: ") + argon2_error_message(rc));
  return std::string(encoded.data());
}

bool VerifyPassword(std::string_view encodedHash, std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return false;
  // rfind from position 0 matches at the start only, which turns away the argon2i and argon2d
  // encodings as well.
  if (encodedHash.rfind("$argon2id$", 0) != 0) return false;
  std::string encoded(encodedHash);  // the library wants a terminated string
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

base::Result<std::string> NewToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  if (Error err = base::RandomBytes(bytes.data(), bytes.size())) return err;
  std::string token = hex(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string TokenDigest(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // Hashes the token's text as the client sends it, not the 32 bytes its digits stand for.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return hex(digest.data(), digest.size());
}

}  // namespace velto::rendezvous
