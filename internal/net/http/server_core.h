// The HTTP server's state, shared by its listeners and connections: the
// I/O thread, the handler threads and the admission of connections and
// requests.
#pragma once

// Before Asio, whose awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/net/http/admission.h"
#include "internal/net/http/connection.h"
#include "internal/net/http/server.h"

namespace velto::net::http {

using base::CancelFunc;
using base::DoneSignal;

struct Listener {
  explicit Listener(boost::asio::io_context& io) : acceptor(io), backoff_timer(io) {}

  uint64_t id = 0;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer backoff_timer;
  std::chrono::steady_clock::duration backoff{};
  bool finished = false;  // I/O thread only
  Error result;           // written before done closes
  DoneSignal done;
};

struct ServerCore {
  ServerCore(Handler handler, ServerLimits limits, UpgradeRoute upgrade);

  void RunIo();
  // Runs fn on the I/O thread and waits for it.
  void RunOnIo(const std::function<void()>& fn);

  void Accept(const std::shared_ptr<Listener>& listener);
  void OnAccept(const std::shared_ptr<Listener>& listener, const boost::system::error_code& ec,
                boost::asio::ip::tcp::socket socket);
  // Admits a connection and starts reading its first request, or refuses
  // it. False when the server is shutting down (the socket is closed).
  bool AddConnection(boost::asio::ip::tcp::socket socket,
                     const boost::asio::ip::tcp::endpoint& peer);
  void FinishListener(const std::shared_ptr<Listener>& listener, const Error& result);
  void CloseListeners();

  enum class HandlerStart { Started, Waiting, Refused };
  // Starts the handler for conn's request, or queues the request when every
  // handler place is taken.
  HandlerStart StartHandler(const std::shared_ptr<Connection>& conn, std::shared_ptr<Job> job);
  // Starts a handler thread in a place already taken; on failure the place
  // is given back.
  bool LaunchHandler(const std::shared_ptr<Connection>& conn, std::shared_ptr<Job> job);
  // A handler place of group is free again: the next waiting request gets it.
  void HandlerEnded(const std::string& group);
  void ReapThread(uint64_t id);
  void ForgetConnection(const std::shared_ptr<Connection>& conn);

  void Destroy();

  // Handler threads hold the server's state while they run, so that one
  // whose handler destroys the server can still hand over its answer.
  std::weak_ptr<ServerCore> self;

  Handler handler;
  ServerLimits limits;
  UpgradeRoute upgrade;

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread io_thread;

  // Parent of every request's context; cancelled by Close.
  Context base;
  CancelFunc cancel_base;

  std::mutex mu;
  std::condition_variable conns_changed;
  bool shutting_down = false;  // no new connections, no keep-alive
  bool closed = false;         // no new handlers either
  size_t open_conns = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners;
  std::map<uint64_t, std::thread> handler_threads;

  // I/O thread only.
  uint64_t next_conn_id = 1;
  std::map<uint64_t, std::shared_ptr<Connection>> conns;
  Admission admission;
};

}  // namespace velto::net::http
