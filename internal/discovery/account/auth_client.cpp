/*
 * Signs in to and out of the account service and exchanges the device book with it, over HTTP on
 * the configured signaling server. The client's calls go through request, which derives the URL,
 * sends the call and hands a 2xx body to a reader callback. ImportAccount and GetDevices take a
 * config snapshot before the round trip and compare it inside Update, so an answer meant for an
 * earlier account is not written over a newer one. Signing in saves the account only after the
 * context is found still live.
 */
#include "internal/discovery/account/auth_client.h"

#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/unicode_space.h"
#include "internal/base/url.h"
#include "internal/discovery/config/config_rules.h"

namespace velto::discovery {

namespace {

using base::Error;
namespace json = base::json;

constexpr char kChangedDuringSync[] = "account changed during device synchronization";

// Gives -1 for anything but a hex digit, which is how QueryUnescape tells a malformed escape from
// a real one.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space; a malformed escape is kept as written.
std::string QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Both digits were checked before, so "%4G" or a "%4"
      // at the end of the text never gets here.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: for a UTF-8 byte such as 0xE5 the shift then gives 14 and the mask
  // 5, so "%E5". A negative char would index in front of kHex.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The URL's own query with the given values set over it, keys ascending.
std::string MergeQuery(std::string_view own, const std::map<std::string, std::string>& values) {
  // The map gives the ascending keys, and the lists keep repeated keys of the URL in their own
  // order.
  std::map<std::string, std::vector<std::string>> all;
  size_t start = 0;
  while (start <= own.size() && !own.empty()) {
    size_t end = own.find('&', start);
    if (end == std::string_view::npos) end = own.size();
    std::string_view pair = own.substr(start, end - start);
    if (!pair.empty()) {
      // A pair without "=" is a key with an empty value and is written back as "key=".
      size_t eq = pair.find('=');
      std::string key = QueryUnescape(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
      all[key].push_back(std::move(value));
    }
    // Steps past the "&". After the last pair, end is own.size(), so start becomes one more than
    // that and the loop ends.
    start = end + 1;
  }
  // A given value replaces every repeat of its key: own "a=1&a=2&b=3" with a set to 9 becomes
  // "a=9&b=3".
  for (const auto& [key, value] : values) all[key] = {value};
  std::string out;
  for (const auto& [key, list] : all) {
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

Error ReadAccount(const json::Value& value, Account& account) {
  json::ObjectReader reader(value);
  reader.Text("id", account.id)
      .Text("username", account.username)
      .Bool("wechatBound", account.wechatBound);
  return reader.error();
}

// An error inside the user object comes back through the callback, so the caller has a single
// error to check before using result.
Error ReadAuthResult(const json::Value& value, AuthResult& result) {
  json::ObjectReader reader(value);
  reader.Text("token", result.token).Custom("user", [&](const json::Value& member) {
    return ReadAccount(member, result.user);
  });
  return reader.error();
}

// The wire form of an uploaded device: the fields the server keeps.
constexpr auto kWireDeviceFields = json::Fields(
    json::Member("deviceId", &SavedDevice::deviceId), json::Member("remark", &SavedDevice::remark),
    json::Member("groupId", &SavedDevice::groupId), json::Member("pinned", &SavedDevice::pinned),
    json::Member("sameAccount", &SavedDevice::sameAccount),
    json::Member("lastConnectedAt", &SavedDevice::lastConnectedAt));

// The online flag is not among the fields, so whether a device is online is not uploaded.
json::Value WriteWireDevice(const SavedDevice& device) {
  return json::WriteRecord(device, kWireDeviceFields);
}

}  // namespace

base::Result<std::string> SignalHTTPURL(std::string_view signalServer, std::string_view endpoint) {
  if (signalServer.empty()) return Error::New("尚未配置信令服务器");
  if (Error err = ValidateSignalServer(signalServer)) return err;
  auto parsed = base::ParseURL(signalServer);
  if (!parsed.ok()) return parsed.error();
  base::URL url = *parsed;
  // Any scheme but wss becomes plain http, so this relies on the validation above.
  url.scheme = url.scheme == "wss" ? "https" : "http";
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  if (url.path.ends_with("/ws")) url.path.resize(url.path.size() - 3);
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
  url.path += "/";
  url.path += endpoint;
  return url.String();
}

Error ReadDeviceBook(const json::Value& value, DeviceBook& book) {
  json::ObjectReader reader(value);
  reader.List<DeviceGroup>("groups", book.groups, ReadDeviceGroup)
      .List<SavedDevice>("devices", book.devices, ReadSavedDevice);
  return reader.error();
}

// URL and transport errors are returned as they are. A 2xx body that does not parse, or that
// result rejects, is an "invalid server response"; any other status becomes an error carrying an
// APIError, which callers can find by type. A null body sends none, and an empty token sends no
// Authorization header.
Error AuthClient::request(const base::Context& ctx, std::string_view method,
                          std::string_view endpoint, std::string_view token,
                          const std::map<std::string, std::string>& query, const json::Value* body,
                          const std::function<Error(const json::Value&)>& result) {
  auto base = SignalHTTPURL(config->Snapshot().signalServer, endpoint);
  if (!base.ok()) return base.error();
  auto url = base::ParseURL(*base);
  if (!url.ok()) return url.error();
  // A query in the configured server address is kept, but the call's own values win over it.
  url->query = MergeQuery(url->query, query);

  HTTPRequest req;
  req.method = std::string(method);
  req.url = url->String();
  req.headers.emplace_back("Accept", "application/json");
  if (body) {
    req.body = json::Write(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  auto response = http->Do(ctx, req);
  if (!response.ok()) return response.error();

  if (response->status >= 200 && response->status <= 299) {
    // Without a reader the body is not even parsed, so a call such as Logout succeeds on an empty
    // answer.
    if (!result) return Error();
    auto parsed = json::Parse(response->body);
    if (!parsed.ok()) return base::Errorf("invalid server response: %w", parsed.error());
    if (Error err = result(*parsed)) return base::Errorf("invalid server response: %w", err);
    return Error();
  }
  APIError refusal;
  refusal.StatusCode = response->status;
  // Reading the refusal is best effort: a body that is not a JSON object with an "error" text,
  // such as a gateway's HTML page, falls back to a message with the status.
  if (auto parsed = json::Parse(response->body); parsed.ok() && parsed->is_object()) {
    std::string message;
    json::ObjectReader reader(*parsed);
    if (!reader.Text("error", message).error()) refusal.Message = message;
  }
  if (refusal.Message.empty())
    refusal.Message = "server returned HTTP " + std::to_string(response->status);
  // Copied first, because refusal is moved from in the same call and the order in which arguments
  // are evaluated is not fixed.
  std::string text = refusal.Message;
  return Error::WithDetail(std::move(text), std::move(refusal));
}

base::Result<AuthResult> AuthClient::authenticate(const base::Context& ctx, std::string_view path,
                                                  std::string_view username,
                                                  std::string_view password) {
  json::Value body = json::Value::object();
  body["appVersion"] = kAccountAppVersion;
  // Only the user name is trimmed; spaces in a password may belong to it and are sent as typed.
  body["username"] = base::TrimSpace(username);
  body["password"] = password;
  AuthResult result;
  if (Error err = request(ctx, "POST", path, "", {}, &body,
                          [&](const json::Value& v) { return ReadAuthResult(v, result); })) {
    return err;
  }
  // A call cancelled while the answer was arriving must not sign the user in after all.
  if (Error err = ctx.Err()) return err;
  if (Error err = config->SaveAccount(result.token, result.user.id, result.user.username,
                                      result.user.wechatBound)) {
    return err;
  }
  return result;
}

base::Result<WechatQRResult> AuthClient::WechatQR(const base::Context& ctx) {
  WechatQRResult result;
  Error err = request(ctx, "GET", "/api/auth/wechat/qr", "",
                      {{"appVersion", std::string(kAccountAppVersion)}}, nullptr,
                      [&](const json::Value& v) {
                        json::ObjectReader reader(v);
                        reader.Bool("configured", result.configured)
                            .Text("message", result.message)
                            .Text("state", result.state)
                            .Text("qrUrl", result.qrUrl);
                        return reader.error();
                      });
  if (err) return err;
  return result;
}

// Asks once and does not wait; repeating is up to the caller. The account is saved only for the
// status "ok", and any other status is returned without touching the config.
base::Result<WechatPollResult> AuthClient::WechatPoll(const base::Context& ctx,
                                                      std::string_view state) {
  WechatPollResult result;
  Error err = request(
      ctx, "GET", "/api/auth/wechat/poll", "", {{"state", std::string(state)}}, nullptr,
      [&](const json::Value& v) {
        json::ObjectReader reader(v);
        reader.Text("status", result.status)
            .Text("token", result.token)
            .Custom("user", [&](const json::Value& m) { return ReadAccount(m, result.user); });
        return reader.error();
      });
  if (err) return err;
  if (Error ended = ctx.Err()) return ended;
  if (result.status == "ok") {
    if (Error saved = config->SaveAccount(result.token, result.user.id, result.user.username,
                                          result.user.wechatBound)) {
      return saved;
    }
  }
  return result;
}

Error AuthClient::Logout(const base::Context& ctx) {
  // Read before ClearAccount, as the server still has to be told which token to end.
  std::string token = config->Snapshot().authToken;
  // The local account goes first, so this host is signed out even if the server cannot be reached.
  // An error from the request below therefore does not mean the account is still stored.
  if (Error err = config->ClearAccount()) return err;
  if (token.empty()) return Error();
  Error err = request(ctx, "POST", "/api/auth/logout", token, {}, nullptr, nullptr);
  if (!err) return Error();
  // With 401 the server no longer accepts the token, which is what signing out was for.
  if (const APIError* refusal = err.Find<APIError>(); refusal && refusal->StatusCode == 401)
    return Error();
  return err;
}

// Signs in with a token obtained elsewhere, fetching its user and device book in one request. An
// empty token signs out locally, without telling the server.
Error AuthClient::ImportAccount(const base::Context& ctx, std::string_view token) {
  if (token.empty()) return config->ClearAccount();
  ConfigData snapshot = config->Snapshot();
  Account user;
  DeviceBook book;
  Error err = request(ctx, "GET", "/api/auth/me", token, {}, nullptr, [&](const json::Value& v) {
    json::ObjectReader reader(v);
    reader.Custom("user", [&](const json::Value& m) { return ReadAccount(m, user); })
        .Custom("deviceBook", [&](const json::Value& m) { return ReadDeviceBook(m, book); });
    return reader.error();
  });
  if (err) return err;
  if (Error ended = ctx.Err()) return ended;
  return config->Update([&](ConfigData& d) -> Error {
    // The comparison is with the account before the login, not with the new token: a login, logout
    // or server change made meanwhile wins over this answer.
    if (d.signalServer != snapshot.signalServer || d.authToken != snapshot.authToken) {
      return Error::New("account or signaling server changed during login");
    }
    if (user.id.empty()) return Error::New("incomplete account response");
    // Saved PINs and same-account marks belong to the previous user and must not carry over. A
    // first login counts as a change of user too, while a new token for the same user keeps them.
    if (user.id != d.userId) {
      d.savedTargetPINs.clear();
      for (SavedDevice& device : d.devices) {
        device.sameAccount = false;
        device.online = false;
      }
    }
    d.authToken = std::string(token);
    d.userId = user.id;
    d.username = user.username;
    d.wechatBound = user.wechatBound;
    // Merged last, so that the marks cleared above cannot undo what the new account's book brings
    // in.
    return mergeDeviceBookData(d, user.id, book.groups, book.devices);
  });
}

base::Result<DeviceBook> AuthClient::GetDevices(const base::Context& ctx) {
  ConfigData snapshot = config->Snapshot();
  DeviceBook book;
  Error err = request(ctx, "GET", "/api/user/devices", snapshot.authToken, {}, nullptr,
                      [&](const json::Value& v) { return ReadDeviceBook(v, book); });
  if (err) return err;
  err = config->Update([&](ConfigData& d) -> Error {
    // A changed account is an error, as the downloaded book belongs to someone else or to an ended
    // session; other local changes only skip the merge.
    if (d.userId != snapshot.userId || d.authToken != snapshot.authToken) {
      return Error::New(kChangedDuringSync);
    }
    // Any change saved since the snapshot (an edited remark, a moved device)
    // is newer than this answer: keep it and let the next download merge.
    // Comparing the record itself catches every saved change, as the
    // store's revision moves only when the record changes.
    if (!(d == snapshot)) return Error();
    return mergeDeviceBookData(d, snapshot.userId, book.groups, book.devices);
  });
  if (err) return err;
  // This is the server's answer as downloaded, also when the merge was skipped, so it can differ
  // from the stored devices.
  return book;
}

// Uploads the local groups and devices and returns the book the server answers with. Nothing is
// stored here; merging is left to the caller.
base::Result<DeviceBook> AuthClient::SyncDevices(const base::Context& ctx) {
  ConfigData snapshot = config->Snapshot();
  json::Value groups = json::Value::array();
  for (const DeviceGroup& group : snapshot.groups) groups.push_back(WriteDeviceGroup(group));
  json::Value devices = json::Value::array();
  for (const SavedDevice& device : snapshot.devices) {
    // Devices without an ID or a group are left out of the upload.
    if (device.deviceId.empty() || device.groupId.empty()) continue;
    devices.push_back(WriteWireDevice(device));
  }
  json::Value body = json::Value::object();
  body["groups"] = std::move(groups);
  body["devices"] = std::move(devices);

  DeviceBook book;
  Error err = request(ctx, "POST", "/api/user/devices/sync", snapshot.authToken, {}, &body,
                      [&](const json::Value& v) { return ReadDeviceBook(v, book); });
  if (err) return err;
  // The user may have changed during the round trip, and the book would then be shown or merged
  // under the wrong account.
  if (config->Snapshot().userId != snapshot.userId) return Error::New(kChangedDuringSync);
  return book;
}

AuthClient NewAuthClient(std::shared_ptr<Config> config) {
  return AuthClient(std::move(config), std::make_shared<HTTPClient>());
}

}  // namespace velto::discovery
