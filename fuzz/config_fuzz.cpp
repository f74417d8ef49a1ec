// Reading of the configuration file, whose text a user (or another program)
// may have edited by hand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/discovery/config_data.h"

using namespace velto::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigData config = DefaultConfigData();
  if (DecodeConfigFile(text, config)) return 0;

  // A file the store accepted and wrote back must read back the same.
  const std::string written = EncodeConfigFile(config);
  ConfigData again = DefaultConfigData();
  FUZZ_CHECK(!DecodeConfigFile(written, again));
  FUZZ_CHECK(EncodeConfigFile(again) == written);
  return 0;
}
