// All socket work happens on one I/O thread with asynchronous operations; a
// request's handler runs on a thread of its own, so a handler that waits
// (for the local user's consent, say) holds up nobody else. Each connection
// owns one deadline timer that closes it when the phase it is in (header,
// body, handler and write, idle) runs out of time. Asio objects are touched
// only on the I/O thread; other threads reach them by posting work there.
#include "internal/base/http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/ascii.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"

namespace velto::base::http {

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

constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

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
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string ReasonPhrase(int status) {
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return "status code " + std::to_string(status);
  return std::string(bhttp::obsolete_reason(known));
}

// An answer the server gives on its own before closing, in the form clients
// of other HTTP servers know ("400 Bad Request" as plain text).
std::string PlainAnswer(int status) {
  std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  return "HTTP/1.1 " + text + "\r\nContent-Type: " + std::string(kDefaultContentType) +
         "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
         text;
}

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

// Running out of descriptors or memory passes; the listener waits and
// tries again instead of giving up.
bool IsResourceShortage(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// The connection went away before accept returned it; the next one is fine.
bool IsAbortedConnection(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == ECONNABORTED || e == EINTR || e == EAGAIN || e == EPROTO || e == ECONNRESET ||
         e == EPERM;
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

namespace {

struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io), backoff_timer(io) {}

  uint64_t id = 0;
  tcp::acceptor acceptor;
  asio::steady_timer backoff_timer;
  Clock::duration backoff{};
  bool finished = false;  // I/O thread only
  Error result;           // written before done closes
  DoneSignal done;
};

struct Job {
  ServerRequest request;
  ServerResponse response;
};

class Connection;

// The server's state, shared by its connections.
struct ServerCore {
  ServerCore(Handler handler, ServerLimits limits);

  void RunIo();
  // Runs fn on the I/O thread and waits for it.
  void RunOnIo(const std::function<void()>& fn);

  void Accept(const std::shared_ptr<Listener>& listener);
  void OnAccept(const std::shared_ptr<Listener>& listener, const error_code& ec, tcp::socket socket);
  void FinishListener(const std::shared_ptr<Listener>& listener, const Error& result);
  void CloseListeners();

  bool StartHandler(std::shared_ptr<Connection> conn, std::shared_ptr<Job> job);
  void ReapThread(uint64_t id);
  void ForgetConnection(const std::shared_ptr<Connection>& conn);

  void Destroy();

  // Handler threads hold the server's state while they run, so that one
  // whose handler destroys the server can still hand over its answer.
  std::weak_ptr<ServerCore> self;

  Handler handler;
  ServerLimits limits;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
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
  std::set<std::shared_ptr<Connection>> conns;
};

// One accepted connection: reads requests one after another, hands each to
// a handler thread and writes its answer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore* server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

  void Start() {
    error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) return Close();
    remote_ = FormatRemote(peer);
    // A new connection's header time runs from the accept.
    BeginRequest();
  }

  bool IsIdle() const { return phase_ == Phase::kIdle; }

  // Ends the connection at once; the answer of a handler still running is
  // dropped and its context cancelled.
  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
    if (cancel_request_) {
      cancel_request_();
      cancel_request_ = nullptr;
    }
    server_->ForgetConnection(shared_from_this());
  }

  void OnHandlerDone(const std::shared_ptr<Job>& job) {
    if (cancel_request_) {
      cancel_request_();
      cancel_request_ = nullptr;
    }
    if (phase_ != Phase::kHandling) return;  // closed meanwhile
    StopWatchingPeer();
    ServerResponse& response = job->response;
    if (response.status == 0) return Close();
    for (const auto& [name, value] : response.headers) {
      if (EqualFold(name, "Connection") && HasToken(value, "close")) close_after_ = true;
    }
    bool keep_alive = !close_after_ && keep_alive_requested_ && !ShuttingDown();
    close_after_ = !keep_alive;
    Write(BuildAnswer(response, keep_alive));
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kLingering, kClosed };

  bool ShuttingDown() {
    std::lock_guard lock(server_->mu);
    return server_->shutting_down;
  }

  // The deadline closes the connection; a later call replaces it.
  void SetDeadline(Clock::time_point at) {
    uint64_t generation = ++deadline_generation_;
    deadline_.expires_at(at);
    deadline_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (ec || generation != self->deadline_generation_) return;
      self->Close();
    });
  }

  void WaitForNextRequest() {
    if (buffer_.size() > 0) return BeginRequest();  // pipelined
    if (ShuttingDown()) return Close();
    phase_ = Phase::kIdle;
    SetDeadline(Clock::now() + server_->limits.idle);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->phase_ != Phase::kIdle) return;
      if (ec) return self->Close();
      self->BeginRequest();
    });
  }

  void BeginRequest() {
    phase_ = Phase::kReading;
    start_ = Clock::now();
    SetDeadline(start_ + server_->limits.readHeader);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(server_->limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(server_->limits.maxBodyBytes);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](const error_code& ec, size_t) {
                               self->OnHeader(ec);
                             });
  }

  // True when the read ended with an answer or a close already under way.
  bool HandleReadError(const error_code& ec) {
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

  void OnHeader(const error_code& ec) {
    if (phase_ != Phase::kReading) return;
    // The parser checks a Content-Length against the body limit only after
    // it has read every header field, so the request is whole but for its
    // body.
    bool too_large = ec == bhttp::error::body_limit;
    if (!too_large && HandleReadError(ec)) return;
    header_done_ = Clock::now();
    const auto& message = parser_->get();
    if (message.version() == 11 && message.count(bhttp::field::host) != 1) {
      return WriteAndClose(PlainAnswer(400));
    }
    if (too_large || parser_->is_done()) return Dispatch(too_large);
    SetDeadline(start_ + server_->limits.read);
    auto expect = message.find(bhttp::field::expect);
    if (message.version() == 11 && expect != message.end() &&
        EqualFold(std::string_view(expect->value().data(), expect->value().size()),
                  "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          if (self->phase_ != Phase::kReading) return;
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (self->phase_ != Phase::kReading) return;
                        bool too_large = ec == bhttp::error::body_limit;
                        if (!too_large && self->HandleReadError(ec)) return;
                        self->Dispatch(too_large);
                      });
  }

  void Dispatch(bool too_large) {
    auto& message = parser_->get();
    keep_alive_requested_ = message.keep_alive();
    // The rest of an oversized body is never read, so nothing after it
    // could be understood.
    close_after_ = too_large;
    Clock::time_point write_deadline = header_done_ + server_->limits.write;
    if (Clock::now() >= write_deadline) return Close();

    auto job = std::make_shared<Job>();
    ServerRequest& request = job->request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!too_large) request.body = std::move(message.body());
    request.bodyTooLarge = too_large;
    request.remoteAddress = remote_;
    auto [context, cancel] = WithCancel(server_->base);
    request.context = context;
    cancel_request_ = cancel;
    head_ = message.method() == bhttp::verb::head;
    http10_ = message.version() == 10;
    parser_.reset();

    phase_ = Phase::kHandling;
    SetDeadline(write_deadline);
    // With requests already read ahead the client is waiting for their
    // answers; the end of its data behind them is a half-close, not the
    // client going away.
    if (buffer_.size() == 0) WatchPeer();
    if (!server_->StartHandler(shared_from_this(), std::move(job))) Close();
  }

  // Notices a client that closes or resets its connection while the handler
  // runs and cancels the request's context. Only looks (MSG_PEEK): bytes of
  // a pipelined request that arrive meanwhile stay in the socket, and once
  // they are there a close behind them cannot be seen, so watching stops.
  void WatchPeer() {
    uint64_t generation = ++watch_generation_;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), generation](const error_code& ec) {
                         if (ec || generation != self->watch_generation_) return;
                         if (self->phase_ != Phase::kHandling) return;
                         char byte;
                         ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1,
                                            MSG_PEEK | MSG_DONTWAIT);
                         if (n > 0) return;
                         if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                           return self->WatchPeer();
                         }
                         self->close_after_ = true;
                         if (self->cancel_request_) {
                           self->cancel_request_();
                           self->cancel_request_ = nullptr;
                         }
                       });
  }

  void StopWatchingPeer() {
    ++watch_generation_;
    error_code ignored;
    socket_.cancel(ignored);
  }

  std::string BuildAnswer(ServerResponse& response, bool keep_alive) {
    int status = response.status;
    if (status < 100 || status > 999) {
      Log("http: handler answered with invalid status " + std::to_string(status));
      status = 500;
      response.headers.clear();
      response.body.clear();
    }
    bool body_allowed = status >= 200 && status != 204 && status != 304;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    bool has_type = false;
    bool has_date = false;
    for (const auto& [name, value] : response.headers) {
      if (!IsFieldName(name)) continue;
      // The server frames the body and manages the connection itself.
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
          EqualFold(name, "Connection")) {
        continue;
      }
      if (EqualFold(name, "Content-Type")) has_type = true;
      if (EqualFold(name, "Date")) has_date = true;
      out += name;
      out += ": ";
      out += CleanFieldValue(value);
      out += "\r\n";
    }
    if (!has_date) out += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n";
    if (body_allowed) {
      if (!has_type) out += "Content-Type: " + std::string(kDefaultContentType) + "\r\n";
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    if (!keep_alive) {
      out += "Connection: close\r\n";
    } else if (http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (body_allowed && !head_) out += response.body;
    return out;
  }

  void Write(std::string answer) {
    phase_ = Phase::kWriting;
    out_ = std::move(answer);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (self->phase_ != Phase::kWriting) return;
                        self->out_.clear();
                        self->out_.shrink_to_fit();
                        if (ec) return self->Close();
                        if (self->close_after_) return self->Linger();
                        self->WaitForNextRequest();
                      });
  }

  void WriteAndClose(std::string answer) {
    close_after_ = true;
    SetDeadline(Clock::now() + server_->limits.write);
    Write(std::move(answer));
  }

  void Linger() {
    phase_ = Phase::kLingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(Clock::now() + kLingerTime);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              if (self->phase_ != Phase::kLingering) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  ServerCore* server_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  uint64_t deadline_generation_ = 0;
  uint64_t watch_generation_ = 0;
  Phase phase_ = Phase::kReading;
  std::string remote_;

  boost::beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Clock::time_point start_;
  Clock::time_point header_done_;
  bool keep_alive_requested_ = false;
  bool close_after_ = false;
  bool head_ = false;
  bool http10_ = false;
  CancelFunc cancel_request_;

  std::string out_;
  std::array<char, 4096> drain_{};
  size_t drained_ = 0;
};

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

ServerCore::ServerCore(Handler handler, ServerLimits limits)
    : handler(std::move(handler)), limits(limits), work(asio::make_work_guard(io)) {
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
    if (IsResourceShortage(ec)) {
      listener->backoff = listener->backoff == Clock::duration{}
                              ? Clock::duration(kFirstAcceptBackoff)
                              : std::min<Clock::duration>(listener->backoff * 2, kMaxAcceptBackoff);
      Log("http: accept error: " + ec.message() + "; retrying in " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(listener->backoff)
                             .count()) +
          "ms");
      listener->backoff_timer.expires_after(listener->backoff);
      listener->backoff_timer.async_wait([this, listener](const error_code& wait_ec) {
        if (!wait_ec) Accept(listener);
      });
      return;
    }
    if (IsAbortedConnection(ec)) return Accept(listener);
    return FinishListener(listener, FromErrorCode("http: accept", ec));
  }
  listener->backoff = {};
  {
    std::lock_guard lock(mu);
    if (shutting_down) return;  // the socket closes as it goes out of scope
    ++open_conns;
  }
  auto conn = std::make_shared<Connection>(this, std::move(socket));
  conns.insert(conn);
  conn->Start();
  Accept(listener);
}

void ServerCore::FinishListener(const std::shared_ptr<Listener>& listener, const Error& result) {
  if (listener->finished) return;
  listener->finished = true;
  error_code ignored;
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

bool ServerCore::StartHandler(std::shared_ptr<Connection> conn, std::shared_ptr<Job> job) {
  std::lock_guard lock(mu);
  if (closed) return false;
  uint64_t id = next_id++;
  try {
    handler_threads.emplace(
        id, std::thread([this, core = self.lock(), id, conn = std::move(conn),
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
          // The connection lives on the I/O thread; this thread hands over
          // its references instead of dropping them here.
          asio::post(io, [this, id, conn = std::move(conn), job = std::move(job)] {
            conn->OnHandlerDone(job);
            ReapThread(id);
          });
        }));
  } catch (const std::exception& e) {
    Log(std::string("http: cannot start a handler thread: ") + e.what());
    return false;
  }
  return true;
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
  conns.erase(conn);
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

Server::Server(Handler handler, ServerLimits limits) {
  try {
    impl = std::make_shared<Impl>(std::move(handler), limits);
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
  int fd = ::fcntl(static_cast<int>(listenerHandle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("http: listener: ") + std::strerror(errno));
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
    ::close(fd);
    return Error::New("http: listener is not a TCP socket");
  }
  std::shared_ptr<Listener> listener;
  try {
    listener = std::make_shared<Listener>(impl->io);
    error_code ec;
    listener->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return FromErrorCode("http: listener", ec);
    }
  } catch (const std::exception& e) {
    return Error::New(std::string("http: listener: ") + e.what());
  }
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

Error Server::Shutdown(const Context& ctx) {
  if (!impl) return {};
  {
    std::lock_guard lock(impl->mu);
    impl->shutting_down = true;
  }
  impl->RunOnIo([impl = impl.get()] {
    impl->CloseListeners();
    std::vector<std::shared_ptr<Connection>> idle;
    for (const auto& conn : impl->conns) {
      if (conn->IsIdle()) idle.push_back(conn);
    }
    for (const auto& conn : idle) conn->Close();
  });
  uint64_t subscription = ctx.Done().Subscribe([impl = impl] {
    std::lock_guard lock(impl->mu);
    impl->conns_changed.notify_all();
  });
  bool all_closed;
  {
    std::unique_lock lock(impl->mu);
    impl->conns_changed.wait(lock, [&] { return impl->open_conns == 0 || ctx.IsDone(); });
    all_closed = impl->open_conns == 0;
  }
  ctx.Done().Unsubscribe(subscription);
  if (all_closed) return {};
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
    std::vector<std::shared_ptr<Connection>> all(impl->conns.begin(), impl->conns.end());
    for (const auto& conn : all) conn->Close();
  });
  impl->cancel_base();
}

}  // namespace velto::base::http
