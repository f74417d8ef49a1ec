// A data channel of a peer connection, free of any WebRTC library type.
//
// Threads: every handler runs on the library's signaling thread, one at a
// time and in event order. Handlers may call any method of this channel or
// its peer connection that does not wait (sends, state, buffered amount,
// Close of the channel), but must not block on other threads that are
// themselves calling into the library, and must not take a lock that is held
// around such calls. An exception escaping a handler ends the channel: the
// error handler hears "internal error: <what>", the close handler follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velto::rtc {

enum class DataChannelState { Connecting, Open, Closing, Closed };

// "connecting", "open", "closing", "closed".
std::string_view DataChannelStateName(DataChannelState state);

// Sends refused because the channel is not open, or because its queue is
// full (the channel stays open then and later sends may succeed).
const base::Error& ErrDataChannelNotOpen();    // "data channel is not open"
const base::Error& ErrDataChannelQueueFull();  // "data channel send queue is full"

// Settings of a new channel. The defaults make it ordered and reliable.
struct DataChannelInit {
  bool ordered = true;
  std::optional<int> maxRetransmits;
  std::optional<int> maxPacketLifeTimeMs;
};

// One received message; the bytes are valid only during the handler call.
struct DataChannelMessage {
  bool binary = false;
  std::span<const uint8_t> data;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string Label() const = 0;
  virtual bool Ordered() const = 0;
  virtual std::optional<int> MaxRetransmits() const = 0;
  virtual std::optional<int> MaxPacketLifeTimeMs() const = 0;
  // Ordered and without a retransmission or lifetime limit.
  bool OrderedAndReliable() const {
    return Ordered() && !MaxRetransmits() && !MaxPacketLifeTimeMs();
  }

  virtual DataChannelState ReadyState() const = 0;
  // Bytes queued by sends and not yet handed to the transport.
  virtual uint64_t BufferedAmount() const = 0;

  // A refused send drops the message and returns ErrDataChannelNotOpen or
  // ErrDataChannelQueueFull.
  virtual base::Error SendText(std::string_view text) = 0;
  virtual base::Error SendBinary(std::span<const uint8_t> data) = 0;

  // Starts the closing handshake; the close handler follows.
  virtual void Close() = 0;

  // Handlers replace any earlier one; an empty function removes it. An open
  // handler set after the channel opened, before any open handler saw the
  // event, is called at once on the registering thread, so a handler set
  // late does not miss the opening.
  virtual void OnOpen(std::function<void()> handler) = 0;
  virtual void OnClose(std::function<void()> handler) = 0;
  // Called before the close handler when the channel closed because of an
  // error rather than by the closing handshake.
  virtual void OnError(std::function<void(const base::Error&)> handler) = 0;
  virtual void OnMessage(std::function<void(const DataChannelMessage&)> handler) = 0;
};

}  // namespace velto::rtc
