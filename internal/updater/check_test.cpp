/*
 * Exercises the update check from the signaling address to the staged file, along with the
 * redirect, timeout and signature rules it relies on. The fixture owns a local HTTP server whose
 * answers a test sets first; the test then calls Check and looks at the result, the requests the
 * server recorded and the names left in the updates folder. Answers are signed with the
 * development key by default, so a case can break one property while the rest stay valid. The last
 * tests call CheckRedirect, UpdateClient and the signing functions directly, without the fixture.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <optional>

#include "internal/base/json.h"
#include "internal/rendezvous/test_certificate.h"
#include "internal/testutil/env.h"
#include "internal/testutil/http_test_server.h"
#include "internal/updater/check_url.h"
#include "internal/updater/pending.h"
#include "internal/updater/platform.h"
#include "internal/updater/release_signature.h"
#include "internal/updater/test_support.h"
#include "internal/updater/update_client.h"
#include "internal/updater/updater.h"

namespace velto::updater {
namespace {

using testing::Names;
using testing::ReadFile;
using testutil::Reply;
using testutil::TestRequest;
using testutil::TestResponse;

// The fixture's settings and the default signatures both use this value. A signature covers the
// platform, so the two must agree whatever machine runs the tests.
constexpr char kPlatform[] = "linux-x86_64";
// The served body and the offered digest both come from this text, so changing it keeps them in
// step.
const std::string kProgram = "#!/bin/sh\necho the new release\n";

// Gives 64 lowercase digits, the high half of each byte first: the byte 0xAF becomes "af".
std::string Sha256Hex(const std::string& data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The answer offering version from url, signed with the development key
// unless another signature is given.
std::string Answer(const std::string& version, const std::string& url, const std::string& digest,
                   std::optional<std::string> signature = std::nullopt) {
  // Only an absent signature is filled in. An empty string counts as given and goes out as it is,
  // which is how a test offers an unsigned release.
  if (!signature) signature = testing::DevelopmentSignature(kPlatform, version, digest);
  base::json::Value answer = {{"latestVersion", version}, {"updateAvailable", true},
                              {"downloadUrl", url},       {"sha256", digest},
                              {"releaseNotes", "faster"}, {"signature", *signature}};
  return base::json::Write(answer);
}

TEST(CheckURLTest, DerivesTheVersionCheckFromTheSignalingAddress) {
  struct Case {
    const char* signal;
    const char* want;  // "" with an error
    const char* error;
  };
  // In the third case the final slashes go first and "/ws" after them. The address's own
  // platform=old is replaced, and the keys come out sorted as b, current, platform, z. The value
  // x+y is decoded to "x y" and written back as x+y.
  const Case cases[] = {
      {"wss://rv.example:19386/ws",
       "https://rv.example:19386/api/version/check?current=2.0.1&platform=linux-x86_64", ""},
      {"ws://127.0.0.1:9/ws/",
       "http://127.0.0.1:9/api/version/check?current=2.0.1&platform=linux-x86_64", ""},
      {"https://rv.example/base/ws//?z=1&b=x+y&platform=old",
       "https://rv.example/base/api/version/check?b=x+y&current=2.0.1&platform=linux-x86_64&z=1",
       ""},
      {"http://rv.example/ws/ws",
       "http://rv.example/ws/api/version/check?current=2.0.1&platform=linux-x86_64", ""},
      {"HTTP://rv.example",
       "http://rv.example/api/version/check?current=2.0.1&platform=linux-x86_64", ""},
      {"ws://user:pw@rv.example/ws", "", "invalid signaling server URL"},
      {"ws://rv.example/ws#frag", "", "invalid signaling server URL"},
      {"ws:///ws", "", "invalid signaling server URL"},
      {"not a url", "", "invalid signaling server URL"},
      {"ftp://rv.example/ws", "", "unsupported signaling server URL scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    base::Result<std::string> url = CheckURL(c.signal, kPlatform, "2.0.1");
    // An empty want marks an address that must be refused, and then the error text is compared in
    // full.
    if (*c.want) {
      ASSERT_TRUE(url.ok()) << url.error().Message();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error().Message(), c.error);
    }
  }
}

// A rendezvous server and a download mirror on one loopback test server.
class CheckAndStageTest : public ::testing::Test {
 protected:
  // The handler captures this, so the fixture must stay at one address for as long as the server
  // runs.
  CheckAndStageTest() : server_([this](const TestRequest& request) { return Serve(request); }) {
    settings_ = testing::DevelopmentSettings();
    settings_.updatesDir = (folder_.path() / "updates").string();
    settings_.platform = kPlatform;
  }

  // Looks up the answer under the lock, because a test may replace answers while the server is
  // running. The version check has its own answer; other paths come from routes_, and an unknown
  // one gets a 404.
  TestResponse Serve(const TestRequest& request) {
    std::lock_guard lock(mu_);
    // Without a "?" find returns npos, and substr then keeps the whole target.
    std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/api/version/check") return answer_;
    auto it = routes_.find(path);
    if (it != routes_.end()) return it->second;
    return Reply(404, "not found");
  }

  void SetAnswer(TestResponse answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Setting a path a second time replaces its earlier response.
  void Route(const std::string& path, TestResponse response) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(response);
  }
  // The version answer offering kProgram from "/dl", signed with the
  // development key unless another signature is given.
  void OfferRelease(std::optional<std::string> signature = std::nullopt) {
    // The digest is taken from the same text that "/dl" serves, so with the default signature the
    // whole chain holds. Version 2.1.0 is newer than the 2.0.1 that CheckAt reports.
    SetAnswer(Reply(200, Answer("2.1.0", server_.base() + "/dl", Sha256Hex(kProgram), signature)));
    Route("/dl", Reply(200, kProgram));
  }

  base::Result<UpdateCheckResult> Check() {
    return CheckAt("ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws");
  }
  // The current version is fixed at 2.0.1, so an answer has to offer something higher to count as
  // an update.
  base::Result<UpdateCheckResult> CheckAt(const std::string& signalServer) {
    return CheckAndStage(base::Context::Background(), signalServer, "2.0.1", settings_);
  }

  // Counts requests for exactly "/dl", each comparison adding 0 or 1. A redirect that ends there
  // is counted at its last step, while paths such as "/404" or "/other" are not.
  int Downloads() {
    int count = 0;
    for (const TestRequest& request : server_.requests()) count += request.target == "/dl";
    return count;
  }

  std::string updates() const { return settings_.updatesDir; }
  // Where version is staged, with the platform's name and separator.
  std::string Staged(const std::string& version) const {
    return (std::filesystem::path(updates()) / StagedFileName(version)).string();
  }

  testing::TempFolder folder_;
  Settings settings_;
  std::mutex mu_;
  // Until a test calls SetAnswer or OfferRelease, the server says that the running version is the
  // latest.
  TestResponse answer_ = Reply(200, R"({"latestVersion":"2.0.1","updateAvailable":false})");
  std::map<std::string, TestResponse> routes_;
  // Declared last on purpose: the members Serve uses are built before the server can call it, and
  // the server is destroyed before they are.
  testutil::HTTPTestServer server_;
};

TEST_F(CheckAndStageTest, NoUpdateStagesNothing) {
  base::Result<UpdateCheckResult> result = Check();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_FALSE(result->updateAvailable);
  // The version check is the only request, so nothing was fetched besides the answer.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/api/version/check?current=2.0.1&platform=linux-x86_64");
  EXPECT_TRUE(Names(updates()).empty());
}

TEST_F(CheckAndStageTest, ANewerReleaseIsDownloadedVerifiedAndRecordedOnce) {
  OfferRelease();
  base::Result<UpdateCheckResult> result = Check();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_TRUE(result->updateAvailable);
  EXPECT_EQ(result->latestVersion, "2.1.0");

  const std::string staged = Staged("2.1.0");
  // The whole set of names is compared, so a partial download or temporary file left in the folder
  // fails the test too.
  EXPECT_EQ(Names(updates()), (std::set<std::string>{"pending.json", StagedFileName("2.1.0")}));
  EXPECT_EQ(ReadFile(staged), kProgram);
#ifndef _WIN32
  // Windows keeps who may read a file in its ACL, which the permission bits
  // do not show.
  EXPECT_EQ(std::filesystem::status(staged).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(updates()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
#endif
  // The record is compared byte for byte, including the order of its keys and the final newline.
  // The path goes through the JSON writer because a platform's separator may need escaping.
  EXPECT_EQ(ReadFile(updates() + "/pending.json"),
            R"({"version":"2.1.0","path":)" + base::json::Write(staged) + R"(,"sha256":")" +
                Sha256Hex(kProgram) + R"(","releaseNotes":"faster","signature":")" +
                testing::DevelopmentSignature(kPlatform, "2.1.0", Sha256Hex(kProgram)) + "\"}\n");
  base::Result<PendingUpdate> pending = ReadPending(updates());
  ASSERT_TRUE(pending.ok());
  // An error converts to true, so EXPECT_FALSE here means that the staged file passed
  // verification.
  EXPECT_FALSE(VerifyPending(updates(), *pending));
  EXPECT_EQ(Downloads(), 1);

  // The same release again: already staged, nothing is downloaded.
  ASSERT_TRUE(Check().ok());
  EXPECT_EQ(Downloads(), 1);
  // A staged file that changed since is downloaded afresh.
  testing::WriteFile(staged, "tampered");
  ASSERT_TRUE(Check().ok());
  EXPECT_EQ(Downloads(), 2);
  EXPECT_EQ(ReadFile(staged), kProgram);
}

TEST_F(CheckAndStageTest, EveryFailureHasItsTextAndLeavesNothingBehind) {
  const std::string digest = Sha256Hex(kProgram);
  // One byte over the limit. Spaces alone are not valid JSON either, so the expected text also
  // shows that the size is checked before parsing.
  const std::string big(kMaxMetadataBytes + 1, ' ');
  // Raw answers for lengths a well-behaved server would not send.
  testing::RawServer raw([](const std::string& target) -> std::string {
    // Declares the full length but leaves out the first byte of the program.
    if (target == "/short") {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kProgram.size()) +
             "\r\nConnection: close\r\n\r\n" + kProgram.substr(1);
    }
    if (target == "/huge") {
      // Declares 512 MiB plus one byte and sends three. The expected error is the size limit, not
      // an incomplete download, so the refusal has to rest on the declared length.
      return "HTTP/1.1 200 OK\r\nContent-Length: 536870913\r\nConnection: close\r\n\r\nabc";
    }
    // Serves "/empty", and any other target, with a body of no bytes.
    return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  struct Case {
    std::string name;
    TestResponse answer;
    // Only the beginning of the message, since the JSON errors go on with details from the
    // decoder.
    std::string want;
  };
  const std::string base = server_.base();
  Route("/dl", Reply(200, kProgram));
  Route("/404", Reply(404, "gone"));
  Route("/other", Reply(200, kProgram + "x"));
  Route("/to-user", Reply(302, "", "Location: http://me:pw@127.0.0.1/dl\r\n"));
  Route("/to-ftp", Reply(302, "", "Location: ftp://127.0.0.1/dl\r\n"));
  // A chain of redirects, /r10 -> /r9 -> ... -> /r1 -> /dl.
  for (int i = 1; i <= 10; ++i) {
    const std::string next = i == 1 ? "/dl" : "/r" + std::to_string(i - 1);
    Route("/r" + std::to_string(i), Reply(302, "", "Location: " + next + "\r\n"));
  }
  // Answer signs each offer over the version and digest it carries, even bad ones. A case
  // therefore fails for the property it names and not for a signature that does not match.
  const Case cases[] = {
      {"status", Reply(503, "busy"), "version check returned HTTP 503"},
      {"answer too large", Reply(200, big), "version response exceeds limit"},
      {"answer not JSON", Reply(200, "{"), "version response: "},
      {"answer of another type", Reply(200, R"({"updateAvailable":"yes"})"), "version response: "},
      {"same version", Reply(200, Answer("2.0.1", base + "/dl", digest)),
       "server returned an invalid or non-newer update version"},
      {"older version", Reply(200, Answer("2.0.0", base + "/dl", digest)),
       "server returned an invalid or non-newer update version"},
      {"invalid version", Reply(200, Answer("2.1", base + "/dl", digest)),
       "server returned an invalid or non-newer update version"},
      {"no digest", Reply(200, Answer("2.1.0", base + "/dl", "")),
       "server returned an invalid SHA-256 digest"},
      {"short digest", Reply(200, Answer("2.1.0", base + "/dl", digest.substr(1))),
       "server returned an invalid SHA-256 digest"},
      {"download scheme", Reply(200, Answer("2.1.0", "ftp://127.0.0.1/dl", digest)),
       "invalid update download URL"},
      {"download user", Reply(200, Answer("2.1.0", "http://me@127.0.0.1/dl", digest)),
       "invalid update download URL"},
      {"download fragment", Reply(200, Answer("2.1.0", base + "/dl#x", digest)),
       "invalid update download URL"},
      {"download status", Reply(200, Answer("2.1.0", base + "/404", digest)),
       "update download returned HTTP 404"},
      {"declared too large", Reply(200, Answer("2.1.0", raw.base() + "/huge", digest)),
       "update exceeds download size limit"},
      {"one byte short", Reply(200, Answer("2.1.0", raw.base() + "/short", digest)),
       "update download is empty, incomplete, or oversized"},
      {"empty", Reply(200, Answer("2.1.0", raw.base() + "/empty", digest)),
       "update download is empty, incomplete, or oversized"},
      {"other file", Reply(200, Answer("2.1.0", base + "/other", digest)),
       "update SHA-256 verification failed"},
      {"ten redirects", Reply(200, Answer("2.1.0", base + "/r10", digest)),
       "too many update redirects"},
      {"redirect with user", Reply(200, Answer("2.1.0", base + "/to-user", digest)),
       "invalid update redirect"},
      {"redirect to ftp", Reply(200, Answer("2.1.0", base + "/to-ftp", digest)),
       "invalid update redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswer(c.answer);
    base::Result<UpdateCheckResult> result = Check();
    // ASSERT leaves the whole test, so a release accepted by mistake ends the run before its error
    // would be read.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message().substr(0, c.want.size()), c.want)
        << result.error().Message();
    // The streamed text is evaluated only when the expectation fails, so begin() is never
    // dereferenced on an empty set.
    EXPECT_TRUE(Names(updates()).empty()) << "left behind: " << *Names(updates()).begin();
  }

  // Nine redirects are followed.
  SetAnswer(Reply(200, Answer("2.1.0", base + "/r9", digest)));
  base::Result<UpdateCheckResult> result = Check();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(ReadFile(Staged("2.1.0")), kProgram);
}

TEST_F(CheckAndStageTest, OnlyReleasesThePublisherSignedAreStaged) {
  // A key pair made for this test: its signature is well formed and covers the right release, but
  // does not belong to the publisher key in the settings.
  base::Result<KeyPair> stranger = GenerateKey();
  ASSERT_TRUE(stranger.ok());
  const std::string digest = Sha256Hex(kProgram);
  base::Result<std::string> strangers =
      SignRelease(stranger->privateKeyPEM, kPlatform, "2.1.0", digest);
  ASSERT_TRUE(strangers.ok());
  struct Case {
    std::string name;
    std::string signature;
  };
  // Each case changes one thing a signature depends on, and all of them must give the same error
  // text.
  const Case refused[] = {
      {"unsigned", ""},
      {"another key", *strangers},
      {"another version", testing::DevelopmentSignature(kPlatform, "2.0.9", digest)},
      {"another platform", testing::DevelopmentSignature("windows", "2.1.0", digest)},
      {"another file", testing::DevelopmentSignature(kPlatform, "2.1.0", std::string(64, '0'))},
      {"not base64", "!!"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    OfferRelease(c.signature);
    base::Result<UpdateCheckResult> result = Check();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), "update signature verification failed");
    EXPECT_TRUE(Names(updates()).empty());
  }
  // A refused signature stops the update before the file is requested, not after it has been
  // downloaded.
  EXPECT_EQ(Downloads(), 0);

  OfferRelease();
  base::Result<UpdateCheckResult> result = Check();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  base::Result<PendingUpdate> pending = ReadPending(updates());
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->signature, testing::DevelopmentSignature(kPlatform, "2.1.0", digest));

  // A record whose signature no longer holds is not taken as staged: the
  // release is fetched and recorded again.
  pending->signature = *strangers;
  // The file and digest stay right and only the signature in the record is wrong. As with other
  // errors here, false means the write succeeded.
  ASSERT_FALSE(WritePending(updates(), *pending));
  ASSERT_TRUE(Check().ok());
  // One download for the accepted release above and one for this repeat.
  EXPECT_EQ(Downloads(), 2);
  EXPECT_EQ(ReadPending(updates())->signature,
            testing::DevelopmentSignature(kPlatform, "2.1.0", digest));
}

TEST_F(CheckAndStageTest, ABuildWithoutAPublisherKeyNeverChecks) {
  // The fixture is built anew for each test, so clearing the key does not reach the others.
  settings_.publicKey.clear();
  OfferRelease();
  base::Result<UpdateCheckResult> result = Check();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "this build has no publisher key: self-update is off");
  // A valid release is on offer, yet the server sees no request: the refusal comes before any
  // network traffic.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(Names(updates()).empty());
}

TEST_F(CheckAndStageTest, WithThePublishersKeyTheCheckGoesOverHTTPSOnly) {
  settings_.allowPlainHTTP = false;
  OfferRelease();
  const std::string port = std::to_string(server_.port());
  // Both spellings end as http, because CheckURL turns ws into http, so both must be refused.
  for (const std::string& address :
       {"ws://127.0.0.1:" + port + "/ws", "http://127.0.0.1:" + port + "/ws"}) {
    SCOPED_TRACE(address);
    base::Result<UpdateCheckResult> result = CheckAt(address);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(),
              "version check over plain http refused: this build checks for updates over https "
              "only");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(Names(updates()).empty());

  // Over https the check is made, and a signed release staged from a plain
  // mirror: the signature, not the mirror, vouches for it.
  testing::TempFolder tls;
  const auto certificate = tls.path() / "cert.pem";
  const auto key = tls.path() / "key.pem";
  ASSERT_TRUE(rendezvous::testing::WriteSelfSignedCertificate(certificate, key));
  // Lets the client accept the self-signed certificate made above. The variable belongs to the
  // whole process, so it has to be cleared again for later tests.
  testutil::SetEnv("VELTO_EXTRA_CA_FILE", certificate.string());
  const std::string answer = Answer("2.1.0", server_.base() + "/dl", Sha256Hex(kProgram));
  // Declared outside the block so that it outlives the TLS server; the starting error is there
  // only to be overwritten.
  base::Result<UpdateCheckResult> result = base::Error::New("not checked");
  {
    testing::OneShotTLSServer rendezvous(
        certificate, key,
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
            "\r\nConnection: close\r\n\r\n" + answer);
    // The base begins with "https"; dropping those five characters and putting "wss" in front
    // gives a signaling address, which CheckURL turns back into https.
    result = CheckAt("wss" + rendezvous.base().substr(5) + "/ws");
  }
  // Cleared before the assertion below, which would return from the test on failure and leave the
  // variable set.
  testutil::SetEnv("VELTO_EXTRA_CA_FILE", std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(ReadFile(Staged("2.1.0")), kProgram);
}

TEST_F(CheckAndStageTest, ARedirectFromHTTPSToHTTPIsRefused) {
  testing::TempFolder tls;
  const auto certificate = tls.path() / "cert.pem";
  const auto key = tls.path() / "key.pem";
  ASSERT_TRUE(rendezvous::testing::WriteSelfSignedCertificate(certificate, key));
  testutil::SetEnv("VELTO_EXTRA_CA_FILE", certificate.string());
  // The redirect's target would serve the right file, so only the change of scheme can make the
  // update fail.
  Route("/dl", Reply(200, kProgram));
  {
    testing::OneShotTLSServer mirror(certificate, key,
                                     "HTTP/1.1 302 Found\r\nLocation: " + server_.base() +
                                         "/dl\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The check itself still goes over plain http to the fixture's server; only the download
    // starts at the TLS mirror.
    SetAnswer(Reply(200, Answer("2.1.0", mirror.base() + "/dl", Sha256Hex(kProgram))));
    base::Result<UpdateCheckResult> result = Check();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), "update redirect cannot downgrade HTTPS");
  }
  testutil::SetEnv("VELTO_EXTRA_CA_FILE", std::nullopt);
  // The plain address in the redirect was never requested.
  EXPECT_EQ(Downloads(), 0);
  EXPECT_TRUE(Names(updates()).empty());
}

TEST(CheckRedirectTest, FollowsOnlyPlainHTTPAddressesWithinTheLimit) {
  struct Case {
    const char* first;
    const char* target;
    int hops;
    const char* want;  // "" to follow
  };
  // hops is the number of redirects already followed. With the limit of 9 passed below, 8 still
  // allows one more and 9 does not.
  const Case cases[] = {
      {"http://a/x", "https://b/y", 0, ""},
      {"http://a/x", "http://b/y", 8, ""},
      {"http://a/x", "http://b/y", 9, "too many update redirects"},
      {"https://a/x", "https://b/y", 3, ""},
      {"https://a/x", "http://b/y", 0, "update redirect cannot downgrade HTTPS"},
      {"http://a/x", "http://user@b/y", 0, "invalid update redirect"},
      {"http://a/x", "file:///etc/passwd", 0, "invalid update redirect"},
      {"http://a/x", "", 0, "invalid update redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " -> " + c.target);
    base::Error err = CheckRedirect(c.first, c.target, c.hops, 9);
    // An error that holds nothing has an empty message, so one comparison covers both followed and
    // refused redirects.
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(UpdateClientTest, TheWholeRequestIsLimited) {
  testutil::HTTPTestServer silent([](const TestRequest&) {
    TestResponse response;
    // Keeps the answer back, so the request can end only through the client's own time limit.
    response.hold = true;
    return response;
  });
  UpdateClient client;
  // Short, to keep the test quick. The error must be the deadline's own, not merely some failure
  // to connect.
  client.timeout = std::chrono::milliseconds(300);
  base::Error err =
      client.Get(base::Context::Background(), silent.base() + "/dl", nullptr, nullptr);
  EXPECT_TRUE(err.Is(base::ContextDeadlineExceeded())) << err.Message();
}

TEST(ReleaseSignatureTest, BindsPlatformVersionAndDigest) {
  base::Result<KeyPair> key = GenerateKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*PublicKeyOf(key->privateKeyPEM), key->publicKey);
  const std::string digest(64, 'a');
  // The digest is passed in capitals and appears in lowercase, so the case of the hex digits does
  // not change what is signed.
  EXPECT_EQ(ReleaseMessage("linux-x86_64", "2.1.0", std::string(64, 'A')),
            "velto-release\nlinux-x86_64\n2.1.0\n" + digest + "\n");
  base::Result<std::string> signature = SignRelease(key->privateKeyPEM, "p", "2.1.0", digest);
  ASSERT_TRUE(signature.ok());
  // Padded base64 writes 64 bytes as 22 groups of four characters, which makes 88.
  EXPECT_EQ(signature->size(), 88u);
  // Signed with the lowercase digest and verified with the uppercase one; no error means the two
  // count as the same.
  EXPECT_FALSE(VerifyRelease(key->publicKey, "p", "2.1.0", std::string(64, 'A'), *signature));
  std::string flipped = *signature;
  // Swaps one character for another from the base64 alphabet, so the text still decodes and it is
  // the signature itself that fails.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Malformed signatures and keys must give the same error as a wrong signature, so callers have
  // one case to handle.
  for (const auto& [pub, sig] :
       std::vector<std::pair<std::string, std::string>>{{key->publicKey, flipped},
                                                        {key->publicKey, *signature + "="},
                                                        {key->publicKey.substr(1), *signature},
                                                        {"", *signature}}) {
    EXPECT_TRUE(VerifyRelease(pub, "p", "2.1.0", digest, sig).Is(ErrSignature()));
  }
  EXPECT_FALSE(SignRelease("not a key", "p", "2.1.0", digest).ok());
}

}  // namespace
}  // namespace velto::updater
