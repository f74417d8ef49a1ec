/*
 * Plays the controller's end of a connection: it makes the offer, takes the host's answer and
 * records what arrives on the channels. MakeOffer comes first, then ApplyAnswer, then WaitOpen
 * before anything is sent. Channel handlers write the records under mu_, and the accessors return
 * copies taken under the same mutex. The waiting methods poll those records every 5 ms instead of
 * being notified.
 */
#include "internal/rtc/testing/test_controller.h"

#include <dirent.h>

#include <thread>

#include "internal/base/context.h"
#include "internal/rtc/transport/gather.h"

namespace velto::rtc::testing {

// The condition is tested before the deadline, so done() runs at least once and a condition that
// already holds returns without sleeping. done() is called with no lock held here and has to take
// the locks it needs.
bool WaitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<ChannelSpec> ControllerChannels() {
  return {{"video", {}, ""}, {"control", {}, ""}, {"file", {}, ""}};
}

TestController::TestController(std::shared_ptr<Api> api) : api_(std::move(api)) {}

// The handlers capture a bare this, so the connection is closed before the members they use are
// destroyed.
TestController::~TestController() { Close(); }

// Channels are filed under the test's key, not their label, and the handlers choose how to treat a
// message by that key. A channel with another label but the key "control" is therefore recorded as
// the control channel.
void TestController::watch(const std::shared_ptr<DataChannel>& channel, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    channels_[key] = channel;
  }
  channel->OnOpen([this, key] {
    std::lock_guard lock(mu_);
    open_[key] = true;
  });
  if (key == "control") channel->OnClose([this] { ended_.Close(); });
  channel->OnMessage([this, key](const DataChannelMessage& m) {
    const std::string& label = key;
    std::lock_guard lock(mu_);
    // Only text on "control" and binary on "video" are recorded. Anything else, including control
    // text that does not parse, is dropped without an error.
    if (label == "control" && !m.binary) {
      auto value = base::json::Parse(m.text());
      if (value.ok()) control_.push_back(*value);
    } else if (label == "video" && m.binary) {
      // A push can succeed without yielding a tile, while more data is needed; only a completed
      // tile is stored.
      auto pushed = joiner_.Push(m.data);
      if (!pushed.ok()) {
        videoErrors_.push_back(pushed.error().Message());
      } else if (*pushed) {
        tiles_.push_back(std::move(**pushed));
      }
    }
  });
}

base::Result<std::string> TestController::MakeOffer(const std::vector<ChannelSpec>& channels) {
  auto pc = api_->NewPeerConnection(Configuration{});
  if (!pc.ok()) return pc.error();
  pc_ = *pc;
  pc_->OnConnectionStateChange([this](PeerConnectionState state) {
    if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed) {
      ended_.Close();
    }
  });
  // Channels are created and given their handlers before CreateOffer, so the offer covers them and
  // no early event is missed.
  for (const ChannelSpec& spec : channels) {
    auto channel = pc_->CreateDataChannel(spec.label, spec.init);
    if (!channel.ok()) return channel.error();
    watch(*channel, spec.key.empty() ? spec.label : spec.key);
  }
  auto offer = pc_->CreateOffer();
  if (!offer.ok()) return offer.error();
  auto finish = waitICEGather(base::Context(), pc_, std::chrono::milliseconds(1500), true);
  if (base::Error err = finish(*offer)) return err;
  auto local = pc_->LocalDescription();
  if (!local) return base::MakeError("no local offer");
  return local->sdp;
}

base::Error TestController::ApplyAnswer(const std::string& sdp) {
  // Needs an earlier MakeOffer that created pc_.
  return pc_->SetRemoteDescription({SDPType::Answer, sdp});
}

bool TestController::WaitOpen(const std::vector<std::string>& labels) {
  return WaitUntil([&] {
    std::lock_guard lock(mu_);
    for (const std::string& label : labels) {
      // Indexing adds a false entry for a label not seen yet, so a misspelt one makes the wait run
      // out and return false.
      if (!open_[label]) return false;
    }
    return true;
  });
}

std::shared_ptr<DataChannel> TestController::Channel(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(key);
  return it == channels_.end() ? nullptr : it->second;
}

base::Error TestController::SendControl(const std::string& text) {
  auto channel = Channel("control");
  if (!channel) return base::MakeError("no control channel");
  return channel->SendText(text);
}

base::Error TestController::SendBinary(const std::string& label, const std::string& bytes) {
  auto channel = Channel(label);
  if (!channel) return base::MakeError("no such channel");
  return channel->SendBinary({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::vector<base::json::Value> TestController::ControlMessages(const std::string& type) {
  std::lock_guard lock(mu_);
  std::vector<base::json::Value> out;
  for (const auto& v : control_) {
    if (v.is_object() && v.contains("type") && v["type"] == type) out.push_back(v);
  }
  return out;
}

std::optional<base::json::Value> TestController::WaitControl(
    const std::string& type, const std::function<bool(const base::json::Value&)>& match,
    std::chrono::steady_clock::duration patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  // Every round rescans the record from its start, so a repeated call can return the same message
  // again; match has to tell them apart. With zero patience nothing is looked at.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& v : ControlMessages(type)) {
      if (!match || match(v)) return v;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::vector<protocol::CompleteTile> TestController::Tiles() {
  std::lock_guard lock(mu_);
  return tiles_;
}

std::vector<std::string> TestController::VideoErrors() {
  std::lock_guard lock(mu_);
  return videoErrors_;
}

void TestController::Close() {
  if (pc_) pc_->Close();
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    // The map is emptied under the lock but the channel references are dropped after it, so no
    // channel is destroyed while mu_ is held. A second Close finds no connection and an empty map.
    channels.swap(channels_);
  }
  channels.clear();
  pc_.reset();
}

}  // namespace velto::rtc::testing
