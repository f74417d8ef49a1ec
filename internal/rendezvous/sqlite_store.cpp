// One connection, used under one lock: every operation is a short
// transaction on an indexed key, so a pool would only add contention on the
// file's single writer. All SQL is fixed text with bound parameters.
#include "internal/rendezvous/sqlite_store.h"

#include <sqlite3.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velto::rendezvous {

using base::Error;
using base::Result;

// The error lives in a function-local static, built on first use, so the returned reference stays
// valid for the rest of the program.
const Error& ErrUsernameTaken() {
  static const Error err = Error::New("username taken");
  return err;
}

namespace {

// Each step of the schema, applied in order to a file whose user_version is
// lower; the file's version is then the step's number (index + 1).
const std::vector<const char*>& migrations() {
  // Files already past a step never run it again, so a change to the schema goes in as a new step
  // at the end. Editing or reordering existing steps would leave old and new files with different
  // tables under the same version number.
  static const std::vector<const char*> steps = {
      R"sql(
        CREATE TABLE users (
          id INTEGER PRIMARY KEY,
          username TEXT NOT NULL,
          username_key TEXT NOT NULL UNIQUE,
          password_hash TEXT NOT NULL,
          wechat_openid TEXT UNIQUE,
          created_at INTEGER NOT NULL
        );
        CREATE TABLE sessions (
          token_hash TEXT PRIMARY KEY,
          user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
          created_at INTEGER NOT NULL
        );
        CREATE INDEX sessions_user ON sessions(user_id);
        CREATE TABLE devices (
          device_id TEXT PRIMARY KEY,
          owner_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
          claim_token_hash TEXT,
          last_seen_at INTEGER NOT NULL
        );
        CREATE INDEX devices_claim ON devices(claim_token_hash);
        CREATE TABLE device_books (
          user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
          book TEXT NOT NULL,
          updated_at INTEGER NOT NULL
        );
      )sql",
      // Device IDs bound to an installation's key, and forgotten when they
      // have not registered for long.
      R"sql(
        ALTER TABLE devices ADD COLUMN public_key TEXT;
        CREATE INDEX devices_seen ON devices(last_seen_at);
      )sql",
  };
  return steps;
}

// Usernames are unique without regard to the letter case of ASCII letters.
std::string usernameKey(std::string_view username) {
  std::string key(username);
  // Works byte by byte and leaves everything outside A-Z alone: "Ana" and "ANA" both become "ana",
  // while the bytes of accented letters in UTF-8 pass through and stay distinct by case.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// A user ID as the store's key; nullopt for text that names no row.
std::optional<int64_t> rowID(std::string_view id) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // The whole text must be one positive number that fits in 64 bits. "42" gives 42; "", "42a",
  // "0", "-3" and a number too large for int64_t all give nullopt.
  if (ec != std::errc() || end != id.data() + id.size() || value <= 0) return std::nullopt;
  return value;
}

// One prepared statement, finalized when it leaves scope. The first failure, even in preparing, is
// kept in error_ and turns later binds and Row() into no-ops, so callers can chain binds and check
// once after Run() or Row(). Parameters are bound in the order of the calls, which must match the
// question marks in the SQL.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      error_ = failure();
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the next parameter; empty text binds NULL when nullIfEmpty.
  Statement& Text(std::string_view value, bool nullIfEmpty = false) {
    if (error_) return *this;
    // SQLite numbers parameters from 1, hence the increment before use. SQLITE_TRANSIENT makes it
    // copy the bytes, so a temporary such as the result of usernameKey() may be gone by the time
    // the statement runs.
    int rc = nullIfEmpty && value.empty()
                 ? sqlite3_bind_null(stmt_, ++bound_)
                 : sqlite3_bind_text(stmt_, ++bound_, value.data(), static_cast<int>(value.size()),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) error_ = failure();
    return *this;
  }
  Statement& Int(int64_t value) {
    if (error_) return *this;
    if (sqlite3_bind_int64(stmt_, ++bound_, value) != SQLITE_OK) error_ = failure();
    return *this;
  }
  Statement& OptionalInt(std::optional<int64_t> value) {
    if (error_) return *this;
    int rc =
        value ? sqlite3_bind_int64(stmt_, ++bound_, *value) : sqlite3_bind_null(stmt_, ++bound_);
    if (rc != SQLITE_OK) error_ = failure();
    return *this;
  }

  // Makes the statement ready to run again with new parameters.
  void Reset() {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset. The
    // count must restart too: after two binds bound_ is 2, and the next one would otherwise aim at
    // a third parameter. An earlier error_ is kept.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bound_ = 0;
  }

  // True while a row is there; an error ends the rows (see error()).
  bool Row() {
    if (error_) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error_ = failure();
    return false;
  }
  // Runs a statement that returns no rows.
  Error Run() {
    while (Row()) {
    }
    return error_;
  }

  // NULL comes back as empty text. The bytes are copied because SQLite's pointer is good only
  // until the next step, reset or finalize, and the length is asked for after the text so that it
  // describes the converted value.
  std::string ColumnText(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool ColumnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

  const Error& error() const { return error_; }
  // The code belongs to the connection's most recent call, not to this statement, so read it right
  // after the failure, before anything else uses the connection.
  int ExtendedCode() const { return sqlite3_extended_errcode(db_); }

 private:
  Error failure() const { return Error::New(std::string("store: ") + sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int bound_ = 0;
  Error error_;
};

// Public operations take mu_ themselves and private helpers expect it to be held; the mutex is not
// recursive, so a helper must not call a public operation. In each operation the lock is declared
// before the Statement, so the statement is finalized while the lock is still held.
class SQLiteStore : public Store {
 public:
  // Takes ownership of the connection, which the destructor closes. Prepare() must succeed before
  // any other method is used; it takes no lock, so it has to run before the store is shared
  // between threads.
  explicit SQLiteStore(sqlite3* db) : db_(db) {}
  ~SQLiteStore() override { sqlite3_close_v2(db_); }

  Error Prepare() {
    // Set first, so that the switch of journal mode and the migrations below also wait up to five
    // seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    {
      Statement wal(db_, "PRAGMA journal_mode=WAL");
      if (!wal.Row()) return wal.error() ? wal.error() : Error::New("store: no journal mode");
      if (wal.ColumnText(0) != "wal") {
        return Error::New("store: the file cannot use a write-ahead log");
      }
    }
    // With the write-ahead log, NORMAL loses at most the last transactions
    // on a power cut, never the file's consistency.
    for (const char* pragma : {"PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
      // Foreign keys are a setting of the connection, not of the file, and cannot be changed
      // inside a transaction. They are therefore turned on at every open, before migrate() begins
      // one; the schema's ON DELETE actions depend on them.
      if (Error err = exec(pragma)) return err;
    }
    return migrate();
  }

  Result<UserRecord> CreateUser(std::string_view username, std::string_view passwordHash,
                                std::string_view wechatOpenID, int64_t now) override {
    std::lock_guard lock(mu_);
    Statement insert(db_,
                     "INSERT INTO users (username, username_key, password_hash, wechat_openid, "
                     "created_at) VALUES (?, ?, ?, ?, ?)");
    insert.Text(username)
        .Text(usernameKey(username))
        .Text(passwordHash)
        .Text(wechatOpenID, true)
        .Int(now);
    if (Error err = insert.Run()) {
      // There is no lookup beforehand: the UNIQUE constraint decides, so two simultaneous sign-ups
      // for one name cannot both succeed.
      if (insert.ExtendedCode() == SQLITE_CONSTRAINT_UNIQUE) return ErrUsernameTaken();
      return err;
    }
    // The row ID is a property of the connection, so it must be read before the lock is released,
    // or another thread's insert could replace it.
    return UserRecord{std::to_string(sqlite3_last_insert_rowid(db_)), std::string(username),
                      std::string(passwordHash), std::string(wechatOpenID)};
  }

  Result<std::optional<UserRecord>> UserByName(std::string_view username) override {
    std::lock_guard lock(mu_);
    Statement query(db_, std::string(kUserColumns) + " WHERE username_key = ?");
    query.Text(usernameKey(username));
    return oneUser(query);
  }

  Result<std::optional<UserRecord>> UserByWechat(std::string_view openID) override {
    // CreateUser() stores a missing ID as NULL, so empty text stands for no user and needs no
    // query.
    if (openID.empty()) return std::optional<UserRecord>();
    std::lock_guard lock(mu_);
    Statement query(db_, std::string(kUserColumns) + " WHERE wechat_openid = ?");
    query.Text(openID);
    return oneUser(query);
  }

  Error AddSession(std::string_view tokenHash, std::string_view userId, int64_t now) override {
    std::optional<int64_t> user = rowID(userId);
    // Only the form of the ID is checked here. A well-formed ID without a row in users is refused
    // by the foreign key when the insert runs.
    if (!user) return Error::New("store: no such user");
    std::lock_guard lock(mu_);
    Statement insert(db_,
                     "INSERT INTO sessions (token_hash, user_id, created_at) VALUES (?, ?, ?)");
    insert.Text(tokenHash).Int(*user).Int(now);
    return insert.Run();
  }

  Result<std::optional<UserRecord>> UserBySession(std::string_view tokenHash) override {
    std::lock_guard lock(mu_);
    Statement query(db_,
                    "SELECT u.id, u.username, u.password_hash, u.wechat_openid FROM sessions s "
                    "JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?");
    query.Text(tokenHash);
    return oneUser(query);
  }

  Error RemoveSession(std::string_view tokenHash) override {
    std::lock_guard lock(mu_);
    // Devices claimed through this session are released together with its removal, or neither
    // happens. claim_token_hash is no foreign key, so deleting the session alone would leave those
    // devices owned. A device claimed again under another token no longer matches and keeps its
    // owner; an unknown token changes nothing and succeeds.
    return transaction([&]() -> Error {
      Statement release(db_,
                        "UPDATE devices SET owner_id = NULL, claim_token_hash = NULL "
                        "WHERE claim_token_hash = ?");
      release.Text(tokenHash);
      if (Error err = release.Run()) return err;
      Statement remove(db_, "DELETE FROM sessions WHERE token_hash = ?");
      remove.Text(tokenHash);
      return remove.Run();
    });
  }

  // Inserts a new device, or refreshes, claims or leaves alone a known one, and returns the row as
  // it then stands. A refusal is not an error: if user 7 owns the device and user 9 registers it,
  // the record comes back with owner "7", so the caller must compare ownerUserId. An empty userId
  // registers without claiming.
  Result<DeviceRecord> RegisterDevice(std::string_view deviceId, std::string_view userId,
                                      std::string_view tokenHash, std::string_view publicKey,
                                      int64_t now) override {
    std::optional<int64_t> user;
    if (!userId.empty()) {
      user = rowID(userId);
      if (!user) return Error::New("store: no such user");
    }
    std::lock_guard lock(mu_);
    DeviceRecord record;
    // The lookup and the write that depends on it share one transaction, so no other connection
    // can change the row in between. The body fills record before its writes are committed, which
    // is fine because record is returned only when the transaction succeeds.
    Error err = transaction([&]() -> Error {
      Result<std::optional<DeviceRecord>> found = deviceLocked(deviceId);
      if (!found.ok()) return found.error();
      if (!*found) {
        Statement insert(db_,
                         "INSERT INTO devices (device_id, owner_id, claim_token_hash, "
                         "last_seen_at, public_key) VALUES (?, ?, ?, ?, ?)");
        insert.Text(deviceId)
            .OptionalInt(user)
            .Text(user ? tokenHash : "", true)
            .Int(now)
            .Text(publicKey, true);
        record = {std::string(deviceId), std::string(userId), now, std::string(publicKey)};
        return insert.Run();
      }
      record = **found;
      bool unowned = record.ownerUserId.empty();
      // This also catches an empty userId on an owned device: not even last_seen_at moves.
      if (!unowned && record.ownerUserId != userId) return Error();  // another's: untouched
      // A key is bound once, to a row that has none. A stored key is kept whatever publicKey
      // holds, and the returned record carries the stored one.
      if (record.publicKey.empty() && !publicKey.empty()) {
        Statement bind(
            db_, "UPDATE devices SET public_key = ? WHERE device_id = ? AND public_key IS NULL");
        bind.Text(publicKey).Text(deviceId);
        if (Error err = bind.Run()) return err;
        record.publicKey = std::string(publicKey);
      }
      if (user) {
        // Reached for an unowned device or one this user already owns. In the second case the
        // claim moves to the current token, so removing the session that held it before no longer
        // releases the device.
        Statement claim(db_,
                        "UPDATE devices SET owner_id = ?, claim_token_hash = ?, last_seen_at = ? "
                        "WHERE device_id = ?");
        claim.Int(*user).Text(tokenHash, true).Int(now).Text(deviceId);
        record.ownerUserId = std::string(userId);
        record.lastSeenAt = now;
        return claim.Run();
      }
      // Without a user only an unowned device gets this far, so there is no ownership to preserve
      // or change.
      Statement seen(db_, "UPDATE devices SET last_seen_at = ? WHERE device_id = ?");
      seen.Int(now).Text(deviceId);
      record.lastSeenAt = now;
      return seen.Run();
    });
    if (err) return err;
    return record;
  }

  Result<std::optional<DeviceRecord>> Device(std::string_view deviceId) override {
    std::lock_guard lock(mu_);
    return deviceLocked(deviceId);
  }

  Error ReleaseDevice(std::string_view deviceId, std::string_view userId) override {
    std::optional<int64_t> user = rowID(userId);
    // Releasing is idempotent: an ID that names no row, an unknown device and a device owned by
    // someone else all succeed without changing anything. The device's row and public key stay.
    if (!user) return Error();
    std::lock_guard lock(mu_);
    Statement release(db_,
                      "UPDATE devices SET owner_id = NULL, claim_token_hash = NULL "
                      "WHERE device_id = ? AND owner_id = ?");
    release.Text(deviceId).Int(*user);
    return release.Run();
  }

  Error TouchDevices(const std::vector<std::string>& deviceIds, int64_t now) override {
    if (deviceIds.empty()) return Error();
    std::lock_guard lock(mu_);
    // One transaction for the whole list means one commit instead of one per device, and a failure
    // undoes the earlier updates too. IDs without a row are passed over silently.
    return transaction([&]() -> Error {
      Statement touch(db_, "UPDATE devices SET last_seen_at = ? WHERE device_id = ?");
      if (touch.error()) return touch.error();
      for (const std::string& deviceId : deviceIds) {
        touch.Int(now).Text(deviceId);
        if (Error err = touch.Run()) return err;
        touch.Reset();
      }
      return Error();
    });
  }

  Result<size_t> ForgetDevicesSeenBefore(int64_t cutoff) override {
    std::lock_guard lock(mu_);
    // The comparison is strict: with a cutoff of 100, a device last seen at 99 goes and one seen
    // at 100 stays. Ownership makes no difference.
    Statement forget(db_, "DELETE FROM devices WHERE last_seen_at < ?");
    forget.Int(cutoff);
    if (Error err = forget.Run()) return err;
    // The count describes the connection's latest change, so it is read while the lock is still
    // held.
    return static_cast<size_t>(sqlite3_changes(db_));
  }

  Result<std::string> DeviceBookOf(std::string_view userId) override {
    std::optional<int64_t> user = rowID(userId);
    // A malformed ID and a user who has saved no book both read as empty text; only a database
    // failure is an error.
    if (!user) return std::string();
    std::lock_guard lock(mu_);
    Statement query(db_, "SELECT book FROM device_books WHERE user_id = ?");
    query.Int(*user);
    if (query.Row()) return query.ColumnText(0);
    if (query.error()) return query.error();
    return std::string();
  }

  Error SaveDeviceBook(std::string_view userId, std::string_view book, int64_t now) override {
    std::optional<int64_t> user = rowID(userId);
    if (!user) return Error::New("store: no such user");
    std::lock_guard lock(mu_);
    // user_id is the primary key, so each user has one row: the first save inserts it and later
    // ones overwrite the book and its time in place.
    Statement save(db_,
                   "INSERT INTO device_books (user_id, book, updated_at) VALUES (?, ?, ?) "
                   "ON CONFLICT (user_id) DO UPDATE SET book = excluded.book, "
                   "updated_at = excluded.updated_at");
    save.Int(*user).Text(book).Int(now);
    return save.Run();
  }

 private:
  // oneUser() reads these columns by position, so their order must match it; UserBySession()
  // repeats the same order in its own SELECT.
  static constexpr std::string_view kUserColumns =
      "SELECT id, username, password_hash, wechat_openid FROM users";

  // For fixed SQL without parameters or results. Unlike Statement, which prepares just the first
  // statement of its text, this runs every statement in it, as the migration steps need.
  Error exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return Error();
    // The message is copied before it is freed, since SQLite allocated it and the caller has to
    // release it.
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return Error::New("store: " + text);
  }

  // Runs body inside BEGIN IMMEDIATE ... COMMIT; any failure rolls back.
  Error transaction(const std::function<Error()>& body) {
    // IMMEDIATE takes the write lock at the start, where the busy timeout can wait for it, rather
    // than at the first write after a read. If BEGIN fails, body never runs and there is nothing
    // to roll back.
    if (Error err = exec("BEGIN IMMEDIATE")) return err;
    Error err = body();
    if (!err) err = exec("COMMIT");
    if (err) exec("ROLLBACK");  // its own failure leaves nothing more to undo
    return err;
  }

  Error migrate() {
    int version = 0;
    {
      Statement query(db_, "PRAGMA user_version");
      if (!query.Row()) return query.error() ? query.error() : Error::New("store: no version");
      version = static_cast<int>(query.ColumnInt(0));
    }
    const auto& steps = migrations();
    // A file written with more steps than this program knows is refused rather than used with a
    // schema it may not fit.
    if (version > static_cast<int>(steps.size())) {
      return Error::New("store: the file's schema version " + std::to_string(version) +
                        " is newer than this server's " + std::to_string(steps.size()));
    }
    for (size_t step = static_cast<size_t>(version); step < steps.size(); ++step) {
      // Each step commits together with its version number, so an interruption leaves the file at
      // the last completed step and the next open resumes there. A file at version 1 skips index
      // 0, runs index 1 and becomes version 2; a new file starts at 0 and runs them all.
      Error err = transaction([&]() -> Error {
        if (Error stepErr = exec(steps[step])) return stepErr;
        // PRAGMA takes no bound parameters; the number is ours.
        return exec(("PRAGMA user_version=" + std::to_string(step + 1)).c_str());
      });
      if (err) return err;
    }
    return Error();
  }

  // Expects a statement with its parameters bound but not yet stepped, and reads at most one row.
  // No row is an empty optional, kept apart from an error.
  Result<std::optional<UserRecord>> oneUser(Statement& query) {
    if (!query.Row()) {
      if (query.error()) return query.error();
      return std::optional<UserRecord>();
    }
    return std::optional<UserRecord>(UserRecord{query.ColumnText(0), query.ColumnText(1),
                                                query.ColumnText(2), query.ColumnText(3)});
  }

  Result<std::optional<DeviceRecord>> deviceLocked(std::string_view deviceId) {
    Statement query(db_,
                    "SELECT owner_id, last_seen_at, public_key FROM devices WHERE device_id = ?");
    query.Text(deviceId);
    if (!query.Row()) {
      if (query.error()) return query.error();
      return std::optional<DeviceRecord>();
    }
    DeviceRecord record;
    record.deviceId = std::string(deviceId);
    // A NULL integer column would read as 0 and give the owner "0", so it is tested first; an
    // unowned device keeps ownerUserId empty, which RegisterDevice() relies on.
    if (!query.ColumnIsNull(0)) record.ownerUserId = std::to_string(query.ColumnInt(0));
    record.lastSeenAt = query.ColumnInt(1);
    record.publicKey = query.ColumnText(2);
    return std::optional<DeviceRecord>(std::move(record));
  }

  // Guards db_ and everything read from the connection after a statement, such as its last row ID,
  // change count and error code.
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::filesystem::path& file) {
  std::error_code ec;
  // The file holds password hashes: only its owner may read it, and the
  // log files SQLite makes beside it take the same permissions.
  if (!std::filesystem::exists(file, ec)) {
    // The file is made here, not by SQLite, so that its permissions are narrowed before any data
    // is written. Append mode keeps the contents if the file has appeared since the check.
    std::ofstream create(file, std::ios::binary | std::ios::app);
    if (!create) return Error::New("store: cannot create " + file.string());
  }
  // Applied at every open, so an existing file with wider permissions is narrowed as well.
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
  if (ec) return Error::New("store: " + file.string() + ": " + ec.message());
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, which leaves the store's mu_ as the
  // only thing that keeps threads apart.
  int rc =
      sqlite3_open_v2(file.string().c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a connection, which holds the detailed message and must be
    // closed. The text is copied first because closing frees it; closing a null handle does
    // nothing.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error::New("store: " + file.string() + ": " + message);
  }
  // From here the store owns the connection, so the early return when Prepare() fails closes it
  // too.
  auto store = std::make_unique<SQLiteStore>(db);
  if (Error err = store->Prepare()) return err;
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace velto::rendezvous
