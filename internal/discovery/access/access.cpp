#include "internal/discovery/access/access.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/protocol/device_proof.h"
#include "internal/protocol/pin_hash.h"

namespace velto::discovery {
namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr size_t kPINHashBytes = 32;

// The value of one hexadecimal digit, or -1. Decided without branching on
// the digit, so that the time taken says nothing about a hash's contents.
int HexNibble(unsigned char c) {
  const unsigned digit = static_cast<unsigned>(c) - '0';
  const unsigned letter = (static_cast<unsigned>(c) | 0x20u) - 'a';
  const int isDigit = digit < 10;
  const int isLetter = letter < 6;
  const int value = isDigit * static_cast<int>(digit) + isLetter * static_cast<int>(letter + 10);
  return value | ((isDigit | isLetter) - 1);
}

// The 32 bytes a hash text names; nullopt for any other text.
std::optional<std::array<unsigned char, kPINHashBytes>> DecodePINHash(std::string_view text) {
  if (text.size() != 2 * kPINHashBytes) return std::nullopt;
  std::array<unsigned char, kPINHashBytes> bytes{};
  int invalid = 0;
  for (size_t i = 0; i < kPINHashBytes; ++i) {
    const int high = HexNibble(static_cast<unsigned char>(text[2 * i]));
    const int low = HexNibble(static_cast<unsigned char>(text[2 * i + 1]));
    invalid |= high | low;
    bytes[i] = static_cast<unsigned char>(((high & 0xf) << 4) | (low & 0xf));
  }
  if (invalid < 0) return std::nullopt;
  return bytes;
}

// Where the consent worker leaves its answer. Shared between the waiting
// caller and the worker, so whichever finishes last frees it and an answer
// that comes after the wait has ended lands here harmlessly.
struct ConsentSlot {
  std::mutex mu;
  std::optional<bool> answer;
  bool abandoned = false;  // the caller stopped waiting; later answers are dropped
  base::DoneSignal ready;  // closes on the answer or when the wait ends
};

// Asks the local user on a worker of its own and waits for the answer until
// ctx ends. The worker is not joined: the user may leave the question open
// far longer than any caller should wait.
bool AskConsent(const base::Context& ctx, const std::shared_ptr<const ConfirmFunc>& confirm,
                const IncomingOffer& offer, bool identified) {
  auto slot = std::make_shared<ConsentSlot>();
  // A device ID nobody vouches for is only what the controller claims; the
  // local user must not take it for a device they know.
  std::string shownID = offer.ControllerDeviceID;
  if (!identified) shownID += kUnverifiedMark;
  try {
    std::thread([slot, confirm, username = offer.ControllerUsername, deviceId = shownID] {
      bool yes = false;
      try {
        yes = (*confirm)(username, deviceId);
      } catch (...) {
        // A question that could not be asked is a question not answered yes.
        yes = false;
      }
      {
        std::lock_guard lock(slot->mu);
        if (!slot->abandoned) slot->answer = yes;
      }
      slot->ready.Close();
    }).detach();
  } catch (const std::system_error& e) {
    base::Log(std::string("cannot ask for consent: ") + e.what());
    return false;
  }

  // The callback may run after this function has returned, hence the copy of
  // the shared slot rather than a reference.
  const uint64_t wake = ctx.Done().Subscribe([slot] { slot->ready.Close(); });
  slot->ready.Wait();
  ctx.Done().Unsubscribe(wake);

  std::lock_guard lock(slot->mu);
  slot->abandoned = true;
  // Once the wait has ended the offer is refused even if a yes came in at
  // the same moment: the caller may be gone already, and the outcome must
  // not depend on which of the two was noticed first.
  if (ctx.IsDone()) return false;
  return slot->answer.value_or(false);
}

}  // namespace

const base::Error& ErrDenyAll() {
  static const Error err = Error::New("该设备已设置不允许任何连接");
  return err;
}

const base::Error& ErrSameAccountOnly() {
  static const Error err = Error::New("该设备仅允许同账号连接");
  return err;
}

const base::Error& ErrWrongPIN() {
  static const Error err = Error::New("连接密码错误或已变更");
  return err;
}

const base::Error& ErrConsentRefused() {
  static const Error err = Error::New("被控端拒绝了本次连接");
  return err;
}

bool ControllerProven(std::string_view hostDeviceID, const IncomingOffer& offer) {
  if (hostDeviceID.empty() || offer.ControllerDeviceID.empty() ||
      offer.ControllerPublicKey.empty() || offer.ControllerSignature.empty()) {
    return false;
  }
  return protocol::VerifyPairProof(hostDeviceID, offer.ControllerDeviceID, offer.SDP,
                                   offer.ControllerPublicKey, offer.ControllerSignature);
}

bool ControllerIdentified(std::string_view hostDeviceID, const IncomingOffer& offer) {
  return offer.ControllerVerified && ControllerProven(hostDeviceID, offer);
}

bool SameAccountBacked(const ConfigData& config, const IncomingOffer& offer) {
  if (!offer.SameAccount || config.userId.empty() ||
      !ControllerIdentified(config.deviceId, offer)) {
    return false;
  }
  for (const SavedDevice& device : config.devices) {
    if (device.deviceId == offer.ControllerDeviceID && device.sameAccount) return true;
  }
  return false;
}

bool matchingPINHash(std::string_view a, std::string_view b) {
  const auto left = DecodePINHash(a);
  const auto right = DecodePINHash(b);
  if (!left || !right) return false;
  // Every byte difference is gathered before deciding, so the time taken
  // does not reveal how long a prefix of a guess was right.
  unsigned char difference = 0;
  for (size_t i = 0; i < kPINHashBytes; ++i) difference |= (*left)[i] ^ (*right)[i];
  return difference == 0;
}

base::Error checkAccess(std::string_view temporaryPIN, const ConfigData& config,
                        const IncomingOffer& offer) {
  if (config.accessPolicy == kAccessSameAccountOnly) {
    if (!offer.SameAccount) return ErrSameAccountOnly();
  } else if (config.accessPolicy != kAccessAllowAny &&
             config.accessPolicy != kAccessManualConfirmNonSame) {
    // Deny-all, and every value this program does not know, since a setting
    // it cannot read must not open the desktop.
    return ErrDenyAll();
  }

  // The hash of an empty PIN is a well-known constant; a host that has no
  // temporary PIN (yet) must not accept it.
  const bool temporary =
      !temporaryPIN.empty() && matchingPINHash(offer.PINHash, protocol::HashPIN(temporaryPIN));
  const bool security =
      !config.securityPINHash.empty() && matchingPINHash(offer.PINHash, config.securityPINHash);

  bool admitted = false;
  if (config.authMode == kAuthTempOnly) {
    admitted = temporary;
  } else if (config.authMode == kAuthSecurityOnly) {
    admitted = security;
  } else if (config.authMode == kAuthBoth) {
    admitted = temporary || security;
  }
  return admitted ? Error() : ErrWrongPIN();
}

AccessAuthorizer NewAccessAuthorizer(std::shared_ptr<Config> config, ConfirmFunc confirm,
                                     std::chrono::milliseconds consentWait) {
  // Shared with consent workers that may outlive both the call and the
  // authorizer itself.
  std::shared_ptr<const ConfirmFunc> sharedConfirm;
  if (confirm) sharedConfirm = std::make_shared<const ConfirmFunc>(std::move(confirm));

  return [config = std::move(config), confirm = std::move(sharedConfirm), consentWait](
             const base::Context& ctx, const IncomingOffer& offer) -> base::Error {
    const ConfigData snapshot = config->Snapshot();
    if (Error err = checkAccess(config->PIN(), snapshot, offer)) return err;
    if (Error err = ctx.Err()) return err;

    if (snapshot.accessPolicy != kAccessManualConfirmNonSame || offer.SameAccount) return Error();
    if (!confirm) return ErrConsentRefused();

    auto [consentCtx, cancel] = base::WithTimeout(ctx, consentWait);
    const bool yes =
        AskConsent(consentCtx, confirm, offer, ControllerIdentified(snapshot.deviceId, offer));
    cancel();
    if (!yes) return ErrConsentRefused();

    // The user may have taken a while; the settings or the PIN may have
    // changed in the meantime and the offer must still pass them.
    return checkAccess(config->PIN(), config->Snapshot(), offer);
  };
}

}  // namespace velto::discovery
