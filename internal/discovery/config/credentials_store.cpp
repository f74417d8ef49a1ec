/*
 * Decides where the credential key comes from, giving a key file priority over the vault. Both
 * public functions read the file first and return at once on a key or an error, so the vault is
 * asked only when the file yields no key. They differ in what follows: one reports the absence as
 * an error, the other creates a key, in the vault if possible and otherwise in the file.
 */
#include "internal/discovery/config/credentials_store.h"

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/discovery/config/files.h"

namespace velto::discovery {

using base::Error;

namespace {

const Error& ErrNoKeyFolder() {
  static const Error err = Error::New("no folder for the credential key file");
  return err;
}

// The key file's key; nullopt when there is no key file.
base::Result<std::optional<CredentialKey>> KeyFromFile(const std::string& keyPath) {
  if (keyPath.empty()) return std::optional<CredentialKey>();
  auto key = ReadCredentialKey(keyPath);
  if (key.ok()) return std::optional<CredentialKey>(*key);
  // Only this cause counts as absence. Others, such as ErrNotPrivate, go to the caller, which then
  // neither asks the vault nor creates a second key.
  if (key.error().Is(ErrFileNotExist())) return std::optional<CredentialKey>();
  return key.error();
}

// A new key kept in the vault. When two processes do this at once the last
// store wins, so the key is read back and the vault's copy is the one used.
base::Result<CredentialKey> CreateInVault(CredentialKeyVault& vault) {
  CredentialKey key;
  if (Error err = base::RandomBytes(key.bytes.data(), key.bytes.size())) return err;
  if (Error err = vault.StoreKey(key)) return err;
  auto kept = vault.LookupKey();
  if (!kept.ok()) return kept.error();
  if (!*kept) return Error::New(vault.Name() + " did not keep the credential key");
  return **kept;
}

}  // namespace

base::Result<CredentialKey> FindCredentialKey(const std::string& keyPath,
                                              CredentialKeyVault* vault) {
  auto fromFile = KeyFromFile(keyPath);
  if (!fromFile.ok()) return fromFile.error();
  if (*fromFile) return **fromFile;
  if (vault == nullptr) {
    if (keyPath.empty()) return ErrNoKeyFolder();
    return base::Errorf("no credential key file " + keyPath + ": %w", ErrFileNotExist());
  }
  auto fromVault = vault->LookupKey();
  if (!fromVault.ok()) return fromVault.error();
  if (!*fromVault) return Error::New("no credential key in " + vault->Name() + " or key file");
  return **fromVault;
}

base::Result<CredentialKey> FindOrCreateCredentialKey(const std::string& keyPath,
                                                      CredentialKeyVault* vault) {
  auto fromFile = KeyFromFile(keyPath);
  if (!fromFile.ok()) return fromFile.error();
  if (*fromFile) return **fromFile;
  if (vault != nullptr) {
    auto fromVault = vault->LookupKey();
    if (fromVault.ok() && *fromVault) return **fromVault;
    // A failed lookup skips CreateInVault: the vault may still hold a key, and StoreKey would
    // replace it, leaving values protected with it unreadable.
    auto created = fromVault.ok() ? CreateInVault(*vault) : fromVault.error();
    if (created.ok()) return created;
    // With no file to fall back on, the vault's own error tells more than ErrNoKeyFolder.
    if (keyPath.empty()) return created.error();
    base::Log("config: credential key kept in " + keyPath +
              " instead: " + created.error().Message());
  }
  if (keyPath.empty()) return ErrNoKeyFolder();
  return LoadOrCreateCredentialKey(keyPath);
}

}  // namespace velto::discovery
