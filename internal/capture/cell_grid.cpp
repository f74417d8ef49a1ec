/*
 * Cuts a picture into grid cells, ties each cell to the source pixels that decide it, and compares
 * hashes of those pixels between passes. Hashes are ordered by position in their layout while the
 * memory is ordered by grid index, so a hash array is only meaningful together with the layout it
 * was made from.
 */
#include "internal/capture/cell_grid.h"

namespace velto::capture::detail {
namespace {

// The last source index an output index reads: its second sample only when
// that carries weight.
int lastSourceIndex(const BilinearSample& s) { return s.weight != 0 ? s.high : s.low; }

}  // namespace

CellLayout LayOutCells(int outW, int outH, const std::vector<BilinearSample>& xs,
                       const std::vector<BilinearSample>& ys) {
  const bool scaled = !xs.empty();
  CellLayout layout;
  for (int r = 0; r < kGridRows; ++r) {
    for (int c = 0; c < kGridColumns; ++c) {
      // Neighbouring cells compute their common edge with the same formula, so they leave no gap:
      // width 100 gives 0, 12, 25, 37 and so on up to 100. At width 1 only column 7 gets a pixel.
      int x0 = outW * c / kGridColumns, x1 = outW * (c + 1) / kGridColumns;
      int y0 = outH * r / kGridRows, y1 = outH * (r + 1) / kGridRows;
      if (x0 >= x1 || y0 >= y1) continue;
      HashSpan source{x0, y0, x1, y1};
      if (scaled) {
        // The rectangles of neighbours may overlap, as one source pixel can feed output pixels of
        // two cells.
        source.x0 = xs[static_cast<size_t>(x0)].low;
        source.x1 = lastSourceIndex(xs[static_cast<size_t>(x1 - 1)]) + 1;
        source.y0 = ys[static_cast<size_t>(y0)].low;
        source.y1 = lastSourceIndex(ys[static_cast<size_t>(y1 - 1)]) + 1;
      }
      layout.Cells[layout.Count] =
          GridCell{static_cast<uint8_t>(r * kGridColumns + c), x0, y0, x1, y1};
      layout.Sources[layout.Count] = source;
      ++layout.Count;
    }
  }
  return layout;
}

CellHashes HashCells(const uint8_t* pixels, size_t stride, const CellLayout& layout) {
  CellHashes hashes;
  hashSpans(pixels, stride, layout.Sources.data(), layout.Count, hashes.data());
  return hashes;
}

std::vector<GridCell> CellMemory::Changed(const CellLayout& layout, const CellHashes& fresh) const {
  std::vector<GridCell> changed;
  for (size_t i = 0; i < layout.Count; ++i) {
    if (fresh[i] != byIndex_[layout.Cells[i].Index]) changed.push_back(layout.Cells[i]);
  }
  return changed;
}

void CellMemory::Store(const CellLayout& layout, const CellHashes& fresh) {
  for (size_t i = 0; i < layout.Count; ++i) byIndex_[layout.Cells[i].Index] = fresh[i];
}

}  // namespace velto::capture::detail
