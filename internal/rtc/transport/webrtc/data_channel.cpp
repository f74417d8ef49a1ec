#include <utility>

#include "internal/rtc/transport/webrtc/library.h"

namespace velto::rtc::lib {

namespace {

DataChannelState fromLibrary(webrtc::DataChannelInterface::DataState state) {
  switch (state) {
    case webrtc::DataChannelInterface::kConnecting:
      return DataChannelState::Connecting;
    case webrtc::DataChannelInterface::kOpen:
      return DataChannelState::Open;
    case webrtc::DataChannelInterface::kClosing:
      return DataChannelState::Closing;
    case webrtc::DataChannelInterface::kClosed:
      return DataChannelState::Closed;
  }
  return DataChannelState::Closed;
}

}  // namespace

ChannelCore::ChannelCore(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
    : channel_(std::move(channel)) {
  // Registering on the signaling thread (where OnDataChannel runs) makes it
  // take effect before any later event of the channel.
  channel_->RegisterObserver(this);
  // A channel created on a running association may be open before it had
  // an observer; that opening is still owed to the first open handler. The
  // state is read before locking: the call may wait for the signaling
  // thread, which may be waiting for the lock in OnStateChange.
  bool open = channel_->state() == webrtc::DataChannelInterface::kOpen;
  std::lock_guard lock(mu_);
  registered_ = true;
  if (open) open_seen = true;
}

ChannelCore::~ChannelCore() { Unregister(); }

void ChannelCore::Mute() {
  std::function<void()> open, close;
  std::function<void(const base::Error&)> error;
  std::shared_ptr<std::function<void(const DataChannelMessage&)>> message;
  std::lock_guard lock(mu_);
  muted_ = true;
  // Destroyed after the lock is released: a handler's captures may own
  // objects whose destructors call back in here.
  open.swap(on_open);
  close.swap(on_close);
  error.swap(on_error);
  message.swap(on_message);
}

void ChannelCore::Unregister() {
  {
    std::lock_guard lock(mu_);
    if (!registered_) return;
    registered_ = false;
  }
  channel_->UnregisterObserver();
}

// Replaced handlers are destroyed after the lock is released (their locals
// are declared first), since their captures may call back in here.

void ChannelCore::SetOpenHandler(std::function<void()> handler) {
  std::function<void()> old;
  std::unique_lock lock(mu_);
  if (muted_) return;
  old = std::exchange(on_open, std::move(handler));
  // The channel opened before anyone listened: deliver it now, once.
  if (on_open && open_seen && !open_delivered) {
    open_delivered = true;
    auto open = on_open;
    lock.unlock();
    open();
  }
}

void ChannelCore::SetCloseHandler(std::function<void()> handler) {
  std::function<void()> old;
  std::lock_guard lock(mu_);
  if (!muted_) old = std::exchange(on_close, std::move(handler));
}

void ChannelCore::SetErrorHandler(std::function<void(const base::Error&)> handler) {
  std::function<void(const base::Error&)> old;
  std::lock_guard lock(mu_);
  if (!muted_) old = std::exchange(on_error, std::move(handler));
}

void ChannelCore::SetMessageHandler(std::function<void(const DataChannelMessage&)> handler) {
  std::shared_ptr<std::function<void(const DataChannelMessage&)>> old;
  std::lock_guard lock(mu_);
  if (muted_) return;
  old = std::exchange(
      on_message,
      handler ? std::make_shared<std::function<void(const DataChannelMessage&)>>(std::move(handler))
              : nullptr);
}

void ChannelCore::OnStateChange() {
  if (base::Error err = RunGuarded([this] { stateChanged(); })) Fail(err);
}

void ChannelCore::OnMessage(const webrtc::DataBuffer& buffer) {
  if (base::Error err = RunGuarded([&] { messageReceived(buffer); })) Fail(err);
}

void ChannelCore::Fail(const base::Error& err) noexcept {
  deliverClose(err);
  // On the signaling thread, so this does not wait. The closing that
  // follows finds the end delivered already.
  channel_->Close();
}

void ChannelCore::stateChanged() {
  // On the signaling thread, so these calls do not wait.
  auto state = channel_->state();
  if (state == webrtc::DataChannelInterface::kOpen) {
    std::function<void()> open;
    {
      std::lock_guard lock(mu_);
      if (muted_ || open_seen) return;
      open_seen = true;
      if (on_open) {
        open_delivered = true;
        open = on_open;
      }
    }
    if (open) open();
    return;
  }
  if (state != webrtc::DataChannelInterface::kClosed) return;
  webrtc::RTCError reason = channel_->error();
  base::Error err;
  if (!reason.ok()) {
    std::string text = reason.message();
    if (text.empty()) text = webrtc::ToString(reason.type());
    err = base::Error::New(text);
  }
  deliverClose(err);
}

void ChannelCore::deliverClose(const base::Error& err) noexcept {
  std::function<void()> close;
  std::function<void(const base::Error&)> error;
  // Copying a handler may fail for memory; the channel then ends silently,
  // its closing being all that is left to do.
  (void)RunGuarded([&] {
    std::lock_guard lock(mu_);
    if (muted_ || close_seen) return;
    close_seen = true;
    close = on_close;
    if (err) error = on_error;
  });
  // A handler that throws here has nobody left to tell: the channel is
  // ending anyway.
  if (error) (void)RunGuarded([&] { error(err); });
  if (close) (void)RunGuarded([&] { close(); });
}

void ChannelCore::messageReceived(const webrtc::DataBuffer& buffer) {
  std::shared_ptr<std::function<void(const DataChannelMessage&)>> handler;
  {
    std::lock_guard lock(mu_);
    if (muted_) return;
    handler = on_message;
  }
  if (!handler) return;
  (*handler)(DataChannelMessage{buffer.binary, {buffer.data.cdata(), buffer.data.size()}});
}

std::string DataChannelImpl::Label() const { return core_->channel().label(); }

bool DataChannelImpl::Ordered() const { return core_->channel().ordered(); }

std::optional<int> DataChannelImpl::MaxRetransmits() const {
  auto value = core_->channel().maxRetransmitsOpt();
  return value ? std::optional<int>(*value) : std::nullopt;
}

std::optional<int> DataChannelImpl::MaxPacketLifeTimeMs() const {
  auto value = core_->channel().maxPacketLifeTime();
  return value ? std::optional<int>(*value) : std::nullopt;
}

DataChannelState DataChannelImpl::ReadyState() const {
  return fromLibrary(core_->channel().state());
}

uint64_t DataChannelImpl::BufferedAmount() const { return core_->channel().buffered_amount(); }

base::Error DataChannelImpl::send(const uint8_t* data, size_t size, bool binary) {
  webrtc::DataBuffer buffer(::rtc::CopyOnWriteBuffer(data, size), binary);
  if (core_->channel().Send(buffer)) return {};
  // The library says only "false"; tell a closed channel from a full queue.
  if (core_->channel().state() != webrtc::DataChannelInterface::kOpen) {
    return ErrDataChannelNotOpen();
  }
  return ErrDataChannelQueueFull();
}

base::Error DataChannelImpl::SendText(std::string_view text) {
  return send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
}

base::Error DataChannelImpl::SendBinary(std::span<const uint8_t> data) {
  return send(data.data(), data.size(), true);
}

void DataChannelImpl::Close() { core_->channel().Close(); }

void DataChannelImpl::OnOpen(std::function<void()> handler) {
  core_->SetOpenHandler(std::move(handler));
}

void DataChannelImpl::OnClose(std::function<void()> handler) {
  core_->SetCloseHandler(std::move(handler));
}

void DataChannelImpl::OnError(std::function<void(const base::Error&)> handler) {
  core_->SetErrorHandler(std::move(handler));
}

void DataChannelImpl::OnMessage(std::function<void(const DataChannelMessage&)> handler) {
  core_->SetMessageHandler(std::move(handler));
}

}  // namespace velto::rtc::lib
