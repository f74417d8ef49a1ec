#include "internal/discovery/config/credentials_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/discovery/config/config_test_env.h"
#include "internal/discovery/config/files.h"
#include "internal/testutil/env.h"

namespace velto::discovery {
namespace {

using base::Error;

CredentialKey KeyOf(unsigned char fill) {
  CredentialKey key;
  key.bytes.fill(fill);
  return key;
}

// A vault in memory that can be told to fail.
class FakeVault : public CredentialKeyVault {
 public:
  std::optional<CredentialKey> kept;
  bool lookup_fails = false;
  bool store_fails = false;
  int lookups = 0;
  int stores = 0;

  base::Result<std::optional<CredentialKey>> LookupKey() override {
    ++lookups;
    if (lookup_fails) return Error::New("vault: no answer in time");
    return kept;
  }
  Error StoreKey(const CredentialKey& key) override {
    ++stores;
    if (store_fails) return Error::New("vault: store refused");
    kept = key;
    return Error();
  }
  std::string Name() const override { return "test vault"; }
};

class CredentialKeyStoreTest : public testing::ConfigFolderTest {
 protected:
  std::string KeyFile() const { return (root_ / "Velto" / "credentials.key").string(); }

  void WriteKeyFile(const CredentialKey& key, unsigned mode = 0600) {
    WriteText(KeyFile(), std::string(key.bytes.begin(), key.bytes.end()));
    ASSERT_TRUE(testutil::SetMode(KeyFile(), mode));
    ASSERT_TRUE(testutil::SetMode(root_ / "Velto", 0700));
  }
};

// Which store ends up holding the key. The key file wins whenever it
// exists, so values protected with it stay readable whatever vault appears
// later; a vault is used only for a new key, and a vault that fails leaves
// the key to the file.
TEST_F(CredentialKeyStoreTest, FindOrCreateKeepsTheKeyWhereItAlreadyIs) {
  struct Case {
    const char* name;
    std::optional<CredentialKey> file;
    std::optional<CredentialKey> in_vault;
    bool lookup_fails;
    bool store_fails;
    // Expected:
    std::optional<CredentialKey> key;  // nullopt: a new random key
    bool file_after;
    int stores;
  } cases[] = {
      {"vault empty: new key in the vault only", {}, {}, false, false, {}, false, 1},
      {"vault holds the key", {}, KeyOf(2), false, false, KeyOf(2), false, 0},
      {"key file wins over the vault", KeyOf(1), KeyOf(2), false, false, KeyOf(1), true, 0},
      {"vault does not answer: key file", {}, {}, true, false, {}, true, 0},
      {"vault refuses to store: key file", {}, {}, false, true, {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "Velto");
    if (c.file) WriteKeyFile(*c.file);
    FakeVault vault;
    vault.kept = c.in_vault;
    vault.lookup_fails = c.lookup_fails;
    vault.store_fails = c.store_fails;

    auto key = FindOrCreateCredentialKey(KeyFile(), &vault);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    if (c.key) {
      EXPECT_EQ(key->bytes, c.key->bytes);
    }
    EXPECT_EQ(std::filesystem::exists(KeyFile()), c.file_after);
    EXPECT_EQ(vault.stores, c.stores);

    // The next start finds the same key in the same place, without making
    // another.
    vault.lookup_fails = false;
    vault.store_fails = false;
    auto again = FindCredentialKey(KeyFile(), &vault);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->bytes, key->bytes);
    auto createdAgain = FindOrCreateCredentialKey(KeyFile(), &vault);
    ASSERT_TRUE(createdAgain.ok());
    EXPECT_EQ(createdAgain->bytes, key->bytes);
    EXPECT_EQ(vault.stores, c.stores);
  }
}

TEST_F(CredentialKeyStoreTest, ReadingNeverCreatesAKey) {
  FakeVault vault;
  for (CredentialKeyVault* v :
       {static_cast<CredentialKeyVault*>(nullptr), static_cast<CredentialKeyVault*>(&vault)}) {
    auto key = FindCredentialKey(KeyFile(), v);
    EXPECT_FALSE(key.ok());
    EXPECT_FALSE(std::filesystem::exists(root_ / "Velto"));
  }
  EXPECT_EQ(vault.stores, 0);
  vault.lookup_fails = true;
  auto failed = FindCredentialKey(KeyFile(), &vault);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("no answer in time"), std::string::npos);
}

// A key file others could read is refused, not replaced, and the vault is
// not used instead: the values protected with that file's key stay with it.
TEST_F(CredentialKeyStoreTest, ARefusedKeyFileIsNeitherReplacedNorBypassed) {
  WriteKeyFile(KeyOf(1), 0644);
  FakeVault vault;
  for (auto result :
       {FindCredentialKey(KeyFile(), &vault), FindOrCreateCredentialKey(KeyFile(), &vault)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(ErrNotPrivate())) << result.error().Message();
  }
  EXPECT_EQ(vault.lookups + vault.stores, 0);
  EXPECT_EQ(ReadText(KeyFile()), std::string(32, '\1'));
}

// Without any per-user folder the key may only go to a vault; nothing is
// ever written relative to the working folder.
TEST_F(CredentialKeyStoreTest, WithoutAKeyFolderOnlyAVaultCanHoldTheKey) {
  std::filesystem::path work = root_ / "work";
  std::filesystem::create_directories(work);
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(work);

  FakeVault vault;
  auto inVault = FindOrCreateCredentialKey("", &vault);
  ASSERT_TRUE(inVault.ok()) << inVault.error().Message();
  EXPECT_EQ(vault.stores, 1);

  FakeVault failing;
  failing.lookup_fails = true;
  EXPECT_FALSE(FindOrCreateCredentialKey("", &failing).ok());
  EXPECT_FALSE(FindOrCreateCredentialKey("", nullptr).ok());
  EXPECT_FALSE(FindCredentialKey("", nullptr).ok());

  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST(CredentialKeyText, RoundTripsAndRefusesAnythingButAKey) {
  CredentialKey key = KeyOf(0xA5);
  auto decoded = DecodeCredentialKey(EncodeCredentialKey(key));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->bytes, key.bytes);
  std::string text = EncodeCredentialKey(key);
  for (std::string bad : {std::string(), text.substr(0, 40), text + "AAAA", "!" + text.substr(1)}) {
    auto refused = DecodeCredentialKey(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    // A damaged key is not repeated in the message.
    EXPECT_EQ(refused.error().Message().find(text.substr(4, 16)), std::string::npos);
  }
}

}  // namespace
}  // namespace velto::discovery
