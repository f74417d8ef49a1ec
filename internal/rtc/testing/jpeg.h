// JPEG pictures for tests of the controller's side, encoded the way a host's
// encoder does it: from BGRX rows.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace velto::rtc::testing {

struct JPEGOptions {
  int subsampling = TJSAMP_420;  // TJSAMP_*
  int quality = 95;              // high, so that colours survive
  int flags = 0;                 // TJFLAG_*
};

// A width x height JPEG of one flat colour. An encoder failure fails the
// running test and gives an empty picture.
std::vector<uint8_t> FlatJPEG(int width, int height, uint8_t b, uint8_t g, uint8_t r,
                              JPEGOptions options = {});

}  // namespace velto::rtc::testing
