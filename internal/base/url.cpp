/*
 * Splits a URL by cutting pieces off a shrinking view: the fragment first, then the scheme, the
 * query and the authority, with the path as what remains. The host is checked but kept as written,
 * with port and brackets, and Hostname and Port split it again on each call. User information is
 * dropped during parsing; just the fact that it was there is kept.
 */
#include "internal/base/url.h"

namespace velto::base {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A bare ":" passes, as no digit is required; Port then returns "".
bool ValidPort(std::string_view port) {  // ":" followed by digits, or empty
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Host characters: unreserved, sub-delimiters, ':' and '%' escapes; bytes
// above 0x7f are left to name resolution.
bool ValidHostText(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) continue;
    if (c == '%') {
      // Both hex digits must lie inside the text before they are looked at; the loop's own step
      // then moves past the second one.
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
      i += 2;
      continue;
    }
    if (std::string_view("-._~!$&'()*+,;=:").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  // The bytes must be unsigned here: as negative chars, the bytes of non-ASCII text would count as
  // below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
  }
  URL url;
  std::string_view rest = text;
  // The fragment goes first because it may itself contain ":", "?", "/" or "@", which must not
  // steer the later cuts.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // The scan stops at the first character a scheme cannot hold, and a digit or sign cannot come
  // first. Text such as "host:80" therefore parses as scheme "host" with path "80".
  size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    char c = rest[colon];
    bool allowed = IsAlpha(c) || (colon > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) break;
    ++colon;
  }
  if (colon == 0 || colon >= rest.size() || rest[colon] != ':') {
    return Error::New("missing protocol scheme in URL " + Quote(text));
  }
  for (char c : rest.substr(0, colon)) {
    url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  rest = rest.substr(colon + 1);

  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" counts, so a password containing one does not leak into the host: "u:p@q@h"
    // leaves "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_user = true;
      authority = authority.substr(at + 1);
    }
    // Colons inside the brackets belong to the address, so the port is looked for only after "]".
    // In "[::1]:8080" the bracket closes at index 4, leaving ":8080" as port and "::1" as host
    // text.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Error::New("missing ']' in host");
      if (!ValidPort(authority.substr(close + 1))) {
        return Error::New("invalid port " + Quote(authority.substr(close + 1)) + " after host");
      }
      if (!ValidHostText(authority.substr(1, close - 1))) {
        return Error::New("invalid character in host name");
      }
    } else {
      if (size_t port = authority.rfind(':');
          port != std::string_view::npos && !ValidPort(authority.substr(port))) {
        return Error::New("invalid port " + Quote(authority.substr(port)) + " after host");
      }
      if (!ValidHostText(authority)) return Error::New("invalid character in host name");
    }
    url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos)
    return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::Port() const {
  size_t bracketEnd = 0;
  if (!host.empty() && host[0] == '[') {
    bracketEnd = host.find(']');
    if (bracketEnd == std::string::npos) return "";
  }
  // Without a port, the last colon of "[::1]" is at index 2, before the bracket at 4, and is not a
  // port separator.
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon < bracketEnd) return "";
  return host.substr(colon + 1);
}

std::string URL::String() const {
  std::string out = scheme + ":";
  if (!host.empty()) out += "//" + host;
  out += path;
  // An empty query is dropped along with its "?", while an empty fragment keeps its "#", because
  // only the fragment has a flag for being present.
  if (!query.empty()) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

}  // namespace velto::base
