/*
 * Signs and verifies releases with Ed25519. SignRelease and VerifyRelease both get their text from
 * ReleaseMessage, so any change to that text makes signatures already issued fail. The key
 * functions pass their work on to base::ed25519.
 */
#include "internal/updater/release_signature.h"

#include "internal/base/ed25519.h"

namespace velto::updater {

namespace ed25519 = base::ed25519;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

const base::Error& ErrSignature() {
  static const base::Error err = base::Error::New("update signature verification failed");
  return err;
}

std::string ReleaseMessage(std::string_view platform, std::string_view version,
                           std::string_view sha256) {
  // The line breaks keep the fields apart: platform "a" with version "bc" gives another text than
  // "ab" with "c". Lowering the digest lets either letter case verify against the same signature.
  return "velto-release\n" + std::string(platform) + "\n" + std::string(version) + "\n" +
         lower(sha256) + "\n";
}

base::Error VerifyRelease(std::string_view publicKey, std::string_view platform,
                          std::string_view version, std::string_view sha256,
                          std::string_view signature) {
  // Verify's plain yes or no becomes one error, so callers cannot tell a malformed key from a
  // wrong signature.
  return ed25519::Verify(publicKey, ReleaseMessage(platform, version, sha256), signature)
             ? base::Error()
             : ErrSignature();
}

base::Result<KeyPair> GenerateKey() {
  base::Result<ed25519::KeyPair> made = ed25519::Generate();
  if (!made.ok()) return made.error();
  return KeyPair{made->privateKeyPEM, made->publicKey};
}

base::Result<std::string> PublicKeyOf(std::string_view privateKeyPEM) {
  return ed25519::PublicKeyOf(privateKeyPEM);
}

base::Result<std::string> SignRelease(std::string_view privateKeyPEM, std::string_view platform,
                                      std::string_view version, std::string_view sha256) {
  return ed25519::Sign(privateKeyPEM, ReleaseMessage(platform, version, sha256));
}

}  // namespace velto::updater
