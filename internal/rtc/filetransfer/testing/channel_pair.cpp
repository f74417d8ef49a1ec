/*
 * Carries messages between two linked ends within one process. Sending copies the bytes into the
 * peer's queue; the peer's own thread takes them out one at a time and calls its handler without
 * holding the lock. The mutex of an end guards its queue, byte count, handler and flags, while the
 * open state is atomic. Connect must run before anything is sent, closed or measured, since those
 * steps follow the peer pointer.
 */
#include "internal/rtc/filetransfer/testing/channel_pair.h"

namespace velto::rtc::filetransfer::testing {

// delivery_ is the last member declared, so what the thread uses is built before it starts.
FakeChannel::FakeChannel() : delivery_([this] { deliverLoop(); }) {}

FakeChannel::~FakeChannel() { Stop(); }

void FakeChannel::Stop() {
  {
    // Released before the join below, because the loop needs this lock to see stop_.
    std::lock_guard lock(mu_);
    stop_ = true;
    wake_.notify_all();
  }
  // The last owner may be a handler on the delivery thread itself.
  if (!delivery_.joinable()) return;
  if (delivery_.get_id() == std::this_thread::get_id()) {
    gone_->store(true);
    delivery_.detach();
  } else {
    delivery_.join();
  }
}

void Connect(FakeChannel& a, FakeChannel& b) {
  a.peer_ = &b;
  b.peer_ = &a;
}

ChannelPair::ChannelPair() { Connect(*a, *b); }

uint64_t FakeChannel::BufferedAmount() const {
  // What this end sent is queued at the peer's end until delivered.
  std::lock_guard lock(peer_->mu_);
  return peer_->queuedBytes_;
}

base::Error FakeChannel::send(bool binary, std::span<const uint8_t> data) {
  if (state_.load() != DataChannelState::Open) return base::MakeError("data channel is not open");
  peer_->enqueue(binary, std::vector<uint8_t>(data.begin(), data.end()));
  return {};
}

base::Error FakeChannel::SendText(std::string_view text) {
  return send(false, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

base::Error FakeChannel::SendBinary(std::span<const uint8_t> data) { return send(true, data); }

void FakeChannel::Close() {
  state_ = DataChannelState::Closed;
  peer_->state_ = DataChannelState::Closed;
  // One lock is held at a time, so both ends closing at once cannot deadlock.
  for (FakeChannel* end : {this, peer_}) {
    std::lock_guard lock(end->mu_);
    end->queue_.clear();
    end->queuedBytes_ = 0;
  }
}

void FakeChannel::OnMessage(std::function<void(const DataChannelMessage&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeChannel::Pause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void FakeChannel::Resume() {
  std::lock_guard lock(mu_);
  paused_ = false;
  wake_.notify_all();
}

std::vector<std::string> FakeChannel::DeliveredTexts() {
  std::lock_guard lock(mu_);
  return texts_;
}

void FakeChannel::Inject(bool binary, std::vector<uint8_t> bytes) {
  // Bypasses the open check in send, so it still queues after Close.
  enqueue(binary, std::move(bytes));
}

void FakeChannel::enqueue(bool binary, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  queuedBytes_ += bytes.size();
  queue_.push_back(Item{binary, std::move(bytes)});
  wake_.notify_all();
}

void FakeChannel::deliverLoop() {
  // This copy keeps the flag alive after the handler has destroyed this end.
  std::shared_ptr<std::atomic<bool>> gone = gone_;
  for (;;) {
    Item item;
    std::function<void(const DataChannelMessage&)> handler;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stop_ || (!paused_ && !queue_.empty()); });
      if (stop_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      handler = handler_;
      if (!item.binary) texts_.emplace_back(item.bytes.begin(), item.bytes.end());
    }
    if (handler) handler(DataChannelMessage{item.binary, item.bytes});
    if (gone->load()) return;  // the handler dropped the last owner of this end
    std::lock_guard lock(mu_);
    // Close may have zeroed the count while the handler ran; the clamp keeps the unsigned value
    // from wrapping.
    queuedBytes_ -= std::min<uint64_t>(queuedBytes_, item.bytes.size());
  }
}

}  // namespace velto::rtc::filetransfer::testing
