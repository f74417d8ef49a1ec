#include "internal/testutil/env.h"

#include <stdlib.h>

#include <random>
#include <system_error>

namespace velto::testutil {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::random_device random;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  // create_directory fails on a folder that exists, so a name is never shared.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = base / (prefix + std::to_string(random()));
    if (std::filesystem::create_directory(path, ec)) return path;
  }
  return {};
}

}  // namespace velto::testutil
