// Inside the signaling client: what one connection's threads share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/discovery/config/change_queue.h"
#include "internal/discovery/signal/signal_client.h"
#include "internal/net/websocket/client.h"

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
  bool readerDone = false;
  base::Error readerError;
  // Started by the reader; joined after it, before the connection goes.
  std::vector<std::thread> offerWorkers;
};

}  // namespace velto::discovery
