// The configuration store's Windows part against the real system (under
// Wine in CI): atomic replacement and exclusive publication of files, the
// size limit of private reads, and the credential key sealed with the
// data-protection API in the user's registry hive.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "internal/base/random.h"
#include "internal/base/win32/wide.h"
#include "internal/discovery/config/files.h"
#include "internal/discovery/config/win32/dpapi_vault.h"

namespace velto::discovery {
namespace {

// A fresh folder under the temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    unsigned char random[6];
    EXPECT_FALSE(base::RandomBytes(random, sizeof random));
    std::string name = "velto-config-test-";
    for (unsigned char b : random) name += "0123456789abcdef"[b & 15];
    path_ = std::filesystem::temp_directory_path() / base::win32::ToWide(name);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const {
    return base::win32::FromWide((path_ / base::win32::ToWide(name)).wstring());
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_),
                                             std::filesystem::directory_iterator()));
  }

 private:
  std::filesystem::path path_;
};

TEST(Win32Files, AtomicWritesReplaceAndLeaveNoTemporaryFile) {
  TempFolder folder;
  // A name outside ASCII, as user names under the profile often are.
  std::string path = folder.file("Velto \xE9\x85\x8D\xE7\xBD\xAE\\config.json");
  ASSERT_FALSE(WriteFileAtomic(path, "first", ".velto-config-"));
  ASSERT_FALSE(WriteFileAtomic(path, "second, longer", ".velto-config-"));
  auto read = ReadWholeFile(path);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, "second, longer");
  EXPECT_EQ(folder.entries(), 1u);  // only the subfolder
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                              std::filesystem::path(base::win32::ToWide(FolderOf(path)))),
                          std::filesystem::directory_iterator()),
            1);

  auto missing = ReadWholeFile(folder.file("absent.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrFileNotExist()));
}

TEST(Win32Files, PublishingNeverReplacesAFile) {
  TempFolder folder;
  std::string path = folder.file("credentials.key");
  ASSERT_FALSE(PublishFileExclusive(path, "one", ".velto-key-"));
  base::Error again = PublishFileExclusive(path, "two", ".velto-key-");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.Is(ErrFileExist())) << again.Message();
  EXPECT_EQ(*ReadWholeFile(path), "one");
  EXPECT_EQ(folder.entries(), 1u);

  auto aside = SetFileAside(path, "broken");
  ASSERT_TRUE(aside.ok()) << aside.error().Message();
  EXPECT_EQ(*ReadWholeFile(*aside), "one");
  EXPECT_FALSE(ReadWholeFile(path).ok());
}

TEST(Win32Files, PrivateReadsStopAtTheirLimit) {
  TempFolder folder;
  std::string path = folder.file("config.json");
  ASSERT_FALSE(WriteFileAtomic(path, std::string(100, 'x'), ".velto-config-"));
  auto whole = ReadPrivateFile(path, 100);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->size(), 100u);
  auto over = ReadPrivateFile(path, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(ErrFileTooLarge()));
}

TEST(Win32Vault, TheKeyComesBackSealedOnlyInTheRegistry) {
  const std::wstring key = L"Software\\Velto\\Test-" + std::to_wstring(GetCurrentProcessId());
  auto vault = win32::NewDataProtectionVault(key);
  EXPECT_EQ(vault->Name(), "Windows data protection");
  auto none = vault->LookupKey();
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  CredentialKey stored;
  ASSERT_FALSE(base::RandomBytes(stored.bytes.data(), stored.bytes.size()));
  ASSERT_FALSE(vault->StoreKey(stored));
  auto found = vault->LookupKey();
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->bytes, stored.bytes);

  // What the registry holds is no plain form of the key.
  BYTE blob[4096];
  DWORD size = sizeof blob;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), win32::kVaultRegistryValue,
                         RRF_RT_REG_BINARY, nullptr, blob, &size),
            ERROR_SUCCESS);
  std::string sealed(reinterpret_cast<const char*>(blob), size);
  EXPECT_EQ(sealed.find(EncodeCredentialKey(stored)), std::string::npos);
  EXPECT_EQ(sealed.find(std::string(reinterpret_cast<const char*>(stored.bytes.data()),
                                    stored.bytes.size())),
            std::string::npos);

  // A blob that is not a sealed key is an error, never a key: the sealed
  // data and its signature sit at the end.
  ASSERT_GT(size, 48u);
  blob[size - 1] ^= 0x5A;
  blob[size - 40] ^= 0x5A;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), win32::kVaultRegistryValue, REG_BINARY,
                            blob, size),
            ERROR_SUCCESS);
  EXPECT_FALSE(vault->LookupKey().ok());
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

}  // namespace
}  // namespace velto::discovery
