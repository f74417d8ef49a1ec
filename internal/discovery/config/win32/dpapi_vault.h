// The credential key's vault on Windows: the key in the user's registry
// hive, sealed with the data-protection API for the current user, so that
// only this user on this machine can unseal it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/discovery/config/credentials_store.h"

namespace velto::discovery::win32 {

// The registry key (under HKEY_CURRENT_USER) and value of the sealed key.
inline constexpr wchar_t kVaultRegistryKey[] = L"Software\\Velto";
inline constexpr wchar_t kVaultRegistryValue[] = L"CredentialKey";

// A vault over the given key under HKEY_CURRENT_USER (tests use their own).
std::unique_ptr<CredentialKeyVault> NewDataProtectionVault(const std::wstring& registryKey);

}  // namespace velto::discovery::win32
