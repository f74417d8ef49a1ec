#include "internal/net/websocket/proxy.h"

#include <openssl/evp.h>

#include <utility>  // Asio's headers use std::exchange without including it.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdlib>
#include <vector>

#include "internal/base/url.h"

namespace velto::net::websocket {

namespace {

using base::Error;
namespace ip = boost::asio::ip;

std::string getenvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return "";
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string basicAuthorization(const std::string& credentials) {
  std::vector<unsigned char> encoded(4 * ((credentials.size() + 2) / 3) + 1);
  int n =
      EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(credentials.data()),
                      static_cast<int>(credentials.size()));
  return "Basic " + std::string(reinterpret_cast<const char*>(encoded.data()), n);
}

// host[:port] of an entry or a URL, without brackets around an IPv6 address.
void splitHostPort(std::string_view text, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      host = std::string(text);
      return;
    }
    host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':')
      port = std::string(text.substr(close + 2));
    return;
  }
  size_t colon = text.rfind(':');
  // More than one colon: an IPv6 address without brackets and without port.
  if (colon != std::string_view::npos && text.find(':') == colon) {
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  } else {
    host = std::string(text);
  }
}

bool entryMatches(std::string_view entry, std::string_view host, std::string_view port,
                  const std::optional<ip::address>& hostIP) {
  // An address block.
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    if (!hostIP) return false;
    boost::system::error_code ec;
    if (hostIP->is_v4()) {
      ip::network_v4 net = ip::make_network_v4(std::string(entry), ec);
      if (ec) return false;
      ip::network_v4 one(hostIP->to_v4(), 32);
      return one.is_subnet_of(net) || one == net.canonical();
    }
    ip::network_v6 net = ip::make_network_v6(std::string(entry), ec);
    if (ec) return false;
    ip::network_v6 one(hostIP->to_v6(), 128);
    return one.is_subnet_of(net) || one == net.canonical();
  }
  std::string entryHost, entryPort;
  splitHostPort(entry, entryHost, entryPort);
  if (!entryPort.empty() && entryPort != port) return false;
  if (entryHost.empty()) return false;
  boost::system::error_code ec;
  ip::address entryIP = ip::make_address(entryHost, ec);
  if (!ec) return hostIP && *hostIP == entryIP;
  if (hostIP) return false;
  std::string name = lowered(host);
  std::string domain = lowered(entryHost);
  if (domain.front() == '.') return name.size() > domain.size() && name.ends_with(domain);
  if (domain.front() == '*' && domain.size() > 1 && domain[1] == '.') {
    domain.erase(0, 1);
    return name.size() > domain.size() && name.ends_with(domain);
  }
  return name == domain || name.ends_with("." + domain);
}

}  // namespace

ProxyEnvironment ProxyEnvironment::Current() {
  return {getenvAny("HTTPS_PROXY", "https_proxy"), getenvAny("HTTP_PROXY", "http_proxy"),
          getenvAny("NO_PROXY", "no_proxy")};
}

base::Result<Proxy> ParseProxy(std::string_view setting) {
  std::string text(trimmed(setting));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  size_t schemeEnd = text.find("://");
  std::string scheme = lowered(text.substr(0, schemeEnd));
  if (scheme != "http") return Error::New("unsupported proxy scheme " + base::Quote(scheme));
  std::string_view rest = std::string_view(text).substr(schemeEnd + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  Proxy proxy;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    std::string user = percentDecoded(userinfo.substr(0, colon));
    std::string password =
        colon == std::string_view::npos ? "" : percentDecoded(userinfo.substr(colon + 1));
    proxy.authorization = basicAuthorization(user + ":" + password);
  }
  // The address alone goes through the URL parser's checks.
  base::Result<base::URL> url = base::ParseURL("http://" + std::string(authority));
  if (!url.ok() || url->Hostname().empty()) {
    return Error::New("invalid proxy address " + base::Quote(authority));
  }
  proxy.host = url->Hostname();
  proxy.port = url->Port().empty() ? "80" : url->Port();
  return proxy;
}

bool BypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
  boost::system::error_code ec;
  std::optional<ip::address> hostIP;
  ip::address parsed = ip::make_address(std::string(host), ec);
  if (!ec) hostIP = parsed;
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string_view entry = trimmed(noProxy.substr(start, comma - start));
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(entry, host, port, hostIP)) return true;
    start = comma + 1;
  }
  return false;
}

base::Result<std::optional<Proxy>> ProxyFor(std::string_view address, const ProxyEnvironment& env) {
  base::Result<base::URL> url = base::ParseURL(address);
  if (!url.ok()) return url.error();
  const bool secure = url->scheme == "wss" || url->scheme == "https";
  const std::string& setting = secure ? env.httpsProxy : env.httpProxy;
  if (setting.empty()) return std::optional<Proxy>();
  std::string port = url->Port().empty() ? (secure ? "443" : "80") : url->Port();
  if (BypassesProxy(env.noProxy, url->Hostname(), port)) return std::optional<Proxy>();
  base::Result<Proxy> proxy = ParseProxy(setting);
  if (!proxy.ok()) return proxy.error();
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace velto::net::websocket
