// The full path of the running executable.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace velto::base::win32 {

// Long paths (beyond MAX_PATH) included.
base::Result<std::string> ExecutablePath();

}  // namespace velto::base::win32
