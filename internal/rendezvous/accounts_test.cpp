/*
 * These tests run the account rules against a real SQLite store in a temporary folder, with cheap
 * hashes and a clock that moves only when a test moves it. The fixture's Register and Login pass
 * the source address along, because the limits count by it. Expected refusals are compared by
 * status and, where it matters, by the text shown to the user. A test that needs other options
 * calls Make, which replaces the accounts object and its limiters but keeps the store.
 */
#include "internal/rendezvous/accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/rendezvous/refusal.h"
#include "internal/rendezvous/sqlite_store.h"
#include "internal/rendezvous/test_folder.h"

namespace velto::rendezvous {
namespace {

using namespace std::chrono_literals;

// Cheap hashes: these tests are about the rules around them.
constexpr PasswordCost kTestCost{1, 256, 1};

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenSQLiteStore(folder_.path() / "server.db");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    store_ = std::move(*opened);
    Make({});
  }

  void Make(AccountsOptions options) {
    // Overrides whatever cost the options carry, so no test can run slow hashes by accident.
    options.cost = kTestCost;
    accounts_ = std::make_unique<Accounts>(store_, options);
    // Reads now_ at each call, so adding to it in a test takes effect at once.
    accounts_->SetClock([this] { return now_; });
  }

  // Calls that leave out the source share one address and so count together against its limit.
  base::Result<Session> Register(const std::string& name, const std::string& password,
                                 const std::string& source = "192.0.2.1") {
    return accounts_->Register(base::Context::Background(), name, password, source);
  }
  base::Result<Session> Login(const std::string& name, const std::string& password,
                              const std::string& source = "192.0.2.1") {
    return accounts_->Login(base::Context::Background(), name, password, source);
  }

  // Declared first and therefore destroyed last, after the accounts and the store have let go of
  // the database file in it.
  testing::TempFolder folder_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Accounts> accounts_;
  Accounts::Clock::time_point now_ = Accounts::Clock::now();
};

TEST_F(AccountsTest, PasswordsAndTokensAreKeptOnlyAsHashes) {
  auto session = Register("  alice ", "correct horse");
  ASSERT_TRUE(session.ok()) << session.error().Message();
  EXPECT_EQ(session->user.username, "alice");
  EXPECT_EQ(session->token.size(), 64u);

  auto stored = store_->UserByName("alice");
  ASSERT_TRUE(stored.ok() && *stored);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ((*stored)->passwordHash.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ((*stored)->passwordHash.find("correct horse"), std::string::npos);
  EXPECT_TRUE(VerifyPassword((*stored)->passwordHash, "correct horse"));
  EXPECT_FALSE(VerifyPassword((*stored)->passwordHash, "correct horsE"));

  // The session is found by the token's digest, never by the token.
  auto byToken = store_->UserBySession(session->token);
  // Finding no session is not an error: the call succeeds and holds no user.
  ASSERT_TRUE(byToken.ok());
  EXPECT_FALSE(*byToken);
  auto byDigest = store_->UserBySession(TokenDigest(session->token));
  ASSERT_TRUE(byDigest.ok() && *byDigest);
  EXPECT_EQ((*byDigest)->id, session->user.id);

  // Two logins are two sessions with tokens of their own.
  auto again = Login("ALICE", "correct horse");
  // The name was registered in lower case; the equal id below shows that case does not make
  // another account.
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_NE(again->token, session->token);
  EXPECT_EQ(again->user.id, session->user.id);
}

TEST_F(AccountsTest, RefusalsSayWhyWithTheirStatus) {
  // Needed by the wrong-password and taken-name cases.
  ASSERT_TRUE(Register("alice", "correct horse").ok());
  struct Case {
    std::string what;
    std::function<base::Error()> attempt;
    int status;
    std::string_view text;
  };
  // Only the wrong password, the unknown user and the taken name get as far as the attempt
  // counter; the others are refused by the format checks. With the registrations around the table
  // that makes 6 attempts from one source, well under the default limit of 30.
  const Case cases[] = {
      {"wrong password", [&] { return Login("alice", "wrong horse").error(); }, 401,
       kWrongPassword},
      {"unknown user", [&] { return Login("nobody", "correct horse").error(); }, 401,
       kWrongPassword},
      {"empty name", [&] { return Register(" \t", "correct horse").error(); }, 400,
       kInvalidUsername},
      {"control character",
       [&] {
         // The literal is split because \x takes in every hex digit that follows: "\x01b" would be
         // the single character 0x1b.
         return Register(
                    "a\x01"
                    "b",
                    "correct horse")
             .error();
       },
       400, kInvalidUsername},
      {"long name", [&] { return Register(std::string(65, 'x'), "correct horse").error(); }, 400,
       kInvalidUsername},
      {"short password", [&] { return Register("bob", "1234567").error(); }, 400, kInvalidPassword},
      {"long password", [&] { return Register("bob", std::string(257, 'p')).error(); }, 400,
       kInvalidPassword},
      {"taken name", [&] { return Register("Alice", "another horse").error(); }, 409,
       kUsernameTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Error err = c.attempt();
    ASSERT_TRUE(err);
    EXPECT_EQ(RefusalStatus(err), c.status);
    EXPECT_EQ(err.Message(), c.text);
  }
  // 64 bytes of name and 8 or 256 of password are fine.
  EXPECT_TRUE(Register(std::string(64, 'n'), "12345678").ok());
  EXPECT_TRUE(Register("carol", std::string(256, 'p')).ok());
}

TEST_F(AccountsTest, LogoutRevokesTheTokenAndTellsWhoListens) {
  auto session = Register("alice", "correct horse");
  ASSERT_TRUE(session.ok());
  auto other = Login("alice", "correct horse");
  ASSERT_TRUE(other.ok());
  std::vector<std::string> ended;
  accounts_->SetOnLogout([&](const std::string& digest) { ended.push_back(digest); });

  // An Error is true when it holds a failure, so false means the logout worked.
  ASSERT_FALSE(accounts_->Logout(session->token));
  EXPECT_EQ(ended, std::vector<std::string>{TokenDigest(session->token)});
  auto revoked = accounts_->UserOf(session->token);
  ASSERT_TRUE(revoked.ok());
  EXPECT_FALSE(*revoked);
  // The other session lives on.
  auto still = accounts_->UserOf(other->token);
  ASSERT_TRUE(still.ok() && *still);

  base::Error twice = accounts_->Logout(session->token);
  EXPECT_EQ(RefusalStatus(twice), 401);
  EXPECT_EQ(RefusalStatus(accounts_->Logout("")), 401);
  // Neither refused logout reached the listener.
  EXPECT_EQ(ended.size(), 1u);
}

TEST_F(AccountsTest, RegistrationCanBeClosed) {
  AccountsOptions closed;
  closed.openRegistration = false;
  // The closed server uses the same store, so the look-up below can show that nothing was written.
  Make(closed);
  base::Error err = Register("alice", "correct horse").error();
  EXPECT_EQ(RefusalStatus(err), 403);
  EXPECT_EQ(err.Message(), kRegistrationClosed);
  auto none = store_->UserByName("alice");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(AccountsTest, GuessesBackOffTheGuessingSourceNotTheOwner) {
  AccountsOptions options;
  // Raised to 100 so that the wait after wrong passwords is what refuses here, not the count per
  // source.
  options.perSource = {100, 5min, 1000};
  Make(options);
  ASSERT_TRUE(Register("alice", "correct horse", "198.51.100.1").ok());
  // This login is what exempts the /64 later on, when the rest of its /48 is backed off.
  ASSERT_TRUE(Login("alice", "correct horse", "2001:db8:5:77::/64").ok());
  auto status = [&](const std::string& password, const std::string& source) {
    auto session = Login("alice", password, source);
    return session.ok() ? 200 : RefusalStatus(session.error());
  };

  // Five wrong guesses from one source, and it waits: a minute, then two.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status("guess", "192.0.2.1"), 401) << i;
  // Even the right password is refused, because a waiting source is turned away before the
  // password is checked.
  EXPECT_EQ(status("correct horse", "192.0.2.1"), 429);
  now_ += 1min;
  EXPECT_EQ(status("guess", "192.0.2.1"), 401);
  // The last failure doubled the wait to two minutes, so one minute is too short and the next one
  // completes it.
  now_ += 1min;
  EXPECT_EQ(status("guess", "192.0.2.1"), 429);
  now_ += 1min;
  EXPECT_EQ(status("guess", "192.0.2.1"), 401);

  // Guesses from many places do not lock the owner out: the right password
  // passes from a source without failures of its own.
  for (int source = 2; source < 10; ++source) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(status("guess", "192.0.2." + std::to_string(source)), 401);
    }
  }
  // By now 8 sources have made 40 wrong guesses, on top of those from the first one.
  EXPECT_EQ(status("correct horse", "198.51.100.1"), 200);

  // Guesses spread over the /56s of one /48 back the whole /48 off, except
  // a /64 that has logged in to the account before.
  for (int subnet = 0; subnet < 20; ++subnet) {
    char source[64];
    // The fourth group runs from 100 to 1400 in hex. Its upper 8 bits number the /56, so each of
    // the 20 guesses comes from a different one.
    std::snprintf(source, sizeof source, "2001:db8:5:%x::/64", (subnet + 1) << 8);
    EXPECT_EQ(status("guess", source), 401) << source;
  }
  // This subnet has made no guess itself; it is refused for its /48 alone.
  EXPECT_EQ(status("correct horse", "2001:db8:5:ff00::/64"), 429);
  EXPECT_EQ(status("correct horse", "2001:db8:5:77::/64"), 200);
  EXPECT_EQ(status("correct horse", "2001:db8:6::/64"), 200);

  // While the account is under attack from everywhere, a new source waits
  // after its first failure; the right password still passes at once.
  for (int source = 0; source < 60; ++source) {
    // The answers do not matter here; the guesses only raise the account's total.
    status("guess", "203.0.113." + std::to_string(source));
  }
  EXPECT_EQ(status("guess", "198.18.0.1"), 401);
  // Refused after one failure, where the first source of this test was allowed five.
  EXPECT_EQ(status("guess", "198.18.0.1"), 429);
  EXPECT_EQ(status("correct horse", "198.18.0.2"), 200);
}

TEST_F(AccountsTest, OneSourceTryingManyNamesIsStopped) {
  AccountsOptions options;
  // Five attempts in five minutes: the four logins and bob's registration use them up, so carol's
  // is the sixth.
  options.perSource = {5, 5min, 1000};
  Make(options);
  ASSERT_TRUE(Register("alice", "correct horse", "198.51.100.1").ok());
  // Registrations count as well.
  for (int i = 0; i < 4; ++i) {
    // A different name each time, so no single account collects enough failures to cause a wait.
    EXPECT_EQ(RefusalStatus(Login("user" + std::to_string(i), "guess", "203.0.113.9").error()),
              401);
  }
  EXPECT_TRUE(Register("bob", "correct horse", "203.0.113.9").ok());
  EXPECT_EQ(RefusalStatus(Register("carol", "correct horse", "203.0.113.9").error()), 429);
  // The right password does not help, since the source is refused before the account is looked up.
  EXPECT_EQ(RefusalStatus(Login("alice", "correct horse", "203.0.113.9").error()), 429);
  EXPECT_TRUE(Login("alice", "correct horse", "203.0.113.10").ok());
}

}  // namespace
}  // namespace velto::rendezvous
