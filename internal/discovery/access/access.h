// Who may take control of this desktop: the check every incoming offer
// passes, whether it came over the local HTTP API or through the rendezvous
// server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/config/config.h"
#include "internal/discovery/config/config_data.h"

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
  // The controller's device key and its signature over the offer
  // (protocol::PairProofText for this host's ID, ControllerDeviceID and SDP);
  // both empty when the controller sent none.
  std::string ControllerPublicKey;  // "controllerPublicKey"
  std::string ControllerSignature;  // "controllerSignature"
  // Someone vouches that ControllerDeviceID belongs to ControllerPublicKey:
  // for a relayed offer the rendezvous server ("controllerVerified"), for
  // an HTTP offer this host, which accepted the key with that ID before.
  bool ControllerVerified = false;
};

// Success admits the offer.
using AccessAuthorizer = std::function<base::Error(const base::Context&, const IncomingOffer&)>;

// Asks the local user whether the controller (user name, device ID) may
// connect; may block until the user answers. The device ID is the one to
// show: followed by kUnverifiedMark unless the controller proved it
// (ControllerIdentified).
using ConfirmFunc = std::function<bool(const std::string& username, const std::string& deviceId)>;

// The refusals, recognised by identity.
const base::Error& ErrDenyAll();          // "该设备已设置不允许任何连接"
const base::Error& ErrSameAccountOnly();  // "该设备仅允许同账号连接"
const base::Error& ErrWrongPIN();         // "连接密码错误或已变更"
const base::Error& ErrConsentRefused();   // "被控端拒绝了本次连接"

// What follows a device ID that the controller did not prove.
inline constexpr std::string_view kUnverifiedMark = "（未验证）";

// The offer carries a valid signature by ControllerPublicKey over its SDP,
// made for this host (hostDeviceID) and ControllerDeviceID. Says nothing
// about whose key it is: anyone can make a key.
bool ControllerProven(std::string_view hostDeviceID, const IncomingOffer& offer);

// The offer is proven and someone vouches that the key is the device ID's
// (ControllerVerified), so the ID may be shown as the controller's.
bool ControllerIdentified(std::string_view hostDeviceID, const IncomingOffer& offer);

// What this host itself can hold to a server's word that the controller is
// of this account: the offer is identified (ControllerIdentified) and the
// device book this host keeps for its own account lists the controller's
// device ID as one of the account's. The PIN is checked all the same.
bool SameAccountBacked(const ConfigData& config, const IncomingOffer& offer);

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
AccessAuthorizer NewAccessAuthorizer(
    std::shared_ptr<Config> config, ConfirmFunc confirm = nullptr,
    std::chrono::milliseconds consentWait = std::chrono::seconds(25));

}  // namespace velto::discovery
