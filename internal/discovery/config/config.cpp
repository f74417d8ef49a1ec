/*
 * Loads, guards and saves the program's settings. LoadConfig reads or creates the record, fills
 * gaps, normalizes it and writes it back before handing out the object. Afterwards readers copy
 * under a shared lock, while the setters, apart from those for the PIN and the signal server, pass
 * a lambda to Update, which edits a copy, saves it and only then makes it current and signals
 * subscribers. Credentials and the device key are plain in memory and protected on their way to
 * the file. The PIN stays in memory and is drawn anew at each load.
 */
#include "internal/discovery/config/config.h"

#include <algorithm>
#include <mutex>

#include "internal/base/ed25519.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/discovery/config/config_rules.h"
#include "internal/discovery/config/credentials_store.h"
#include "internal/discovery/config/files.h"
#include "internal/discovery/config/paths.h"

namespace velto::discovery {

using base::Error;

namespace {

constexpr std::string_view kTempPrefix = ".velto-config-";
constexpr size_t kMaxRecent = 50;
// The file's member for the device key, always protected; it is no part of
// ConfigData, so snapshots never carry the private key around the program.
constexpr std::string_view kDeviceKeyMember = "deviceKey";

// Drops what belongs to the signed-in account. The devices stay in the list; they only lose their
// account and online marks, and the remembered PINs go.
void ClearAccountData(ConfigData& d) {
  d.savedTargetPINs.clear();
  for (SavedDevice& device : d.devices) {
    device.sameAccount = false;
    device.online = false;
  }
}

// Other users who can change the folder can replace the file, so say so;
// the load goes on, as the file itself is still owner-only.
void WarnIfFolderNotPrivate(const std::string& path) {
  Error err = CheckPrivateFolder(FolderOf(path));
  if (err && err.Is(ErrNotPrivate())) {
    base::Log("config: warning: " + err.Message() +
              "; other users can replace the configuration (make the folder owner-only: "
              "chmod 700)");
  }
}

// The device key as a configuration file that decoded stores it; empty
// when it has none (or something else under that name).
std::string StoredDeviceKey(std::string_view bytes) {
  std::string stored;
  base::Result<base::json::Value> document = base::json::Parse(bytes);
  if (!document.ok()) return stored;
  if (base::json::ObjectReader(*document).Text(kDeviceKeyMember, stored).error()) stored.clear();
  return stored;
}

}  // namespace

Config::Config(std::string path, std::string credentialKeyPath)
    : path(std::move(path)), credentialKeyPath(std::move(credentialKeyPath)) {}

base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& requested) {
  std::string path = requested;
  if (path.empty()) {
    auto defaultPath = DefaultConfigPath();
    if (!defaultPath.ok()) return defaultPath.error();
    path = *defaultPath;
  }
  // Without a per-user folder no key file is used (never one in some other
  // folder); the configuration still loads, and a vault can hold the key.
  auto keyPath = DefaultCredentialKeyPath();
  std::shared_ptr<Config> config(new Config(path, keyPath.ok() ? *keyPath : std::string()));
  WarnIfFolderNotPrivate(path);
  ConfigData loaded = DefaultConfigData();
  std::string deviceKey;

  auto content = ReadWholeFile(path);
  if (!content.ok()) {
    // Only a missing file leads to a new record. Any other read error ends the load, since going
    // on would overwrite existing settings with defaults.
    if (!content.error().Is(ErrFileNotExist())) return content.error();
    auto deviceId = base::RandomDigits(9);
    if (!deviceId.ok()) return deviceId.error();
    loaded.deviceId = *deviceId;
    loaded.signalServer = DefaultSignalServer();
    // The file itself is written below, once the record is complete.
  } else {
    if (Error err = DecodeConfigFile(*content, loaded)) return base::Errorf("read config: %w", err);
    // An existing installation keeps its identity: a broken ID is an error,
    // never a reason to draw a new one.
    if (!IsDigits(loaded.deviceId, 9))
      return Error::New("config deviceId must contain nine digits");
    if (Error err = ValidateSignalServer(loaded.signalServer)) return err;
    deviceKey = StoredDeviceKey(*content);
    config->unprotectLoaded(loaded, deviceKey);
  }

  if (loaded.fileTransferDir.empty()) loaded.fileTransferDir = DefaultFileTransferDir();
  if (loaded.accessPolicy.empty()) loaded.accessPolicy = std::string(kAccessAllowAny);
  // A stored mode counts only with a PIN hash beside it; without the hash the mode becomes
  // kAuthTempOnly, whatever the file says.
  if (loaded.authMode.empty() || loaded.securityPINHash.empty()) {
    loaded.authMode = std::string(kAuthTempOnly);
  }

  // Fills an empty device list from the recent connections. RemoveDevice deletes its key from both
  // lists, so that a removed device does not come back here.
  if (loaded.devices.empty()) {
    for (const RecentConnection& recent : loaded.recentConnections) {
      loaded.devices.push_back(DeviceFromRecent(recent));
    }
  }

  if (Error err = normalizeConfig(loaded)) return err;
  // The online mark describes a past run and says nothing about now.
  for (SavedDevice& device : loaded.devices) device.online = false;

  std::unique_lock lock(config->mu);
  // The device key must be settled before the save, so that a newly made one is in this first
  // write. Both calls expect mu to be held. As each load saves, credentials that an older file
  // held in plain form are written back protected.
  if (Error err = config->takeDeviceKey(deviceKey)) return err;
  if (Error err = config->saveLocked(loaded)) return err;
  config->data = std::move(loaded);
  auto pin = base::RandomDigits(6);
  if (!pin.ok()) return pin.error();
  config->pin = *pin;
  lock.unlock();
  return config;
}

// Replaces protected values with their plain form in place. It takes no lock, as LoadConfig calls
// it before anyone else has the object. An unreadable value does not stop the load: it is cleared,
// and the save at the end of LoadConfig writes the record without it.
void Config::unprotectLoaded(ConfigData& loaded, std::string& storedDeviceKey) {
  Error noKey;  // why the credential key could not be found; asked only once
  auto unprotect = [&](std::string& value) -> Error {
    if (!IsProtectedCredential(value)) return Error();  // plain, from an older file
    // The key is looked up at the first protected value, so a file without any never asks the
    // vault. Success is kept in credentialKey and failure in noKey: ten unreadable PINs cost one
    // lookup.
    if (!credentialKey) {
      if (noKey) return noKey;
      auto key = FindCredentialKey(credentialKeyPath, OpenSystemCredentialKeyVault().get());
      if (!key.ok()) return noKey = key.error();
      credentialKey = *key;
    }
    auto plain = UnprotectCredential(*credentialKey, value);
    if (!plain.ok()) return plain.error();
    value = std::move(*plain);
    return Error();
  };
  int failed = 0;
  Error reason;
  auto counted = [&](std::string& value) -> bool {
    Error err = unprotect(value);
    if (!err) return true;
    // Keeps the first cause for the single log line below; later failures only add to the count.
    if (!reason) reason = err;
    ++failed;
    return false;
  };

  if (!counted(loaded.authToken)) loaded.authToken.clear();
  for (auto it = loaded.savedTargetPINs.begin(); it != loaded.savedTargetPINs.end();) {
    // A remembered PIN that cannot be read is worth nothing: drop the entry.
    it = counted(it->second) ? std::next(it) : loaded.savedTargetPINs.erase(it);
  }
  if (failed > 0) {
    base::Log(
        "config: " + std::to_string(failed) +
        " stored credential(s) could not be unprotected and were cleared: " + reason.Message());
  }
  if (Error err = unprotect(storedDeviceKey)) {
    storedDeviceKey.clear();
    // The rendezvous server knows this device ID by the old key, so the
    // user needs to be able to find out why it is refused from now on.
    base::Log("config: the stored device key could not be unprotected (" + err.Message() +
              "); a new one is made");
  }
}

// Sets the private and public key together, deriving the public one from the stored PEM so that
// the two match. An empty or unusable PEM leads to a new pair, and only a failure to generate one
// is an error. The caller holds mu.
Error Config::takeDeviceKey(const std::string& pem) {
  if (!pem.empty()) {
    base::Result<std::string> publicKey = base::ed25519::PublicKeyOf(pem);
    if (publicKey.ok()) {
      deviceKeyPEM = pem;
      devicePublicKey = std::move(*publicKey);
      return Error();
    }
    base::Log("config: the stored device key is not an Ed25519 key; a new one is made");
  }
  base::Result<base::ed25519::KeyPair> made = base::ed25519::Generate();
  if (!made.ok()) return made.error();
  deviceKeyPEM = std::move(made->privateKeyPEM);
  devicePublicKey = std::move(made->publicKey);
  return Error();
}

std::string Config::DeviceKeyPEM() const {
  std::shared_lock lock(mu);
  return deviceKeyPEM;
}

std::string Config::DevicePublicKey() const {
  std::shared_lock lock(mu);
  return devicePublicKey;
}

// Writes d rather than data, so a caller can make a change current after the write succeeded. The
// caller holds mu exclusively, because credentialKey and deviceKeyUnsaved may change here.
Error Config::saveLocked(const ConfigData& d) {
  base::json::Value document = WriteConfigData(d);
  bool hasCredentials =
      !d.authToken.empty() || std::any_of(d.savedTargetPINs.begin(), d.savedTargetPINs.end(),
                                          [](const auto& entry) { return !entry.second.empty(); });
  // The device key alone looks for the credential key only until that has
  // failed once: without a place for the key the program still runs, with a
  // device key that lasts until it ends.
  const bool wantDeviceKey = !deviceKeyPEM.empty() && !deviceKeyUnsaved;
  if (!credentialKey && (hasCredentials || wantDeviceKey)) {
    auto key = FindOrCreateCredentialKey(credentialKeyPath, OpenSystemCredentialKeyVault().get());
    if (key.ok()) {
      credentialKey = *key;
    } else if (hasCredentials) {
      // Credentials are never written unprotected: the change fails.
      base::Log("config: credentials not saved: " + key.error().Message());
      return key.error();
    } else {
      deviceKeyUnsaved = true;
      base::Log("config: device key not saved (" + key.error().Message() +
                "); a new one is made at the next start");
    }
  }
  // Without a key at this point there are no credentials to store, as that case has returned
  // above; the record is then written without the device key.
  if (credentialKey) {
    auto protect = [&](const std::string& plain) -> base::Result<std::string> {
      // A saved PIN alone makes hasCredentials true, so the token may be empty here. It stays an
      // empty string instead of becoming a protected empty value.
      if (plain.empty()) return std::string();
      return ProtectCredential(*credentialKey, plain);
    };
    if (hasCredentials) {
      auto token = protect(d.authToken);
      if (!token.ok()) return token.error();
      document["authToken"] = *token;
      for (const auto& [key, value] : d.savedTargetPINs) {
        auto stored = protect(value);
        if (!stored.ok()) return stored.error();
        document["savedTargetPINs"][key] = *stored;
      }
    }
    if (!deviceKeyPEM.empty()) {
      auto stored = protect(deviceKeyPEM);
      if (!stored.ok()) return stored.error();
      document[std::string(kDeviceKeyMember)] = *stored;
      // A save with credentials looks for the key again even after an earlier failure. If that
      // succeeds, the device key is stored as well and the mark no longer holds.
      deviceKeyUnsaved = false;
    }
  }
  return WriteFileAtomic(path, base::json::Write(document, 2) + "\n", kTempPrefix);
}

// The caller holds mu, which guards listeners. Signal does not wait for readers, so a slow
// subscriber cannot hold up a writer.
void Config::announceLocked() {
  for (const auto& [id, queue] : listeners) queue->Signal();
}

ConfigData Config::Snapshot() const {
  std::shared_lock lock(mu);
  return data;
}

// Both are read under one lock, so the number belongs to exactly this copy of the data.
std::pair<ConfigData, uint64_t> Config::snapshotRevision() const {
  std::shared_lock lock(mu);
  return {data, revision};
}

std::string Config::PIN() const {
  std::shared_lock lock(mu);
  return pin;
}

// Changes memory only: nothing is saved and the revision stays, but subscribers are signalled.
Error Config::SetPIN(std::string_view newPIN) {
  if (!IsDigits(newPIN, 6)) return Error::New("PIN must contain six digits");
  std::unique_lock lock(mu);
  pin = std::string(newPIN);
  announceLocked();
  return Error();
}

base::Result<std::string> Config::RefreshPIN() {
  auto fresh = base::RandomDigits(6);
  if (!fresh.ok()) return fresh.error();
  // SetPIN takes mu itself, so it must not be held here.
  if (Error err = SetPIN(*fresh)) return err;
  return *fresh;
}

Error Config::SetSignalServer(std::string_view address) {
  if (Error err = ValidateSignalServer(address)) return err;
  std::unique_lock lock(mu);
  // Changes the live record in place and puts the old address back if the save fails. The
  // exclusive lock keeps readers from seeing the address in between. Unlike Update, this saves and
  // signals even when the address is the same.
  std::string previous = std::move(data.signalServer);
  data.signalServer = std::string(address);
  if (Error err = saveLocked(data)) {
    data.signalServer = std::move(previous);
    return err;
  }
  ++revision;
  announceLocked();
  return Error();
}

Error Config::SetTheme(std::string_view theme) {
  if (theme != "dark" && theme != "light") return Error::New("invalid theme");
  return Update([&](ConfigData& d) {
    d.theme = std::string(theme);
    return Error();
  });
}

Error Config::SaveAccount(std::string_view token, std::string_view userId,
                          std::string_view username, bool wechatBound) {
  if (token.empty() || userId.empty()) return Error::New("incomplete account response");
  return Update([&](ConfigData& d) {
    // Signing in again as the same user keeps the remembered PINs and account marks; another user
    // ID clears them before the new account is stored.
    if (d.userId != userId) ClearAccountData(d);
    d.authToken = std::string(token);
    d.userId = std::string(userId);
    d.username = std::string(username);
    d.wechatBound = wechatBound;
    return Error();
  });
}

Error Config::ClearAccount() {
  return Update([](ConfigData& d) {
    d.authToken.clear();
    d.userId.clear();
    d.username.clear();
    d.wechatBound = false;
    ClearAccountData(d);
    return Error();
  });
}

Error Config::SaveRecent(bool remove, const RecentConnection& given) {
  if (given.id.empty() || given.id.size() > 256 || given.name.size() > 256 ||
      given.address.size() > 2048 || given.mode.size() > 64) {
    return Error::New("invalid recent connection");
  }
  // Only the ID matters for a removal, which also deletes the device entry and its remembered PIN.
  if (remove) return RemoveDevice(given.id);
  RecentConnection recent = given;
  if (recent.lastUsed == 0) recent.lastUsed = base::UnixMillisNow();
  return Update([&](ConfigData& d) {
    // The new entry goes first and an older one with the same ID is skipped. With 50 entries
    // stored, a new ID pushes out the last one, while a known ID just moves to the front.
    std::vector<RecentConnection> list{recent};
    for (const RecentConnection& earlier : d.recentConnections) {
      if (list.size() >= kMaxRecent) break;
      if (earlier.id != recent.id) list.push_back(earlier);
    }
    d.recentConnections = std::move(list);

    SavedDevice device = DeviceFromRecent(recent);
    // The device is rebuilt from the recent connection, which would lose its group, pin and marks;
    // they are carried over from the existing entry. An existing remark wins unless it is empty.
    for (const SavedDevice& existing : d.devices) {
      if (existing.Key() != recent.id) continue;
      device.groupId = existing.groupId;
      device.pinned = existing.pinned;
      device.sameAccount = existing.sameAccount;
      device.online = existing.online;
      if (!existing.remark.empty()) device.remark = existing.remark;
    }
    UpsertDevice(d.devices, device);
    return Error();
  });
}

Error Config::RecordConnection(const SavedDevice& given, std::string_view targetPIN) {
  return Update([&](ConfigData& d) {
    SavedDevice device = given;
    std::string key = device.Key();
    // For a known device, the given remark, address, mode and group win unless empty, while pinned
    // and online come from the stored entry. The sameAccount mark is the caller's and forces the
    // default group below.
    for (const SavedDevice& existing : d.devices) {
      if (existing.Key() != key) continue;
      if (device.remark.empty()) device.remark = existing.remark;
      if (device.address.empty()) device.address = existing.address;
      if (device.mode.empty()) device.mode = existing.mode;
      if (device.groupId.empty()) device.groupId = existing.groupId;
      device.pinned = existing.pinned;
      device.online = existing.online;
    }
    if (device.sameAccount) device.groupId = std::string(kDefaultGroupID);
    device.lastConnectedAt = base::UnixMillisNow();
    UpsertDevice(d.devices, device);
    // An empty targetPIN leaves a PIN remembered earlier as it is.
    if (d.saveHistoryPIN && !targetPIN.empty()) d.savedTargetPINs[key] = std::string(targetPIN);
    return Error();
  });
}

Error Config::SaveDevice(const SavedDevice& device) {
  return Update([&](ConfigData& d) {
    UpsertDevice(d.devices, device);
    return Error();
  });
}

Error Config::RemoveDevice(std::string_view key) {
  // An unknown key changes nothing, so Update returns without writing or signalling.
  return Update([&](ConfigData& d) {
    std::erase_if(d.devices, [&](const SavedDevice& device) { return device.Key() == key; });
    std::erase_if(d.recentConnections, [&](const RecentConnection& r) { return r.id == key; });
    d.savedTargetPINs.erase(std::string(key));
    return Error();
  });
}

Error Config::SaveGroup(std::string_view id, std::string_view name, base::Timestamp createdAt) {
  if (createdAt.IsZero()) createdAt = base::Timestamp::Now();
  return Update([&](ConfigData& d) {
    // A known ID is changed in place and keeps its position; an unknown one is appended.
    auto it = std::find_if(d.groups.begin(), d.groups.end(),
                           [&](const DeviceGroup& g) { return g.id == id; });
    if (it != d.groups.end()) {
      it->name = std::string(name);
      it->createdAt = createdAt;
    } else {
      d.groups.push_back(DeviceGroup{std::string(id), std::string(name), createdAt});
    }
    return Error();
  });
}

Error Config::RemoveGroup(std::string_view id) {
  // RemoveGroup and RecordConnection move devices into this group, so it has to exist.
  if (id == kDefaultGroupID) return Error::New("不能删除我的设备分组");
  return Update([&](ConfigData& d) {
    std::erase_if(d.groups, [&](const DeviceGroup& g) { return g.id == id; });
    // Moved in the same change as the removal, so neither a reader nor the file sees a device
    // pointing to the deleted group.
    for (SavedDevice& device : d.devices) {
      if (device.groupId == id) device.groupId = std::string(kDefaultGroupID);
    }
    return Error();
  });
}

Error Config::ForgetTargetPIN(std::string_view key) {
  return Update([&](ConfigData& d) {
    d.savedTargetPINs.erase(std::string(key));
    return Error();
  });
}

std::string Config::SavedPIN(std::string_view key) const {
  std::shared_lock lock(mu);
  // Switching the setting off hides remembered PINs here without deleting them.
  if (!data.saveHistoryPIN) return "";
  auto it = data.savedTargetPINs.find(std::string(key));
  return it == data.savedTargetPINs.end() ? std::string() : it->second;
}

Error Config::MergeDeviceBook(std::string_view userId, const DeviceBook& book) {
  // An error from the merge makes Update discard the copy, so a refused book leaves the stored one
  // untouched.
  return Update(
      [&](ConfigData& d) { return mergeDeviceBookData(d, userId, book.groups, book.devices); });
}

// mutate runs with mu held exclusively, so it must not call methods of this object that lock mu;
// the mutex is not recursive. It works on a copy, and an error from it, from normalizing or from
// saving leaves data, revision and subscribers as they were.
Error Config::Update(const Mutation& mutate) {
  std::unique_lock lock(mu);
  ConfigData next = data;
  if (Error err = mutate(next)) return err;
  if (Error err = normalizeConfig(next)) return err;
  // Compared after normalizing, so a change that normalizing undoes costs no write, revision or
  // signal.
  if (next == data) return Error();
  if (Error err = saveLocked(next)) return err;
  data = std::move(next);
  ++revision;
  announceLocked();
  return Error();
}

Config::Subscription Config::SubscribeChanges() {
  auto queue = std::make_shared<ChangeQueue>();
  std::unique_lock lock(mu);
  uint64_t id = nextListener++;
  listeners.emplace(id, queue);
  // The returned function holds no ownership, so a forgotten subscription does not keep the Config
  // alive, and calling it after the Config is gone does nothing. Until it is called, listeners
  // keeps the queue. weak_from_this needs the object to be owned by a shared_ptr, as LoadConfig
  // arranges.
  std::weak_ptr<Config> weak = weak_from_this();
  return Subscription{queue, [weak, id] {
                        if (auto self = weak.lock()) {
                          std::unique_lock lock(self->mu);
                          self->listeners.erase(id);
                        }
                      }};
}

std::vector<SavedDevice> Config::RecentThree() const {
  std::shared_lock lock(mu);
  return RecentThreeOf(data);
}

}  // namespace velto::discovery
