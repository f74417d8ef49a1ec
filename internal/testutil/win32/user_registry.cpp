/*
 * Creates a key under HKEY_CURRENT_USER, named by process id and a random number, and redirects
 * that root to it for this process until the destructor.
 */
#include "internal/testutil/win32/user_registry.h"

#include <windows.h>

#include <random>

namespace velto::testutil {

PrivateUserRegistry::PrivateUserRegistry() {
  std::random_device random;
  name_ = L"Software\\VeltoTest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(random());
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  // The override keeps a handle of its own.
  ok_ = ::RegOverridePredefKey(HKEY_CURRENT_USER, key) == ERROR_SUCCESS;
  ::RegCloseKey(key);
  if (!ok_) ::RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
}

PrivateUserRegistry::~PrivateUserRegistry() {
  // The override must go before the delete: name_ is relative to the real hive and would otherwise
  // be looked up inside the private key.
  if (!ok_) return;
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
}

}  // namespace velto::testutil
