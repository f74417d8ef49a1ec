// What other threads hand the launcher: consent questions and device-online
// notices from the host's workers (Events), and work for the UI thread
// (WorkQueue).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"

namespace velto::winui {

// How long a consent question waits for the local user.
inline constexpr std::chrono::seconds kConsentTimeout{25};
inline constexpr size_t kEventQueueCapacity = 32;

// A yes/no answer with room for exactly one: the UI thread offers it without
// waiting even when the asking side has stopped listening.
class ConsentAnswer {
 public:
  // False when an answer is there already.
  bool Offer(bool accepted);
  // The answer, or nothing once ctx ends first.
  std::optional<bool> Wait(const base::Context& ctx);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Event {
  std::string DeviceID;
  std::string Name;
  bool Consent = false;  // a consent request; otherwise a device-online notice
  std::shared_ptr<ConsentAnswer> Result;
  base::Context Context;  // the request's, with its deadline
};

class Events {
 public:
  explicit Events(size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}

  // Asks the local user whether the device may connect; at most 25 seconds
  // (less when ctx ends first). False when nobody answered in time.
  bool Confirm(const base::Context& ctx, const std::string& name, const std::string& deviceID);
  // Queues a notice; dropped when the queue is full.
  void DeviceOnline(const std::string& deviceID, const std::string& name);

  // The next event, or nothing once ctx ends.
  std::optional<Event> Next(const base::Context& ctx);

 private:
  // Queues e, waiting for room until e's context ends; false then.
  bool send(Event e);

  size_t capacity_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv_ = std::make_shared<std::condition_variable>();
  std::deque<Event> queue_;
};

// Work items for the UI thread. Items run in order; once stopped the queue
// refuses new work and drops what waits. wake is called once per accepted
// item, from the enqueuing thread, and must make the UI thread call Drain.
class WorkQueue {
 public:
  explicit WorkQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  bool Enqueue(std::function<void()> work);
  // On the UI thread: runs what is queued, checking for a stop before each.
  void Drain();
  void Stop();
  bool Stopped() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  bool stopped_ = false;
};

}  // namespace velto::winui
