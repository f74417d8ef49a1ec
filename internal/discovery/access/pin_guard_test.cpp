#include "internal/discovery/access/pin_guard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "internal/base/ed25519.h"
#include "internal/base/log.h"
#include "internal/discovery/config/config_test_env.h"
#include "internal/protocol/device_proof.h"

namespace velto::discovery {
namespace {

using namespace std::chrono_literals;
using Refusal = PINGuard::Refusal;

const std::string kTemporaryPIN = "123456";

// A guard on a hand-moved clock, with the log kept out of the test output
// and readable by the test.
class PINGuardTest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    auto loaded = LoadConfig("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
    ASSERT_FALSE(config->SetPIN(kTemporaryPIN));
    log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    base::SetLogOutput(log);
    guard = std::make_unique<PINGuard>(config, [this] { return now; });
  }

  void TearDown() override {
    guard.reset();
    base::SetLogOutput(stderr);
    if (log) std::fclose(log);
    ConfigFolderTest::TearDown();
  }

  std::string Logged() {
    std::fflush(log);
    std::rewind(log);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log)) > 0) text.append(buffer, n);
    return text;
  }

  // Why a check from source would be refused now; nullopt when it would be
  // let through (the attempt is dropped again at once).
  std::optional<Refusal> RefusalFor(const std::string& source) {
    PINGuard::Admission admission = guard->Admit(source);
    if (admission.attempt) return std::nullopt;
    return admission.refusal;
  }
  bool SourceLockedOut(const std::string& source) {
    return RefusalFor(source) == Refusal::SourceLockedOut;
  }

  // Wrong PINs from source; each must be let through.
  void Fail(const std::string& source, int times) {
    for (int i = 0; i < times; ++i) {
      PINGuard::Admission admission = guard->Admit(source);
      ASSERT_TRUE(admission.attempt) << source << " refused at wrong PIN " << i + 1;
      admission.attempt->Failed();
    }
  }
  void Succeed(const std::string& source) {
    PINGuard::Admission admission = guard->Admit(source);
    ASSERT_TRUE(admission.attempt) << source << " refused";
    admission.attempt->Succeeded();
  }
  // Wrong PINs from source, each followed by the owner's right PIN so that
  // the count of all sources stays out of the way of per-source behaviour.
  void FailBesideOwner(const std::string& source, int times) {
    for (int i = 0; i < times; ++i) {
      Fail(source, 1);
      Succeed("owner");
    }
  }

  std::shared_ptr<Config> config;
  std::FILE* log = nullptr;
  PINGuard::Clock::time_point now = PINGuard::Clock::time_point{} + 1000h;
  std::unique_ptr<PINGuard> guard;
};

TEST_F(PINGuardTest, SourceLockoutStartsAtTheFifthWrongPINAndDoublesUpToAnHour) {
  Fail("10.0.0.7", 4);
  EXPECT_FALSE(SourceLockedOut("10.0.0.7"));

  const struct {
    int failure;
    std::chrono::minutes lockout;
  } schedule[] = {
      {5, 1min}, {6, 2min}, {7, 4min}, {8, 8min}, {9, 16min}, {10, 32min}, {11, 60min}, {12, 60min},
  };
  int failures = 4;
  for (const auto& step : schedule) {
    for (; failures < step.failure; ++failures) Fail("10.0.0.7", 1);
    const auto start = now;
    now = start + step.lockout - 1s;
    EXPECT_TRUE(SourceLockedOut("10.0.0.7")) << "failure " << step.failure;
    now = start + step.lockout;
    EXPECT_EQ(RefusalFor("10.0.0.7"), std::nullopt) << "failure " << step.failure;
  }
  EXPECT_EQ(RefusalFor("10.0.0.8"), std::nullopt);
  const std::string logged = Logged();
  EXPECT_NE(logged.find("PIN checks locked for 10.0.0.7 for 1m after 5 wrong PINs in a row"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(kTemporaryPIN), std::string::npos) << "a PIN was logged";
}

TEST_F(PINGuardTest, RightPINClearsTheSourceRecord) {
  Fail("device-a", 5);
  EXPECT_TRUE(SourceLockedOut("device-a"));
  now += 1min;
  Fail("device-a", 1);
  now += 2min;
  Succeed("device-a");

  Fail("device-a", 4);
  EXPECT_FALSE(SourceLockedOut("device-a"));
  Fail("device-a", 1);
  const auto start = now;
  now = start + 59s;
  EXPECT_TRUE(SourceLockedOut("device-a"));
  now = start + 1min;
  EXPECT_FALSE(SourceLockedOut("device-a")) << "the lockout went on doubling across a right PIN";
}

// Admission and counting are one step: however many checks arrive at once,
// no more are let through than wrong PINs could be tolerated.
TEST_F(PINGuardTest, ChecksUnderWayUseUpTheAllowance) {
  std::vector<PINGuard::Attempt> underWay;
  for (int i = 0; i < 60; ++i) {
    PINGuard::Admission admission = guard->Admit("10.0.0.9");
    if (admission.attempt) {
      underWay.push_back(std::move(*admission.attempt));
    } else {
      EXPECT_EQ(admission.refusal, Refusal::SourceLockedOut);
    }
  }
  ASSERT_EQ(underWay.size(), 5u);

  // A check refused before its PIN was looked at gives its place back.
  underWay.pop_back();
  EXPECT_EQ(RefusalFor("10.0.0.9"), std::nullopt);

  for (auto& attempt : underWay) attempt.Failed();
  EXPECT_EQ(RefusalFor("10.0.0.9"), std::nullopt) << "four wrong PINs leave one check";
  Fail("10.0.0.9", 1);
  EXPECT_TRUE(SourceLockedOut("10.0.0.9"));

  // Once locked out, a source gets one check at a time.
  now += 1min;
  PINGuard::Admission first = guard->Admit("10.0.0.9");
  ASSERT_TRUE(first.attempt);
  EXPECT_TRUE(SourceLockedOut("10.0.0.9"));
}

TEST_F(PINGuardTest, ConcurrentChecksNeverExceedTheAllowance) {
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        PINGuard::Admission admission = guard->Admit("192.0.2.1");
        if (!admission.attempt) continue;
        ++admitted;
        admission.attempt->Failed();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), PINGuard::kSourceLockoutAt);
}

TEST_F(PINGuardTest, TenWrongPINsFromAllSourcesLockEveryoneOut) {
  for (int i = 0; i < 9; ++i) Fail("192.0.2." + std::to_string(i), 1);
  EXPECT_EQ(guard->EveryoneLockedFor(), std::nullopt);
  Fail("198.51.100.1", 1);
  EXPECT_EQ(guard->EveryoneLockedFor(), std::optional<PINGuard::Clock::duration>(1min));
  EXPECT_EQ(RefusalFor("203.0.113.1"), Refusal::EveryoneLockedOut) << "a newcomer";
  EXPECT_EQ(RefusalFor("device-123456789"), Refusal::EveryoneLockedOut) << "a relayed offer";

  // Each further wrong PIN doubles the lockout, up to an hour; between two
  // lockouts one check at a time is let through.
  for (const auto length : {2min, 4min, 8min, 16min, 32min, 60min, 60min}) {
    now += *guard->EveryoneLockedFor() - 1s;
    EXPECT_EQ(RefusalFor("203.0.113.1"), Refusal::EveryoneLockedOut);
    now += 1s;
    PINGuard::Admission one = guard->Admit("203.0.113.1");
    ASSERT_TRUE(one.attempt);
    EXPECT_EQ(RefusalFor("203.0.113.2"), Refusal::EveryoneLockedOut) << "a second at once";
    one.attempt->Failed();
    EXPECT_EQ(guard->EveryoneLockedFor(), std::optional<PINGuard::Clock::duration>(length));
  }
  const std::string logged = Logged();
  EXPECT_NE(logged.find("PIN checks locked for everyone for 1m after 10 wrong PINs, the last from "
                        "198.51.100.1"),
            std::string::npos)
      << logged;
}

TEST_F(PINGuardTest, RightPINOrAQuietHourEndsTheCountOfAllSources) {
  // A right PIN outside a lockout forgets what was guessed before.
  for (int i = 0; i < 10; ++i) Fail("192.0.2." + std::to_string(i), 1);
  now += 1min;
  Succeed("192.0.2.100");
  for (int i = 0; i < 9; ++i) Fail("192.0.2." + std::to_string(20 + i), 1);
  EXPECT_EQ(guard->EveryoneLockedFor(), std::nullopt);

  // So does an hour without a wrong PIN.
  now += 1h;
  for (int i = 0; i < 9; ++i) Fail("192.0.2." + std::to_string(40 + i), 1);
  EXPECT_EQ(guard->EveryoneLockedFor(), std::nullopt);
  now += 59min;
  Fail("192.0.2.60", 1);
  EXPECT_EQ(guard->EveryoneLockedFor(), std::optional<PINGuard::Clock::duration>(1min));

  // Checks under way hold places of the allowance of all sources too.
  now += 1h;
  Succeed("owner");
  for (int i = 0; i < 8; ++i) Fail("192.0.2." + std::to_string(70 + i), 1);
  PINGuard::Admission owner = guard->Admit("owner");
  ASSERT_TRUE(owner.attempt);
  Fail("192.0.2.79", 1);
  EXPECT_EQ(RefusalFor("192.0.2.80"), Refusal::EveryoneLockedOut) << "the tenth place is taken";
  owner.attempt->Failed();
  EXPECT_EQ(guard->EveryoneLockedFor(), std::optional<PINGuard::Clock::duration>(1min));
}

// Whatever the pacing, a guesser using a fresh address for every guess gets
// a few dozen guesses in a day: quiet hours stop resetting the count once
// 20 wrong PINs have come within 24 hours.
TEST_F(PINGuardTest, APatientGuesserGetsAFewDozenGuessesADay) {
  const struct {
    std::string name;
    std::chrono::minutes pause;  // after each lockout ends, before guessing on
  } strategies[] = {{"as soon as allowed", 0min}, {"waiting out the quiet hour", 61min}};
  for (const auto& strategy : strategies) {
    SCOPED_TRACE(strategy.name);
    guard = std::make_unique<PINGuard>(config, [this] { return now; });
    const auto end = now + 24h;
    int guesses = 0;
    for (int step = 0; step < 100000 && now < end; ++step) {
      if (auto left = guard->EveryoneLockedFor()) {
        now += *left + strategy.pause;
        continue;
      }
      Fail("2001:db8:" + std::to_string(step) + "::", 1);
      ++guesses;
      now += 1s;
    }
    EXPECT_LE(guesses, 48);
    EXPECT_GE(guesses, PINGuard::kDailyFailureLimit) << "the guard locked up for good";
  }
}

TEST_F(PINGuardTest, TheHundredAndFirstFailureInAnHourRotatesThePINOncePerWindow) {
  auto changes = config->SubscribeChanges();
  int source = 0;
  // Spread over many sources: the count is for all of them together. The
  // owner's right PINs in between keep the lockout of all sources away.
  auto failFromNewSources = [&](int times) {
    for (int i = 0; i < times; ++i) FailBesideOwner("192.0.2." + std::to_string(source++), 1);
  };
  while (changes.queue->TryReceive()) {
  }

  failFromNewSources(100);
  EXPECT_EQ(config->PIN(), kTemporaryPIN);
  EXPECT_FALSE(changes.queue->TryReceive());

  now += 10min;
  failFromNewSources(1);
  const std::string rotated = config->PIN();
  EXPECT_NE(rotated, kTemporaryPIN);
  EXPECT_EQ(rotated.size(), 6u);
  EXPECT_TRUE(changes.queue->TryReceive());

  // A new window began with the rotation: 100 more are tolerated in it.
  failFromNewSources(100);
  EXPECT_EQ(config->PIN(), rotated);
  EXPECT_FALSE(changes.queue->TryReceive());

  // That window ends an hour after the rotation; the next one starts empty.
  now += 1h;
  failFromNewSources(100);
  EXPECT_EQ(config->PIN(), rotated);
  EXPECT_FALSE(changes.queue->TryReceive());
  failFromNewSources(1);
  EXPECT_NE(config->PIN(), rotated);
  EXPECT_TRUE(changes.queue->TryReceive());
  changes.unsubscribe();

  const std::string logged = Logged();
  const std::string line = "temporary PIN rotated after repeated failures, the last from ";
  size_t count = 0;
  for (size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << logged;
  EXPECT_EQ(logged.find(rotated), std::string::npos) << "a PIN was logged";
  EXPECT_EQ(logged.find(config->PIN()), std::string::npos) << "a PIN was logged";
}

TEST_F(PINGuardTest, AFullTableOfLockedOutSourcesRefusesNewcomers) {
  // 4,096 sources locked out fill the table; nothing may be given up for
  // the rest, which count as locked out too rather than going unchecked.
  for (int i = 0; i < 4095; ++i) FailBesideOwner("locked-" + std::to_string(i), 5);
  Fail("locked-4095", 5);
  for (int i : {0, 4095}) EXPECT_TRUE(SourceLockedOut("locked-" + std::to_string(i))) << i;
  EXPECT_EQ(RefusalFor("late"), Refusal::TooManySources);

  // Once the lockouts have run out the table takes newcomers again.
  now += 1min;
  FailBesideOwner("late", 5);
  EXPECT_TRUE(SourceLockedOut("late"));
}

TEST_F(PINGuardTest, AFullTableForgetsTheQuietestUnlockedSource) {
  // Locked out for an hour: eleven wrong PINs, each once the last lockout
  // has run out.
  for (int i = 0; i < 11; ++i) {
    while (SourceLockedOut("attacker")) now += 1min;
    FailBesideOwner("attacker", 1);
  }
  for (int i = 0; i < 10000; ++i) {
    FailBesideOwner("source-" + std::to_string(i), 4);
    now += 100ms;
  }
  EXPECT_TRUE(SourceLockedOut("attacker")) << "a locked-out source was forgotten";

  // The newest sources kept their four failures; the oldest were forgotten
  // and start again from one.
  FailBesideOwner("source-9999", 1);
  EXPECT_TRUE(SourceLockedOut("source-9999"));
  FailBesideOwner("source-0", 1);
  EXPECT_FALSE(SourceLockedOut("source-0"));
}

// A controller's offer signed with its device key for this host.
IncomingOffer SignedOffer(const base::ed25519::KeyPair& key, std::string_view host,
                          std::string_view sdp, std::string deviceId = "111111111") {
  IncomingOffer offer;
  offer.SDP = std::string(sdp);
  offer.ControllerDeviceID = std::move(deviceId);
  offer.ControllerPublicKey = key.publicKey;
  auto signature = base::ed25519::Sign(
      key.privateKeyPEM, protocol::PairProofText(host, offer.ControllerDeviceID, sdp));
  EXPECT_TRUE(signature.ok());
  if (signature.ok()) offer.ControllerSignature = *signature;
  return offer;
}

// Strangers who know the host's ID cannot lock out a controller that has
// been let in before: its signed offers have their own allowance.
TEST_F(PINGuardTest, KnownControllersKeepTheirAllowanceThroughAStrangersLockout) {
  auto owner = base::ed25519::Generate();
  auto stranger = base::ed25519::Generate();
  ASSERT_TRUE(owner.ok() && stranger.ok());
  const std::string host = config->Snapshot().deviceId;
  ASSERT_FALSE(host.empty());

  // The first time the owner's key is a stranger's too, and nobody vouches.
  PINGuard::Admission first = guard->Admit("10.0.0.2", SignedOffer(*owner, host, "v=0 1"));
  ASSERT_TRUE(first.attempt);
  EXPECT_FALSE(first.vouched);
  first.attempt->Succeeded();

  for (int i = 0; i < PINGuard::kGlobalLockoutAt; ++i) Fail("203.0.113." + std::to_string(i), 1);
  ASSERT_EQ(RefusalFor("10.0.0.9"), Refusal::EveryoneLockedOut);

  const struct {
    const char* name;
    IncomingOffer offer;
    bool admitted;
  } cases[] = {
      {"the known key", SignedOffer(*owner, host, "v=0 2"), true},
      {"the known key under another ID", SignedOffer(*owner, host, "v=0 3", "222222222"), true},
      {"an unknown key", SignedOffer(*stranger, host, "v=0 4"), false},
      {"no key", IncomingOffer{}, false},
      {"the known key's signature for another host", SignedOffer(*owner, "987654321", "v=0 5"),
       false},
  };
  for (const auto& c : cases) {
    PINGuard::Admission admission = guard->Admit("10.0.0.9", c.offer);
    EXPECT_EQ(admission.attempt.has_value(), c.admitted) << c.name;
    if (!c.admitted) EXPECT_EQ(admission.refusal, Refusal::EveryoneLockedOut) << c.name;
  }
  PINGuard::Admission known = guard->Admit("10.0.0.9", SignedOffer(*owner, host, "v=0 6"));
  ASSERT_TRUE(known.attempt);
  EXPECT_TRUE(known.vouched) << "the key was let in with this ID before";
  known.attempt->Succeeded();
  EXPECT_TRUE(guard->EveryoneLockedFor()) << "the owner's key lifted the strangers' lockout";

  // Its wrong PINs lock out the key alone, and count against nobody else.
  now += 2h;
  for (int i = 1; i < PINGuard::kGlobalLockoutAt; ++i) Fail("198.51.100." + std::to_string(i), 1);
  for (int i = 0; i < PINGuard::kSourceLockoutAt; ++i) {
    PINGuard::Admission wrong =
        guard->Admit("10.0.0.9", SignedOffer(*owner, host, "v=1 " + std::to_string(i)));
    ASSERT_TRUE(wrong.attempt) << i;
    wrong.attempt->Failed();
  }
  EXPECT_FALSE(guard->Admit("10.0.0.9", SignedOffer(*owner, host, "v=2")).attempt);
  EXPECT_EQ(RefusalFor("10.0.0.10"), std::nullopt) << "the key's wrong PINs counted for everyone";
}

// Only the most recently let in controllers are remembered.
TEST_F(PINGuardTest, RemembersABoundedNumberOfControllers) {
  const std::string host = config->Snapshot().deviceId;
  std::vector<base::ed25519::KeyPair> keys;
  for (size_t i = 0; i <= PINGuard::kMaxKnownControllers; ++i) {
    auto key = base::ed25519::Generate();
    ASSERT_TRUE(key.ok());
    keys.push_back(*key);
    PINGuard::Admission admission =
        guard->Admit("10.0.0.2", SignedOffer(*key, host, "v=0 " + std::to_string(i)));
    ASSERT_TRUE(admission.attempt) << i;
    admission.attempt->Succeeded();
  }
  EXPECT_FALSE(guard->Admit("10.0.0.2", SignedOffer(keys.front(), host, "v=1")).vouched)
      << "the oldest key was kept";
  EXPECT_TRUE(guard->Admit("10.0.0.2", SignedOffer(keys.back(), host, "v=1")).vouched);
}

}  // namespace
}  // namespace velto::discovery
