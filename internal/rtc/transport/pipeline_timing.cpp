/*
 * Adds up how long each pipeline stage takes and reports count, mean and maximum. Record feeds two
 * sets of totals: one is emptied by Take, the other by the periodic log line, so neither reader
 * disturbs the other. The network stage is derived by pairing FrameSent with FrameReceived through
 * a small table of send times. One mutex guards all of this, while the on/off switch is a separate
 * atomic checked before locking.
 */
#include "internal/rtc/transport/pipeline_timing.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/log.h"

namespace velto::rtc::pipeline {

namespace {

constexpr auto kLogInterval = std::chrono::seconds(10);
// Frames whose send time is remembered for the network stage; a frame is
// matched by its number, so older ones are simply overwritten.
constexpr size_t kSentFrames = 64;

struct Totals {
  uint64_t count = 0;
  Clock::duration sum{};
  Clock::duration max{};
};

struct State {
  std::mutex mu;
  std::array<Totals, kStageCount> stages{};  // since Take
  std::array<Totals, kStageCount> logged{};  // since the last log line
  Clock::time_point lastLog = Clock::now();
  // Slot is frame number modulo kSentFrames; the stored number tells which frame holds it now.
  std::array<std::pair<uint32_t, Clock::time_point>, kSentFrames> sent{};
};

State& state() {
  // Never deleted, so threads still running during exit don't touch a destroyed object.
  static State* s = new State();  // used until exit by any thread
  return *s;
}

bool fromEnvironment() {
  const char* value = std::getenv("VELTO_PIPELINE_TIMING");
  return value && std::strcmp(value, "1") == 0;
}

std::atomic<bool>& enabledFlag() {
  // The environment is read once, on first use; after that only SetEnabled changes the flag.
  static std::atomic<bool> flag{fromEnvironment()};
  return flag;
}

Summary summarise(const std::array<Totals, kStageCount>& totals) {
  Summary out;
  for (size_t i = 0; i < kStageCount; ++i) {
    const Totals& t = totals[i];
    // Skipping empty stages also avoids dividing by zero. Samples of 2 ms and 4 ms give count 2,
    // mean 3 and maximum 4.
    if (t.count == 0) continue;
    out[i].count = t.count;
    out[i].meanMs =
        std::chrono::duration<double, std::milli>(t.sum).count() / static_cast<double>(t.count);
    out[i].maxMs = std::chrono::duration<double, std::milli>(t.max).count();
  }
  return out;
}

void add(Totals& t, Clock::duration took) {
  ++t.count;
  t.sum += took;
  if (took > t.max) t.max = took;
}

}  // namespace

bool Enabled() { return enabledFlag().load(std::memory_order_relaxed); }

void SetEnabled(bool on) { enabledFlag() = on; }

void Record(Stage stage, Clock::duration took) {
  if (!Enabled()) return;
  State& s = state();
  std::string line;
  {
    std::lock_guard lock(s.mu);
    add(s.stages[static_cast<size_t>(stage)], took);
    add(s.logged[static_cast<size_t>(stage)], took);
    const Clock::time_point now = Clock::now();
    // No timer drives the log: the line is written by the first Record after the interval, so an
    // idle pipeline logs nothing.
    if (now - s.lastLog >= kLogInterval) {
      line = "video pipeline (ms, mean/max): " + Format(summarise(s.logged));
      s.logged = {};
      s.lastLog = now;
    }
  }
  // Logged after the mutex is released, so a slow log write doesn't hold up other threads'
  // measurements.
  if (!line.empty()) base::Log(line);
}

void FrameSent(uint32_t frameID, Clock::time_point when) {
  if (!Enabled()) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sent[frameID % kSentFrames] = {frameID, when};
}

void FrameReceived(uint32_t frameID, Clock::time_point when) {
  if (!Enabled()) return;
  State& s = state();
  Clock::duration took;
  {
    std::lock_guard lock(s.mu);
    auto [id, sentAt] = s.sent[frameID % kSentFrames];
    // Frame 70 overwrites frame 6 in slot 6, so a late arrival of 6 finds number 70 and is
    // dropped. The time check is for frame 0, whose number matches a slot never written.
    if (id != frameID || sentAt == Clock::time_point{} || when < sentAt) return;
    took = when - sentAt;
  }
  // Must stay outside the block above: Record locks the same mutex, which is not recursive.
  Record(Stage::Network, took);
}

Summary Take() {
  State& s = state();
  std::lock_guard lock(s.mu);
  Summary out = summarise(s.stages);
  s.stages = {};
  return out;
}

const char* StageName(Stage stage) {
  // Indexed by the enum value, so the order must follow Stage.
  static const char* const names[kStageCount] = {"wait",    "grab",       "encode", "send",
                                                 "network", "reassembly", "decode", "paint"};
  return names[static_cast<size_t>(stage)];
}

std::string Format(const Summary& summary) {
  std::string out;
  for (size_t i = 0; i < kStageCount; ++i) {
    if (summary[i].count == 0) continue;
    char part[64];
    std::snprintf(part, sizeof part, "%s%s %.2f/%.2f", out.empty() ? "" : " ",
                  StageName(static_cast<Stage>(i)), summary[i].meanMs, summary[i].maxMs);
    out += part;
  }
  return out;
}

}  // namespace velto::rtc::pipeline
