// Where the time of a screen change goes on its way to the controller's
// canvas, stage by stage, for finding and removing latency.
//
// Off unless VELTO_PIPELINE_TIMING=1 is in the environment at start or a
// program turns it on (the session benchmark). Then each stage's time is
// added up per frame or tile, and every 10 seconds a log line shows the
// means and maxima of the stages this process saw: a host logs the host's
// stages, a controller its own. The network stage is known only when one
// process is both ends (the benchmark). Safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace velto::rtc::pipeline {

enum class Stage {
  Wait,        // host: the first change report to the start of its capture
  Grab,        // host: copying the screen
  Encode,      // host: hashing, converting and JPEG-encoding the tiles
  Send,        // host: framing the tiles and handing them to the channel
  Network,     // host's last chunk handed over to the controller's last chunk in
  Reassembly,  // controller: a tile's first chunk in to its last
  Decode,      // controller: JPEG to BGRA
  Paint,       // controller: copying into the canvas
};
inline constexpr size_t kStageCount = 8;

using Clock = std::chrono::steady_clock;

bool Enabled();
void SetEnabled(bool on);

void Record(Stage stage, Clock::duration took);
// The host handed the last chunk of frame frameID to the channel at when.
void FrameSent(uint32_t frameID, Clock::time_point when);
// The controller received the last chunk of frame frameID at when; records
// Network when this process sent that frame.
void FrameReceived(uint32_t frameID, Clock::time_point when);

struct StageFigures {
  uint64_t count = 0;
  double meanMs = 0;
  double maxMs = 0;
};
using Summary = std::array<StageFigures, kStageCount>;

// The figures since the last call (or since start), forgetting them.
Summary Take();
// "wait 2.1/7.9 grab 0.8/1.2 ..." (mean/max in milliseconds) for the stages
// that have figures.
std::string Format(const Summary& summary);
const char* StageName(Stage stage);

}  // namespace velto::rtc::pipeline
