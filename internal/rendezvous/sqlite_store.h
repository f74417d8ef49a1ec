// The store in one SQLite file (write-ahead log, schema versioned with the
// file's user_version), the server's default: nothing to install or run
// beside the server.
#pragma once

#include <filesystem>
#include <memory>

#include "internal/base/result.h"
#include "internal/rendezvous/store.h"

namespace velto::rendezvous {

// The schema version this server writes. A file of a newer version is
// refused rather than misread.
inline constexpr int kStoreSchemaVersion = 2;

// Opens or creates the file (readable by its owner only) and brings its
// schema up to date.
base::Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::filesystem::path& file);

}  // namespace velto::rendezvous
