#include "internal/discovery/config/credentials.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "internal/discovery/config/config_test_env.h"
#include "internal/discovery/config/files.h"
#include "internal/testutil/env.h"

namespace velto::discovery {
namespace {

CredentialKey KeyOf(unsigned char fill) {
  CredentialKey key;
  key.bytes.fill(fill);
  return key;
}

TEST(CredentialProtection, RoundTripsAndHidesThePlainText) {
  CredentialKey key = KeyOf(7);
  for (std::string plain :
       {std::string("123456"), std::string("a much longer session token value 令牌"),
        std::string(1, '\0')}) {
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
  char& c = flipped[kProtectedCredentialPrefix.size() + 20];
  c = c == 'A' ? 'B' : 'A';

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
  auto missing = ReadCredentialKey(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrFileNotExist()));

  auto created = LoadOrCreateCredentialKey(path);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(std::filesystem::file_size(path), 32u);
#ifdef _WIN32
  // No mode bits: the file and folder pass the store's own access-list
  // checks, which every later read applies.
  EXPECT_TRUE(ReadPrivateFile(path, 64).ok());
  EXPECT_FALSE(CheckPrivateFolder((root_ / "Velto").string()));
#else
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "Velto").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif

  auto again = LoadOrCreateCredentialKey(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->bytes, created->bytes);
  EXPECT_EQ(ReadCredentialKey(path)->bytes, created->bytes);

  // No temporary files are left beside the key.
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(root_ / "Velto"))
    ++entries;
  EXPECT_EQ(entries, 1);
}

// A key file is used only while it, and the folder it is in, are the
// user's alone; otherwise it is neither used nor replaced. On Windows the
// modes stand for the access lists testutil::SetMode gives.
TEST_F(CredentialKeyFileTest, IsUsedOnlyWhileNoOneElseCanReadOrChangeIt) {
  const std::string keyBytes(32, 'k');
  enum Setup { Plain, ForeignFile, ForeignFolder, Symlink };
  struct Case {
    const char* name;
    unsigned file_mode;
    unsigned folder_mode;
    Setup setup;
    bool used;
  } cases[] = {
      {"0600 in 0700", 0600, 0700, Plain, true},
      {"0400 in 0700", 0400, 0700, Plain, true},
      {"0600 in 0750 (others may list, not change)", 0600, 0750, Plain, true},
      {"world readable 0644", 0644, 0700, Plain, false},
      {"group readable 0640", 0640, 0700, Plain, false},
      {"group writable 0620", 0620, 0700, Plain, false},
      {"world writable 0602", 0602, 0700, Plain, false},
      {"folder group writable 0770", 0600, 0770, Plain, false},
      {"folder world writable 0777", 0600, 0777, Plain, false},
      {"file owned by another user", 0600, 0700, ForeignFile, false},
      {"folder owned by another user", 0600, 0700, ForeignFolder, false},
      {"symbolic link to a private key", 0600, 0700, Symlink, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup == ForeignFile || c.setup == ForeignFolder) {
#ifdef _WIN32
      // Giving a file away takes another account and the right to restore it.
      continue;
#else
      // Only root can give a file away; the owner check is the same code.
      if (::geteuid() != 0) continue;
#endif
    }
    std::filesystem::path folder = root_ / "case";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string path = (folder / "credentials.key").string();
    std::string target = c.setup == Symlink ? (root_ / "real.key").string() : path;
    WriteText(target, keyBytes);
    ASSERT_TRUE(testutil::SetMode(target, c.file_mode));
    if (c.setup == Symlink && !testutil::CreateFileSymlink(target, path)) {
#ifdef _WIN32
      continue;  // links take administrator rights or developer mode there
#else
      FAIL() << "cannot make a symbolic link";
#endif
    }
#ifndef _WIN32
    if (c.setup == ForeignFile) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
#endif
    ASSERT_TRUE(testutil::SetMode(folder, c.folder_mode));
#ifndef _WIN32
    if (c.setup == ForeignFolder) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
#endif

    auto read = ReadCredentialKey(path);
    auto loaded = LoadOrCreateCredentialKey(path);
    if (c.used) {
      ASSERT_TRUE(read.ok()) << read.error().Message();
      EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), keyBytes);
      ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
      EXPECT_EQ(loaded->bytes, read->bytes);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().Is(ErrNotPrivate())) << read.error().Message();
      ASSERT_FALSE(loaded.ok());
      EXPECT_TRUE(loaded.error().Is(ErrNotPrivate())) << loaded.error().Message();
    }
    // Never written over, never moved: the file is exactly as it was.
    EXPECT_EQ(std::filesystem::is_symlink(path), c.setup == Symlink);
    EXPECT_EQ(ReadText(target), keyBytes);
    int entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1);
  }
}

// A file of another size was never a key this program wrote. It is kept
// aside under a new name (a key with a stray byte can still be recovered by
// hand), and a new key is made only by LoadOrCreateCredentialKey.
TEST_F(CredentialKeyFileTest, AKeyFileOfTheWrongSizeIsKeptAsideNotReplaced) {
  std::filesystem::path folder = root_ / "Velto";
  std::string path = (folder / "credentials.key").string();
  auto aside = [&] {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("credentials.key.bad-")) names.push_back(name);
    }
    return names;
  };
  testing::LogCapture log;
  const std::string sizes[] = {"", "short", std::string(31, 'a'), std::string(32, 'b') + "\n",
                               std::string(100000, 'c')};
  for (const std::string& content : sizes) {
    SCOPED_TRACE(content.size());
    std::filesystem::remove_all(folder);
    WriteText(path, content);
    ASSERT_TRUE(testutil::SetMode(path, 0600));
    ASSERT_TRUE(testutil::SetMode(folder, 0700));

    auto read = ReadCredentialKey(path);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().Is(ErrFileNotExist())) << read.error().Message();
    EXPECT_FALSE(std::filesystem::exists(path)) << "reading alone makes no new key";
    ASSERT_EQ(aside().size(), 1u);
    EXPECT_EQ(ReadText(folder / aside()[0]), content);

    // A second damaged file in the same second gets a name of its own.
    WriteText(path, content);
    ASSERT_TRUE(testutil::SetMode(path, 0600));
    auto created = LoadOrCreateCredentialKey(path);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    EXPECT_EQ(ReadCredentialKey(path)->bytes, created->bytes);
    std::vector<std::string> names = aside();
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) EXPECT_EQ(ReadText(folder / name), content);
  }
  std::string logged = log.Text();
  std::string expected =
      "credential key file " + path + " has the wrong size and was kept as " + path + ".bad-";
  EXPECT_NE(logged.find(expected), std::string::npos) << logged;
}

}  // namespace
}  // namespace velto::discovery
