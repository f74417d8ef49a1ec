#include "internal/base/address_group.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace velto::base {

namespace asio = boost::asio;

std::string AddressGroup(std::string_view ip) {
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(ip), ec);
  if (ec) return "";
  if (address.is_v4()) return address.to_v4().to_string();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes, v6.scope_id()).to_string() + "/64";
}

}  // namespace velto::base
