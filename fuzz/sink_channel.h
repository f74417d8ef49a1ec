// A "file" data channel for fuzz targets: always open, its sends go nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/rtc/transport/data_channel.h"

namespace velto::fuzz {

// Holds no state, so nothing carries over through it from one fuzz input to the next.
class SinkChannel final : public rtc::DataChannel {
 public:
  std::string Label() const override { return "file"; }
  bool Ordered() const override { return true; }
  // With neither limit set and Ordered true, the channel describes itself as reliable and ordered.
  std::optional<int> MaxRetransmits() const override { return std::nullopt; }
  std::optional<int> MaxPacketLifeTimeMs() const override { return std::nullopt; }
  rtc::DataChannelState ReadyState() const override { return rtc::DataChannelState::Open; }
  uint64_t BufferedAmount() const override { return 0; }
  // An empty Error means success, so code that sends never takes its failure path here.
  base::Error SendText(std::string_view) override { return {}; }
  base::Error SendBinary(std::span<const uint8_t>) override { return {}; }
  void Close() override {}
  // Handlers are dropped, not stored: none is ever called.
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnError(std::function<void(const base::Error&)>) override {}
  void OnMessage(std::function<void(const rtc::DataChannelMessage&)>) override {}
};

}  // namespace velto::fuzz
