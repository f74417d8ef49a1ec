// Two ends of an in-memory data channel for transport tests. What one end
// sends reaches the other end's message handler in order, on a delivery
// thread of that end (as the library delivers on its own thread); the
// buffered amount is what has been sent and not yet delivered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/rtc/transport/data_channel.h"

namespace velto::rtc::filetransfer::testing {

class FakeChannel final : public DataChannel {
 public:
  FakeChannel();
  ~FakeChannel() override;

  std::string Label() const override { return "file"; }
  bool Ordered() const override { return true; }
  std::optional<int> MaxRetransmits() const override { return std::nullopt; }
  std::optional<int> MaxPacketLifeTimeMs() const override { return std::nullopt; }
  DataChannelState ReadyState() const override { return state_.load(); }
  uint64_t BufferedAmount() const override;
  base::Error SendText(std::string_view text) override;
  base::Error SendBinary(std::span<const uint8_t> data) override;
  void Close() override;
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnError(std::function<void(const base::Error&)>) override {}
  void OnMessage(std::function<void(const DataChannelMessage&)> handler) override;

  // Ends delivery to this end and waits for a handler still running, as
  // closing a connection does.
  void Stop();
  // Holds back what this end would deliver, as a congested link does, until
  // Resume.
  void Pause();
  void Resume();
  // Every message this end has delivered, and the texts among them.
  std::vector<std::string> DeliveredTexts();
  // Delivers a message to this end's handler as if the peer had sent it.
  void Inject(bool binary, std::vector<uint8_t> bytes);

 private:
  friend void Connect(FakeChannel& a, FakeChannel& b);
  struct Item {
    bool binary;
    std::vector<uint8_t> bytes;
  };
  void deliverLoop();
  void enqueue(bool binary, std::vector<uint8_t> bytes);
  base::Error send(bool binary, std::span<const uint8_t> data);

  FakeChannel* peer_ = nullptr;
  std::atomic<DataChannelState> state_{DataChannelState::Open};
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  uint64_t queuedBytes_ = 0;
  bool paused_ = false;
  bool stop_ = false;
  std::vector<std::string> texts_;
  std::function<void(const DataChannelMessage&)> handler_;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  std::thread delivery_;
};

// The two ends of one channel.
struct ChannelPair {
  ChannelPair();
  std::shared_ptr<FakeChannel> a = std::make_shared<FakeChannel>();
  std::shared_ptr<FakeChannel> b = std::make_shared<FakeChannel>();
};

}  // namespace velto::rtc::filetransfer::testing
