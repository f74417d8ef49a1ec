// The configuration store: one object shared by the whole program that
// guards the configuration, writes every change atomically to its file and
// tells subscribers that something changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/timestamp.h"
#include "internal/discovery/config/change_queue.h"
#include "internal/discovery/config/config_data.h"
#include "internal/discovery/config/credentials.h"

namespace velto::discovery {

class Config;

// Loads the configuration at path (DefaultConfigPath when empty), creating
// it with a new device ID when there is none, and writes it back in its
// normal form. Stored credentials that cannot be unprotected read as empty;
// a device key that is missing or cannot be read is made anew.
base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path = {});

class Config : public std::enable_shared_from_this<Config> {
 public:
  // Changes the copy it is given; runs under the store's write lock, so it
  // must not call the store.
  using Mutation = std::function<base::Error(ConfigData&)>;

  struct Subscription {
    std::shared_ptr<ChangeQueue> queue;
    std::function<void()> unsubscribe;  // safe to call more than once
  };

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  ConfigData Snapshot() const;
  // The snapshot and the revision it belongs to, read together.
  std::pair<ConfigData, uint64_t> snapshotRevision() const;

  // The temporary PIN; in memory only.
  std::string PIN() const;
  base::Error SetPIN(std::string_view pin);
  base::Result<std::string> RefreshPIN();

  base::Error SetSignalServer(std::string_view address);
  base::Error SetTheme(std::string_view theme);

  base::Error SaveAccount(std::string_view token, std::string_view userId,
                          std::string_view username, bool wechatBound);
  base::Error ClearAccount();

  base::Error SaveRecent(bool remove, const RecentConnection& recent);
  // Records a successful outgoing connection and, when history is kept, its PIN.
  base::Error RecordConnection(const SavedDevice& device, std::string_view pin);
  base::Error SaveDevice(const SavedDevice& device);
  base::Error RemoveDevice(std::string_view key);
  base::Error SaveGroup(std::string_view id, std::string_view name, base::Timestamp createdAt);
  base::Error RemoveGroup(std::string_view id);
  base::Error ForgetTargetPIN(std::string_view key);
  std::string SavedPIN(std::string_view key) const;
  base::Error MergeDeviceBook(std::string_view userId, const DeviceBook& book);

  // The one general write path: mutate a copy, validate it, and store and
  // write it if it differs. A failure leaves data and file as they were.
  base::Error Update(const Mutation& mutate);

  Subscription SubscribeChanges();

  std::vector<SavedDevice> RecentThree() const;

  const std::string& Path() const { return path; }

  // The installation's Ed25519 key (docs/device-keys.md): made at the first
  // start, kept in the file protected like the other credentials and never
  // part of a snapshot. The private key as PEM, and its public key (base64).
  std::string DeviceKeyPEM() const;
  std::string DevicePublicKey() const;

 private:
  friend base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path);

  Config(std::string path, std::string credentialKeyPath);

  // Plain credentials from the file's (possibly protected) values; values
  // that cannot be unprotected are dropped and logged once. So is the
  // stored device key, logged on a line of its own.
  void unprotectLoaded(ConfigData& loaded, std::string& storedDeviceKey);
  // Takes the device key read from the file, or makes a new one when there
  // is none or it is not an Ed25519 key.
  base::Error takeDeviceKey(const std::string& pem);
  // Writes d to the file with its credentials protected. Write lock held.
  base::Error saveLocked(const ConfigData& d);
  // Puts a signal into every listener's queue. Lock held.
  void announceLocked();

  mutable std::shared_mutex mu;
  std::string path;
  ConfigData data;
  std::string pin;
  std::map<uint64_t, std::shared_ptr<ChangeQueue>> listeners;
  uint64_t revision = 0;

  uint64_t nextListener = 1;
  std::string credentialKeyPath;
  std::optional<CredentialKey> credentialKey;  // loaded or created when first needed

  // Set once by LoadConfig, then only read.
  std::string deviceKeyPEM;
  std::string devicePublicKey;
  // The device key could not be protected for the file: it lives only until
  // the program ends. Said once, and the key is not looked for again for it
  // alone (other credentials still try, and then it is written too).
  bool deviceKeyUnsaved = false;
};

}  // namespace velto::discovery
