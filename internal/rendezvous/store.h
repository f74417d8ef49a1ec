// What the rendezvous server keeps: accounts, their sessions, the device
// IDs hosts have registered and who owns them, and each account's device
// book. One interface, so that the embedded SQLite file can give way to a
// database that several server instances share.
//
// Every operation is one transaction; the store may be used from any
// thread. Secrets never reach it in the clear: passwords arrive as Argon2id
// hashes and session tokens as SHA-256 digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::rendezvous {

struct UserRecord {
  std::string id;  // decimal, assigned by the store
  std::string username;
  std::string passwordHash;  // Argon2id, encoded; empty for a WeChat-only account
  std::string wechatOpenID;  // empty when no WeChat identity is bound

  bool operator==(const UserRecord&) const = default;
};

// A device ID the server has seen a host register.
struct DeviceRecord {
  std::string deviceId;
  std::string ownerUserId;  // empty while no account has claimed it
  int64_t lastSeenAt = 0;   // Unix milliseconds of the last registration
  // The installation's key (base64) the ID is bound to; empty while no
  // registration has proved a key.
  std::string publicKey;
};

// A username is taken already (letter case of ASCII letters ignored).
const base::Error& ErrUsernameTaken();

class Store {
 public:
  virtual ~Store() = default;

  // A new account; ErrUsernameTaken when the name is in use.
  virtual base::Result<UserRecord> CreateUser(std::string_view username,
                                              std::string_view passwordHash,
                                              std::string_view wechatOpenID, int64_t now) = 0;
  virtual base::Result<std::optional<UserRecord>> UserByName(std::string_view username) = 0;
  virtual base::Result<std::optional<UserRecord>> UserByWechat(std::string_view openID) = 0;

  // Sessions, by the digest of their token.
  virtual base::Error AddSession(std::string_view tokenHash, std::string_view userId,
                                 int64_t now) = 0;
  virtual base::Result<std::optional<UserRecord>> UserBySession(std::string_view tokenHash) = 0;
  // Ends the session and gives up the device IDs it was the last to claim,
  // so that a host logged out of the account may register them anew.
  virtual base::Error RemoveSession(std::string_view tokenHash) = 0;

  // Notes a registration of deviceId. With a user, the ID becomes that
  // user's when no one owns it yet, and its claim moves to the session; an
  // ID owned by another user is left as it is. A proved publicKey binds an
  // ID that is not bound yet (the caller has checked that a bound ID's key
  // is this one). Returns the record after the call, so the caller sees who
  // owns the ID.
  virtual base::Result<DeviceRecord> RegisterDevice(std::string_view deviceId,
                                                    std::string_view userId,
                                                    std::string_view tokenHash,
                                                    std::string_view publicKey, int64_t now) = 0;
  virtual base::Result<std::optional<DeviceRecord>> Device(std::string_view deviceId) = 0;
  // Gives up the owner's claim on deviceId; nothing happens for another user.
  virtual base::Error ReleaseDevice(std::string_view deviceId, std::string_view userId) = 0;
  // Notes that the hosts of these IDs are still connected (in one
  // transaction).
  virtual base::Error TouchDevices(const std::vector<std::string>& deviceIds, int64_t now) = 0;
  // Forgets, with their owners and keys, the IDs last registered before
  // cutoff; returns how many.
  virtual base::Result<size_t> ForgetDevicesSeenBefore(int64_t cutoff) = 0;

  // The stored form of a device book (see device_book.h); empty when the
  // account has none yet.
  virtual base::Result<std::string> DeviceBookOf(std::string_view userId) = 0;
  virtual base::Error SaveDeviceBook(std::string_view userId, std::string_view book,
                                     int64_t now) = 0;
};

}  // namespace velto::rendezvous
