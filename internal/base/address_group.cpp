#include "internal/base/address_group.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace velto::base {

namespace asio = boost::asio;

std::string AddressGroup(std::string_view ip) {
  // Only the strict text forms: Windows' parser behind Asio also takes
  // shortened IPv4 ("192.0.2") and bracketed IPv6.
  if (ip.find_first_of("[]") != std::string_view::npos) return "";
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(ip), ec);
  if (ec) return "";
  if (address.is_v4()) {
    std::string canonical = address.to_v4().to_string();
    return canonical == ip ? canonical : "";
  }
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes, v6.scope_id()).to_string() + "/64";
}

}  // namespace velto::base
