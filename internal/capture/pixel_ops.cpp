#include "internal/capture/pixel_ops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTO_CAPTURE_X86 1
#endif

namespace velto::capture::detail {

std::vector<BilinearSample> buildSamples(int src, int dst) {
  std::vector<BilinearSample> samples(static_cast<size_t>(std::max(dst, 0)));
  const double ratio = static_cast<double>(src - 1) / static_cast<double>(std::max(dst - 1, 1));
  for (int i = 0; i < dst; ++i) {
    double p = std::min(static_cast<double>(i) * ratio, static_cast<double>(src - 1));
    auto& s = samples[static_cast<size_t>(i)];
    s.low = static_cast<int>(p);
    s.high = std::min(s.low + 1, src - 1);
    s.weight = static_cast<int>((p - s.low) * 256);
  }
  return samples;
}

namespace {

bool vectorPathsEnabled = true;

// ---- Hashing -------------------------------------------------------------
//
// FNV-1a is one serial multiply per byte, so a single cell cannot go faster
// than the multiplier's latency. The grid has many independent cells,
// though: hashing the cells of a grid row side by side, row by row, keeps
// several multiply chains in flight.

constexpr size_t kLanes = 8;

// Cells that cover the same source rows, hashed in lockstep.
struct LaneGroup {
  int y0 = 0, y1 = 0;
  size_t count = 0;
  std::array<size_t, kLanes> span{};    // index into spans/out
  std::array<size_t, kLanes> offset{};  // first byte of the lane within a row
  std::array<size_t, kLanes> length{};  // bytes per row
};

inline uint64_t fnvBytes(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFNVPrime;
  return h;
}

// Rows [t0, t1) of the group (relative to y0), portable form.
void hashGroupRowsScalar(const uint8_t* pixels, size_t stride, const LaneGroup& g, int t0, int t1,
                         uint64_t* h) {
  size_t common = *std::min_element(g.length.begin(), g.length.begin() + g.count);
  for (int t = t0; t < t1; ++t) {
    const uint8_t* row = pixels + static_cast<size_t>(g.y0 + t) * stride;
    if (g.count == kLanes) {
      uint64_t a0 = h[0], a1 = h[1], a2 = h[2], a3 = h[3], a4 = h[4], a5 = h[5], a6 = h[6],
               a7 = h[7];
      const uint8_t *p0 = row + g.offset[0], *p1 = row + g.offset[1], *p2 = row + g.offset[2],
                    *p3 = row + g.offset[3], *p4 = row + g.offset[4], *p5 = row + g.offset[5],
                    *p6 = row + g.offset[6], *p7 = row + g.offset[7];
      for (size_t i = 0; i < common; ++i) {
        a0 = (a0 ^ p0[i]) * kFNVPrime;
        a1 = (a1 ^ p1[i]) * kFNVPrime;
        a2 = (a2 ^ p2[i]) * kFNVPrime;
        a3 = (a3 ^ p3[i]) * kFNVPrime;
        a4 = (a4 ^ p4[i]) * kFNVPrime;
        a5 = (a5 ^ p5[i]) * kFNVPrime;
        a6 = (a6 ^ p6[i]) * kFNVPrime;
        a7 = (a7 ^ p7[i]) * kFNVPrime;
      }
      h[0] = a0, h[1] = a1, h[2] = a2, h[3] = a3, h[4] = a4, h[5] = a5, h[6] = a6, h[7] = a7;
      for (size_t l = 0; l < kLanes; ++l) {
        h[l] = fnvBytes(h[l], row + g.offset[l] + common, g.length[l] - common);
      }
    } else {
      for (size_t l = 0; l < g.count; ++l) h[l] = fnvBytes(h[l], row + g.offset[l], g.length[l]);
    }
  }
}

#ifdef VELTO_CAPTURE_X86
// GCC 12 warns about the deliberately undefined pass-through operand inside
// its own gather and shift intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Eight lanes per 512-bit register, one register per group, several groups
// in flight. Each step gathers the next 8 bytes of every lane and feeds them
// to the lanes' chains one byte at a time; the bytes past the common length
// of a row are finished in scalar code before the next row starts.
template <size_t G>
__attribute__((target("avx512f,avx512dq"))) void hashGroupsAVX512(const uint8_t* pixels,
                                                                  size_t stride,
                                                                  const LaneGroup* groups, int rows,
                                                                  uint64_t (*h)[kLanes]) {
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(kFNVPrime));
  const __m512i byteMask = _mm512_set1_epi64(0xff);
  __m512i state[G];
  __m512i index[G];
  size_t chunks = SIZE_MAX;
  for (size_t g = 0; g < G; ++g) {
    state[g] = _mm512_loadu_si512(h[g]);
    alignas(64) long long offsets[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      offsets[l] = static_cast<long long>(groups[g].offset[l]);
      chunks = std::min(chunks, groups[g].length[l] / 8);
    }
    index[g] = _mm512_load_si512(offsets);
  }
  bool tails = false;
  for (size_t g = 0; g < G; ++g) {
    for (size_t l = 0; l < kLanes; ++l) tails |= groups[g].length[l] != chunks * 8;
  }
  for (int t = 0; t < rows; ++t) {
    const uint8_t* row[G];
    for (size_t g = 0; g < G; ++g) row[g] = pixels + static_cast<size_t>(groups[g].y0 + t) * stride;
    for (size_t k = 0; k < chunks; ++k) {
      __m512i bytes[G];
      for (size_t g = 0; g < G; ++g) bytes[g] = _mm512_i64gather_epi64(index[g], row[g] + k * 8, 1);
#define VELTO_FNV_STEP(shift)                                                                    \
  for (size_t g = 0; g < G; ++g) {                                                               \
    state[g] = _mm512_ternarylogic_epi64(state[g], _mm512_srli_epi64(bytes[g], shift), byteMask, \
                                         0x78); /* state ^ (bytes & mask) */                     \
    state[g] = _mm512_mullo_epi64(state[g], prime);                                              \
  }
      VELTO_FNV_STEP(0)
      VELTO_FNV_STEP(8)
      VELTO_FNV_STEP(16)
      VELTO_FNV_STEP(24)
      VELTO_FNV_STEP(32)
      VELTO_FNV_STEP(40)
      VELTO_FNV_STEP(48)
      VELTO_FNV_STEP(56)
#undef VELTO_FNV_STEP
    }
    if (tails) {
      for (size_t g = 0; g < G; ++g) {
        alignas(64) uint64_t lanes[kLanes];
        _mm512_store_si512(lanes, state[g]);
        for (size_t l = 0; l < kLanes; ++l) {
          size_t done = chunks * 8;
          lanes[l] =
              fnvBytes(lanes[l], row[g] + groups[g].offset[l] + done, groups[g].length[l] - done);
        }
        state[g] = _mm512_load_si512(lanes);
      }
    }
  }
  for (size_t g = 0; g < G; ++g) _mm512_storeu_si512(h[g], state[g]);
}

#pragma GCC diagnostic pop

bool haveAVX512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return have && vectorPathsEnabled;
}
#endif

}  // namespace

void hashSpans(const uint8_t* pixels, size_t stride, const HashSpan* spans, size_t count,
               uint64_t* out) {
  // Group the spans by their rows, at most eight to a group.
  std::vector<LaneGroup> groups;
  groups.reserve(count / kLanes + 8);
  for (size_t i = 0; i < count; ++i) {
    const HashSpan& s = spans[i];
    auto it = std::find_if(groups.begin(), groups.end(), [&](const LaneGroup& g) {
      return g.y0 == s.y0 && g.y1 == s.y1 && g.count < kLanes;
    });
    if (it == groups.end()) {
      groups.push_back(LaneGroup{});
      it = groups.end() - 1;
      it->y0 = s.y0;
      it->y1 = s.y1;
    }
    it->span[it->count] = i;
    it->offset[it->count] = static_cast<size_t>(s.x0) * 4;
    it->length[it->count] = static_cast<size_t>(s.x1 - s.x0) * 4;
    ++it->count;
  }

  std::vector<std::array<uint64_t, kLanes>> state(groups.size());
  for (auto& s : state) s.fill(kFNVOffsetBasis);

  size_t next = 0;
#ifdef VELTO_CAPTURE_X86
  if (haveAVX512()) {
    // Full groups go through the vector kernel, up to six at once over the
    // rows they have in common; leftover rows finish one group at a time.
    std::vector<size_t> full;
    for (size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].count == kLanes) full.push_back(g);
    }
    std::vector<int> doneRows(groups.size(), 0);
    for (size_t at = 0; at < full.size();) {
      size_t n = std::min<size_t>(6, full.size() - at);
      LaneGroup batch[6];
      uint64_t h[6][kLanes];
      int rows = INT32_MAX;
      for (size_t j = 0; j < n; ++j) {
        batch[j] = groups[full[at + j]];
        std::memcpy(h[j], state[full[at + j]].data(), sizeof h[j]);
        rows = std::min(rows, batch[j].y1 - batch[j].y0);
      }
      switch (n) {
        case 1:
          hashGroupsAVX512<1>(pixels, stride, batch, rows, h);
          break;
        case 2:
          hashGroupsAVX512<2>(pixels, stride, batch, rows, h);
          break;
        case 3:
          hashGroupsAVX512<3>(pixels, stride, batch, rows, h);
          break;
        case 4:
          hashGroupsAVX512<4>(pixels, stride, batch, rows, h);
          break;
        case 5:
          hashGroupsAVX512<5>(pixels, stride, batch, rows, h);
          break;
        default:
          hashGroupsAVX512<6>(pixels, stride, batch, rows, h);
          break;
      }
      for (size_t j = 0; j < n; ++j) {
        std::memcpy(state[full[at + j]].data(), h[j], sizeof h[j]);
        doneRows[full[at + j]] = rows;
      }
      at += n;
    }
    for (size_t g = 0; g < groups.size(); ++g) {
      hashGroupRowsScalar(pixels, stride, groups[g], doneRows[g], groups[g].y1 - groups[g].y0,
                          state[g].data());
    }
    next = groups.size();
  }
#endif
  for (size_t g = next; g < groups.size(); ++g) {
    hashGroupRowsScalar(pixels, stride, groups[g], 0, groups[g].y1 - groups[g].y0, state[g].data());
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t l = 0; l < groups[g].count; ++l) out[groups[g].span[l]] = state[g][l];
  }
}

// ---- Rendering -----------------------------------------------------------

// Multi-versioned for AVX2 where the hardware has it: the loops are written
// so that the compiler can vectorise them, and every version computes the
// same integers. The clones are chosen through an indirect function, which
// only ELF targets have.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define VELTO_PIXEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELTO_PIXEL_CLONES
#endif

namespace {

// A whole BGRA pixel read from the byte buffer it lives in, at any address.
typedef uint32_t SourcePixel __attribute__((may_alias, aligned(1)));

// One source row interpolated horizontally over n output columns: per
// column, in canvas order (red, green, blue, alpha), P0 x (256 - wx) +
// P1 x wx, which stays below 65,536. The alpha field is 255 x 256 so that
// the vertical half yields 255.

void horizontalPassPlain(const SourcePixel* row, const int* low, const int* high, const int* weight,
                         size_t from, size_t n, uint16_t* out) {
  for (size_t i = from; i < n; ++i) {
    uint32_t a = row[low[i]], b = row[high[i]];
    uint32_t wb = static_cast<uint32_t>(weight[i]), wa = 256 - wb;
    out[i * 4 + 0] = static_cast<uint16_t>(((a >> 16) & 0xff) * wa + ((b >> 16) & 0xff) * wb);
    out[i * 4 + 1] = static_cast<uint16_t>(((a >> 8) & 0xff) * wa + ((b >> 8) & 0xff) * wb);
    out[i * 4 + 2] = static_cast<uint16_t>((a & 0xff) * wa + (b & 0xff) * wb);
    out[i * 4 + 3] = 255 * 256;
  }
}

#ifdef VELTO_CAPTURE_X86
// Eight columns at a time: fetch both source pixels, reorder them to red,
// green, blue with alpha 255, and let one multiply-add per pixel and pair
// of channels form P0 x (256 - wx) + P1 x wx in 32 bits. When the eight
// columns read within 16 neighbouring source pixels (any scale from 0.5
// up), two plain loads and permutes fetch them; gathers are much slower.
__attribute__((target("avx2"))) size_t horizontalPassAVX2(const SourcePixel* row, size_t rowPixels,
                                                          const int* low, const int* high,
                                                          const int* weight, size_t n,
                                                          uint16_t* out) {
  const int* base = reinterpret_cast<const int*>(row);
  const __m256i toRGBA = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2,
                                          1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i full = _mm256_set1_epi32(256);
  const __m256i seven = _mm256_set1_epi32(7);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low + i));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + i));
    __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + i));
    __m256i a, b;
    const int first = low[i];
    if (high[i + 7] - first < 16 && static_cast<size_t>(first) + 16 <= rowPixels) {
      __m256i near0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + first));
      __m256i near1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + first + 8));
      __m256i start = _mm256_set1_epi32(first);
      __m256i rl = _mm256_sub_epi32(lo, start), rh = _mm256_sub_epi32(hi, start);
      // vpermd reads only the index's low three bits; the blend picks the
      // second register for offsets 8 to 15.
      a = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(near0, rl),
                             _mm256_permutevar8x32_epi32(near1, rl), _mm256_cmpgt_epi32(rl, seven));
      b = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(near0, rh),
                             _mm256_permutevar8x32_epi32(near1, rh), _mm256_cmpgt_epi32(rh, seven));
    } else {
      a = _mm256_i32gather_epi32(base, lo, 4);
      b = _mm256_i32gather_epi32(base, hi, 4);
    }
    a = _mm256_or_si256(_mm256_shuffle_epi8(a, toRGBA), alpha);
    b = _mm256_or_si256(_mm256_shuffle_epi8(b, toRGBA), alpha);
    // Per pixel the 16-bit pair (256 - w, w), repeated for its 4 channels.
    __m256i pair = _mm256_or_si256(_mm256_sub_epi32(full, w), _mm256_slli_epi32(w, 16));
    __m256i pairsLo = _mm256_unpacklo_epi32(pair, pair);  // pixels 0,0,1,1 | 4,4,5,5
    __m256i pairsHi = _mm256_unpackhi_epi32(pair, pair);  // pixels 2,2,3,3 | 6,6,7,7
    __m256i abLo = _mm256_unpacklo_epi8(a, b);            // channel pairs of pixels 0,1 | 4,5
    __m256i abHi = _mm256_unpackhi_epi8(a, b);            // pixels 2,3 | 6,7
    __m256i h0 = _mm256_madd_epi16(_mm256_unpacklo_epi8(abLo, zero),
                                   _mm256_unpacklo_epi64(pairsLo, pairsLo));  // pixel 0 | 4
    __m256i h1 = _mm256_madd_epi16(_mm256_unpackhi_epi8(abLo, zero),
                                   _mm256_unpackhi_epi64(pairsLo, pairsLo));  // pixel 1 | 5
    __m256i h2 = _mm256_madd_epi16(_mm256_unpacklo_epi8(abHi, zero),
                                   _mm256_unpacklo_epi64(pairsHi, pairsHi));  // pixel 2 | 6
    __m256i h3 = _mm256_madd_epi16(_mm256_unpackhi_epi8(abHi, zero),
                                   _mm256_unpackhi_epi64(pairsHi, pairsHi));  // pixel 3 | 7
    __m256i p01 = _mm256_packus_epi32(h0, h1);                                // pixels 0,1 | 4,5
    __m256i p23 = _mm256_packus_epi32(h2, h3);                                // pixels 2,3 | 6,7
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4),
                        _mm256_permute2x128_si256(p01, p23, 0x20));  // pixels 0-3
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4 + 16),
                        _mm256_permute2x128_si256(p01, p23, 0x31));  // pixels 4-7
  }
  return i;
}

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have && vectorPathsEnabled;
}
#endif

void horizontalPass(const SourcePixel* row, size_t rowPixels, const int* low, const int* high,
                    const int* weight, size_t n, uint16_t* out) {
  size_t done = 0;
#ifdef VELTO_CAPTURE_X86
  if (haveAVX2()) done = horizontalPassAVX2(row, rowPixels, low, high, weight, n, out);
#else
  (void)rowPixels;
#endif
  horizontalPassPlain(row, low, high, weight, done, n, out);
}

// The vertical half of the same formula, for 4 x n fields:
// (H0 x (256 - wy) + H1 x wy + 32768) >> 16.
VELTO_PIXEL_CLONES
void verticalPass(const uint16_t* top, const uint16_t* bottom, int wy, size_t fields,
                  uint8_t* out) {
  const uint32_t a = static_cast<uint32_t>(256 - wy);
  const uint32_t b = static_cast<uint32_t>(wy);
  for (size_t i = 0; i < fields; ++i) {
    out[i] = static_cast<uint8_t>((top[i] * a + bottom[i] * b + 32768u) >> 16);
  }
}

}  // namespace

// The formula is separable without loss: the four-term sum equals
// (256 - wy) x H(low row) + wy x H(high row), with H the exact horizontal
// sums, so each source row is interpolated once and shared by the output
// rows that use it.
void scaleBGRARegion(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                     const std::vector<BilinearSample>& xs, const std::vector<BilinearSample>& ys,
                     int x0, int y0, int x1, int y1) {
  static_assert(std::endian::native == std::endian::little, "fields are read as uint16 pairs");
  const size_t n = static_cast<size_t>(x1 - x0);
  if (n == 0 || y1 <= y0) return;
  // The column samples of the rectangle as plain arrays keep the inner
  // loop free of structure access.
  std::vector<int> low(n), high(n), weight(n);
  for (size_t i = 0; i < n; ++i) {
    const BilinearSample& s = xs[static_cast<size_t>(x0) + i];
    low[i] = s.low;
    high[i] = s.high;
    weight[i] = s.weight;
  }
  std::vector<uint16_t> rows[2] = {std::vector<uint16_t>(n * 4), std::vector<uint16_t>(n * 4)};
  int cached[2] = {-1, -1};
  auto rowFor = [&](int sourceRow) -> const uint16_t* {
    for (int i = 0; i < 2; ++i) {
      if (cached[i] == sourceRow) return rows[i].data();
    }
    return nullptr;
  };
  for (int y = y0; y < y1; ++y) {
    const BilinearSample& sy = ys[static_cast<size_t>(y)];
    // Keep the buffer still needed by this output row; refill the other.
    for (int want : {sy.low, sy.high}) {
      if (rowFor(want)) continue;
      int slot = (cached[0] == sy.low || cached[0] == sy.high) ? 1 : 0;
      const auto* pixels32 =
          reinterpret_cast<const SourcePixel*>(src + static_cast<size_t>(want) * srcStride);
      horizontalPass(pixels32, srcStride / 4, low.data(), high.data(), weight.data(), n,
                     rows[slot].data());
      cached[slot] = want;
    }
    verticalPass(rowFor(sy.low), rowFor(sy.high), sy.weight, n * 4,
                 dst + static_cast<size_t>(y) * dstStride + static_cast<size_t>(x0) * 4);
  }
}

void useVectorPaths(bool enabled) { vectorPathsEnabled = enabled; }

}  // namespace velto::capture::detail
