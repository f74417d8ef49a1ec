// A plain controller peer for host tests: a peer connection from the
// loopback API with the controller's channels, offers complete with
// candidates, and a record of what the host sends back.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/protocol/video.h"
#include "internal/rtc/transport/options.h"
#include "internal/rtc/transport/peer_connection.h"

namespace velto::rtc::testing {

// Generous: the machine may be busy with other builds.
inline constexpr std::chrono::seconds kPatience{60};

// Polls until done() holds or kPatience has passed.
bool WaitUntil(const std::function<bool()>& done);

struct ChannelSpec {
  std::string label;
  DataChannelInit init;
  std::string key;  // how the test names it; the label when empty
};

// "video", "control" and "file", ordered and reliable.
std::vector<ChannelSpec> ControllerChannels();

class TestController {
 public:
  explicit TestController(std::shared_ptr<Api> api);
  ~TestController();

  // Creates the connection and the channels and returns the offer with its
  // candidates.
  base::Result<std::string> MakeOffer(
      const std::vector<ChannelSpec>& channels = ControllerChannels());
  base::Error ApplyAnswer(const std::string& sdp);
  // Waits until every channel named by key is open.
  bool WaitOpen(const std::vector<std::string>& labels);

  base::Error SendControl(const std::string& text);
  base::Error SendBinary(const std::string& label, const std::string& bytes);

  // Waits for a control message (after skip earlier ones) whose "type" is
  // type and which satisfies match; nullopt on timeout.
  std::optional<base::json::Value> WaitControl(
      const std::string& type, const std::function<bool(const base::json::Value&)>& match = nullptr,
      std::chrono::steady_clock::duration patience = kPatience);
  std::vector<base::json::Value> ControlMessages(const std::string& type);

  // Tiles joined from the video channel so far.
  std::vector<protocol::CompleteTile> Tiles();
  // Reassembly errors (none expected).
  std::vector<std::string> VideoErrors();

  // Closes when the "control" channel closes or the connection fails.
  base::DoneSignal& Ended() { return ended_; }
  // By key (see ChannelSpec).
  std::shared_ptr<DataChannel> Channel(const std::string& key);
  void Close();

 private:
  void watch(const std::shared_ptr<DataChannel>& channel, const std::string& key);

  std::shared_ptr<Api> api_;
  std::shared_ptr<PeerConnection> pc_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DataChannel>> channels_;
  std::map<std::string, bool> open_;
  std::vector<base::json::Value> control_;
  protocol::TileReassembler joiner_;
  std::vector<protocol::CompleteTile> tiles_;
  std::vector<std::string> videoErrors_;
  base::DoneSignal ended_;
};

}  // namespace velto::rtc::testing
