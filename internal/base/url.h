// A small URL parser for the addresses the program is configured with
// (ws://, wss://, http://, https://): scheme, user information, host with
// optional port, path, query and fragment, following RFC 3986's split.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace velto::base {

struct URL {
  std::string scheme;     // lower case
  bool has_user = false;  // "user@" or "user:pass@" was present
  std::string host;       // host with its port, as written ("[::1]:80")
  std::string path;       // path, still escaped
  std::string query;      // after "?", without it
  bool has_fragment = false;
  std::string fragment;  // after "#", without it

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or "" when none is written.
  std::string Port() const;
  // The URL written out again (user information is never written).
  std::string String() const;
};

// Splits text into a URL. Fails on control characters, a missing scheme, a
// malformed port or characters that cannot appear in a host.
Result<URL> ParseURL(std::string_view text);

}  // namespace velto::base
