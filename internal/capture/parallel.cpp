/*
 * Shares indexes out through one atomic counter, from which the caller and its helper threads draw
 * until none remain.
 */
#include "internal/capture/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace velto::capture {

void ParallelFor(int count, int helpers, const ParallelJob& job) {
  if (count <= 0) return;
  // The caller takes pieces too, so count - 1 helpers suffice.
  helpers = std::clamp(helpers, 0, count - 1);
  std::atomic<int> next{0};
  auto drain = [&](int worker) {
    for (int index = next++; index < count; index = next++) job(index, worker);
  };
  // Declared after next and drain, so its destructor joins the threads while both still exist.
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(helpers));
  for (int worker = 1; worker <= helpers; ++worker) threads.emplace_back(drain, worker);
  drain(0);
}

// 0 cores count as one, giving no helpers; 8 give 3.
int HelpersFor(unsigned cores) { return static_cast<int>(std::clamp(cores, 1u, 4u)) - 1; }

}  // namespace velto::capture
