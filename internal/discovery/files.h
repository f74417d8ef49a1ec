// Whole-file reads and writes that never leave a half-written file behind.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::discovery {

// The cause inside the error of a read of a file that does not exist
// (check with Error::Is).
const base::Error& ErrFileNotExist();
// The cause inside the error of PublishFileExclusive when the file exists.
const base::Error& ErrFileExist();

// The whole content of the file at path.
base::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file at path with text atomically: the folder is created
// (owner-only) as needed, text goes to a new owner-only temporary file named
// temp_prefix plus a random suffix in the same folder, is flushed to stable
// storage and renamed onto path. The temporary file is removed on every
// failure, and a failure leaves the old file as it was.
base::Error WriteFileAtomic(const std::string& path, std::string_view text,
                            std::string_view temp_prefix);

// Creates the file at path with bytes, owner-only, only if no file of that
// name exists (ErrFileExist otherwise). The file never appears partly
// written, so a concurrent reader sees either nothing or all of it.
base::Error PublishFileExclusive(const std::string& path, std::string_view bytes,
                                 std::string_view temp_prefix);

}  // namespace velto::discovery
