/*
 * Tests that sealed credentials open again only with the right key and undamaged text, and that
 * the key file is made once, reused and replaced when unusable. The sealing tests work in memory
 * with keys of one repeated byte, while the key file tests go through the disk below the fixture's
 * root folder. File modes are checked through POSIX stat.
 */
#include "internal/discovery/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/discovery/config_test_env.h"
#include "internal/discovery/files.h"

namespace velto::discovery {
namespace {

CredentialKey KeyOf(unsigned char fill) {
  CredentialKey key;
  key.bytes.fill(fill);
  return key;
}

TEST(CredentialProtection, RoundTripsAndHidesThePlainText) {
  CredentialKey key = KeyOf(7);
  // The multi-byte text and the lone NUL catch code that stops at a terminator instead of using
  // the string's length.
  for (std::string plain : {std::string("123456"), std::string("a much longer session token value 令牌"), std::string(1, '\0')}) {
    auto sealed = ProtectCredential(key, plain);
    ASSERT_TRUE(sealed.ok());
    EXPECT_TRUE(IsProtectedCredential(*sealed));
    EXPECT_EQ(sealed->find(plain), std::string::npos);
    auto opened = UnprotectCredential(key, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce per value: equal PINs do not give equal texts.
  EXPECT_NE(*ProtectCredential(key, "123456"), *ProtectCredential(key, "123456"));
}

TEST(CredentialProtection, RefusesForeignDamagedAndUnmarkedValues) {
  CredentialKey key = KeyOf(7);
  std::string sealed = *ProtectCredential(key, "secret-token");
  std::string body = sealed.substr(kProtectedCredentialPrefix.size());

  // Base64 position 20 lies past the 12-byte nonce, inside the ciphertext.
  std::string flipped = sealed;
  // Four base64 characters carry three bytes, so character 20 starts at byte 15 of the decoded
  // value.
  char& c = flipped[kProtectedCredentialPrefix.size() + 20];
  // The replacement is another valid base64 letter, so decoding still works and the refusal has to
  // come from the authentication tag.
  c = c == 'A' ? 'B' : 'A';

  // Each case breaks one thing. "AAAA" decodes to 3 bytes where nonce and tag alone need 28, and
  // cutting four characters loses the end of the tag.
  struct Case {
    const char* name;
    CredentialKey key;
    std::string stored;
  } cases[] = {
      {"other key", KeyOf(8), sealed},
      {"changed byte", key, flipped},
      {"cut short", key, sealed.substr(0, sealed.size() - 4)},
      {"too short for nonce and tag", key, std::string(kProtectedCredentialPrefix) + "AAAA"},
      {"not base64", key, std::string(kProtectedCredentialPrefix) + "!!" + body.substr(2)},
      {"unmarked", key, body},
      {"empty", key, ""},
  };
  for (const Case& c : cases) {
    auto opened = UnprotectCredential(c.key, c.stored);
    EXPECT_FALSE(opened.ok()) << c.name;
  }
}

class CredentialKeyFileTest : public testing::ConfigFolderTest {};

TEST_F(CredentialKeyFileTest, IsCreatedOnceOwnerOnlyAndReused) {
  std::string path = (root_ / "Velto" / "credentials.key").string();
  // Read before anything creates the key, to show that a plain read reports its absence.
  auto missing = ReadCredentialKey(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrFileNotExist()));

  auto created = LoadOrCreateCredentialKey(path);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((root_ / "Velto").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = LoadOrCreateCredentialKey(path);
  ASSERT_TRUE(again.ok());
  // Keys are random, so equal bytes mean the second call read the file and did not make a new key.
  EXPECT_EQ(again->bytes, created->bytes);
  EXPECT_EQ(ReadCredentialKey(path)->bytes, created->bytes);

  // No temporary files are left beside the key.
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(root_ / "Velto")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(CredentialKeyFileTest, ADamagedKeyFileIsReplaced) {
  std::string path = (root_ / "credentials.key").string();
  // Five bytes where a key needs 32.
  WriteText(path, "short");
  EXPECT_FALSE(ReadCredentialKey(path).ok());
  auto key = LoadOrCreateCredentialKey(path);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // Reading again shows that the new key reached the disk and was not just returned.
  EXPECT_EQ(ReadCredentialKey(path)->bytes, key->bytes);
}

}  // namespace
}  // namespace velto::discovery
