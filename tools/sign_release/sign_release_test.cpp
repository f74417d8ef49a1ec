/*
 * Takes one release through three sides: the tool creates a key and signs a manifest, the server's
 * Releases offers it, and the updater's VerifyRelease checks the offer against the tool's public
 * key. The steps share one temporary folder and build on each other. SignManifest and
 * VerifyRelease return an error that is true on failure, so for these two EXPECT_FALSE means
 * accepted and EXPECT_TRUE means refused.
 */
#include "tools/sign_release/sign_release.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/rendezvous/releases.h"
#include "internal/updater/release_signature.h"
#include "internal/updater/test_support.h"

namespace velto::tools {
namespace {

using updater::testing::ReadFile;
using updater::testing::WriteFile;
namespace fs = std::filesystem;

// What the tool signs is what the server hands out and the updater accepts.
TEST(SignReleaseTest, ASignedManifestIsServedAndVerifies) {
  updater::testing::TempFolder folder;
  const fs::path key = folder.path() / "publisher.key";
  const fs::path releases = folder.path() / "releases";
  fs::create_directories(releases);
  // The file name gives the platform that gets signed, so it has to match the one passed to Check
  // and to the first VerifyRelease.
  const fs::path manifest = releases / "linux-x86_64.json";
  const fs::path file = folder.path() / "velto-2.1.0";
  WriteFile(file, "the new release");
  WriteFile(manifest, R"({"version":"2.1.0","downloadUrl":"https://dl.example/velto-2.1.0",)"
                      R"("sha256":"","releaseNotes":"faster"})");

  base::Result<std::string> publicKey = GenerateKeyFile(key.string());
  ASSERT_TRUE(publicKey.ok()) << publicKey.error().Message();
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*PublicKeyOfFile(key.string()), *publicKey);
  // An existing key is never replaced.
  EXPECT_FALSE(GenerateKeyFile(key.string()).ok());

  ASSERT_FALSE(SignManifest(key.string(), manifest.string(), file.string()));
  base::Result<rendezvous::UpdateCheckResult> offered =
      rendezvous::Releases(releases).Check("linux-x86_64", "2.0.1");
  ASSERT_TRUE(offered.ok());
  ASSERT_TRUE(offered->updateAvailable);
  // Signing rewrites the manifest, and its other members have to survive that.
  EXPECT_EQ(offered->releaseNotes, "faster");
  EXPECT_FALSE(updater::VerifyRelease(*publicKey, "linux-x86_64", offered->latestVersion,
                                      offered->sha256, offered->signature));
  // Bound to its platform, and to the file.
  EXPECT_TRUE(updater::VerifyRelease(*publicKey, "windows", offered->latestVersion, offered->sha256,
                                     offered->signature));
  EXPECT_TRUE(updater::VerifyRelease(*publicKey, "linux-x86_64", offered->latestVersion,
                                     std::string(64, '0'), offered->signature));

  // A two-part version is not semantic, so signing stops before the write and the manifest keeps
  // its exact bytes.
  WriteFile(manifest, R"({"version":"2.1"})");
  EXPECT_FALSE(SignManifest(key.string(), manifest.string(), file.string()).Message().empty());
  EXPECT_EQ(ReadFile(manifest), R"({"version":"2.1"})");
}

}  // namespace
}  // namespace velto::tools
