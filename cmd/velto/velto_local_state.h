// Test support: what a running program's local API reports about it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/net/http/transfer.h"

namespace velto::app::testing {

// GET /api/local/state of the program listening on port, retried while it
// starts; null when it never answered.
inline nlohmann::json LocalState(int port) {
  net::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/local/state";
  request.maxBody = 1 << 20;
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto answer = net::http::Transfer(base::Context(), request);
    if (answer.ok() && answer->status == 200) {
      return nlohmann::json::parse(answer->body, nullptr, false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nlohmann::json();
}

}  // namespace velto::app::testing
