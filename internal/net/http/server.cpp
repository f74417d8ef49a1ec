// All socket work happens on one I/O thread with asynchronous operations; a
// request's handler runs on a thread of its own, so a handler that waits
// (for the local user's consent, say) holds up nobody else. Asio objects
// are touched only on the I/O thread; other threads reach them by posting
// work there. How many connections and handler threads there are at once is
// bounded (see Admission), so that clients of the LAN cannot take the
// descriptors and threads the rest of the program needs.
#include "internal/net/http/server.h"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/log.h"
#include "internal/net/http/server_core.h"
#include "internal/net/http/socket_ops.h"

namespace velto::net::http {

using base::EqualFold;
using base::Log;
using base::WithCancel;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

std::string FormatRemote(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

Error FromErrorCode(std::string_view what, const error_code& ec) {
  return Error::New(std::string(what) + ": " + ec.message());
}

// A connection over the limits is told so and closed at once: holding it
// open any longer would let a flood keep the descriptors the limits are
// there to save. The answer goes out only if the socket takes it at once.
void RefuseConnection(tcp::socket& socket) {
  static const std::string answer = PlainAnswer(503);
  detail::SendAndDrain(socket, answer);
  error_code ignored;
  socket.close(ignored);
}

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

void ServerResponse::SetHeader(std::string_view name, std::string_view value) {
  bool replaced = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (!EqualFold(it->first, name)) {
      ++it;
    } else if (!replaced) {
      it->second = std::string(value);
      replaced = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!replaced) headers.emplace_back(std::string(name), std::string(value));
}

const Error& ErrServerClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

ServerCore::ServerCore(Handler handler, ServerLimits limits, UpgradeRoute upgrade)
    : handler(std::move(handler)),
      limits(limits),
      upgrade(std::move(upgrade)),
      work(asio::make_work_guard(io)),
      // A limit of none would refuse everything; one is the least that serves.
      admission({std::max<size_t>(limits.maxConnections, 1),
                 std::max<size_t>(limits.maxConnectionsPerSource, 1),
                 std::max<size_t>(limits.maxHandlers, 1)}) {
  std::tie(base, cancel_base) = WithCancel(Context::Background());
  io_thread = std::thread([this] { RunIo(); });
}

void ServerCore::RunIo() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A failing completion (out of memory, say) must not end the I/O of
      // every other connection; the loop goes on with the next one.
      Log(std::string("http: server I/O: ") + e.what());
    }
  }
}

void ServerCore::RunOnIo(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == io_thread.get_id()) return fn();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  asio::post(io, [&fn, done] {
    try {
      fn();
    } catch (const std::exception& e) {
      Log(std::string("http: server I/O: ") + e.what());
    }
    done->set_value();
  });
  finished.wait();
}

void ServerCore::Accept(const std::shared_ptr<Listener>& listener) {
  if (listener->finished) return;
  listener->acceptor.async_accept(io, [this, listener](const error_code& ec, tcp::socket socket) {
    OnAccept(listener, ec, std::move(socket));
  });
}

void ServerCore::OnAccept(const std::shared_ptr<Listener>& listener, const error_code& ec,
                          tcp::socket socket) {
  if (listener->finished) return;
  if (ec) {
    if (detail::IsResourceShortage(ec)) {
      listener->backoff = listener->backoff == Clock::duration{}
                              ? Clock::duration(kFirstAcceptBackoff)
                              : std::min<Clock::duration>(listener->backoff * 2, kMaxAcceptBackoff);
      Log("http: accept error: " + ec.message() + "; retrying in " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(listener->backoff).count()) +
          "ms");
      listener->backoff_timer.expires_after(listener->backoff);
      listener->backoff_timer.async_wait([this, listener](const error_code& waitEc) {
        if (!waitEc) Accept(listener);
      });
      return;
    }
    if (detail::IsAbortedConnection(ec)) return Accept(listener);
    return FinishListener(listener, FromErrorCode("http: accept", ec));
  }
  listener->backoff = {};
  error_code peerEc;
  tcp::endpoint peer = socket.remote_endpoint(peerEc);
  // Gone already; the socket closes as it goes out of scope.
  if (peerEc) return Accept(listener);
  if (!AddConnection(std::move(socket), peer)) return;
  Accept(listener);
}

bool ServerCore::AddConnection(tcp::socket socket, const tcp::endpoint& peer) {
  PeerSource source = SourceOf(peer.address());
  Admission::Decision decision = admission.Consider(source.group);
  if (!decision.admit) {
    RefuseConnection(socket);
    return true;
  }
  {
    std::lock_guard lock(mu);
    if (shutting_down) return false;  // the socket closes as it goes out of scope
    ++open_conns;
  }
  if (decision.evict != 0) {
    auto evicted = conns.find(decision.evict);
    if (evicted != conns.end()) evicted->second->Close();
  }
  uint64_t id = next_conn_id++;
  admission.Add(id, source.group);
  auto conn = std::make_shared<Connection>(this, id, std::move(socket), std::move(source),
                                           FormatRemote(peer));
  conns.emplace(id, conn);
  conn->Start();
  return true;
}

void ServerCore::FinishListener(const std::shared_ptr<Listener>& listener, const Error& result) {
  if (listener->finished) return;
  listener->finished = true;
  error_code ignored;
  // The acceptor holds a duplicate of the caller's socket, which stays
  // open. On Windows closing the duplicate does not end an accept under way
  // on it, and the I/O context would wait for that accept for ever when it
  // is destroyed: the accept is cancelled first.
  listener->acceptor.cancel(ignored);
  listener->acceptor.close(ignored);
  listener->backoff_timer.cancel();
  listener->result = result;
  {
    std::lock_guard lock(mu);
    listeners.erase(listener->id);
  }
  listener->done.Close();
}

void ServerCore::CloseListeners() {
  std::vector<std::shared_ptr<Listener>> all;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, listener] : listeners) all.push_back(listener);
  }
  for (const auto& listener : all) FinishListener(listener, ErrServerClosed());
}

ServerCore::HandlerStart ServerCore::StartHandler(const std::shared_ptr<Connection>& conn,
                                                  std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mu);
    if (closed) return HandlerStart::Refused;
  }
  if (!admission.RequestHandler(conn->Id())) return HandlerStart::Waiting;
  return LaunchHandler(conn, std::move(job)) ? HandlerStart::Started : HandlerStart::Refused;
}

bool ServerCore::LaunchHandler(const std::shared_ptr<Connection>& conn, std::shared_ptr<Job> job) {
  std::string group = conn->Source().group;
  bool started = false;
  {
    std::lock_guard lock(mu);
    if (!closed) {
      uint64_t id = next_id++;
      try {
        handler_threads.emplace(id, std::thread([this, core = self.lock(), id, group, conn,
                                                 job = std::move(job)]() mutable {
                                  try {
                                    handler(job->request, job->response);
                                  } catch (const std::exception& e) {
                                    Log(std::string("http: handler failed: ") + e.what());
                                    job->response.status = 0;
                                  } catch (...) {
                                    Log("http: handler failed");
                                    job->response.status = 0;
                                  }
                                  // The connection lives on the I/O thread; this thread hands
                                  // over its references instead of dropping them here.
                                  asio::post(io, [this, id, group = std::move(group),
                                                  conn = std::move(conn), job = std::move(job)] {
                                    conn->OnHandlerDone(job);
                                    ReapThread(id);
                                    HandlerEnded(group);
                                  });
                                }));
        started = true;
      } catch (const std::exception& e) {
        Log(std::string("http: cannot start a handler thread: ") + e.what());
      }
    }
  }
  if (!started) HandlerEnded(group);
  return started;
}

void ServerCore::HandlerEnded(const std::string& group) {
  std::optional<uint64_t> next = admission.HandlerDone(group);
  if (!next) return;
  auto it = conns.find(*next);
  if (it != conns.end() && it->second->RunWaitingRequest()) return;
  // Only a connection that waits is ever chosen, so this is not reached;
  // should it be, the place is passed on rather than lost.
  HandlerEnded(admission.GroupOf(*next));
}

void ServerCore::ReapThread(uint64_t id) {
  std::thread finished;
  {
    std::lock_guard lock(mu);
    auto it = handler_threads.find(id);
    if (it == handler_threads.end()) return;
    finished = std::move(it->second);
    handler_threads.erase(it);
  }
  // The thread has posted this as its last act; the join is immediate.
  if (finished.joinable()) finished.join();
}

void ServerCore::ForgetConnection(const std::shared_ptr<Connection>& conn) {
  conns.erase(conn->Id());
  admission.Remove(conn->Id());
  {
    std::lock_guard lock(mu);
    --open_conns;
  }
  conns_changed.notify_all();
}

void ServerCore::Destroy() {
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu);
    threads.swap(handler_threads);
  }
  for (auto& [id, thread] : threads) {
    if (!thread.joinable()) continue;
    // A handler that destroys its own server cannot wait for itself; its
    // thread keeps the state alive until it ends.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  work.reset();
  io.stop();
  if (io_thread.joinable()) io_thread.join();
  conns.clear();
  std::lock_guard lock(mu);
  listeners.clear();
}

Server::Server(Handler handler, ServerLimits limits, UpgradeRoute upgrade) {
  try {
    impl = std::make_shared<Impl>(std::move(handler), limits, std::move(upgrade));
    impl->self = impl;
  } catch (const std::exception& e) {
    // Without its I/O thread the server can only refuse to serve.
    Log(std::string("http: cannot start the server: ") + e.what());
    impl.reset();
  }
}

Server::~Server() {
  if (!impl) return;
  Close();
  impl->Destroy();
}

Error Server::Serve(intptr_t listenerHandle) {
  if (!impl) return Error::New("http: server not started");
  {
    std::lock_guard lock(impl->mu);
    if (impl->shutting_down) return ErrServerClosed();
  }
  std::shared_ptr<Listener> listener;
  try {
    listener = std::make_shared<Listener>(impl->io);
  } catch (const std::exception& e) {
    return Error::New(std::string("http: listener: ") + e.what());
  }
  if (Error err = detail::AdoptListener(listenerHandle, listener->acceptor)) return err;
  {
    std::lock_guard lock(impl->mu);
    if (impl->shutting_down) return ErrServerClosed();  // the acceptor closes the copy
    listener->id = impl->next_id++;
    impl->listeners.emplace(listener->id, listener);
  }
  asio::post(impl->io, [impl = impl.get(), listener] { impl->Accept(listener); });
  listener->done.Wait();
  return listener->result;
}

void Server::ServeConnection(intptr_t socketHandle, const std::string& remoteIP,
                             uint16_t remotePort) {
  auto adopt = [socketHandle, remoteIP, remotePort](asio::io_context& io, ServerCore* core) {
    error_code parseEc;
    asio::ip::address address = asio::ip::make_address(remoteIP, parseEc);
    tcp::socket socket(io);
    error_code ec;
    // Asio asks nothing of the descriptor that a local stream socket, a TLS
    // terminator's usual plain side, could not do as well.
    socket.assign(!parseEc && address.is_v6() ? tcp::v6() : tcp::v4(),
                  static_cast<tcp::socket::native_handle_type>(socketHandle), ec);
    if (ec) {
      Log("http: cannot serve a connection: " + ec.message());
      return;
    }
    if (!core || parseEc) return;  // closed as it goes out of scope
    core->AddConnection(std::move(socket), tcp::endpoint(address, remotePort));
  };
  if (!impl) {
    asio::io_context io;
    return adopt(io, nullptr);
  }
  asio::post(impl->io, [core = impl.get(), adopt] { adopt(core->io, core); });
}

Error Server::Shutdown(const Context& ctx) {
  if (!impl) return {};
  {
    std::lock_guard lock(impl->mu);
    impl->shutting_down = true;
  }
  impl->RunOnIo([impl = impl.get()] {
    impl->CloseListeners();
    std::vector<std::shared_ptr<Connection>> idle;
    for (const auto& [id, conn] : impl->conns) {
      if (conn->IsIdle()) idle.push_back(conn);
    }
    for (const auto& conn : idle) conn->Close();
  });
  uint64_t subscription = ctx.Done().Subscribe([impl = impl] {
    std::lock_guard lock(impl->mu);
    impl->conns_changed.notify_all();
  });
  bool allClosed;
  {
    std::unique_lock lock(impl->mu);
    impl->conns_changed.wait(lock, [&] { return impl->open_conns == 0 || ctx.IsDone(); });
    allClosed = impl->open_conns == 0;
  }
  ctx.Done().Unsubscribe(subscription);
  if (allClosed) return {};
  return ctx.Err();
}

void Server::Close() {
  if (!impl) return;
  {
    std::lock_guard lock(impl->mu);
    impl->shutting_down = true;
    impl->closed = true;
  }
  // Connections first: a handler woken by its cancelled context must find
  // its connection closed already, or its answer would still be written.
  impl->RunOnIo([impl = impl.get()] {
    impl->CloseListeners();
    std::vector<std::shared_ptr<Connection>> all;
    for (const auto& [id, conn] : impl->conns) all.push_back(conn);
    for (const auto& conn : all) conn->Close();
  });
  impl->cancel_base();
}

}  // namespace velto::net::http
