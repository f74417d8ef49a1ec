#include "internal/updater/release_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

namespace velto::updater {

namespace {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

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

std::string encodeBase64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Exactly want bytes from padded standard base64; nothing for anything else.
std::optional<std::string> decodeBase64(std::string_view text, size_t want) {
  if (text.size() != 4 * ((want + 2) / 3)) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes; the padding must be what
  // want bytes need, and the text must encode them canonically.
  size_t padding = (3 - want % 3) % 3;
  for (size_t i = 0; i < padding; ++i) {
    if (text[text.size() - 1 - i] != '=') return std::nullopt;
  }
  out.resize(want);
  if (encodeBase64(reinterpret_cast<const unsigned char*>(out.data()), out.size()) != text) {
    return std::nullopt;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Key readPrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

base::Result<std::string> publicKeyText(EVP_PKEY* key) {
  unsigned char raw[kPublicKeyBytes];
  size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
    return base::Error::New("cannot read the Ed25519 public key");
  }
  return encodeBase64(raw, size);
}

}  // namespace

const base::Error& ErrSignature() {
  static const base::Error err = base::Error::New("update signature verification failed");
  return err;
}

std::string ReleaseMessage(std::string_view platform, std::string_view version,
                           std::string_view sha256) {
  return "velto-release\n" + std::string(platform) + "\n" + std::string(version) + "\n" +
         lower(sha256) + "\n";
}

base::Error VerifyRelease(std::string_view publicKey, std::string_view platform,
                          std::string_view version, std::string_view sha256,
                          std::string_view signature) {
  std::optional<std::string> rawKey = decodeBase64(publicKey, kPublicKeyBytes);
  std::optional<std::string> rawSignature = decodeBase64(signature, kSignatureBytes);
  if (!rawKey || !rawSignature) return ErrSignature();
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(rawKey->data()),
                                      rawKey->size()));
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return ErrSignature();
  }
  const std::string message = ReleaseMessage(platform, version, sha256);
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(rawSignature->data()),
                            rawSignature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return ok == 1 ? base::Error() : ErrSignature();
}

base::Result<KeyPair> GenerateKey() {
  EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!made) return base::Error::New("cannot generate an Ed25519 key");
  Key key(made);
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Error::New("cannot write the private key");
  }
  char* data = nullptr;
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

base::Result<std::string> SignRelease(std::string_view privateKeyPEM, std::string_view platform,
                                      std::string_view version, std::string_view sha256) {
  Key key = readPrivateKey(privateKeyPEM);
  if (!key) return base::Error::New("not an Ed25519 private key in PEM form");
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Error::New("cannot sign with this key");
  }
  const std::string message = ReleaseMessage(platform, version, sha256);
  unsigned char signature[kSignatureBytes];
  size_t size = sizeof signature;
  if (EVP_DigestSign(ctx.get(), signature, &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != sizeof signature) {
    return base::Error::New("cannot sign with this key");
  }
  return encodeBase64(signature, size);
}

}  // namespace velto::updater
