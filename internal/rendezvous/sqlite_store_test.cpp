#include "internal/rendezvous/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "internal/rendezvous/test_folder.h"

namespace velto::rendezvous {
namespace {

class SQLiteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    Reopen();
  }

  // Drops the old store before opening the new one, so what is read afterwards must come from the
  // file and not from a live object. A failed ASSERT here only leaves this helper: called from a
  // test body, the test would go on with store_ null.
  void Reopen() {
    store_.reset();
    auto opened = OpenSQLiteStore(File());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    store_ = std::move(*opened);
  }

  std::filesystem::path File() const { return folder_.path() / "server.db"; }

  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value; on failure the caller gets a record whose id is empty.
  UserRecord NewUser(const std::string& name, const std::string& openID = "") {
    auto user = store_->CreateUser(name, "$argon2id$hash-of-" + name, openID, 1000);
    EXPECT_TRUE(user.ok()) << name;
    return user.ok() ? *user : UserRecord{};
  }

  // The file as another program (an operator's sqlite3) would see it.
  std::string QueryText(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    // Read-only, so a query can neither create the file nor change it. A failed open, a failed
    // query, no row and NULL all give "", which fails a comparison with a non-empty expected text.
    if (sqlite3_open_v2(File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
        // Copied now, because the column's text is freed with the statement.
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      // Also reached when prepare failed, where finalizing null does nothing. It has to come
      // before the close, which refuses while a statement is outstanding.
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }

  // Declared before store_ and so destroyed after it: the database is closed before its folder is
  // deleted.
  testing::TempFolder folder_;
  std::unique_ptr<Store> store_;
};

TEST_F(SQLiteStoreTest, TheFileIsPrivateLoggedAheadAndVersioned) {
  auto perms = std::filesystem::status(File()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // WAL mode is recorded in the database file itself, so this separate connection sees the mode
  // the store set.
  EXPECT_EQ(QueryText("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText("PRAGMA user_version"), std::to_string(kStoreSchemaVersion));

  // What was stored survives a reopening; a migration is not run twice.
  UserRecord user = NewUser("alice");
  Reopen();
  auto found = store_->UserByName("alice");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, user);

  // A file from a newer server is refused rather than misread.
  store_.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Opened into a local instead of through Reopen, which would fail the test on the very error
  // expected here.
  auto newer = OpenSQLiteStore(File());
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.error().Message().find("newer"), std::string::npos);
}

TEST_F(SQLiteStoreTest, UsernamesAreUniqueWithoutRegardToCaseAndStoredAsGiven) {
  // Text that would end a statement built by concatenation is data here.
  const std::string tricky = "O'Brien\"; DROP TABLE users; --";
  UserRecord first = NewUser(tricky);
  UserRecord second = NewUser("Bob");
  EXPECT_NE(first.id, second.id);

  // "BOB" differs from the stored "Bob" in case alone, and that is enough to collide.
  auto again = store_->CreateUser("BOB", "h", "", 1);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrUsernameTaken()));

  auto byName = store_->UserByName("bob");
  ASSERT_TRUE(byName.ok() && *byName);
  EXPECT_EQ((*byName)->username, "Bob");
  auto byTricky = store_->UserByName(tricky);
  ASSERT_TRUE(byTricky.ok() && *byTricky);
  EXPECT_EQ(**byTricky, first);
  // Two layers of result: ok() says the lookup itself worked, the optional inside says whether a
  // user was found. An unknown name is not an error.
  auto missing = store_->UserByName("carol");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  UserRecord wechat = NewUser("wx", "open-id-1");
  auto byWechat = store_->UserByWechat("open-id-1");
  ASSERT_TRUE(byWechat.ok() && *byWechat);
  EXPECT_EQ(**byWechat, wechat);
  // Two accounts here were created with no WeChat identity; looking up the empty ID must not
  // return either of them.
  auto unbound = store_->UserByWechat("");
  ASSERT_TRUE(unbound.ok());
  EXPECT_FALSE(*unbound);
}

TEST_F(SQLiteStoreTest, DeviceIDsBelongToTheFirstAccountThatRegistersThem) {
  UserRecord alice = NewUser("alice");
  UserRecord bob = NewUser("bob");
  ASSERT_FALSE(store_->AddSession("alice-1", alice.id, 1));
  ASSERT_FALSE(store_->AddSession("alice-2", alice.id, 1));
  ASSERT_FALSE(store_->AddSession("bob-1", bob.id, 1));

  struct Step {
    std::string what;
    std::string deviceId, userId, token;
    std::string wantOwner;
  };
  // The rows run in order against one store, each starting from what the last one left. 100000001
  // goes from unowned to alice and stays hers through the next three rows, while the fifth moves
  // the claim from alice-1 to alice-2, which the logouts below rely on.
  const Step steps[] = {
      {"an ID without account stays unowned", "100000001", "", "", ""},
      {"the first account claims it", "100000001", alice.id, "alice-1", alice.id},
      {"another account does not take it", "100000001", bob.id, "bob-1", alice.id},
      {"nor does a registration without account", "100000001", "", "", alice.id},
      {"the owner's other session moves the claim", "100000001", alice.id, "alice-2", alice.id},
      {"another ID is the other account's", "100000002", bob.id, "bob-1", bob.id},
  };
  int64_t now = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto record = store_->RegisterDevice(step.deviceId, step.userId, step.token, "", ++now);
    ASSERT_TRUE(record.ok()) << record.error().Message();
    EXPECT_EQ(record->ownerUserId, step.wantOwner);
    // Read back as well, so that the returned record and the stored one are both held to the
    // expected owner.
    auto stored = store_->Device(step.deviceId);
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ((*stored)->ownerUserId, step.wantOwner);
  }

  // Logging out the session that made the last claim gives the ID up; the
  // older session's logout does not.
  ASSERT_FALSE(store_->RemoveSession("alice-1"));
  EXPECT_EQ((*store_->Device("100000001"))->ownerUserId, alice.id);
  ASSERT_FALSE(store_->RemoveSession("alice-2"));
  // The device record itself outlives the logout; only its owner is cleared.
  EXPECT_EQ((*store_->Device("100000001"))->ownerUserId, "");
  auto gone = store_->UserBySession("alice-2");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);

  // Only the owner releases an ID.
  ASSERT_FALSE(store_->ReleaseDevice("100000002", alice.id));
  EXPECT_EQ((*store_->Device("100000002"))->ownerUserId, bob.id);
  ASSERT_FALSE(store_->ReleaseDevice("100000002", bob.id));
  EXPECT_EQ((*store_->Device("100000002"))->ownerUserId, "");

  auto unknown = store_->Device("999999999");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

TEST_F(SQLiteStoreTest, AKeyBindsAnIDOnceAndUnusedIDsAreForgotten) {
  ASSERT_TRUE(store_->RegisterDevice("100000001", "", "", "", 10).ok());
  EXPECT_EQ((*store_->Device("100000001"))->publicKey, "");
  ASSERT_TRUE(store_->RegisterDevice("100000001", "", "", "key-1", 11).ok());
  // A second key is no error to the store: the call succeeds, and only the read below shows that
  // key-1 was kept.
  ASSERT_TRUE(store_->RegisterDevice("100000001", "", "", "key-2", 12).ok());
  EXPECT_EQ((*store_->Device("100000001"))->publicKey, "key-1") << "the first key stays";
  auto fresh = store_->RegisterDevice("100000002", "", "", "key-3", 13);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->publicKey, "key-3");
  ASSERT_TRUE(store_->RegisterDevice("100000003", "", "", "", 14).ok());

  // 100000003 is still connected; the others were last seen before 20.
  ASSERT_FALSE(store_->TouchDevices({"100000003"}, 30));
  auto forgotten = store_->ForgetDevicesSeenBefore(20);
  ASSERT_TRUE(forgotten.ok());
  // The last registrations were at 12 and 13, both below the cutoff of 20; the touch moved
  // 100000003 from 14 to 30, which keeps it.
  EXPECT_EQ(*forgotten, 2u);
  EXPECT_FALSE(*store_->Device("100000001"));
  EXPECT_FALSE(*store_->Device("100000002"));
  EXPECT_EQ((*store_->Device("100000003"))->lastSeenAt, 30);
}

TEST_F(SQLiteStoreTest, AFileOfTheFirstSchemaIsUpgradedWithItsData) {
  // Closed before the file is deleted: the last connection to close folds the write-ahead log into
  // the database, so no log of the fresh schema is left beside the old-style file built next.
  store_.reset();
  std::filesystem::remove(File());
  {
    // The file as the first version of the server left it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
    // This devices table has no column for a key, and user_version=1 at the end is what tells the
    // store to upgrade. The one device belongs to user 1 and has no claiming session.
    const char* schema = R"sql(
      CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT NOT NULL,
        username_key TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
        wechat_openid TEXT UNIQUE, created_at INTEGER NOT NULL);
      CREATE TABLE sessions (token_hash TEXT PRIMARY KEY,
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        created_at INTEGER NOT NULL);
      CREATE INDEX sessions_user ON sessions(user_id);
      CREATE TABLE devices (device_id TEXT PRIMARY KEY,
        owner_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
        claim_token_hash TEXT, last_seen_at INTEGER NOT NULL);
      CREATE INDEX devices_claim ON devices(claim_token_hash);
      CREATE TABLE device_books (
        user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
        book TEXT NOT NULL, updated_at INTEGER NOT NULL);
      INSERT INTO users VALUES (1, 'alice', 'alice', '$argon2id$x', NULL, 1);
      INSERT INTO devices VALUES ('100000001', 1, NULL, 5);
      PRAGMA user_version=1;
    )sql";
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  Reopen();
  EXPECT_EQ(QueryText("PRAGMA user_version"), std::to_string(kStoreSchemaVersion));
  auto kept = store_->Device("100000001");
  ASSERT_TRUE(kept.ok() && *kept);
  // The integer owner in the old row comes back as the decimal text "1", the form user IDs take in
  // the interface.
  EXPECT_EQ((*kept)->ownerUserId, "1");
  EXPECT_EQ((*kept)->publicKey, "");
  // Binding a key to the old row shows that the upgraded table can be written as well as read.
  ASSERT_TRUE(store_->RegisterDevice("100000001", "1", "", "key-1", 6).ok());
  EXPECT_EQ((*store_->Device("100000001"))->publicKey, "key-1");
}

TEST_F(SQLiteStoreTest, SessionsAndBooksAreKeptPerUser) {
  UserRecord alice = NewUser("alice");
  UserRecord bob = NewUser("bob");
  ASSERT_FALSE(store_->AddSession("digest-a", alice.id, 5));
  auto user = store_->UserBySession("digest-a");
  ASSERT_TRUE(user.ok() && *user);
  EXPECT_EQ(**user, alice);
  EXPECT_TRUE(store_->AddSession("digest-a", bob.id, 5)) << "a digest names one session";
  // A user ID that is not a decimal number is reported as an error.
  EXPECT_TRUE(store_->AddSession("digest-x", "not-a-user", 5));

  auto empty = store_->DeviceBookOf(alice.id);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  ASSERT_FALSE(store_->SaveDeviceBook(alice.id, "first", 1));
  // The second save replaces the first book, and bob's save leaves alice's alone.
  ASSERT_FALSE(store_->SaveDeviceBook(alice.id, "second", 2));
  ASSERT_FALSE(store_->SaveDeviceBook(bob.id, "bob's", 2));
  EXPECT_EQ(*store_->DeviceBookOf(alice.id), "second");
  EXPECT_EQ(*store_->DeviceBookOf(bob.id), "bob's");
}

}  // namespace
}  // namespace velto::rendezvous
