// The signaling connection's reader: every message from the server, and
// the offer workers it starts.
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/ed25519.h"
#include "internal/base/log.h"
#include "internal/discovery/signal/signal_client.h"
#include "internal/discovery/signal/signal_link.h"
#include "internal/discovery/signal/signal_rules.h"
#include "internal/protocol/device_proof.h"
#include "internal/protocol/host_busy.h"

namespace velto::discovery {

using base::Error;
namespace json = base::json;

Error SignalClient::readLoop(const base::Context& ctx, Link& link) {
  while (true) {
    base::Result<std::string> text = link.connection->Read(timing.readDeadline);
    if (!text.ok()) return text.error();
    base::Result<protocol::SignalMessage> message = protocol::DecodeSignalMessage(*text);
    if (!message.ok()) return message.error();
    const std::string& type = message->Type;
    if (type == protocol::kSignalRegistered) {
      {
        std::lock_guard lock(link.mu);
        link.challengeAllowed = false;
      }
      connected.store(true);
      if (refusedAsBound.exchange(false)) {
        base::Log("signaling: the rendezvous server accepts this device ID again");
      }
    } else if (type == protocol::kSignalPing) {
      // A pong that cannot go out shows up as the connection's own failure.
      static_cast<void>(send(link, std::string(protocol::kSignalPongText)));
    } else if (type == protocol::kSignalChallenge) {
      onChallenge(link, *message);
    } else if (type == protocol::kSignalError) {
      onServerError(*message);
      return Error::New(message->Error);
    } else if (type == protocol::kSignalOffer) {
      onOffer(ctx, link, *message);
    } else if (type == protocol::kSignalDeviceOnline) {
      onDeviceOnline(link, *message);
    } else if (type == protocol::kSignalAccountDevices) {
      if (Error err = onDeviceBook(link, *message)) return err;
    }
    // Any other kind is ignored; it still counted as traffic.
  }
}

void SignalClient::onChallenge(Link& link, const protocol::SignalMessage& challenge) {
  // Only a nonce of the agreed size, and only for the registration this
  // connection is waiting on: the server gets one signature per register
  // message and cannot make the host sign anything else.
  if (!protocol::IsRegisterNonce(challenge.Nonce)) return;
  protocol::RegisterProofMessage proof;
  std::string publicKey;
  {
    std::lock_guard lock(link.mu);
    if (!link.challengeAllowed) return;
    link.challengeAllowed = false;
    proof.DeviceID = link.registeredDeviceID;
    publicKey = link.registeredPublicKey;
  }
  base::Result<std::string> signature =
      base::ed25519::Sign(config->DeviceKeyPEM(),
                          protocol::RegisterProofText(proof.DeviceID, publicKey, challenge.Nonce));
  // Without a signature the server never answers "registered"; the host
  // stays unreachable by ID on this connection, as without a server.
  if (!signature.ok()) return;
  proof.Signature = std::move(*signature);
  base::Result<std::string> text = protocol::EncodeSignalForSend(proof);
  if (text.ok()) static_cast<void>(send(link, *text));
}

void SignalClient::onServerError(const protocol::SignalMessage& message) {
  // Connection failures are the normal state of a host without a server
  // and go unlogged, but this one lasts until the user acts, and it is
  // the one answer to why the host cannot be reached by its ID. One line
  // when it starts; another when it is over.
  if (message.Error != protocol::kSignalDeviceIDBound || refusedAsBound.exchange(true)) return;
  base::Log(
      "signaling: the rendezvous server refuses this device ID: it is bound to another "
      "installation's device key (the host cannot be reached by ID through this server)");
}

void SignalClient::onOffer(const base::Context& ctx, Link& link,
                           const protocol::SignalMessage& offer) {
  if (offer.SDP.size() > protocol::kMaxSignalSDPBytes) {
    return reply(link, offer.RequestID, "", std::string(protocol::kSignalSDPTooLarge));
  }
  // Nobody could be told the outcome.
  if (offer.RequestID.empty() || offer.SDP.empty()) return;
  if (peers && peers->Busy())
    return reply(link, offer.RequestID, "", protocol::ErrHostBusy().Message());
  if (!takeOfferSlot()) {
    return reply(link, offer.RequestID, "", std::string(protocol::kSignalHostBusy));
  }
  // The offer now holds a slot; whatever happens below gives it back or
  // hands it to a worker with the offer.
  bool queued = false;
  try {
    std::lock_guard lock(link.mu);
    link.offers.push_back(offer);
    queued = true;
    // Every queued offer holds a slot, so while a worker is missing for one
    // there are fewer than kSignalOfferSlots workers.
    const size_t free = link.offerWorkers.size() - static_cast<size_t>(link.offersBeingAnswered);
    if (free < link.offers.size() &&
        link.offerWorkers.size() < static_cast<size_t>(kSignalOfferSlots)) {
      link.offerWorkers.emplace_back([this, &ctx, &link] { offerWorker(ctx, link); });
    }
    link.offerQueued.notify_one();
    return;
  } catch (const std::exception&) {
    // No thread or no memory for one more. An offer that made it into the
    // queue waits for a worker that is already there; with none, or when
    // the offer could not even be queued, it is refused as busy.
    std::lock_guard lock(link.mu);
    if (queued && !link.offerWorkers.empty()) return;
    if (queued) link.offers.pop_back();
  }
  releaseOfferSlot();
  reply(link, offer.RequestID, "", std::string(protocol::kSignalHostBusy));
}

void SignalClient::offerWorker(const base::Context& ctx, Link& link) {
  std::unique_lock lock(link.mu);
  while (true) {
    link.offerQueued.wait(lock, [&] { return link.closing || !link.offers.empty(); });
    if (link.closing) return;
    protocol::SignalMessage offer = std::move(link.offers.front());
    link.offers.pop_front();
    ++link.offersBeingAnswered;
    lock.unlock();
    // An offer that fails in a way nobody foresaw is refused; the worker
    // and the program go on.
    try {
      answerOffer(ctx, link, offer);
    } catch (...) {
      try {
        reply(link, offer.RequestID, "", std::string(protocol::kSignalOfferNotAccepted));
      } catch (...) {
      }
    }
    lock.lock();
    // Under the lock, so that the reader never counts a worker as busy
    // whose slot is already free again.
    --link.offersBeingAnswered;
    releaseOfferSlot();
  }
}

void SignalClient::stopOfferWorkers(Link& link) {
  {
    std::lock_guard lock(link.mu);
    link.closing = true;
    // Nobody could hear their answers any more.
    for (size_t i = 0; i < link.offers.size(); ++i) releaseOfferSlot();
    link.offers.clear();
  }
  link.offerQueued.notify_all();
  for (std::thread& worker : link.offerWorkers) worker.join();
  link.offerWorkers.clear();
}

void SignalClient::answerOffer(const base::Context& ctx, Link& link,
                               const protocol::SignalMessage& message) {
  if (peers && peers->Busy()) {
    return reply(link, message.RequestID, "", protocol::ErrHostBusy().Message());
  }
  AccessAuthorizer authorize;
  {
    std::shared_lock lock(mu);
    authorize = authorizer;
  }
  IncomingOffer offer;
  offer.Type = message.Type;
  offer.RequestID = message.RequestID;
  offer.SDP = message.SDP;
  offer.PINHash = message.PINHash;
  offer.SameAccount = message.SameAccount;
  offer.ControllerUserID = message.ControllerUserID;
  offer.ControllerUsername = message.ControllerUsername;
  offer.ControllerDeviceID = message.ControllerDeviceID;
  offer.ControllerPublicKey = message.ControllerPublicKey;
  offer.ControllerSignature = message.ControllerSignature;
  offer.ControllerVerified = message.ControllerVerified;

  // Relayed guesses count against the controller's device, or against the
  // server that relays them when it names none, and against everyone, as
  // the local API's do. A source that is locked out is refused as the LAN
  // door refuses it, without its PIN being looked at: a wrong-PIN answer
  // would make the controller forget a PIN that may well be right.
  const std::string source =
      offer.ControllerDeviceID.empty() ? link.address : offer.ControllerDeviceID;
  PINGuard::Admission admission = guard->Admit(source, offer);
  if (!admission.attempt)
    return reply(link, message.RequestID, "", std::string(protocol::kSignalOfferRateLimited));
  offer.ControllerVerified = offer.ControllerVerified || admission.vouched;
  // The server's word that the controller is of this account is no proof
  // on its own: a server that lies must not skip the local user's consent
  // or pass "same account only". Only what this host can back itself
  // counts, and the PIN is checked whatever the claim.
  offer.SameAccount = SameAccountBacked(config->Snapshot(), offer);
  if (Error refused = authorize(ctx, offer)) {
    if (refused.Is(ErrWrongPIN())) admission.attempt->Failed();
    return reply(link, message.RequestID, "", refused.Message());
  }
  admission.attempt->Succeeded();

  base::Result<std::string> answer = acceptAuthorized(peers.get(), offer.SDP, offer.SameAccount);
  if (!answer.ok()) {
    return reply(link, message.RequestID, "",
                 answer.error().Is(protocol::ErrHostBusy())
                     ? protocol::ErrHostBusy().Message()
                     : std::string(protocol::kSignalOfferNotAccepted));
  }
  reply(link, message.RequestID, *answer, "");
}

std::string SignalClient::registeredToken(Link& link) const {
  std::lock_guard lock(link.mu);
  return link.registeredToken;
}

void SignalClient::onDeviceOnline(Link& link, const protocol::SignalMessage& notice) {
  const ConfigData snapshot = config->Snapshot();
  if (!deviceOnlineApplies(snapshot, registeredToken(link), link.address, notice)) return;
  // A failed update changes nothing and is of no consequence to the
  // connection: the next notice or book push brings the device back.
  static_cast<void>(config->Update([&](ConfigData& d) -> Error {
    if (d.userId != snapshot.userId) return Error::New("account changed");
    markDeviceOnline(d, notice);
    return Error();
  }));

  DeviceOnlineFunc callback;
  {
    std::shared_lock lock(mu);
    callback = onDeviceOnlineCallback;
  }
  if (callback && snapshot.onlineNotify && notice.DeviceID != snapshot.deviceId) {
    callback(notice.DeviceID, notice.DeviceName);
  }
}

Error SignalClient::onDeviceBook(Link& link, const protocol::SignalMessage& push) {
  const ConfigData snapshot = config->Snapshot();
  if (!deviceBookApplies(snapshot, registeredToken(link), link.address, push)) return Error();
  // The lists are read as the account client reads a downloaded book.
  json::Value lists = json::Value::object();
  lists["groups"] = push.Groups;
  lists["devices"] = push.Devices;
  DeviceBook book;
  json::ObjectReader reader(lists);
  reader.List<DeviceGroup>("groups", book.groups, ReadDeviceGroup)
      .List<SavedDevice>("devices", book.devices, ReadSavedDevice);
  if (Error err = reader.error()) return err;
  return config->MergeDeviceBook(snapshot.userId, book);
}

}  // namespace velto::discovery
