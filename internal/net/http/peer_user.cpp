/*
 * Answers in two steps: the text becomes a 16-byte address and a port, then loopback addresses
 * alone go on to the platform's lookup. IPv4 is kept in mapped form so both families share one
 * type. A failure at either step yields false.
 */
#include "internal/net/http/peer_user.h"

#include <charconv>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace velto::net::http {

namespace asio = boost::asio;

std::optional<TCPEndpoint> ParseTCPEndpoint(std::string_view text) {
  // An IPv6 host has colons too, so the last one marks the port: "[::1]:5000" splits into "[::1]"
  // and "5000".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  // make_address accepts a zone, as in "fe80::1%2", which the 16 bytes would silently lose.
  if (host.find_first_of("[]%") != std::string_view::npos) return std::nullopt;

  unsigned port = 0;
  const char* end = portText.data() + portText.size();
  auto [stop, ec] = std::from_chars(portText.data(), end, port);
  // Checked before narrowing, or 65536 would become port 0; stop must reach end, so "80x" fails.
  if (portText.empty() || ec != std::errc() || stop != end || port > 65535) return std::nullopt;

  boost::system::error_code parseError;
  const asio::ip::address address = asio::ip::make_address(std::string(host), parseError);
  if (parseError) return std::nullopt;
  TCPEndpoint endpoint;
  endpoint.port = static_cast<uint16_t>(port);
  endpoint.address =
      address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                      : address.to_v6().to_bytes();
  return endpoint;
}

bool PeerIsSameUser(std::string_view remoteAddress, uint16_t serverPort) {
  std::optional<TCPEndpoint> client = ParseTCPEndpoint(remoteAddress);
  if (!client) return false;
  // Only loopback clients are of this machine; a LAN address says nothing
  // about a user of it.
  const asio::ip::address_v6 address(client->address);
  const bool loopback = address.is_loopback() ||
                        (address.is_v4_mapped() &&
                         asio::ip::make_address_v4(asio::ip::v4_mapped, address).is_loopback());
  if (!loopback) return false;
  return detail::ClientSocketIsSameUser(*client, serverPort);
}

}  // namespace velto::net::http
