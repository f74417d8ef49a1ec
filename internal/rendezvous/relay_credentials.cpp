/*
 * Derives a relay user name from its expiry time and the matching password from the shared secret,
 * keeping no state.
 */
#include "internal/rendezvous/relay_credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace velto::rendezvous {

std::string RelayPassword(std::string_view secret, std::string_view username) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestSize = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest.data(),
       &digestSize);
  // Base64 turns each 3 bytes begun into 4 characters: 20 bytes of SHA-1 give 28. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string encoded(4 * ((digestSize + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest.data(),
                                static_cast<int>(digestSize));
  encoded.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return encoded;
}

RelayCredential MakeRelayCredential(const RelayOptions& options, int64_t nowUnix) {
  RelayCredential made;
  made.ttlSeconds = options.lifetime.count();
  made.username = std::to_string(nowUnix + made.ttlSeconds) + ":velto";
  made.credential = RelayPassword(options.secret, made.username);
  return made;
}

}  // namespace velto::rendezvous
