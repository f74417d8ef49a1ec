/*
 * Writes manifests into a temporary folder and asks Releases about them, as an operator's folder
 * and a caller would meet. One test covers which manifests lead to an offer, the other which
 * platform names and versions are accepted at all.
 */
#include "internal/rendezvous/releases.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/rendezvous/refusal.h"
#include "internal/rendezvous/test_folder.h"

namespace velto::rendezvous {
namespace {

const std::string kDigest(64, 'a');

class ReleasesTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is closed by the end of the statement and complete
    // before Check reads it.
    std::ofstream(folder_.path() / name) << text;
  }
  // Joins the text without escaping, so arguments must not contain quotes or backslashes.
  std::string Manifest(const std::string& version, const std::string& url = "https://dl.example/v",
                       const std::string& digest = kDigest) {
    return R"({"version":")" + version + R"(","downloadUrl":")" + url + R"(","sha256":")" + digest +
           R"(","releaseNotes":"fixes","signature":"c2lnbmF0dXJl"})";
  }
  testing::TempFolder folder_;
};

TEST_F(ReleasesTest, AnUpdateIsOfferedOnlyFromAValidNewerManifest) {
  Write("windows.json", Manifest("2.1.0"));
  Write("linux.json", Manifest("2.0.1"));
  Write("old.json", Manifest("1.9.9"));
  Write("nodigest.json", Manifest("3.0.0", "https://dl.example/v", "abc"));
  Write("ftp.json", Manifest("3.0.0", "ftp://dl.example/v"));
  Write("withuser.json", Manifest("3.0.0", "https://me@dl.example/v"));
  Write("badversion.json", Manifest("3.0"));
  Write("garbage.json", "{not json");
  // The 70,000 spaces exceed the size limit before the manifest even begins.
  Write("huge.json", std::string(70000, ' ') + Manifest("3.0.0"));
  Releases releases(folder_.path());

  struct Case {
    std::string platform;
    bool available;
    std::string latest;
  };
  // Rejected manifests give back the caller's 2.0.1 rather than their own 3.0.0. The valid but
  // older one reports its 1.9.9, which tells the two outcomes apart.
  const Case cases[] = {
      {"windows", true, "2.1.0"},     {"linux", false, "2.0.1"},   {"old", false, "1.9.9"},
      {"nodigest", false, "2.0.1"},   {"ftp", false, "2.0.1"},     {"withuser", false, "2.0.1"},
      {"badversion", false, "2.0.1"}, {"garbage", false, "2.0.1"}, {"huge", false, "2.0.1"},
      {"macos", false, "2.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    auto result = releases.Check(c.platform, "2.0.1");
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(result->updateAvailable, c.available);
    EXPECT_EQ(result->latestVersion, c.latest);
  }
  auto offered = releases.Check("windows", "2.0.1");
  EXPECT_EQ(
      base::json::Write(WriteUpdateCheckResult(*offered)),
      R"({"latestVersion":"2.1.0","updateAvailable":true,"downloadUrl":"https://dl.example/v",)"
      R"("sha256":")" +
          kDigest + R"(","releaseNotes":"fixes","signature":"c2lnbmF0dXJl"})");
  EXPECT_FALSE(releases.Check("windows", "2.1.0")->updateAvailable);
  // A pre-release ranks below its release, so rc.1 is offered the final 2.1.0.
  EXPECT_TRUE(releases.Check("windows", "2.1.0-rc.1")->updateAvailable);
  // The program's own rules of precedence: a leading "v", build metadata.
  EXPECT_FALSE(releases.Check("windows", "v2.1.0+build.9")->updateAvailable);
  // The minor number decides before the patch: 2.1.0 is newer than 2.0.10.
  EXPECT_TRUE(releases.Check("windows", "v2.0.10")->updateAvailable);
}

TEST_F(ReleasesTest, OnlyPlainPlatformNamesAndVersionsAreLookedUp) {
  Write("windows.json", Manifest("2.1.0"));
  std::filesystem::create_directories(folder_.path() / "inner");
  std::ofstream(folder_.path() / "inner" / "x.json") << Manifest("9.0.0");
  // The folder is the inner one, so "../windows" would reach a real manifest if the name were not
  // refused.
  Releases releases(folder_.path() / "inner");
  // The last name has 34 characters, two over the limit; the others are empty or hold a character
  // that is not allowed.
  for (const char* platform :
       {"", "../windows", "Windows", "win/x", "win.dows", "averyveryveryverylongplatformname1"}) {
    auto result = releases.Check(platform, "2.0.1");
    ASSERT_FALSE(result.ok()) << platform;
    EXPECT_EQ(RefusalStatus(result.error()), 400);
  }
  // "x" has a manifest, so the refusal here can come from the two-part version alone.
  auto badVersion = releases.Check("x", "2.0");
  ASSERT_FALSE(badVersion.ok());
  EXPECT_EQ(RefusalStatus(badVersion.error()), 400);
  EXPECT_TRUE(releases.Check("x", "2.0.1")->updateAvailable);
  // Without a folder nothing is ever offered.
  EXPECT_FALSE(Releases({}).Check("x", "0.0.1")->updateAvailable);
}

}  // namespace
}  // namespace velto::rendezvous
