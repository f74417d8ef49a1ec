#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/net/http/linux/socket_table.h"
#include "internal/net/http/peer_user.h"

namespace velto::net::http::detail {

namespace {

constexpr unsigned kTimeWait = 0x06;

template <class Number>
bool parseHex(std::string_view text, Number& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, out, 16);
  return ec == std::errc() && stop == end;
}

template <class Number>
bool parseDecimal(std::string_view text, Number& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && stop == end;
}

// "0100007F:1F90" (tcp) or 32 hexadecimal digits and a port (tcp6). The
// kernel prints each 32-bit word of the address as a number in the
// machine's byte order, so the word's bytes in memory are the address's.
bool parseEndpoint(std::string_view text, TCPEndpoint& out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = text.substr(0, colon);
  if (!parseHex(text.substr(colon + 1), out.port)) return false;
  if (address.size() != 8 && address.size() != 32) return false;
  out.address = {};
  uint8_t* bytes = out.address.data();
  if (address.size() == 8) {
    bytes[10] = bytes[11] = 0xff;
    bytes += 12;
  }
  for (size_t i = 0; i < address.size(); i += 8) {
    uint32_t word = 0;
    if (!parseHex(address.substr(i, 8), word)) return false;
    std::memcpy(bytes + i / 2, &word, sizeof word);
  }
  return true;
}

// The white-space separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

void ScanSocketTable(std::string_view table, const TCPEndpoint& client, uint16_t serverPort,
                     uint32_t uid, ClientOwners& owners) {
  // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
  constexpr size_t kLocal = 1, kRemote = 2, kState = 3, kUID = 7, kInode = 9;
  while (!table.empty()) {
    const size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table = newline == std::string_view::npos ? std::string_view() : table.substr(newline + 1);

    const std::vector<std::string_view> row = fields(line);
    if (row.size() <= kInode) continue;
    TCPEndpoint local, remote;
    unsigned state = 0;
    uint32_t owner = 0;
    uint64_t inode = 0;
    if (!parseEndpoint(row[kLocal], local) || !parseEndpoint(row[kRemote], remote) ||
        !parseHex(row[kState], state) || !parseDecimal(row[kUID], owner) ||
        !parseDecimal(row[kInode], inode)) {
      continue;  // the heading
    }
    if (local != client || remote.port != serverPort) continue;
    if (state == kTimeWait || inode == 0) continue;
    if (owner == uid) {
      ++owners.sameUser;
    } else {
      ++owners.otherUser;
    }
  }
}

bool ClientSocketIsSameUser(const TCPEndpoint& client, uint16_t serverPort) {
  ClientOwners owners;
  // The client's socket is in one of the two, whichever family it was
  // made with (an IPv6 socket may reach 127.0.0.1 as ::ffff:127.0.0.1).
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::ostringstream text;
    text << file.rdbuf();
    ScanSocketTable(text.str(), client, serverPort, static_cast<uint32_t>(::geteuid()), owners);
  }
  return owners.sameUser > 0 && owners.otherUser == 0;
}

}  // namespace velto::net::http::detail
