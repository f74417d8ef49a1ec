/*
 * Shares out the indexes 0 to count-1 through one atomic counter, from which the caller and the
 * helper threads each draw their next piece.
 */
#include "internal/base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::base {

void ParallelFor(int count, int helpers, const ParallelJob& job) {
  if (count <= 0) return;
  helpers = std::clamp(helpers, 0, count - 1);
  std::atomic<int> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto drain = [&](int worker) {
    try {
      for (int index = next++; index < count; index = next++) job(index, worker);
    } catch (...) {
      next = count;  // the others stop at their next piece
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    // The jthreads join at the end of this block, so failure is read below only after its last
    // writer has ended.
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(helpers));
    for (int worker = 1; worker <= helpers; ++worker) threads.emplace_back(drain, worker);
    drain(0);
  }
  if (failure) std::rethrow_exception(failure);
}

// Clamping comes before subtracting, so 0 cores count as 1 and give 0 helpers, not a negative
// number.
int HelpersFor(unsigned cores) { return static_cast<int>(std::clamp(cores, 1u, 4u)) - 1; }

}  // namespace velto::base
