// The two folders a file-channel fuzz target writes around: "dest", where
// transfers may land, and "outside", beside it, where nothing may.
#pragma once

#include <cstddef>
#include <filesystem>

#include "fuzz/fuzz_check.h"

namespace velto::fuzz {

// base holds only the two folders, and "outside" is still empty.
inline void CheckNothingOutsideDest(const std::filesystem::path& base) {
  size_t top = 0;
  for (const auto& item : std::filesystem::directory_iterator(base)) {
    ++top;
    FUZZ_CHECK(item.path().filename() == "dest" || item.path().filename() == "outside");
  }
  FUZZ_CHECK(top == 2);
  FUZZ_CHECK(std::filesystem::is_empty(base / "outside"));
}

}  // namespace velto::fuzz
