/*
 * Checks the lookup of a loopback client's owner from the inside out: text to endpoint, table text
 * to counts, then real connections. The first two stages use fixed strings, so they need no
 * sockets and can show states that are hard to produce on demand. The last connects from this
 * process and, when run as root, from a forked child that has switched user, which is the case
 * that must be told apart.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/net/http/linux/socket_table.h"
#include "internal/net/http/peer_user.h"
#include "internal/testutil/loopback_listener.h"

namespace velto::net::http {
namespace {

constexpr uid_t kNobody = 65534;

TCPEndpoint Loopback4(uint16_t port) {
  return *ParseTCPEndpoint("127.0.0.1:" + std::to_string(port));
}

TEST(ParseTCPEndpointTest, Cases) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // 65536 is one past the largest 16-bit port. An IPv6 address needs its brackets, since in
  // "::1:5000" the port could be another address group.
  const Case cases[] = {
      {"127.0.0.1:5000", true}, {"[::1]:5000", true},       {"[::ffff:127.0.0.1]:1", true},
      {"127.0.0.1", false},     {"::1:5000", false},        {"[::1]", false},
      {"[::1:5000", false},     {"127.0.0.1:65536", false}, {"127.0.0.1:-1", false},
      {"127.0.0.1:", false},    {"localhost:5000", false},  {"[fe80::1%2]:5000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTCPEndpoint(c.text).has_value(), c.valid) << c.text;
  // IPv4 and its mapped IPv6 form are one endpoint.
  EXPECT_EQ(ParseTCPEndpoint("127.0.0.1:7"), ParseTCPEndpoint("[::ffff:127.0.0.1]:7"));
}

// Rows as the kernel writes them, for a client 127.0.0.1:40000 (9C40) of the
// server port 19384 (4BB8), on a little-endian machine.
TEST(SocketTableTest, OnlyLiveRowsOfTheClientSocketCount) {
  if (htonl(1) == 1) GTEST_SKIP() << "rows written for a little-endian machine";
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // The fixed text between the arguments keeps the columns in place: uid must land at index 7 and
  // inode at index 9, counting "0:" as 0.
  auto row = [](std::string_view local, std::string_view remote, std::string_view state,
                std::string_view uid, std::string_view inode) {
    return "   0: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
           " 00000000:00000000 00:00000000 00000000 " + std::string(uid) + " 0 " +
           std::string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
  };
  const std::string client = "0100007F:9C40", server = "0100007F:4BB8";
  struct Case {
    std::string name;
    std::string table;
    int same;
    int other;
  };
  // The two rows with inode 0 carry uid 1000, the uid scanned for, so counting either by mistake
  // would show as same = 1. The garbage line has eleven fields, enough to pass the length check,
  // and is dropped because "1" is no endpoint.
  const Case cases[] = {
      {"the client's socket of this user", row(client, server, "01", "1000", "777"), 1, 0},
      {"the client's socket of another user", row(client, server, "01", "65534", "778"), 0, 1},
      {"the server's own end is not the client", row(server, client, "01", "1000", "779"), 0, 0},
      {"a connection to another port", row(client, "0100007F:0050", "01", "65534", "780"), 0, 0},
      {"a TIME_WAIT row, listed as root's", row(client, server, "06", "1000", "0"), 0, 0},
      {"a socket its process let go", row(client, server, "04", "1000", "0"), 0, 0},
      {"an IPv6 socket reaching 127.0.0.1",
       row("0000000000000000FFFF00000100007F:9C40", "0000000000000000FFFF00000100007F:4BB8", "01",
           "1000", "781"),
       1, 0},
      {"a line that is not a row", "garbage 1 2 3 4 5 6 7 8 9 10\n", 0, 0},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because the scan adds to the counts it is given.
    detail::ClientOwners owners;
    detail::ScanSocketTable(heading + c.table, Loopback4(40000), 19384, 1000, owners);
    EXPECT_EQ(owners.sameUser, c.same) << c.name;
    EXPECT_EQ(owners.otherUser, c.other) << c.name;
  }
}

// The address a connection's peer has, as the HTTP server writes it.
std::string PeerAddress(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

TEST(PeerIsSameUserTest, TellsThisUserFromAnother) {
  testutil::LoopbackListener listener = testutil::ListenOnLoopback(4);
  ASSERT_NE(listener.fd, testutil::kNoSocket);
  const auto port = static_cast<uint16_t>(listener.port);

  // This process's own client.
  testutil::SocketHandle mine = testutil::ConnectToLoopback(listener.port);
  ASSERT_NE(mine, testutil::kNoSocket);
  testutil::SocketHandle accepted = testutil::AcceptConnection(listener.fd);
  ASSERT_NE(accepted, testutil::kNoSocket);
  // Taken from the accepted end, this is the client's own address, which the table lists as local
  // in the client's row.
  const std::string address = PeerAddress(accepted);
  EXPECT_TRUE(PeerIsSameUser(address, port)) << address;
  // The same client seen from another port is no connection of ours.
  EXPECT_FALSE(PeerIsSameUser(address, static_cast<uint16_t>(port + 1)));
  testutil::CloseSocket(mine);
  testutil::CloseSocket(accepted);

  EXPECT_FALSE(PeerIsSameUser("192.168.1.20:40000", port));
  EXPECT_FALSE(PeerIsSameUser("not an address", port));

  if (::geteuid() != 0) {
    testutil::CloseSocket(listener.fd);
    GTEST_SKIP() << "a client of another user needs root to make";
  }
  // A client of another user: a child that becomes nobody, connects and
  // holds its socket open until told to go.
  int hold[2];
  // The child blocks reading this pipe until the parent closes the write end. It must first close
  // its own copy of that end, or the read would never see end of file.
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    // The group goes first: after setuid the process no longer has the right to change it. The
    // child leaves through _exit so that it doesn't run the test program's exit handlers or flush
    // output buffers copied from the parent.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) ::_exit(3);
    char byte;
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  // A child that failed before connecting must not leave accept waiting.
  pollfd ready{listener.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the child did not connect";
  testutil::SocketHandle theirs = testutil::AcceptConnection(listener.fd);
  ASSERT_NE(theirs, testutil::kNoSocket);
  const std::string other = PeerAddress(theirs);
  // Has to run before the pipe is closed, while the child still holds its socket and the row has
  // an owner and an inode.
  EXPECT_FALSE(PeerIsSameUser(other, port)) << other;
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 2 means the child could not switch user, 3 that it could not connect.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  testutil::CloseSocket(theirs);
  testutil::CloseSocket(listener.fd);
}

}  // namespace
}  // namespace velto::net::http
