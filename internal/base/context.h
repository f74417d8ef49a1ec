// Cancellation contexts: a done signal that can be cancelled explicitly, by a
// deadline, or by its parent. Everything that waits takes a Context and also
// waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace velto::base {

namespace detail {
struct ContextState;
}

// The error of a context cancelled by its cancel function or its parent.
const Error& ContextCanceled();  // "context canceled"
// The error of a context whose deadline passed.
const Error& ContextDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never done.
  Context();
  static Context Background() { return Context(); }

  bool IsDone() const;
  // Empty while live; ContextCanceled or ContextDeadlineExceeded once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The signal that closes when the context is done.
  DoneSignal& Done() const;

  void Wait() const { Done().Wait(); }
  // True when the context is done within the timeout.
  bool WaitFor(Clock::duration timeout) const { return Done().WaitFor(timeout); }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

// A child that is done when cancel is called or the parent is done. Calling
// cancel more than once is harmless; call it when the work is over so that
// the parent forgets the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at the deadline (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace velto::base
