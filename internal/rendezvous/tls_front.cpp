// One I/O thread carries every TLS connection. A connection is two pumps,
// client to server and server to client, over one TLS stream and one end of
// a local socket pair; it ends when both have ended.
#include "internal/rendezvous/tls_front.h"

#include <array>
#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

// Before Asio, whose awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>

#include "internal/base/address_group.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/net/http/socket_ops.h"

namespace velto::rendezvous {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using base::Error;
using boost::system::error_code;

// Enough for a WebSocket message or an HTTP header at a time; bodies take
// a few rounds. Two per connection, so kept small for many idle hosts.
constexpr size_t kPumpBytes = 8192;

}  // namespace

// The conns map and every pending handler share ownership, so the buffers outlive an operation
// that close has cut short. Its fields are touched on the I/O thread alone and need no lock.
struct TLSConnection {
  TLSConnection(asio::io_context& io, ssl::context& context, tcp::socket socket)
      : tls(std::move(socket), context), plain(io), deadline(io) {}

  ssl::stream<tcp::socket> tls;
  asio::local::stream_protocol::socket plain;
  // One timer serves the handshake, then each write to the client, then the TLS goodbye; these
  // follow one another, so they never compete for it.
  asio::steady_timer deadline;
  uint64_t id = 0;
  std::string source;
  std::array<char, kPumpBytes> fromClient{};
  std::array<char, kPumpBytes> fromServer{};
  bool clientDone = false;  // nothing more comes from the client
  bool serverDone = false;  // nothing more comes from the server
  // Set once, by close. Handlers that were still queued at that moment find it set and stop.
  bool closed = false;
  // Grows with each set and clear of the deadline, so a timer handler can tell whether the
  // deadline it was started for still stands.
  uint64_t deadlineGeneration = 0;
};

// Handlers hold the Impl through shared_from_this, so it must be owned by a shared_ptr before
// accept runs, as Open arranges.
struct TLSFront::Impl : std::enable_shared_from_this<Impl> {
  Impl(TLSOptions options, PlainConnection deliver)
      : options(std::move(options)),
        deliver(std::move(deliver)),
        context(ssl::context::tls_server),
        acceptor(io),
        work(asio::make_work_guard(io)) {}

  // The thread starts last: a failed load leaves none running, and the destructor takes a thread
  // that cannot be joined to mean there is nothing to stop.
  Error Load() {
    error_code ec;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                        ec);
    if (!ec) context.use_certificate_chain_file(options.certificateFile, ec);
    if (ec) return Error::New("tls: certificate " + options.certificateFile + ": " + ec.message());
    // The key comes after the certificate because OpenSSL checks it against the certificate
    // already loaded, so a mismatched pair fails here and not at the first handshake.
    context.use_private_key_file(options.keyFile, ssl::context::pem, ec);
    if (ec) return Error::New("tls: key " + options.keyFile + ": " + ec.message());
    // Idle connections (most hosts, most of the time) give their buffers back.
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // The thread holds a bare this, so it must be joined before the Impl goes. An exception thrown
    // by a handler leaves run(); it is logged and run() is entered again, so one bad connection
    // does not stop the others.
    thread = std::thread([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          base::Log(std::string("tls: I/O: ") + e.what());
        }
      }
    });
    return Error();
  }

  // One accept is outstanding at a time. Each outcome either asks for the next one, at once or
  // after a pause, or finishes the front.
  void accept() {
    acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      if (self->stopped) return;
      if (ec) {
        if (net::http::detail::IsResourceShortage(ec)) {
          // Out of descriptors: wait for some to be given back.
          auto timer =
              std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(100));
          // The handler holds its own timer; otherwise the timer would be destroyed on return and
          // the wait cancelled.
          timer->async_wait([self, timer](const error_code&) {
            if (!self->stopped) self->accept();
          });
          return;
        }
        if (net::http::detail::IsAbortedConnection(ec)) return self->accept();
        base::Log("tls: accept: " + ec.message());
        // Any other error ends the front: the connections are closed and Serve is released.
        return self->finish();
      }
      self->admit(std::move(socket));
      self->accept();
    });
  }

  void admit(tcp::socket socket) {
    error_code ec;
    // This fails when the client has already gone. Nothing has been counted yet, so returning is
    // enough and the socket closes with its scope.
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    // The limit counts address groups, while deliver is later given the exact address.
    std::string source = base::AddressGroup(peer.address().to_string());
    // With a limit of 1100, a source that holds 1099 gets one more and is refused from then on.
    if (conns.size() >= options.maxConnections ||
        perSource[source] >= options.maxConnectionsPerSource) {
      // Looking a source up with [] creates an entry of zero; it is removed so that refused
      // sources do not make the map grow.
      if (perSource[source] == 0) perSource.erase(source);
      log.Write("tls: connection from " + source + " refused: too many connections");
      return;  // closed as it goes out of scope
    }
    ++perSource[source];
    auto conn = std::make_shared<TLSConnection>(io, context, std::move(socket));
    conn->id = nextID++;
    conn->source = source;
    conns.emplace(conn->id, conn);
    count.store(conns.size());
    setDeadline(conn, options.handshakeTimeout);
    conn->tls.async_handshake(ssl::stream_base::server, [self = shared_from_this(), conn,
                                                         peer](const error_code& handshakeEc) {
      if (conn->closed) return;
      if (handshakeEc) return self->close(conn);
      self->clearDeadline(conn);
      asio::local::stream_protocol::socket serverEnd(self->io);
      error_code pairEc;
      asio::local::connect_pair(conn->plain, serverEnd, pairEc);
      if (pairEc) {
        base::Log("tls: socket pair: " + pairEc.message());
        return self->close(conn);
      }
      // release gives up ownership without closing. Otherwise serverEnd would close the descriptor
      // at the end of this handler, while the receiver is using it.
      intptr_t handle = serverEnd.release(pairEc);
      if (pairEc) return self->close(conn);
      self->deliver(handle, peer.address().to_string(), peer.port());
      // From here each direction is its own chain of one read, one write, then the next read, so
      // the TLS stream never has two reads or two data writes under way at once.
      self->pumpFromClient(conn);
      self->pumpFromServer(conn);
    });
  }

  void setDeadline(const std::shared_ptr<TLSConnection>& conn, std::chrono::milliseconds after) {
    // Cancelling cannot call back a timer handler that is already queued with success. Say the
    // handshake sets generation 1 and its end raises it to 2: a late handler carrying 1 sees the
    // difference and leaves the connection open.
    uint64_t generation = ++conn->deadlineGeneration;
    conn->deadline.expires_after(after);
    conn->deadline.async_wait([self = shared_from_this(), conn, generation](const error_code& ec) {
      if (ec || generation != conn->deadlineGeneration) return;
      self->close(conn);
    });
  }
  void clearDeadline(const std::shared_ptr<TLSConnection>& conn) {
    ++conn->deadlineGeneration;
    conn->deadline.cancel();
  }

  void pumpFromClient(const std::shared_ptr<TLSConnection>& conn) {
    // The next read waits until these bytes are written, so the buffer is not overwritten while in
    // use and a slow server slows the client down instead of filling memory.
    conn->tls.async_read_some(asio::buffer(conn->fromClient), [self = shared_from_this(), conn](
                                                                  const error_code& ec, size_t n) {
      if (conn->closed) return;
      if (ec) {
        // The client is done sending (or gone): the server sees the end.
        conn->clientDone = true;
        error_code ignored;
        // Only the sending half is shut, so an answer the server is still writing can reach the
        // client through the other pump.
        conn->plain.shutdown(asio::socket_base::shutdown_send, ignored);
        return self->finishIfDone(conn);
      }
      asio::async_write(conn->plain, asio::buffer(conn->fromClient.data(), n),
                        [self, conn](const error_code& writeEc, size_t) {
                          if (conn->closed) return;
                          if (writeEc) return self->close(conn);
                          self->pumpFromClient(conn);
                        });
    });
  }

  void pumpFromServer(const std::shared_ptr<TLSConnection>& conn) {
    conn->plain.async_read_some(
        asio::buffer(conn->fromServer),
        [self = shared_from_this(), conn](const error_code& ec, size_t n) {
          if (conn->closed) return;
          if (ec) {
            // The server closed its end: say goodbye to the client, bounded.
            conn->serverDone = true;
            // The shutdown waits for the client's own goodbye, which may never come; the deadline
            // then closes the connection.
            self->setDeadline(conn, self->options.handshakeTimeout);
            conn->tls.async_shutdown([self, conn](const error_code&) { self->close(conn); });
            return;
          }
          // The deadline covers the whole write of up to 8192 bytes and is cleared after it.
          // Waiting for the server to send has none, so a quiet connection stays open.
          self->setDeadline(conn, self->options.writeTimeout);
          asio::async_write(conn->tls, asio::buffer(conn->fromServer.data(), n),
                            [self, conn](const error_code& writeEc, size_t) {
                              if (conn->closed) return;
                              if (writeEc) return self->close(conn);
                              self->clearDeadline(conn);
                              self->pumpFromServer(conn);
                            });
        });
  }

  // Matters when the client's end arrives during the goodbye: the connection closes now, and the
  // shutdown handler's own close then does nothing.
  void finishIfDone(const std::shared_ptr<TLSConnection>& conn) {
    if (conn->clientDone && conn->serverDone) close(conn);
  }

  // Safe to repeat: the flag lets the counts go down once, however many handlers report the end.
  // Closing the sockets makes pending operations complete with an error.
  void close(const std::shared_ptr<TLSConnection>& conn) {
    if (conn->closed) return;
    conn->closed = true;
    error_code ignored;
    conn->deadline.cancel();
    conn->plain.close(ignored);
    conn->tls.lowest_layer().close(ignored);
    conns.erase(conn->id);
    count.store(conns.size());
    auto source = perSource.find(conn->source);
    // The entry goes with the source's last connection, so the map holds only sources that are
    // connected.
    if (source != perSource.end() && --source->second == 0) perSource.erase(source);
  }

  void finish() {
    if (stopped) return;
    stopped = true;
    error_code ignored;
    acceptor.close(ignored);
    // close erases from conns, which would invalidate the iterator of a loop over it, so the
    // connections are copied out first.
    std::vector<std::shared_ptr<TLSConnection>> all;
    for (const auto& [id, conn] : conns) all.push_back(conn);
    for (const auto& conn : all) close(conn);
    finished.Close();
  }

  TLSOptions options;
  PlainConnection deliver;
  ssl::context context;
  // Declared before the acceptor and the work guard, which are built from it and must be destroyed
  // before it.
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  base::DoneSignal finished;
  // A copy of conns.size() that other threads may read, since the map itself belongs to the I/O
  // thread.
  std::atomic<size_t> count{0};
  base::ThrottledLog log;

  // I/O thread only.
  bool stopped = false;
  uint64_t nextID = 1;
  std::map<uint64_t, std::shared_ptr<TLSConnection>> conns;
  std::map<std::string, size_t> perSource;
};

base::Result<std::unique_ptr<TLSFront>> TLSFront::Open(TLSOptions options,
                                                       PlainConnection deliver) {
  std::unique_ptr<TLSFront> front(new TLSFront());
  try {
    front->impl_ = std::make_shared<Impl>(std::move(options), std::move(deliver));
  } catch (const std::exception& e) {
    return Error::New(std::string("tls: ") + e.what());
  }
  if (Error err = front->impl_->Load()) return err;
  return front;
}

// Without a thread Close would wait forever for a posted task, so a front whose load failed
// returns at once.
TLSFront::~TLSFront() {
  if (!impl_ || !impl_->thread.joinable()) return;
  Close();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Error TLSFront::Serve(intptr_t listenerHandle) {
  Error adopted;
  base::DoneSignal ready;
  // The acceptor is used on the I/O thread only, so the work is posted there. The task refers to
  // this function's locals, which the wait keeps alive.
  asio::post(impl_->io, [&] {
    adopted = net::http::detail::AdoptListener(listenerHandle, impl_->acceptor);
    if (!adopted && !impl_->stopped) impl_->accept();
    ready.Close();
  });
  ready.Wait();
  if (adopted) return adopted;
  impl_->finished.Wait();
  return Error();
}

// Returns once finish has run. It must not be called on the I/O thread, for instance from deliver,
// as it would wait for a task that thread cannot reach.
void TLSFront::Close() {
  base::DoneSignal done;
  asio::post(impl_->io, [&] {
    impl_->finish();
    done.Close();
  });
  done.Wait();
}

size_t TLSFront::Connections() const { return impl_->count.load(); }

}  // namespace velto::rendezvous
