// Runs the independent pieces of one encoder pass (JPEG tiles, bands of a
// full frame, the hashes) on every core.
#pragma once

#include <functional>

namespace velto::capture {

// Job gets the piece's index and the worker running it: 0 is the caller,
// 1...helpers the threads started for this call.
using ParallelJob = std::function<void(int index, int worker)>;

// Runs job for every index 0...count-1, each once, on the calling thread and
// up to helpers threads made for the call (fewer when there are fewer
// pieces), and returns when all have finished. No thread outlives the call:
// starting one costs tens of microseconds, against milliseconds of JPEG
// work for a pass that has several pieces. job must not throw.
void ParallelFor(int count, int helpers, const ParallelJob& job);

// Helpers for a machine with cores cores: one per spare core, at most 3
// (beyond that a pass of 48 tiles gains little).
int HelpersFor(unsigned cores);

}  // namespace velto::capture
