#include "internal/rendezvous/accounts.h"

#include <gtest/gtest.h>

#include <chrono>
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
    options.cost = kTestCost;
    accounts_ = std::make_unique<Accounts>(store_, options);
    accounts_->SetClock([this] { return now_; });
  }

  base::Result<Session> Register(const std::string& name, const std::string& password,
                                 const std::string& source = "192.0.2.1") {
    return accounts_->Register(base::Context::Background(), name, password, source);
  }
  base::Result<Session> Login(const std::string& name, const std::string& password,
                              const std::string& source = "192.0.2.1") {
    return accounts_->Login(base::Context::Background(), name, password, source);
  }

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
  EXPECT_EQ((*stored)->passwordHash.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ((*stored)->passwordHash.find("correct horse"), std::string::npos);
  EXPECT_TRUE(VerifyPassword((*stored)->passwordHash, "correct horse"));
  EXPECT_FALSE(VerifyPassword((*stored)->passwordHash, "correct horsE"));

  // The session is found by the token's digest, never by the token.
  auto byToken = store_->UserBySession(session->token);
  ASSERT_TRUE(byToken.ok());
  EXPECT_FALSE(*byToken);
  auto byDigest = store_->UserBySession(TokenDigest(session->token));
  ASSERT_TRUE(byDigest.ok() && *byDigest);
  EXPECT_EQ((*byDigest)->id, session->user.id);

  // Two logins are two sessions with tokens of their own.
  auto again = Login("ALICE", "correct horse");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_NE(again->token, session->token);
  EXPECT_EQ(again->user.id, session->user.id);
}

TEST_F(AccountsTest, RefusalsSayWhyWithTheirStatus) {
  ASSERT_TRUE(Register("alice", "correct horse").ok());
  struct Case {
    std::string what;
    std::function<base::Error()> attempt;
    int status;
    std::string_view text;
  };
  const Case cases[] = {
      {"wrong password", [&] { return Login("alice", "wrong horse").error(); }, 401,
       kWrongPassword},
      {"unknown user", [&] { return Login("nobody", "correct horse").error(); }, 401,
       kWrongPassword},
      {"empty name", [&] { return Register(" \t", "correct horse").error(); }, 400,
       kInvalidUsername},
      {"control character",
       [&] {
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
  EXPECT_EQ(ended.size(), 1u);
}

TEST_F(AccountsTest, RegistrationCanBeClosed) {
  AccountsOptions closed;
  closed.openRegistration = false;
  Make(closed);
  base::Error err = Register("alice", "correct horse").error();
  EXPECT_EQ(RefusalStatus(err), 403);
  EXPECT_EQ(err.Message(), kRegistrationClosed);
  auto none = store_->UserByName("alice");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(AccountsTest, GuessesAreLimitedPerAccountAndPerSource) {
  AccountsOptions options;
  options.perAccount = {3, 15min, 1000};
  options.perSource = {5, 5min, 1000};
  Make(options);
  ASSERT_TRUE(Register("alice", "correct horse", "198.51.100.1").ok());

  // Three guesses at alice from three places; then even the right password
  // waits out the window, from anywhere.
  for (const char* source : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    EXPECT_EQ(RefusalStatus(Login("alice", "guess", source).error()), 401) << source;
  }
  EXPECT_EQ(RefusalStatus(Login("alice", "correct horse", "192.0.2.4").error()), 429);
  now_ += 15min;
  EXPECT_TRUE(Login("alice", "correct horse", "192.0.2.4").ok());
  // A success clears the account's count.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Login("alice", "guess", "192.0.2.5").ok());
  EXPECT_TRUE(Login("alice", "correct horse", "192.0.2.6").ok());
  EXPECT_TRUE(Login("alice", "correct horse", "192.0.2.6").ok());

  // One source trying many names, registrations included, is stopped too.
  now_ += 15min;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(RefusalStatus(Login("user" + std::to_string(i), "guess", "203.0.113.9").error()),
              401);
  }
  EXPECT_TRUE(Register("bob", "correct horse", "203.0.113.9").ok());
  EXPECT_EQ(RefusalStatus(Register("carol", "correct horse", "203.0.113.9").error()), 429);
  EXPECT_EQ(RefusalStatus(Login("alice", "correct horse", "203.0.113.9").error()), 429);
  EXPECT_TRUE(Login("alice", "correct horse", "203.0.113.10").ok());
}

}  // namespace
}  // namespace velto::rendezvous
