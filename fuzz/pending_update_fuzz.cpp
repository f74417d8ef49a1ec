// The pending-update record ("pending.json") as the updater reads it at
// start-up: whatever decodes writes text that reads back to the same text,
// and its verification never accepts a record that names no staged file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/updater/pending.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<updater::PendingUpdate> pending = updater::DecodePending(text);
  if (!pending.ok()) return 0;

  const std::string encoded = updater::EncodePending(*pending);
  base::Result<updater::PendingUpdate> again = updater::DecodePending(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(updater::EncodePending(*again) == encoded);

  // No updates folder, so no staged file: whatever the record names, it
  // does not verify.
  FUZZ_CHECK(updater::VerifyPending("/nonexistent/velto-fuzz/updates", *pending));
  return 0;
}
