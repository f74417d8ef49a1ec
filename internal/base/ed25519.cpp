/*
 * Makes Ed25519 keys, signs and verifies through OpenSSL's EVP interface, with base64 or PEM text
 * at the boundary and raw bytes inside. Operations on a private key first parse its PEM and refuse
 * other key types; Verify instead starts from two strictly decoded base64 texts. No state is kept
 * between calls, so each call builds its own OpenSSL objects and releases them through the owning
 * pointers.
 */
#include "internal/base/ed25519.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace velto::base::ed25519 {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Gives null both for text that does not parse and for a key of another type, so callers need a
// single check. The BIO reads pem in place without copying it, so pem must stay alive while the
// BIO is in use.
Key readPrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

base::Result<std::string> publicKeyText(EVP_PKEY* key) {
  unsigned char raw[kPublicKeyBytes];
  // Passed in as the capacity of raw and overwritten with the length written, which is why it is
  // compared again after the call.
  size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
    return base::Error::New("cannot read the Ed25519 public key");
  }
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw), size));
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
  // Each started group of three bytes becomes four characters: 32 bytes give 4 * 11 = 44 and 64
  // bytes give 4 * 22 = 88. EVP_EncodeBlock also writes a terminating zero, which falls on the
  // string's own terminator and is not counted in n.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, size_t want) {
  if (text.size() != 4 * ((want + 2) / 3)) return std::nullopt;
  // The decoder writes three bytes for every four characters, padding included, so the buffer must
  // hold more than want at first: 44 characters need 33 bytes, cut to 32 further down.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes; the padding must be what
  // want bytes need, and the text must encode them canonically.
  size_t padding = (3 - want % 3) % 3;
  // Walks back from the last character. For want = 32 the padding is 1, for want = 64 it is 2, and
  // for a multiple of three it is 0.
  for (size_t i = 0; i < padding; ++i) {
    if (text[text.size() - 1 - i] != '=') return std::nullopt;
  }
  out.resize(want);
  // Encoding again catches unused bits that are not zero: "YWJjZB==" also decodes to "abcd", but
  // that encodes to "YWJjZA==".
  if (EncodeBase64(out) != text) return std::nullopt;
  return out;
}

base::Result<KeyPair> Generate() {
  EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!made) return base::Error::New("cannot generate an Ed25519 key");
  Key key(made);
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Error::New("cannot write the private key");
  }
  char* data = nullptr;
  // data points into memory owned by the BIO, so the text is copied into pair before the BIO is
  // released.
  long size = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  pair.privateKeyPEM.assign(data, static_cast<size_t>(size));
  base::Result<std::string> publicKey = publicKeyText(key.get());
  if (!publicKey.ok()) return publicKey.error();
  pair.publicKey = *publicKey;
  return pair;
}

base::Result<std::string> PublicKeyOf(std::string_view privateKeyPEM) {
  Key key = readPrivateKey(privateKeyPEM);
  if (!key) return base::Error::New("not an Ed25519 private key in PEM form");
  return publicKeyText(key.get());
}

base::Result<std::string> Sign(std::string_view privateKeyPEM, std::string_view message) {
  Key key = readPrivateKey(privateKeyPEM);
  if (!key) return base::Error::New("not an Ed25519 private key in PEM form");
  DigestContext ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
  // whole message goes to EVP_DigestSign in one call instead of in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Error::New("cannot sign with this key");
  }
  unsigned char signature[kSignatureBytes];
  size_t size = sizeof signature;
  if (EVP_DigestSign(ctx.get(), signature, &size, bytes(message), message.size()) != 1 ||
      size != sizeof signature) {
    return base::Error::New("cannot sign with this key");
  }
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(signature), size));
}

bool Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  std::optional<std::string> rawKey = DecodeBase64(publicKey, kPublicKeyBytes);
  std::optional<std::string> rawSignature = DecodeBase64(signature, kSignatureBytes);
  if (!rawKey || !rawSignature) return false;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(*rawKey), rawKey->size()));
  DigestContext ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // The result is compared with 1 because a failure can also be reported as a negative number,
  // which would convert to true.
  return EVP_DigestVerify(ctx.get(), bytes(*rawSignature), rawSignature->size(), bytes(message),
                          message.size()) == 1;
}

}  // namespace velto::base::ed25519
