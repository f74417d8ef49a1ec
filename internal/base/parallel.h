// Independent pieces of one piece of work (the tiles and bands of a video
// frame, their hashes, their decoding) on every core.
#pragma once

#include <functional>

namespace velto::base {

// Job gets the piece's index and the worker running it: 0 is the caller,
// 1...helpers the threads started for this call.
using ParallelJob = std::function<void(int index, int worker)>;

// Runs job for every index 0...count-1, each once, on the calling thread and
// up to helpers threads made for the call (fewer when there are fewer
// pieces), and returns when all have finished. No thread outlives the call:
// starting one costs tens of microseconds, worth it for pieces of a
// millisecond or more. When a piece throws, the pieces not yet started are
// skipped and the first exception is rethrown here once all have ended.
void ParallelFor(int count, int helpers, const ParallelJob& job);

// Helpers for a machine with cores cores: one per spare core, at most 3
// (beyond that a video frame gains little).
int HelpersFor(unsigned cores);

}  // namespace velto::base
