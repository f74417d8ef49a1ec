// Who may take control of this desktop: the check every incoming offer
// passes, whether it came over the local HTTP API or through the rendezvous
// server, and the guard that makes guessing the six-digit PIN hopeless.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/config.h"
#include "internal/discovery/config_data.h"

namespace velto::discovery {

// One offer as the access check sees it; the JSON keys are those of the
// signaling messages.
struct IncomingOffer {
  std::string Type;                // "type"; empty for HTTP offers
  std::string RequestID;           // "requestId"; empty for HTTP offers
  std::string SDP;                 // "sdp"
  std::string PINHash;             // "pinHash", 64 hexadecimal digits
  bool SameAccount = false;        // "sameAccount"; always false for HTTP offers
  std::string ControllerUserID;    // "controllerUserId"
  std::string ControllerUsername;  // "controllerUsername"
  std::string ControllerDeviceID;  // "controllerDeviceId"
};

// Success admits the offer.
using AccessAuthorizer = std::function<base::Error(const base::Context&, const IncomingOffer&)>;

// Asks the local user whether the controller (user name, device ID) may
// connect; may block until the user answers.
using ConfirmFunc = std::function<bool(const std::string& username, const std::string& deviceId)>;

// The refusals, recognised by identity.
const base::Error& ErrDenyAll();          // "该设备已设置不允许任何连接"
const base::Error& ErrSameAccountOnly();  // "该设备仅允许同账号连接"
const base::Error& ErrWrongPIN();         // "连接密码错误或已变更"
const base::Error& ErrConsentRefused();   // "被控端拒绝了本次连接"

// Both texts are 64 hexadecimal digits (either letter case) naming the same
// 32 bytes; the bytes are compared in constant time.
bool matchingPINHash(std::string_view a, std::string_view b);

// The policy, then the PIN: empty when the offer may proceed, otherwise one
// of the refusals above.
base::Error checkAccess(std::string_view temporaryPIN, const ConfigData& config,
                        const IncomingOffer& offer);

// checkAccess over fresh snapshots, with the local user's consent under
// "manual_confirm_non_same" for offers from another account (25 seconds at
// most; without confirm every such offer is refused). confirm runs on a
// thread of its own and may outlive the wait; its late answer is dropped.
AccessAuthorizer NewAccessAuthorizer(std::shared_ptr<Config> config, ConfirmFunc confirm = nullptr,
                                     std::chrono::milliseconds consentWait = std::chrono::seconds(25));

// Counts wrong PINs per source (an IP address for HTTP offers, a device ID
// for relayed ones) and for all sources together. Five wrong PINs in a row
// lock a source out for a minute, doubling with each further wrong PIN up
// to an hour; a right PIN clears its record. More than 100 wrong PINs within
// an hour from all sources together replace the temporary PIN with new
// random digits. Safe for concurrent use.
class PINGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit PINGuard(std::shared_ptr<Config> config, Now now = Clock::now);

  // The source is locked out at the moment.
  bool Blocked(const std::string& source);
  // A wrong PIN from source; may lock it out and may rotate the PIN.
  void RecordFailure(const std::string& source);
  // A right PIN from source.
  void RecordSuccess(const std::string& source);

 private:
  struct SourceRecord {
    int consecutive = 0;
    Clock::time_point blockedUntil{};
    Clock::time_point lastFailure{};
  };

  // The wrong PIN in a row that first locks a source out.
  static constexpr int kLockoutAt = 5;
  static constexpr Clock::duration kFirstLockout = std::chrono::minutes(1);
  static constexpr Clock::duration kMaxLockout = std::chrono::hours(1);
  // Bounds the memory a flood of sources can take.
  static constexpr size_t kMaxSources = 4096;
  // A full table forgets sources quiet for longer than this first.
  static constexpr Clock::duration kForgetAfter = std::chrono::hours(1);
  // Wrong PINs from all sources together within one window that the
  // temporary PIN survives.
  static constexpr int kGlobalFailureLimit = 100;
  static constexpr Clock::duration kGlobalWindow = std::chrono::hours(1);

  // Forgets sources that are neither locked out nor recently failing, when
  // the table is full; failing that, the not locked out source whose last
  // wrong PIN is oldest. Lock held.
  void pruneLocked(Clock::time_point now);

  std::shared_ptr<Config> config;
  Now now;
  std::mutex mu;
  std::map<std::string, SourceRecord> sources;
  // A fixed window, opened by the first wrong PIN after the last one ended.
  bool windowOpen = false;
  Clock::time_point windowStart{};
  int windowFailures = 0;
};

}  // namespace velto::discovery
