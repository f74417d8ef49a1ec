// The pixel loops of the diff encoder: hashing grid cells of the captured
// picture, sample tables for scaling, and rendering BGRA rectangles into the
// RGBA canvas. They run on every frame, so they have fast paths; each fast
// path gives exactly the result of the plain loop it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::capture::detail {

inline constexpr uint64_t kFNVOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

// Where one output pixel takes its source along one axis.
struct BilinearSample {
  int low = 0;     // first source index
  int high = 0;    // second source index, at most the last index
  int weight = 0;  // 0...255: share of high in 1/256 units
};

// One entry per output index (dst entries) for an axis of src source pixels;
// the first output pixel samples the first source pixel, the last the last.
std::vector<BilinearSample> buildSamples(int src, int dst);

// A rectangle of source pixels to hash, end exclusive.
struct HashSpan {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// FNV-1a of each span's bytes (row by row, 4 bytes per pixel as stored) into
// out[i]. Spans may overlap. pixels has rows of stride bytes.
void hashSpans(const uint8_t* pixels, size_t stride, const HashSpan* spans, size_t count,
               uint64_t* out);

// Renders the output rectangle [x0, x1) x [y0, y1) of the scaled picture into
// the canvas by bilinear sampling of the BGRA source with 8-bit weights.
void scaleBGRARegion(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                     const std::vector<BilinearSample>& xs, const std::vector<BilinearSample>& ys,
                     int x0, int y0, int x1, int y1);

// Turns the instruction-set specific paths off (false) or back on, so that
// tests can check the portable paths on any machine. Not for concurrent use
// with the functions above.
void useVectorPaths(bool enabled);

}  // namespace velto::capture::detail
