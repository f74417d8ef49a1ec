// Time-limited TURN credentials for the program's relay, in the scheme TURN
// servers share with whoever hands the credentials out (coturn's
// "use-auth-secret" with "static-auth-secret"): the user name is the expiry
// time in Unix seconds followed by ":velto", the password the base64 of its
// HMAC-SHA1 under the shared secret. The TURN server checks both without
// asking anyone, and a credential stops working by itself when it expires,
// so a leaked one is worth little.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::rendezvous {

struct RelayOptions {
  std::string secret;  // empty: the server hands out no credentials
  std::chrono::seconds lifetime{std::chrono::hours(12)};
  bool Configured() const { return !secret.empty(); }
};

struct RelayCredential {
  std::string username;
  std::string credential;
  int64_t ttlSeconds = 0;
};

// The credential valid from nowUnix for the options' lifetime.
RelayCredential MakeRelayCredential(const RelayOptions& options, int64_t nowUnix);

// base64(HMAC-SHA1(secret, username)), the password of a user name.
std::string RelayPassword(std::string_view secret, std::string_view username);

}  // namespace velto::rendezvous
