// The client of the rendezvous server's account API: logins, logout,
// importing an account from a token and keeping the device book in step
// with the server. Results go into the configuration store; every write
// checks, under the store's lock, that the account did not change while the
// request was under way, so a stale answer never overwrites a newer login.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/discovery/account/http_client.h"
#include "internal/discovery/config/config.h"
#include "internal/discovery/config/config_data.h"

namespace velto::discovery {

inline constexpr std::string_view kAccountAppVersion = "2.0.1";
inline constexpr std::string_view kLoginPath = "/api/auth/login";
inline constexpr std::string_view kRegisterPath = "/api/auth/register";

// The HTTP base of the rendezvous server at signalServer joined with the
// endpoint path: "wss" becomes "https" and any other scheme "http", trailing
// "/" and then one final "/ws" leave the path; host, port and query stay.
base::Result<std::string> SignalHTTPURL(std::string_view signalServer, std::string_view endpoint);

struct Account {
  std::string id;
  std::string username;
  bool wechatBound = false;
};

struct AuthResult {
  std::string token;
  Account user;
};

struct WechatQRResult {
  bool configured = false;
  std::string message;
  std::string state;
  std::string qrUrl;
};

struct WechatPollResult {
  std::string status;
  std::string token;
  Account user;
};

// The detail of a refused request (any status outside 2xx); the error's
// text is Message. Read it with err.Find<APIError>().
struct APIError {
  int StatusCode = 0;
  std::string Message;
};

class AuthClient {
 public:
  AuthClient(std::shared_ptr<Config> config, std::shared_ptr<const HTTPClient> http)
      : config(std::move(config)), http(std::move(http)) {}

  // Password login or registration at path (kLoginPath or kRegisterPath);
  // the account is saved on success.
  base::Result<AuthResult> authenticate(const base::Context& ctx, std::string_view path,
                                        std::string_view username, std::string_view password);
  base::Result<WechatQRResult> WechatQR(const base::Context& ctx);
  // Saves the account once the status is "ok".
  base::Result<WechatPollResult> WechatPoll(const base::Context& ctx, std::string_view state);
  // Clears the local account first, then tells the server; the account stays
  // cleared whatever the server answers.
  base::Error Logout(const base::Context& ctx);
  // Stores the account the token belongs to and merges its device book; an
  // empty token clears the account.
  base::Error ImportAccount(const base::Context& ctx, std::string_view token);
  // Downloads the device book and merges it unless the store changed
  // meanwhile; returns the server's book.
  base::Result<DeviceBook> GetDevices(const base::Context& ctx);
  // Uploads the local device book; returns the server's answer, not merged.
  base::Result<DeviceBook> SyncDevices(const base::Context& ctx);

 private:
  // One request to endpoint; decodes a 2xx answer into result when given.
  base::Error request(const base::Context& ctx, std::string_view method, std::string_view endpoint,
                      std::string_view token, const std::map<std::string, std::string>& query,
                      const base::json::Value* body,
                      const std::function<base::Error(const base::json::Value&)>& result);

  std::shared_ptr<Config> config;
  std::shared_ptr<const HTTPClient> http;
};

// An account client with the default HTTP client: 15 seconds for each whole
// request, no redirects followed, answers up to 4 MiB.
AuthClient NewAuthClient(std::shared_ptr<Config> config);

// Reads {groups, devices} as the server sends them.
base::Error ReadDeviceBook(const base::json::Value& value, DeviceBook& book);

}  // namespace velto::discovery
