// Inside the signaling client: what one connection's threads share.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/discovery/config/change_queue.h"
#include "internal/discovery/signal/signal_client.h"
#include "internal/net/websocket/client.h"
#include "internal/protocol/signaling_messages.h"

namespace velto::discovery {

struct SignalClient::Link {
  // The configured address this connection was opened for.
  std::string address;
  std::shared_ptr<net::websocket::Connection> connection;
  // Wakes the connection's loop: the reader ended, or the run is over.
  ChangeQueue* wake = nullptr;

  std::mutex mu;
  // The token of the registration last sent on this connection: pushes are
  // only taken for the account that registered.
  std::string registeredToken;
  // The device ID and public key of the registration last sent, and whether
  // a challenge may still be answered for it: one per register message,
  // until the server says "registered".
  std::string registeredDeviceID;
  std::string registeredPublicKey;
  bool challengeAllowed = false;
  bool readerDone = false;
  base::Error readerError;

  // The offer workers: started by the reader as offers need them, never
  // more than kSignalOfferSlots, each answering queued offers until the
  // connection ends; joined after the reader, before the connection goes.
  // Every queued offer holds an offer slot, so the queue never holds more
  // than kSignalOfferSlots either.
  std::vector<std::thread> offerWorkers;
  std::deque<protocol::SignalMessage> offers;
  int offersBeingAnswered = 0;
  bool closing = false;
  std::condition_variable offerQueued;
};

}  // namespace velto::discovery
