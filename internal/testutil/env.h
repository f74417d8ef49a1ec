// Test-only: the process's environment and private temporary folders, the
// same way on every platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velto::testutil {

// Sets name to value, or removes it with nullopt.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// A new, empty folder in the system's temporary folder whose name starts
// with prefix; empty when none could be made.
std::filesystem::path MakeTempDir(const std::string& prefix);

}  // namespace velto::testutil
