/*
 * Exercises the decision to admit an incoming offer in layers: comparing PIN hashes, checking
 * policy and PIN, weighing the evidence behind a device ID or a same-account claim, and finally
 * the authorizer that can also put a question to the local user. The lower layers are plain
 * functions, driven from tables of config and offer values. The authorizer tests share a fixture
 * that loads a store, sets the temporary PIN and a policy, and builds offers that pass the PIN
 * check until a case spoils them. Confirmation callbacks stand in for the user and record what
 * they were asked in locals captured by reference.
 */
#include "internal/discovery/access/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/ed25519.h"
#include "internal/base/sync.h"
#include "internal/discovery/config/config_test_env.h"
#include "internal/protocol/device_proof.h"
#include "internal/protocol/pin_hash.h"

namespace velto::discovery {
namespace {

using base::Error;
using namespace std::chrono_literals;

// The fixture stores this PIN and Offer() carries its hash, so an offer left as built passes the
// PIN check.
const std::string kTemporaryPIN = "123456";
const std::string kSecurityPIN = "s3cret-pin";

std::string Upper(std::string text) {
  // The parameter is unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The error's name for failure messages; empty for admission.
std::string Describe(const Error& err) { return err ? err.Message() : "admitted"; }

TEST(MatchingPINHash, NeedsThirtyTwoHexBytesOnBothSides) {
  const std::string hash = protocol::HashPIN(kTemporaryPIN);
  std::string lastByteOff = hash;
  // Writes 1 when the digit is already 0, since a fixed replacement could leave the hash
  // unchanged. The result is still valid hex of the right length.
  lastByteOff.back() = lastByteOff.back() == '0' ? '1' : '0';
  std::string notHex = hash;
  // The letter g is the first one past the hex digits, so only the alphabet is broken and the
  // length stays right.
  notHex[10] = 'g';
  std::string mixedCase = hash;
  // Raises the digits at even positions, so a text such as abcd becomes AbCd.
  for (size_t i = 0; i < mixedCase.size(); i += 2) {
    mixedCase[i] = static_cast<char>(std::toupper(mixedCase[i]));
  }

  // Equal text is not enough for a match: the pairs with 65 digits, the same non-hex text, two
  // empty strings and raw bytes are identical on both sides and must still fail. The upper-case
  // rows show the opposite, different text that must match. A plain string comparison would break
  // both groups.
  const struct {
    const char* name;
    std::string a, b;
    bool want;
  } cases[] = {
      {"identical", hash, hash, true},
      {"upper-case digits", Upper(hash), hash, true},
      {"mixed-case digits", mixedCase, Upper(hash), true},
      {"last byte differs", lastByteOff, hash, false},
      {"63 digits", hash.substr(0, 63), hash, false},
      {"65 digits", hash + "0", hash, false},
      {"65 digits on both sides", hash + "0", hash + "0", false},
      {"non-hex digit", notHex, hash, false},
      {"same non-hex text on both sides", notHex, notHex, false},
      {"both empty", "", "", false},
      {"32 raw bytes are not hex", std::string(32, '\x11'), std::string(32, '\x11'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchingPINHash(c.a, c.b), c.want) << c.name;
    // The swapped call shows that a malformed hash is caught on either side.
    EXPECT_EQ(matchingPINHash(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

// Each row runs with the right PIN and with a wrong one. An unknown or empty policy is expected to
// refuse like deny_all, so a setting that cannot be recognised never admits.
TEST(CheckAccess, PolicyDecidesBeforeThePIN) {
  const struct {
    std::string policy;
    bool sameAccount;
    Error refusal;  // empty: the PIN decides
  } cases[] = {
      {std::string(kAccessDenyAll), false, ErrDenyAll()},
      {std::string(kAccessDenyAll), true, ErrDenyAll()},
      {"unknown_policy", true, ErrDenyAll()},
      {"", false, ErrDenyAll()},
      {std::string(kAccessSameAccountOnly), false, ErrSameAccountOnly()},
      {std::string(kAccessSameAccountOnly), true, Error()},
      {std::string(kAccessAllowAny), false, Error()},
      {std::string(kAccessAllowAny), true, Error()},
      {std::string(kAccessManualConfirmNonSame), false, Error()},
      {std::string(kAccessManualConfirmNonSame), true, Error()},
  };
  for (const auto& c : cases) {
    ConfigData config;
    config.accessPolicy = c.policy;
    // With temp_only the temporary PIN is the one that counts, so no security PIN has to be set up
    // here.
    config.authMode = std::string(kAuthTempOnly);
    IncomingOffer offer;
    offer.SameAccount = c.sameAccount;
    const std::string label = c.policy + (c.sameAccount ? " / same account" : " / other account");

    offer.PINHash = protocol::HashPIN(kTemporaryPIN);
    EXPECT_EQ(checkAccess(kTemporaryPIN, config, offer), c.refusal)
        << label << ": " << Describe(checkAccess(kTemporaryPIN, config, offer));

    offer.PINHash = protocol::HashPIN("654321");
    // A refusal by policy must win over a wrong PIN. With the hash of 654321, deny_all still gives
    // ErrDenyAll, while allow_any, which leaves the decision to the PIN, gives ErrWrongPIN.
    const Error wantWrong = c.refusal ? c.refusal : ErrWrongPIN();
    EXPECT_EQ(checkAccess(kTemporaryPIN, config, offer), wantWrong)
        << label << " with a wrong PIN: " << Describe(checkAccess(kTemporaryPIN, config, offer));
  }
}

TEST(CheckAccess, AuthModeChoosesWhichPINsAdmit) {
  const std::string temporary = protocol::HashPIN(kTemporaryPIN);
  const std::string security = protocol::HashPIN(kSecurityPIN);
  // The hash of an empty PIN is as well formed as any other. Without a separate check for an unset
  // PIN, it would match the hash computed from an empty temporary PIN and admit the caller.
  const std::string emptyPINHash = protocol::HashPIN("");
  std::string notHex = temporary;
  notHex[0] = 'z';

  const struct {
    const char* name;
    std::string_view authMode;
    // The stored security PIN is given as a hash, while the temporary PIN is given as plain text,
    // which is how checkAccess receives the two. Stored hashes can therefore be malformed
    // themselves, as in the rows with 63 and 65 digits.
    std::string securityHash;
    std::string temporaryPIN;
    std::string offered;
    bool admitted;
  } cases[] = {
      {"temp_only, temporary PIN", kAuthTempOnly, security, kTemporaryPIN, temporary, true},
      {"temp_only, temporary PIN in upper case", kAuthTempOnly, security, kTemporaryPIN,
       Upper(temporary), true},
      {"temp_only, security PIN", kAuthTempOnly, security, kTemporaryPIN, security, false},
      {"temp_only, no security PIN set", kAuthTempOnly, "", kTemporaryPIN, temporary, true},
      {"temp_only, wrong PIN", kAuthTempOnly, security, kTemporaryPIN, protocol::HashPIN("000000"),
       false},
      {"temp_only, 63 digits", kAuthTempOnly, security, kTemporaryPIN, temporary.substr(0, 63),
       false},
      {"temp_only, 65 digits", kAuthTempOnly, security, kTemporaryPIN, temporary + "8", false},
      {"temp_only, non-hex digit", kAuthTempOnly, security, kTemporaryPIN, notHex, false},
      {"temp_only, plain PIN instead of hash", kAuthTempOnly, security, kTemporaryPIN,
       kTemporaryPIN, false},
      {"temp_only, no temporary PIN, hash of empty", kAuthTempOnly, security, "", emptyPINHash,
       false},
      {"temp_only, no temporary PIN, empty hash", kAuthTempOnly, security, "", "", false},

      {"security_only, security PIN", kAuthSecurityOnly, security, kTemporaryPIN, security, true},
      {"security_only, security PIN in upper case", kAuthSecurityOnly, security, kTemporaryPIN,
       Upper(security), true},
      {"security_only, stored in upper case", kAuthSecurityOnly, Upper(security), kTemporaryPIN,
       security, true},
      {"security_only, temporary PIN", kAuthSecurityOnly, security, kTemporaryPIN, temporary,
       false},
      {"security_only, none set, empty hash", kAuthSecurityOnly, "", kTemporaryPIN, "", false},
      {"security_only, none set, hash of empty", kAuthSecurityOnly, "", kTemporaryPIN, emptyPINHash,
       false},
      {"security_only, stored hash of 63 digits", kAuthSecurityOnly, security.substr(0, 63),
       kTemporaryPIN, security.substr(0, 63), false},
      {"security_only, stored hash of 65 digits", kAuthSecurityOnly, security + "0", kTemporaryPIN,
       security + "0", false},

      {"both, temporary PIN", kAuthBoth, security, kTemporaryPIN, temporary, true},
      {"both, security PIN", kAuthBoth, security, kTemporaryPIN, security, true},
      {"both, wrong PIN", kAuthBoth, security, kTemporaryPIN, protocol::HashPIN("000000"), false},
      {"both, no security PIN set, temporary PIN", kAuthBoth, "", kTemporaryPIN, temporary, true},
      {"both, no security PIN set, empty hash", kAuthBoth, "", kTemporaryPIN, "", false},
      {"both, no temporary PIN, hash of empty", kAuthBoth, security, "", emptyPINHash, false},

      {"unknown mode, temporary PIN", "temporary", security, kTemporaryPIN, temporary, false},
      {"unknown mode, security PIN", "temporary", security, kTemporaryPIN, security, false},
      {"empty mode, temporary PIN", "", security, kTemporaryPIN, temporary, false},
  };
  for (const auto& c : cases) {
    ConfigData config;
    // This policy leaves the whole decision to the PIN, so each result below comes from the auth
    // mode and the hashes alone.
    config.accessPolicy = std::string(kAccessAllowAny);
    config.authMode = std::string(c.authMode);
    config.securityPINHash = c.securityHash;
    IncomingOffer offer;
    offer.PINHash = c.offered;
    const Error err = checkAccess(c.temporaryPIN, config, offer);
    // Every refusal in this table is the same ErrWrongPIN, also for an unknown mode or a PIN that
    // was never set.
    EXPECT_EQ(err, c.admitted ? Error() : ErrWrongPIN()) << c.name << ": " << Describe(err);
  }
}

// A store with the temporary PIN set and a chosen policy.
class AccessAuthorizerTest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    auto loaded = LoadConfig("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
    // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(config->SetPIN(kTemporaryPIN));
    // Under this policy an offer from another account with the right PIN reaches the question,
    // which is what most tests here need. Others set their own policy first.
    SetPolicy(kAccessManualConfirmNonSame);
  }

  // Replaces the policy through the store's own Update, whose callback edits the data and returns
  // an empty Error for success. A failed ASSERT leaves only this helper, so the calling test would
  // carry on after it.
  void SetPolicy(std::string_view policy) {
    Error err = config->Update([policy](ConfigData& d) {
      d.accessPolicy = std::string(policy);
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
  }

  // Builds an offer with the right PIN hash but no controller key or signature, so a question
  // about it shows the device ID marked as unverified. The SDP text and the device ID are also
  // what the proof test signs, so they must change together with it.
  static IncomingOffer Offer(bool sameAccount = false) {
    IncomingOffer offer;
    offer.SDP = "v=0";
    offer.PINHash = protocol::HashPIN(kTemporaryPIN);
    offer.SameAccount = sameAccount;
    offer.ControllerUsername = "bob";
    offer.ControllerDeviceID = "123456789";
    return offer;
  }

  // Tests also change this store from inside a confirmation callback, while authorize is still
  // waiting for the answer.
  std::shared_ptr<Config> config;
};

TEST_F(AccessAuthorizerTest, TheLocalUserDecidesForOtherAccounts) {
  for (bool answer : {true, false}) {
    // The record and its mutex are declared before the authorizer so that they outlive it. The
    // mutex is needed because the callback may run on a worker thread.
    std::vector<std::pair<std::string, std::string>> asked;
    std::mutex mu;
    auto confirm = [&](const std::string& user, const std::string& device) {
      std::lock_guard lock(mu);
      asked.emplace_back(user, device);
      return answer;
    };
    AccessAuthorizer authorize = NewAccessAuthorizer(config, confirm);
    const Error err = authorize(base::Context::Background(), Offer());
    EXPECT_EQ(err, answer ? Error() : ErrConsentRefused()) << Describe(err);
    std::lock_guard lock(mu);
    // Stops the test before asked[0] is read if nobody was asked, and catches a question that was
    // put twice.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "bob");
    EXPECT_EQ(asked[0].second, "123456789（未验证）") << "the offer proves nothing";
  }
}

// The consent question names the controller's device ID plainly only when
// the controller signed this very offer for this host and someone vouches
// that the key is the ID's.
TEST_F(AccessAuthorizerTest, OnlyAProvenVouchedDeviceIDIsShownPlainly) {
  auto key = base::ed25519::Generate();
  ASSERT_TRUE(key.ok());
  auto other = base::ed25519::Generate();
  ASSERT_TRUE(other.ok());
  // The signed text names the host, so the signatures have to use the ID that the loaded store
  // really holds.
  const std::string host = config->Snapshot().deviceId;
  ASSERT_FALSE(host.empty());
  // Signs the proof text for a given host and SDP, with the controller ID that Offer() uses.
  // Another host or SDP yields a genuine signature over the wrong text, which is what the rows for
  // another host and another offer need.
  auto sign = [](const base::ed25519::KeyPair& pair, std::string_view target,
                 std::string_view sdp) {
    auto signature =
        base::ed25519::Sign(pair.privateKeyPEM, protocol::PairProofText(target, "123456789", sdp));
    // ASSERT_TRUE cannot be used in a lambda that returns a value, so a failure is noted and an
    // empty signature is returned.
    EXPECT_TRUE(signature.ok());
    return signature.ok() ? *signature : std::string();
  };
  const struct {
    const char* name;
    std::string publicKey, signature;
    bool vouched;
    bool plain;
  } cases[] = {
      {"signed and vouched for", key->publicKey, sign(*key, host, "v=0"), true, true},
      {"signed, nobody vouches", key->publicKey, sign(*key, host, "v=0"), false, false},
      {"vouched for, no signature", "", "", true, false},
      {"signed for another host", key->publicKey, sign(*key, "987654321", "v=0"), true, false},
      {"signed for another offer", key->publicKey, sign(*key, host, "v=1"), true, false},
      {"signed by another key", key->publicKey, sign(*other, host, "v=0"), true, false},
      {"malformed key", "not a key", sign(*key, host, "v=0"), true, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    std::mutex mu;
    AccessAuthorizer authorize =
        NewAccessAuthorizer(config, [&](const std::string&, const std::string& device) {
          std::lock_guard lock(mu);
          shown = device;
          return true;
        });
    IncomingOffer offer = Offer();
    offer.ControllerPublicKey = c.publicKey;
    offer.ControllerSignature = c.signature;
    offer.ControllerVerified = c.vouched;
    // Every row is admitted because the user says yes. A missing or failed proof changes how the
    // ID is shown in the question and is no refusal in itself.
    EXPECT_EQ(authorize(base::Context::Background(), offer), Error()) << c.name;
    // Asks the predicate about the same offer, so that its answer and the text shown to the user
    // cannot drift apart.
    EXPECT_EQ(ControllerIdentified(host, offer), c.plain) << c.name;
    std::lock_guard lock(mu);
    EXPECT_EQ(shown, c.plain ? "123456789" : "123456789（未验证）") << c.name;
  }
}

// A server's "same account" counts only where this host can back it: the
// controller proved its key, is vouched for, and this host's own book of
// its account lists the device as one of the account's.
TEST(SameAccountBacked, TheServersClaimNeedsTheHostsOwnEvidence) {
  auto key = base::ed25519::Generate();
  ASSERT_TRUE(key.ok());
  ConfigData config;
  config.deviceId = "111111111";
  config.userId = "u1";
  SavedDevice mine;
  mine.deviceId = "123456789";
  mine.sameAccount = true;
  // The sameAccount flag keeps its default here, so this entry stands for a saved device of
  // another account.
  SavedDevice stranger;
  stranger.deviceId = "555555555";
  // The order matters: the row for a device missing from the book erases the first entry, which
  // has to be the account's own device.
  config.devices = {mine, stranger};
  // Builds an offer with all the evidence in place, so that each row can take one piece away. The
  // signature is made over v=0 before the row's change runs, so a row that sets the SDP to v=1
  // leaves it covering a different offer.
  auto offerFrom = [&](const std::string& deviceId) {
    IncomingOffer offer;
    offer.SDP = "v=0";
    offer.SameAccount = true;
    offer.ControllerVerified = true;
    offer.ControllerDeviceID = deviceId;
    offer.ControllerPublicKey = key->publicKey;
    offer.ControllerSignature = *base::ed25519::Sign(
        key->privateKeyPEM, protocol::PairProofText("111111111", deviceId, "v=0"));
    return offer;
  };
  const struct {
    const char* name;
    std::function<void(ConfigData&, IncomingOffer&)> change;
    bool backed;
  } cases[] = {
      {"claimed, proven, vouched, in the book", [](ConfigData&, IncomingOffer&) {}, true},
      {"not claimed", [](ConfigData&, IncomingOffer& o) { o.SameAccount = false; }, false},
      {"nobody vouches", [](ConfigData&, IncomingOffer& o) { o.ControllerVerified = false; },
       false},
      {"no signature", [](ConfigData&, IncomingOffer& o) { o.ControllerSignature.clear(); }, false},
      {"signed for another offer", [](ConfigData&, IncomingOffer& o) { o.SDP = "v=1"; }, false},
      {"not in this host's book",
       [](ConfigData& c, IncomingOffer&) { c.devices.erase(c.devices.begin()); }, false},
      {"this host has no account", [](ConfigData& c, IncomingOffer&) { c.userId.clear(); }, false},
  };
  for (const auto& c : cases) {
    // Each row works on its own copy of the config and a new offer, so one change cannot reach the
    // next row.
    ConfigData changed = config;
    IncomingOffer offer = offerFrom("123456789");
    c.change(changed, offer);
    EXPECT_EQ(SameAccountBacked(changed, offer), c.backed) << c.name;
  }
  // This offer is properly signed and vouched for under its own ID, and the device is in the book.
  // Only the entry's account flag is left to deny the claim.
  EXPECT_FALSE(SameAccountBacked(config, offerFrom("555555555")))
      << "in the book, of another account";
}

TEST_F(AccessAuthorizerTest, AsksOnlyWhenThePolicyAndTheAccountCallForIt) {
  const struct {
    const char* name;
    std::string_view policy;
    bool sameAccount;
    std::string pin;
    Error want;
    bool asked;
  } cases[] = {
      {"same account needs no consent", kAccessManualConfirmNonSame, true, kTemporaryPIN, Error(),
       false},
      {"wrong PIN is refused before asking", kAccessManualConfirmNonSame, false, "000000",
       ErrWrongPIN(), false},
      {"allow_any never asks", kAccessAllowAny, false, kTemporaryPIN, Error(), false},
      {"deny_all never asks", kAccessDenyAll, true, kTemporaryPIN, ErrDenyAll(), false},
      {"other account is asked", kAccessManualConfirmNonSame, false, kTemporaryPIN,
       ErrConsentRefused(), true},
  };
  // The policy lives in the shared store, so each row sets its own before authorizing.
  for (const auto& c : cases) {
    SetPolicy(c.policy);
    std::atomic<int> asked{0};
    AccessAuthorizer authorize =
        NewAccessAuthorizer(config, [&](const std::string&, const std::string&) {
          ++asked;
          // The user refuses in every row. A row that expects admission therefore proves that the
          // question was skipped, as a question would have ended in ErrConsentRefused.
          return false;
        });
    IncomingOffer offer = Offer(c.sameAccount);
    offer.PINHash = protocol::HashPIN(c.pin);
    const Error err = authorize(base::Context::Background(), offer);
    EXPECT_EQ(err, c.want) << c.name << ": " << Describe(err);
    EXPECT_EQ(asked.load(), c.asked ? 1 : 0) << c.name;
  }
}

TEST_F(AccessAuthorizerTest, WithoutAConfirmationFunctionOtherAccountsAreRefused) {
  // With nobody to ask, an offer that needs consent is refused. One from the same account needs
  // none under the fixture's policy and is still admitted.
  AccessAuthorizer authorize = NewAccessAuthorizer(config);
  EXPECT_EQ(authorize(base::Context::Background(), Offer()), ErrConsentRefused());
  EXPECT_EQ(authorize(base::Context::Background(), Offer(true)), Error());
}

// What a confirmation that the test answers by hand shares with the worker
// that runs it. The worker holds the only copy once the authorizer is gone,
// so its expiry shows that the worker has delivered its answer and ended.
struct HeldQuestion {
  // Closed by the callback as it starts, which shows that the question was really put.
  base::DoneSignal asked;
  // Closed by the test to let the waiting callback return its late yes.
  base::DoneSignal release;
};

TEST_F(AccessAuthorizerTest, UnansweredQuestionRefusesAndTheLateAnswerIsDropped) {
  auto question = std::make_shared<HeldQuestion>();
  std::weak_ptr<HeldQuestion> watch = question;
  AccessAuthorizer authorize = NewAccessAuthorizer(
      config,
      [question](const std::string&, const std::string&) {
        question->asked.Close();
        question->release.WaitFor(60s);  // hang guard only
        return true;
      },
      50ms);
  // The callback keeps its own copy of the pointer, and held becomes the test's only one. Once
  // held and the authorizer are gone, just a running worker can keep the object alive, which is
  // what watch observes.
  std::shared_ptr<HeldQuestion> held = question;
  question.reset();

  // The callback is still blocked on release at this point, so the refusal comes from the 50 ms
  // limit and not from an answer.
  EXPECT_EQ(authorize(base::Context::Background(), Offer()), ErrConsentRefused());
  EXPECT_TRUE(held->asked.IsClosed());

  // The authorizer is dropped while the worker still waits, so the late answer arrives with nobody
  // left to take it. Release must be closed before held is reset, since held is the test's way to
  // reach the signal.
  authorize = nullptr;
  held->release.Close();
  held.reset();
  // Polls up to 6000 times at 10 ms, about 60 seconds, and leaves as soon as the worker has let
  // go.
  for (int i = 0; i < 6000 && !watch.expired(); ++i)
    std::this_thread::sleep_for(10ms);  // hang guard
  EXPECT_TRUE(watch.expired()) << "the consent worker did not finish";
}

TEST_F(AccessAuthorizerTest, SettingsChangedDuringTheQuestionAreCheckedAgain) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    Error want;
  } cases[] = {
      {"nothing changed", [](Config&) {}, Error()},
      {"temporary PIN replaced", [](Config& c) { ASSERT_FALSE(c.SetPIN("987654")); },
       ErrWrongPIN()},
      {"policy turned to deny_all",
       [](Config& c) {
         ASSERT_FALSE(c.Update([](ConfigData& d) {
           d.accessPolicy = std::string(kAccessDenyAll);
           return Error();
         }));
       },
       ErrDenyAll()},
  };
  for (const auto& c : cases) {
    // Earlier rows change the PIN or the policy in the shared store, so both are put back before
    // each row.
    ASSERT_FALSE(config->SetPIN(kTemporaryPIN));
    SetPolicy(kAccessManualConfirmNonSame);
    AccessAuthorizer authorize =
        NewAccessAuthorizer(config, [&](const std::string&, const std::string&) {
          // Runs after the first check has passed and before the user's yes counts. The offer
          // still carries the hash of 123456, so once the stored PIN is 987654 the second check
          // must end in ErrWrongPIN despite the yes.
          c.change(*config);
          return true;
        });
    const Error err = authorize(base::Context::Background(), Offer());
    EXPECT_EQ(err, c.want) << c.name << ": " << Describe(err);
  }
}

TEST_F(AccessAuthorizerTest, EndedCallerContext) {
  std::atomic<int> asked{0};
  auto confirm = [&](const std::string&, const std::string&) {
    ++asked;
    return true;
  };

  // Ended before the question: its own error, and nobody is asked.
  for (std::string_view policy : {kAccessManualConfirmNonSame, kAccessAllowAny}) {
    SetPolicy(policy);
    // The context has ended before the authorizer is called. The allow_any round shows that the
    // path without a question notices this too.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    const Error err = NewAccessAuthorizer(config, confirm)(ctx, Offer());
    EXPECT_TRUE(err.Is(base::ContextCanceled())) << policy << ": " << Describe(err);
  }
  EXPECT_EQ(asked.load(), 0);

  // Ended while the user was deciding: a yes given after the caller left
  // admits nothing.
  SetPolicy(kAccessManualConfirmNonSame);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init capture copies cancel, because C++17 does not let a lambda capture a structured
  // binding by its plain name.
  auto cancelThenAgree = [cancel = cancel](const std::string&, const std::string&) {
    cancel();
    return true;
  };
  AccessAuthorizer authorize = NewAccessAuthorizer(config, cancelThenAgree);
  // The result is ErrConsentRefused and not the context's own error as in the loop above, because
  // the question had already been put when the context ended.
  EXPECT_EQ(authorize(ctx, Offer()), ErrConsentRefused());
}

}  // namespace
}  // namespace velto::discovery
