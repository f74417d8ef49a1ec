#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <iphlpapi.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/net/http/peer_user.h"

namespace velto::net::http::detail {

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The user SID of a token's process, in a buffer of its own; empty when it
// cannot be read.
std::vector<unsigned char> tokenUser(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0 || size > 4096) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<unsigned char> processUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  UniqueHandle owned(token);
  return tokenUser(token);
}

bool sameSID(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.empty() || b.empty()) return false;
  const auto* left = reinterpret_cast<const TOKEN_USER*>(a.data());
  const auto* right = reinterpret_cast<const TOKEN_USER*>(b.data());
  return EqualSid(left->User.Sid, right->User.Sid) != FALSE;
}

// The table of one address family with each row's owning process; empty
// when it cannot be read. Sockets come and go between the two calls, so
// a table that grew meanwhile is asked for again.
std::vector<unsigned char> tcpTable(ULONG family) {
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                             family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (result == NO_ERROR && !buffer.empty()) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR) return {};
    // Room for a few more rows than asked, for those made in between.
    buffer.assign(static_cast<size_t>(size) + 16 * sizeof(MIB_TCP6ROW_OWNER_PID), 0);
  }
  return {};
}

// Rows of connections no process holds any more, and listeners.
bool ignoredState(DWORD state) {
  return state == static_cast<DWORD>(MIB_TCP_STATE_TIME_WAIT) ||
         state == static_cast<DWORD>(MIB_TCP_STATE_LISTEN);
}

uint16_t portOf(DWORD port) { return ntohs(static_cast<u_short>(port & 0xffff)); }

// The processes that hold a live socket whose local end is client and
// whose remote end has the port serverPort.
std::vector<DWORD> clientProcesses(const TCPEndpoint& client, uint16_t serverPort) {
  std::vector<DWORD> pids;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool v4 = std::memcmp(client.address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;

  if (v4) {
    std::vector<unsigned char> buffer = tcpTable(AF_INET);
    if (buffer.size() >= sizeof(DWORD)) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
      const size_t room =
          (buffer.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
      const size_t rows = table->dwNumEntries < room ? table->dwNumEntries : room;
      for (size_t i = 0; i < rows; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (ignoredState(row.dwState)) continue;
        // The address is in network byte order, as the endpoint's bytes.
        if (std::memcmp(&row.dwLocalAddr, client.address.data() + 12, 4) != 0) continue;
        if (portOf(row.dwLocalPort) != client.port || portOf(row.dwRemotePort) != serverPort) {
          continue;
        }
        pids.push_back(row.dwOwningPid);
      }
    }
  }

  // An IPv6 socket may reach 127.0.0.1 as ::ffff:127.0.0.1, so both
  // families are searched for an IPv4 client.
  std::vector<unsigned char> buffer = tcpTable(AF_INET6);
  if (buffer.size() >= sizeof(DWORD)) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    const size_t room =
        (buffer.size() - offsetof(MIB_TCP6TABLE_OWNER_PID, table)) / sizeof(MIB_TCP6ROW_OWNER_PID);
    const size_t rows = table->dwNumEntries < room ? table->dwNumEntries : room;
    for (size_t i = 0; i < rows; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (ignoredState(row.dwState)) continue;
      if (std::memcmp(row.ucLocalAddr, client.address.data(), 16) != 0) continue;
      if (portOf(row.dwLocalPort) != client.port || portOf(row.dwRemotePort) != serverPort) {
        continue;
      }
      pids.push_back(row.dwOwningPid);
    }
  }
  return pids;
}

}  // namespace

bool ClientSocketIsSameUser(const TCPEndpoint& client, uint16_t serverPort) {
  const std::vector<DWORD> pids = clientProcesses(client, serverPort);
  if (pids.empty()) return false;
  const std::vector<unsigned char> self = processUser(GetCurrentProcess());
  for (DWORD pid : pids) {
    // The idle and system processes hold sockets nobody owns any more.
    if (pid == 0 || pid == 4) return false;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    if (!sameSID(processUser(process.get()), self)) return false;
  }
  return true;
}

}  // namespace velto::net::http::detail
