// One accepted connection of the HTTP server: reads requests one after
// another under the time and size limits, hands each to the server for a
// handler thread and writes its answer. Lives on the server's I/O thread
// and is touched only there.
#pragma once

#include <array>
// Before Asio, whose awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/net/http/admission.h"
#include "internal/net/http/server.h"

namespace velto::net::http {

using base::CancelFunc;

struct ServerCore;

// A request on its way to the handler and back.
struct Job {
  ServerRequest request;
  ServerResponse response;
};

// An answer the server gives on its own before closing, in the form clients
// of other HTTP servers know ("400 Bad Request" as plain text).
std::string PlainAnswer(int status);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(ServerCore* server, uint64_t id, boost::asio::ip::tcp::socket socket,
             PeerSource source, std::string remote);

  uint64_t Id() const { return id_; }
  const PeerSource& Source() const { return source_; }
  bool IsIdle() const { return phase_ == Phase::Idle; }

  // Reads the first request; its header time runs from the accept.
  void Start();

  // Ends the connection at once; the answer of a handler still running is
  // dropped and its context cancelled.
  void Close();

  // The request that waited for a handler thread has its place now. False
  // when it no longer waits (the place is then still the caller's).
  bool RunWaitingRequest();

  void OnHandlerDone(const std::shared_ptr<Job>& job);

 private:
  // kWaiting: dispatched, but waiting for a handler thread.
  enum class Phase { Idle, Reading, Waiting, Handling, Writing, Lingering, Closed };

  void EnterPhase(Phase phase);
  bool ShuttingDown();
  // The deadline ends the current phase; a later call replaces it.
  void SetDeadline(Clock::time_point at);
  void OnDeadline();
  void WaitForNextRequest();
  void BeginRequest();
  // True when the read ended with an answer or a close already under way.
  bool HandleReadError(const boost::system::error_code& ec);
  void OnHeader(const boost::system::error_code& ec);
  void ReadBody();
  void Dispatch(bool tooLarge);
  // The request read so far, without its body: what the body limit sees,
  // and the start of what the handler sees.
  ServerRequest Head() const;
  // True when the request just read is one for the server's upgrade route.
  bool WantsUpgrade() const;
  // Gives the connection to the upgrade route and forgets it.
  void HandOver();
  void RefuseWaitingRequest();
  void CancelRequest();
  void WatchPeer();
  void StopWatchingPeer();
  std::string BuildAnswer(ServerResponse& response, bool keepAlive);
  void Write(std::string answer);
  void WriteAndClose(std::string answer);
  void Linger();
  void Drain();

  ServerCore* server_;
  uint64_t id_;
  boost::asio::ip::tcp::socket socket_;
  PeerSource source_;
  std::string remote_;
  boost::asio::steady_timer deadline_;
  uint64_t deadline_generation = 0;
  uint64_t watch_generation = 0;
  Phase phase_ = Phase::Reading;

  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Clock::time_point start_;
  Clock::time_point header_done;
  Clock::time_point write_deadline;
  bool keep_alive_requested = false;
  bool close_after = false;
  bool head_ = false;
  bool http10_ = false;
  CancelFunc cancel_request;
  std::shared_ptr<Job> waiting_job;
  std::shared_ptr<void> body_grant;

  std::string out_;
  std::array<char, 4096> drain_{};
  size_t drained_ = 0;
};

}  // namespace velto::net::http
