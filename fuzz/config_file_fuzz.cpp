// Feeds arbitrary bytes to the configuration-file decoder. Besides memory
// faults it checks that whatever decodes is written back in a form that
// decodes to the same record, and that validation never trips over it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/discovery/config/config_data.h"
#include "internal/discovery/config/config_rules.h"

using velto::discovery::ConfigData;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ConfigData decoded;
  if (velto::discovery::DecodeConfigFile(bytes, decoded)) return 0;

  ConfigData again;
  if (velto::discovery::DecodeConfigFile(velto::discovery::EncodeConfigFile(decoded), again))
    std::abort();
  if (!(again == decoded)) std::abort();

  // A record that validates must stay valid and unchanged when validated again.
  if (!velto::discovery::normalizeConfig(decoded)) {
    ConfigData twice = decoded;
    if (velto::discovery::normalizeConfig(twice)) std::abort();
    if (!(twice == decoded)) std::abort();
  }
  return 0;
}
