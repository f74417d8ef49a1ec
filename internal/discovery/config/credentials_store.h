// Where the key that protects stored credentials is kept: in a per-user
// vault of the operating system when one answers (the Secret Service on
// Linux), else in the key file beside the configuration.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/discovery/config/credentials.h"

namespace velto::discovery {

// A per-user secret store outside the configuration folder that keeps the
// credential key. Every call returns within the wait the vault was opened
// with; a vault that does not answer in time fails.
class CredentialKeyVault {
 public:
  virtual ~CredentialKeyVault() = default;

  // The key kept for this program; nullopt when the vault holds none.
  virtual base::Result<std::optional<CredentialKey>> LookupKey() = 0;
  // Keeps key for this program, replacing any key kept before.
  virtual base::Error StoreKey(const CredentialKey& key) = 0;
  // What the vault is, for log lines ("Secret Service").
  virtual std::string Name() const = 0;
};

// How long a vault call may wait for the vault; a vault slower than this is
// treated as absent rather than holding up the configuration store.
inline constexpr std::chrono::milliseconds kCredentialKeyVaultWait{3000};

// The operating system's vault for the current user, or null when there is
// none to ask, decided without waiting (on Linux: no session bus address).
std::unique_ptr<CredentialKeyVault> OpenSystemCredentialKeyVault(
    std::chrono::milliseconds wait = kCredentialKeyVaultWait);

// The user's key wherever it is kept, for reading stored values. The key
// file wins when there is one (see ReadCredentialKey): once written it keeps
// the key, so values protected with it stay readable whichever vaults come
// and go. Without a key file the vault is asked, if one is given. key_path
// may be empty when no folder for the file is known.
base::Result<CredentialKey> FindCredentialKey(const std::string& keyPath,
                                              CredentialKeyVault* vault);

// As FindCredentialKey, creating a key when there is none: in the vault when
// it answers (a key file is then never written), else in the key file (see
// LoadOrCreateCredentialKey), with a log line saying why the vault was not
// used. A key file that exists but is refused is an error, never replaced.
base::Result<CredentialKey> FindOrCreateCredentialKey(const std::string& keyPath,
                                                      CredentialKeyVault* vault);

}  // namespace velto::discovery
