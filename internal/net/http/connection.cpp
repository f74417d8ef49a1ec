// A connection owns one deadline timer that closes it when the phase it is
// in (header, body, waiting for a handler, handler and write, idle) runs
// out of time.
#include "internal/net/http/connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>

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
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// After the last answer on a connection the server closes its sending side
// and reads what the client still sends for at most this long before it
// closes the socket: closing with unread data makes the kernel send a reset
// that can destroy the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1 << 20;

constexpr size_t kIdleBufferBytes = 16384;

constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// True when a comma-separated field value lists token (letter case ignored).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A handler's value must not be able to end the field and start another one.
std::string CleanFieldValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The IMF-fixdate of RFC 7231 section 7.1.1.1, independent of the locale.
std::string HttpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(when - day)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::string ReasonPhrase(int status) {
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return "status code " + std::to_string(status);
  return std::string(bhttp::obsolete_reason(known));
}

// "503 Service Unavailable"
std::string StatusText(int status) { return std::to_string(status) + " " + ReasonPhrase(status); }

}  // namespace

std::string PlainAnswer(int status) {
  std::string text = StatusText(status);
  return "HTTP/1.1 " + text + "\r\nContent-Type: " + std::string(kDefaultContentType) +
         "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
         text;
}

Connection::Connection(ServerCore* server, uint64_t id, tcp::socket socket, PeerSource source,
                       std::string remote)
    : server_(server),
      id_(id),
      socket_(std::move(socket)),
      source_(std::move(source)),
      remote_(std::move(remote)),
      deadline_(socket_.get_executor()) {}

void Connection::Start() { BeginRequest(); }

void Connection::Close() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  error_code ignored;
  socket_.close(ignored);
  deadline_.cancel();
  CancelRequest();
  waiting_job.reset();
  body_grant.reset();
  server_->ForgetConnection(shared_from_this());
}

bool Connection::RunWaitingRequest() {
  if (phase_ != Phase::Waiting || !waiting_job) return false;
  EnterPhase(Phase::Handling);
  SetDeadline(write_deadline);
  if (!server_->LaunchHandler(shared_from_this(), std::move(waiting_job))) Close();
  return true;
}

void Connection::OnHandlerDone(const std::shared_ptr<Job>& job) {
  CancelRequest();
  if (phase_ != Phase::Handling) return;  // closed meanwhile
  StopWatchingPeer();
  ServerResponse& response = job->response;
  if (response.status == 0) return Close();
  for (const auto& [name, value] : response.headers) {
    if (EqualFold(name, "Connection") && HasToken(value, "close")) close_after = true;
  }
  bool keepAlive = !close_after && keep_alive_requested && !ShuttingDown();
  close_after = !keepAlive;
  Write(BuildAnswer(response, keepAlive));
}

// Only a connection with no request under way may be closed to make room
// for another.
void Connection::EnterPhase(Phase phase) {
  phase_ = phase;
  server_->admission.SetSpare(id_, phase == Phase::Idle || phase == Phase::Reading);
}

bool Connection::ShuttingDown() {
  std::lock_guard lock(server_->mu);
  return server_->shutting_down;
}

void Connection::SetDeadline(Clock::time_point at) {
  uint64_t generation = ++deadline_generation;
  deadline_.expires_at(at);
  deadline_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    if (ec || generation != self->deadline_generation) return;
    self->OnDeadline();
  });
}

void Connection::OnDeadline() {
  // A request that waited its longest for a handler is refused while there
  // is still time to say so.
  if (phase_ == Phase::Waiting && Clock::now() < write_deadline) return RefuseWaitingRequest();
  Close();
}

void Connection::WaitForNextRequest() {
  if (buffer_.size() > 0) return BeginRequest();  // pipelined
  // A large body passed through the buffer; an idle connection keeps no
  // more than a small one.
  if (buffer_.capacity() > kIdleBufferBytes) buffer_ = boost::beast::flat_buffer();
  if (ShuttingDown()) return Close();
  EnterPhase(Phase::Idle);
  // A client on another machine reconnects cheaply; its idle connection
  // would hold a place that others may need.
  SetDeadline(Clock::now() +
              (source_.loopback ? server_->limits.idle : server_->limits.remoteIdle));
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (self->phase_ != Phase::Idle) return;
    if (ec) return self->Close();
    self->BeginRequest();
  });
}

void Connection::BeginRequest() {
  EnterPhase(Phase::Reading);
  start_ = Clock::now();
  SetDeadline(start_ + server_->limits.readHeader);
  parser_.emplace();
  parser_->header_limit(
      static_cast<uint32_t>(std::min<size_t>(server_->limits.maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(server_->limits.maxBodyBytes);
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, size_t) { self->OnHeader(ec); });
}

bool Connection::HandleReadError(const error_code& ec) {
  if (!ec) return false;
  if (ec == bhttp::error::header_limit) {
    WriteAndClose(PlainAnswer(431));
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    WriteAndClose(PlainAnswer(400));
  } else {
    Close();  // the peer went away, timed out or failed
  }
  return true;
}

void Connection::OnHeader(const error_code& ec) {
  if (phase_ != Phase::Reading) return;
  // The parser checks a Content-Length against the body limit only after
  // it has read every header field, so the request is whole but for its
  // body.
  bool tooLarge = ec == bhttp::error::body_limit;
  if (!tooLarge && HandleReadError(ec)) return;
  header_done = Clock::now();
  const auto& message = parser_->get();
  if (message.version() == 11 && message.count(bhttp::field::host) != 1) {
    return WriteAndClose(PlainAnswer(400));
  }
  if (!tooLarge && server_->limits.bodyLimit) {
    BodyAllowance allowance;
    try {
      allowance = server_->limits.bodyLimit(Head());
    } catch (const std::exception& e) {
      Log(std::string("http: body limit failed: ") + e.what());
      return WriteAndClose(PlainAnswer(500));
    }
    const size_t limit = std::min(allowance.maxBytes, server_->limits.maxBodyBytes);
    body_grant = std::move(allowance.grant);
    // Refused before a byte of it is read; a chunked body is counted as it
    // comes.
    auto length = parser_->content_length();
    if (length && *length > limit) {
      tooLarge = true;
    } else {
      parser_->body_limit(limit);
    }
  }
  if (tooLarge || parser_->is_done()) return Dispatch(tooLarge);
  SetDeadline(start_ + server_->limits.read);
  auto expect = message.find(bhttp::field::expect);
  if (message.version() == 11 && expect != message.end() &&
      EqualFold(std::string_view(expect->value().data(), expect->value().size()), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (self->phase_ != Phase::Reading) return;
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      if (self->phase_ != Phase::Reading) return;
                      bool tooLarge = ec == bhttp::error::body_limit;
                      if (!tooLarge && self->HandleReadError(ec)) return;
                      self->Dispatch(tooLarge);
                    });
}

bool Connection::WantsUpgrade() const {
  const UpgradeRoute& route = server_->upgrade;
  if (!route.take) return false;
  const auto& message = parser_->get();
  if (message.method() != bhttp::verb::get || message.version() != 11) return false;
  std::string_view target(message.target().data(), message.target().size());
  if (target.substr(0, target.find('?')) != route.path) return false;
  // A body would have to be read and thrown away first; such a request is
  // no handshake.
  if (!message.body().empty() || message.count(bhttp::field::transfer_encoding) != 0) return false;
  auto upgrade = message.find(bhttp::field::upgrade);
  auto connection = message.find(bhttp::field::connection);
  return upgrade != message.end() && !upgrade->value().empty() && connection != message.end() &&
         HasToken(std::string_view(connection->value().data(), connection->value().size()),
                  "upgrade");
}

void Connection::HandOver() {
  auto& message = parser_->get();
  UpgradedConnection upgraded;
  ServerRequest& request = upgraded.request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = request.target.substr(0, request.target.find('?'));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.remoteAddress = remote_;
  upgraded.readAhead = boost::beast::buffers_to_string(buffer_.data());
  parser_.reset();

  phase_ = Phase::Closed;
  deadline_.cancel();
  error_code ec;
  socket_.cancel(ec);
  upgraded.socketHandle = socket_.release(ec);
  server_->ForgetConnection(shared_from_this());
  if (ec) {
    Log("http: cannot hand over a connection: " + ec.message());
    socket_.close(ec);
    return;
  }
  try {
    server_->upgrade.take(std::move(upgraded));
  } catch (const std::exception& e) {
    // The taker may or may not have kept the socket; a leaked descriptor
    // does less harm than closing one it still uses.
    Log(std::string("http: upgrade route failed: ") + e.what());
  }
}

ServerRequest Connection::Head() const {
  const auto& message = parser_->get();
  ServerRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = request.target.substr(0, request.target.find('?'));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.remoteAddress = remote_;
  return request;
}

void Connection::Dispatch(bool tooLarge) {
  if (!tooLarge && WantsUpgrade()) return HandOver();
  auto& message = parser_->get();
  keep_alive_requested = message.keep_alive();
  // The rest of an oversized body is never read, so nothing after it
  // could be understood.
  close_after = tooLarge;
  write_deadline = header_done + server_->limits.write;
  if (Clock::now() >= write_deadline) return Close();

  auto job = std::make_shared<Job>();
  ServerRequest& request = job->request;
  request = Head();
  if (!tooLarge) request.body = std::move(message.body());
  request.bodyTooLarge = tooLarge;
  request.bodyGrant = std::move(body_grant);
  auto [context, cancel] = WithCancel(server_->base);
  request.context = context;
  cancel_request = cancel;
  head_ = message.method() == bhttp::verb::head;
  http10_ = message.version() == 10;
  parser_.reset();

  EnterPhase(Phase::Handling);
  SetDeadline(write_deadline);
  // With requests already read ahead the client is waiting for their
  // answers; the end of its data behind them is a half-close, not the
  // client going away.
  if (buffer_.size() == 0) WatchPeer();
  switch (server_->StartHandler(shared_from_this(), job)) {
    case ServerCore::HandlerStart::Started:
      return;
    case ServerCore::HandlerStart::Waiting:
      EnterPhase(Phase::Waiting);
      waiting_job = std::move(job);
      SetDeadline(std::min(write_deadline, Clock::now() + server_->limits.handlerWait));
      return;
    case ServerCore::HandlerStart::Refused:
      return Close();
  }
}

void Connection::RefuseWaitingRequest() {
  server_->admission.StopWaiting(id_);
  waiting_job.reset();
  CancelRequest();
  StopWatchingPeer();
  ServerResponse busy;
  busy.status = 503;
  busy.body = StatusText(503);
  close_after = true;
  SetDeadline(write_deadline);
  Write(BuildAnswer(busy, false));
}

void Connection::CancelRequest() {
  if (cancel_request) {
    cancel_request();
    cancel_request = nullptr;
  }
}

// Notices a client that closes or resets its connection while the handler
// runs (or its request waits for one) and cancels the request's context.
// Only looks (MSG_PEEK): bytes of a pipelined request that arrive meanwhile
// stay in the socket, and once they are there a close behind them cannot be
// seen, so watching stops.
void Connection::WatchPeer() {
  uint64_t generation = ++watch_generation;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), generation](const error_code& ec) {
                       if (ec || generation != self->watch_generation) return;
                       if (self->phase_ != Phase::Handling && self->phase_ != Phase::Waiting) {
                         return;
                       }
                       switch (detail::PeekPeer(self->socket_)) {
                         case detail::PeerActivity::Data:
                           return;
                         case detail::PeerActivity::Quiet:
                           return self->WatchPeer();
                         case detail::PeerActivity::Gone:
                           break;
                       }
                       self->close_after = true;
                       self->CancelRequest();
                     });
}

void Connection::StopWatchingPeer() {
  ++watch_generation;
  error_code ignored;
  socket_.cancel(ignored);
}

std::string Connection::BuildAnswer(ServerResponse& response, bool keepAlive) {
  int status = response.status;
  if (status < 100 || status > 999) {
    Log("http: handler answered with invalid status " + std::to_string(status));
    status = 500;
    response.headers.clear();
    response.body.clear();
  }
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  bool hasType = false;
  bool hasDate = false;
  for (const auto& [name, value] : response.headers) {
    if (!IsFieldName(name)) continue;
    // The server frames the body and manages the connection itself.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    if (EqualFold(name, "Content-Type")) hasType = true;
    if (EqualFold(name, "Date")) hasDate = true;
    out += name;
    out += ": ";
    out += CleanFieldValue(value);
    out += "\r\n";
  }
  if (!hasDate) out += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n";
  if (bodyAllowed) {
    if (!hasType) out += "Content-Type: " + std::string(kDefaultContentType) + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (bodyAllowed && !head_) out += response.body;
  return out;
}

void Connection::Write(std::string answer) {
  EnterPhase(Phase::Writing);
  out_ = std::move(answer);
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      if (self->phase_ != Phase::Writing) return;
                      self->out_.clear();
                      self->out_.shrink_to_fit();
                      if (ec) return self->Close();
                      if (self->close_after) return self->Linger();
                      self->WaitForNextRequest();
                    });
}

void Connection::WriteAndClose(std::string answer) {
  close_after = true;
  SetDeadline(Clock::now() + server_->limits.write);
  Write(std::move(answer));
}

void Connection::Linger() {
  EnterPhase(Phase::Lingering);
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  SetDeadline(Clock::now() + kLingerTime);
  Drain();
}

void Connection::Drain() {
  socket_.async_read_some(asio::buffer(drain_),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            if (self->phase_ != Phase::Lingering) return;
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) return self->Close();
                            self->Drain();
                          });
}

}  // namespace velto::net::http
