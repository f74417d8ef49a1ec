/*
 * Runs a real TLS front before the fixture's server on loopback and talks to it as clients would:
 * over HTTPS, over a secure WebSocket, and with sockets that never complete a handshake. StartTLS
 * starts the server first, then opens the front and runs the blocking Serve on a second thread;
 * TearDown undoes this in the reverse order. A separate test without the fixture checks how
 * unusable certificate files are reported.
 */
#include "internal/rendezvous/tls_front.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/rendezvous/test_certificate.h"
#include "internal/rendezvous/test_server.h"
#include "internal/testutil/loopback_listener.h"

namespace velto::rendezvous {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using testing::kGuard;
using namespace std::chrono_literals;

class TLSFrontTest : public testing::ServerFixture {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
  // certificate files.
  void SetUp() override {
    ServerFixture::SetUp();
    ASSERT_TRUE(testing::WriteSelfSignedCertificate(Cert(), Key()));
  }
  // The order matters: Close makes Serve return, the wait then sees its thread leave the front,
  // and only after that is the front destroyed. The listener is closed last and by the test, since
  // the front does not own it. The checks cover a test that stopped before StartTLS had finished.
  void TearDown() override {
    if (front_) front_->Close();
    if (fronting_.valid()) fronting_.wait();
    front_.reset();
    if (tlsListener_ >= 0) ::close(tlsListener_);
    ServerFixture::TearDown();
  }
  std::filesystem::path Cert() const { return folder_.path() / "cert.pem"; }
  std::filesystem::path Key() const { return folder_.path() / "key.pem"; }

  // The server must be running before the front, because the callback hands each connection to
  // server_.
  void StartTLS() {
    Start();
    TLSOptions options;
    options.certificateFile = Cert();
    options.keyFile = Key();
    // Short, so that the test with silent clients does not wait for the default of ten seconds.
    options.handshakeTimeout = 500ms;
    auto front =
        TLSFront::Open(options, [this](intptr_t handle, const std::string& ip, uint16_t port) {
          server_->ServeConnection(handle, ip, port);
        });
    ASSERT_TRUE(front.ok()) << front.error().Message();
    front_ = std::move(*front);
    // The socket listens before Serve starts, so a client that connects early waits in the backlog
    // and is not refused.
    testutil::LoopbackListener listener = testutil::ListenOnLoopback(SOMAXCONN);
    ASSERT_GE(listener.fd, 0) << "socket, bind and listen on 127.0.0.1";
    tlsListener_ = listener.fd;
    tlsPort_ = listener.port;
    // Serve blocks until Close. With std::launch::async it gets a thread at once; a deferred task
    // would not accept anyone until TearDown waited for it.
    fronting_ = std::async(std::launch::async, [this] { return front_->Serve(tlsListener_); });
  }

  std::unique_ptr<TLSFront> front_;
  std::future<base::Error> fronting_;
  int tlsListener_ = -1;
  int tlsPort_ = 0;
};

TEST_F(TLSFrontTest, HTTPSAndWSSReachTheServerUnchanged) {
  StartTLS();
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);  // the test's own certificate
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<uint16_t>(tlsPort_));

  // Two requests over one kept-alive connection.
  beast::ssl_stream<beast::tcp_stream> https(io, context);
  beast::get_lowest_layer(https).expires_after(kGuard);
  beast::get_lowest_layer(https).connect(endpoint);
  https.handshake(ssl::stream_base::client);
  // The second round passes only if the front keeps both pumps going after the first answer,
  // instead of treating it as the end.
  for (int i = 0; i < 2; ++i) {
    beast::http::request<beast::http::empty_body> request(beast::http::verb::get, "/healthz", 11);
    request.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(https, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(https, buffer, response);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_NE(response.body().find("\"ok\""), std::string::npos);
  }

  // A second TLS connection while the first stays open, which is why the count below is 2.
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> wss(io, context);
  beast::get_lowest_layer(wss).expires_after(kGuard);
  beast::get_lowest_layer(wss).connect(endpoint);
  wss.next_layer().handshake(ssl::stream_base::client);
  beast::get_lowest_layer(wss).expires_never();
  wss.handshake("127.0.0.1", "/ws");
  // Registering as a host takes a message each way through the upgraded connection, and the hub's
  // own record then shows that the server processed it.
  wss.write(asio::buffer(std::string(
      R"({"type":"register","deviceId":"123456789","deviceName":"tls host","token":""})")));
  beast::flat_buffer buffer;
  wss.read(buffer);
  EXPECT_NE(beast::buffers_to_string(buffer.data()).find("registered"), std::string::npos);
  EXPECT_TRUE(server_->hub().Host("123456789"));
  EXPECT_EQ(front_->Connections(), 2u);

  // The end of the WebSocket ends the TLS connection too.
  wss.close(beast::websocket::close_code::normal);
  EXPECT_TRUE(HostGone("123456789"));
}

TEST_F(TLSFrontTest, ClientsThatNeverFinishTheHandshakeAreLetGo) {
  StartTLS();
  // This client connects and sends nothing, so only the 500 ms handshake deadline can end it.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(tlsPort_));
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Plain HTTP is no handshake either.
  int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(plain, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The first byte is 'G' (0x47), where a TLS handshake record starts with 22, so the handshake
  // fails on the content without waiting for the deadline.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(plain, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(Eventually([&] { return front_->Connections() == 0; }));
  for (int fd : {silent, plain}) {
    char byte;
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Reads past anything the front sent, such as a TLS alert, until the end, an error or five
    // seconds of silence.
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ::close(fd);
  }
  // The front delivers a connection only after its handshake, so the server has seen neither
  // client.
  EXPECT_EQ(server_->hub().Connections(), 0u);
}

TEST(TLSFrontOpenTest, MissingOrBrokenFilesAreReported) {
  testing::TempFolder folder;
  // The temporary stream is destroyed at the end of this statement, so the file is written out and
  // closed before Open reads it.
  std::ofstream(folder.path() / "broken.pem") << "-----BEGIN CERTIFICATE-----\nxx\n";
  for (const auto& [cert, key] :
       {std::pair{folder.path() / "missing.pem", folder.path() / "missing.key"},
        std::pair{folder.path() / "broken.pem", folder.path() / "broken.pem"}}) {
    TLSOptions options;
    options.certificateFile = cert;
    options.keyFile = key;
    // No callback is needed, as loading fails before there is a thread to accept anyone.
    auto front = TLSFront::Open(options, nullptr);
    ASSERT_FALSE(front.ok());
    // The certificate is loaded before the key, so both cases name the certificate even though the
    // key is unusable too.
    EXPECT_NE(front.error().Message().find("tls: certificate"), std::string::npos)
        << front.error().Message();
  }
}

}  // namespace
}  // namespace velto::rendezvous
