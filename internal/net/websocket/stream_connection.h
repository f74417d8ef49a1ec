// Inside the WebSocket library (and its test server): one open Beast
// WebSocket stream behind the Connection interface. The stream lives on an
// I/O context of its own, run by one thread that the connection owns; reads
// and writes are started on that thread and their callers wait for the
// outcome, so a read and a write may be under way at once as Beast allows.
#pragma once

#include <utility>  // Asio's headers use std::exchange without including it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/net/websocket/client.h"

namespace velto::net::websocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The error of a failed read, write or opening step, in words.
base::Error describeFailure(const boost::system::error_code& ec,
                            const beast::websocket::close_reason& closeReason);

// Closes the TCP socket under any stack of layers; pending operations then
// complete with operation_aborted.
template <class Stream>
void closeSocket(Stream& stream) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).close(ignored);
}

template <class WebSocket>
class StreamConnection final : public Connection {
 public:
  // io must be the context ws was made on; nothing may run it yet. keep
  // holds whatever else the stream relies on (its TLS context).
  StreamConnection(std::unique_ptr<asio::io_context> io, std::unique_ptr<WebSocket> ws,
                   size_t readLimit, std::chrono::milliseconds writeTimeout,
                   std::shared_ptr<void> keep = nullptr)
      : keep_(std::move(keep)),
        io_(std::move(io)),
        ws_(std::move(ws)),
        readTimer_(*io_),
        writeTimer_(*io_),
        work_(asio::make_work_guard(*io_)),
        readLimit_(readLimit),
        writeTimeout_(writeTimeout) {
    // The limit is kept here, piece by piece: Beast's own would first send a
    // close and wait for the peer to answer it, which a hostile peer never
    // does.
    ws_->read_message_max(0);
    io_->restart();
    thread_ = std::thread([this] { io_->run(); });
  }

  ~StreamConnection() override {
    Close();
    work_.reset();
    thread_.join();
  }

  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  base::Result<std::string> Read(std::chrono::milliseconds timeout) override {
    if (base::Error err = failure()) return err;
    auto outcome = std::make_shared<std::promise<base::Result<std::string>>>();
    std::future<base::Result<std::string>> done = outcome->get_future();
    asio::post(*io_, [this, timeout, outcome] {
      if (base::Error err = failure()) return outcome->set_value(err);
      if (timeout.count() > 0) {
        readTimer_.expires_after(timeout);
        readTimer_.async_wait([this](boost::system::error_code ec) {
          if (!ec) fail(ErrReadTimeout());
        });
      }
      buffer_.clear();
      readPiece(outcome);
    });
    return done.get();
  }

  base::Error WriteText(std::string_view text) override {
    std::lock_guard order(writeMu_);
    if (base::Error err = failure()) return err;
    auto payload = std::make_shared<std::string>(text);
    auto outcome = std::make_shared<std::promise<base::Error>>();
    std::future<base::Error> done = outcome->get_future();
    asio::post(*io_, [this, payload, outcome] {
      if (base::Error err = failure()) return outcome->set_value(err);
      writeTimer_.expires_after(writeTimeout_);
      writeTimer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) fail(ErrWriteTimeout());
      });
      ws_->text(true);
      ws_->async_write(asio::buffer(*payload),
                       [this, payload, outcome](boost::system::error_code ec, size_t) {
                         writeTimer_.cancel();
                         if (ec) {
                           fail(describeFailure(ec, ws_->reason()));
                           return outcome->set_value(failure());
                         }
                         outcome->set_value(base::Error());
                       });
    });
    return done.get();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (!reason_) reason_ = ErrClosed();
    }
    asio::post(*io_, [this] { fail(ErrClosed()); });
  }

 private:
  // On the I/O thread: reads on until the message is whole, never more than
  // one byte past the limit.
  void readPiece(const std::shared_ptr<std::promise<base::Result<std::string>>>& outcome) {
    ws_->async_read_some(buffer_, readLimit_ + 1 - buffer_.size(),
                         [this, outcome](boost::system::error_code ec, size_t) {
                           if (!ec && buffer_.size() > readLimit_) fail(ErrMessageTooLarge());
                           if (ec) fail(describeFailure(ec, ws_->reason()));
                           if (base::Error err = failure()) {
                             readTimer_.cancel();
                             return outcome->set_value(err);
                           }
                           if (!ws_->is_message_done()) return readPiece(outcome);
                           readTimer_.cancel();
                           outcome->set_value(beast::buffers_to_string(buffer_.data()));
                         });
  }

  // The first reason the connection ended, or nothing while it is open.
  base::Error failure() const {
    std::lock_guard lock(mu_);
    return reason_;
  }

  // On the I/O thread: records why (the first reason stays) and closes.
  void fail(const base::Error& why) {
    {
      std::lock_guard lock(mu_);
      if (!reason_) reason_ = why;
    }
    readTimer_.cancel();
    writeTimer_.cancel();
    closeSocket(*ws_);
  }

  std::shared_ptr<void> keep_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<WebSocket> ws_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  const size_t readLimit_;
  const std::chrono::milliseconds writeTimeout_;
  beast::flat_buffer buffer_;  // the reader's, on the I/O thread
  std::mutex writeMu_;         // one write at a time
  mutable std::mutex mu_;
  base::Error reason_;
  std::thread thread_;
};

}  // namespace velto::net::websocket::detail
