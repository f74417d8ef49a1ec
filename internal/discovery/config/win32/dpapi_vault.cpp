/*
 * Keeps a credential key as a sealed blob in the current user's registry hive and hands it back
 * unsealed. Storing encodes the key as text, seals the text and writes the blob as a binary value;
 * looking up takes the same steps backwards. Both directions have to agree on the value name and
 * the entropy bytes, or a stored key can no longer be opened. A key that was never stored comes
 * back as an empty optional, so a caller can tell it from a failure.
 */
#include "internal/discovery/config/win32/dpapi_vault.h"

#include <windows.h>
// After windows.h.
#include <dpapi.h>

#include <vector>

#include "internal/base/win32/wide.h"

namespace velto::discovery::win32 {

using base::Error;

namespace {

// Sealed values are small; anything larger is not ours.
constexpr DWORD kMaxSealedBytes = 16384;
// Mixed into the seal so that another program of this user unsealing blobs
// wholesale does not get this one by accident.
constexpr char kEntropy[] = "velto credential key";

Error registryError(const char* op, LSTATUS status) {
  return Error::New(std::string("Windows data protection: ") + op + ": " +
                    base::win32::SystemMessage(static_cast<unsigned long>(status)));
}

class DataProtectionVault final : public CredentialKeyVault {
 public:
  explicit DataProtectionVault(std::wstring registryKey) : registryKey_(std::move(registryKey)) {}

  base::Result<std::optional<CredentialKey>> LookupKey() override {
    HKEY key = nullptr;
    LSTATUS status =
        RegOpenKeyExW(HKEY_CURRENT_USER, registryKey_.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<CredentialKey>();
    if (status != ERROR_SUCCESS) return registryError("open registry key", status);
    // One query with a fixed buffer instead of asking for the size first. A larger value makes the
    // query fail with ERROR_MORE_DATA, which is returned as a read error below.
    std::vector<BYTE> sealed(kMaxSealedBytes);
    DWORD type = 0, size = kMaxSealedBytes;
    status = RegQueryValueExW(key, kVaultRegistryValue, nullptr, &type, sealed.data(), &size);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<CredentialKey>();
    if (status != ERROR_SUCCESS) return registryError("read registry value", status);
    if (type != REG_BINARY) return Error::New("Windows data protection: the stored key is no blob");
    // The query has set size to the bytes really stored, so the unused rest of the buffer is not
    // passed on.
    DATA_BLOB in{size, sealed.data()};
    // The terminating NUL is left out, which gives 20 bytes. StoreKey must use the same bytes and
    // length, since a blob sealed with other entropy does not unseal.
    DATA_BLOB entropy{static_cast<DWORD>(sizeof kEntropy - 1),
                      reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
    DATA_BLOB out{};
    // With CRYPTPROTECT_UI_FORBIDDEN the call fails where it would otherwise have to show a
    // prompt.
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      return Error::New("Windows data protection: unseal the key: " +
                        base::win32::SystemMessage(GetLastError()));
    }
    // The API allocated this buffer: it is copied, then wiped, then freed, because after LocalFree
    // it may no longer be touched.
    std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    auto decoded = DecodeCredentialKey(text);
    SecureZeroMemory(text.data(), text.size());
    if (!decoded.ok()) return base::Wrap("Windows data protection", decoded.error());
    return std::optional<CredentialKey>(*decoded);
  }

  Error StoreKey(const CredentialKey& credentialKey) override {
    std::string text = EncodeCredentialKey(credentialKey);
    DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(text.data())};
    DATA_BLOB entropy{static_cast<DWORD>(sizeof kEntropy - 1),
                      reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
    DATA_BLOB out{};
    BOOL sealed = CryptProtectData(&in, L"Velto", &entropy, nullptr, nullptr,
                                   CRYPTPROTECT_UI_FORBIDDEN, &out);
    // Taken at once, because later calls may overwrite the thread's last error before it is
    // reported.
    DWORD sealError = GetLastError();
    SecureZeroMemory(text.data(), text.size());
    if (!sealed) {
      return Error::New("Windows data protection: seal the key: " +
                        base::win32::SystemMessage(sealError));
    }
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, registryKey_.c_str(), 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
      status = RegSetValueExW(key, kVaultRegistryValue, 0, REG_BINARY, out.pbData, out.cbData);
      RegCloseKey(key);
    }
    // Freed before the status is looked at, so the success and failure paths both release the
    // sealed blob.
    LocalFree(out.pbData);
    if (status != ERROR_SUCCESS) return registryError("write registry value", status);
    return Error();
  }

  std::string Name() const override { return "Windows data protection"; }

 private:
  std::wstring registryKey_;
};

}  // namespace

std::unique_ptr<CredentialKeyVault> NewDataProtectionVault(const std::wstring& registryKey) {
  return std::make_unique<DataProtectionVault>(registryKey);
}

}  // namespace velto::discovery::win32

namespace velto::discovery {

// The calls are local and do not block on another process: the wait has
// nothing to bound.
std::unique_ptr<CredentialKeyVault> OpenSystemCredentialKeyVault(std::chrono::milliseconds) {
  return win32::NewDataProtectionVault(win32::kVaultRegistryKey);
}

}  // namespace velto::discovery
