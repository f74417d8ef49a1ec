/*
 * Runs the account client and the relay credential code against an HTTP server on loopback and a
 * loaded configuration store. A typical test puts a login into the store, starts a server with a
 * prepared answer, makes one call and then checks the result or error, the requests the server
 * recorded and a snapshot of the store. Serve has to come before the call, because it starts the
 * server and also writes its address into the store the client works from. Handlers run while the
 * client waits for its answer, so a handler that writes to the store or cancels the context
 * produces the mid-request changes under test.
 */
#include "internal/discovery/account/auth_client.h"
#include "internal/discovery/account/relay_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/discovery/config/config_test_env.h"
#include "internal/testutil/env.h"
#include "internal/testutil/http_test_server.h"

namespace velto::discovery {
namespace {

using base::Error;
using AccountServer = testutil::HTTPTestServer;
using ReceivedRequest = testutil::TestRequest;
using Reply = testutil::TestResponse;

// Builds a device by letting fill set the fields that matter to a test; the others keep the
// defaults of SavedDevice.
SavedDevice Device(const std::function<void(SavedDevice&)>& fill) {
  SavedDevice device;
  fill(device);
  return device;
}

TEST(SignalHTTPURLTest, DerivesTheHTTPBase) {
  struct Case {
    std::string server;
    std::string endpoint;
    std::string want;
  };
  // The rows pin the order of the path steps. "/ws//" first loses its slashes and then its "/ws",
  // which leaves an empty path. "/ws/ws" loses one "/ws" and keeps the other. "/wsx" does not end
  // in "/ws" and stays whole. An endpoint without a leading "/" gets one, and the query "k=v" ends
  // up behind the endpoint.
  const Case cases[] = {
      {"wss://relay.example:8443/ws", "/api/auth/login",
       "https://relay.example:8443/api/auth/login"},
      {"ws://relay.example/ws//", "/api/user/devices", "http://relay.example/api/user/devices"},
      {"ws://relay.example/base/ws/?k=v", "api/auth/me",
       "http://relay.example/base/api/auth/me?k=v"},
      {"ws://relay.example/ws/ws", "/x", "http://relay.example/ws/x"},
      {"ws://relay.example", "/x", "http://relay.example/x"},
      {"ws://[::1]:9/wsx", "/x", "http://[::1]:9/wsx/x"},
  };
  for (const Case& c : cases) {
    auto url = SignalHTTPURL(c.server, c.endpoint);
    ASSERT_TRUE(url.ok()) << c.server << ": " << url.error().Message();
    EXPECT_EQ(*url, c.want) << c.server;
  }
  // An empty address has a message of its own, so a server that was not configured can be told
  // from a malformed address.
  EXPECT_EQ(SignalHTTPURL("", "/x").error().Message(), "尚未配置信令服务器");
  // An address that is already http is refused, not passed through, and so is one that carries a
  // user name and password.
  EXPECT_FALSE(SignalHTTPURL("http://relay.example", "/x").ok());
  EXPECT_FALSE(SignalHTTPURL("ws://user:pw@relay.example", "/x").ok());
}

// Gives each test a store loaded after the base fixture's set-up, an optional loopback server and
// helpers that fill the store. The helpers assert with ASSERT_FALSE on the returned error, since
// an error that tests false means success.
class AuthClientTest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    // Requests go to loopback only, never through a proxy of the machine.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      // The value is copied into a string before SetEnv changes the variable, because the pointer
      // from getenv may not survive that. A variable that was not set is kept as nullopt, which
      // differs from one set to an empty text.
      savedProxy_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      testutil::SetEnv(name, "*");
    }
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
  }
  void TearDown() override {
    // Hands back what SetUp recorded, so the changed proxy variables do not leak into later tests
    // of the same process.
    for (const auto& [name, value] : savedProxy_) testutil::SetEnv(name, value);
    ConfigFolderTest::TearDown();
  }

  // Starts a server with handler and points the store at it.
  void Serve(AccountServer::Handler handler) {
    // Replaces the server of an earlier round, so a loop that calls Serve starts each round with
    // an empty request list and can count from zero.
    server = std::make_unique<AccountServer>(std::move(handler));
    ASSERT_FALSE(config->SetSignalServer(SignalAddress()));
  }
  // The server as the signaling address the store keeps.
  std::string SignalAddress() const {
    // The port is read from the running server, so this needs Serve to have created one. The "/ws"
    // ending is dropped when the client derives its HTTP address, which is why the recorded
    // targets begin with "/api".
    return "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws";
  }
  void ServeJSON(int status, std::string body) {
    // Status and body are captured by value because the handler outlives this call.
    Serve([status, body](const ReceivedRequest&) { return Reply{status, body, {}}; });
  }

  // Writes a login straight into the store without a request. The user name is derived from the
  // ID: "u1" is stored as "name-u1".
  void LogIn(const std::string& token, const std::string& userId) {
    ASSERT_FALSE(config->SaveAccount(token, userId, "name-" + userId, false));
  }

  // Adds a device through the general write path.
  void AddDevice(const SavedDevice& device) {
    // Update takes a function that edits the data and returns an error; the empty error returned
    // here lets the change through.
    ASSERT_FALSE(config->Update([&](ConfigData& d) {
      d.devices.push_back(device);
      return Error();
    }));
  }
  void AddGroup(const std::string& id) {
    ASSERT_FALSE(config->SaveGroup(id, "group " + id, base::Timestamp()));
  }

  // Looks a device up by Key(), which is the device ID for the devices searched here. The result
  // points into d, so d has to outlive it; nullptr means there is no such device.
  const SavedDevice* Find(const ConfigData& d, const std::string& key) {
    for (const SavedDevice& device : d.devices) {
      if (device.Key() == key) return &device;
    }
    return nullptr;
  }

  // Each call builds a new client on the same store, so what carries over between calls is what
  // the store holds.
  AuthClient client() { return NewAuthClient(config); }

  std::shared_ptr<Config> config;
  // Declared after config and therefore destroyed before it, so the store is still there while the
  // server shuts down. Stays null until Serve is called.
  std::unique_ptr<AccountServer> server;
  base::Context ctx;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> savedProxy_;
};

TEST_F(AuthClientTest, LoginAndRegisterSaveTheAccount) {
  for (std::string_view path : {kLoginPath, kRegisterPath}) {
    ServeJSON(200, R"({"token":"tok-1","user":{"id":"u1","username":"alice","wechatBound":true}})");
    // The blanks and the line break around the user name must be gone from the request body below,
    // while the space inside the password must arrive unchanged.
    auto result = client().authenticate(ctx, path, "  alice \n", "s3cret pw");
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(result->token, "tok-1");

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, path);
    EXPECT_EQ(req.fields.at("accept"), "application/json");
    EXPECT_EQ(req.fields.at("content-type"), "application/json");
    // A login carries no token yet, so the header must be absent altogether and not merely empty.
    EXPECT_EQ(req.fields.count("authorization"), 0u);
    auto body = base::json::Parse(req.body);
    ASSERT_TRUE(body.ok());
    // Both sides are compared as parsed JSON, so the spacing of the body does not matter, but an
    // extra or missing member fails the test.
    EXPECT_EQ(*body, base::json::Value::parse(
                         R"({"appVersion":"2.0.1","username":"alice","password":"s3cret pw"})"));

    ConfigData d = config->Snapshot();
    EXPECT_EQ(d.authToken, "tok-1");
    EXPECT_EQ(d.userId, "u1");
    EXPECT_EQ(d.username, "alice");
    EXPECT_TRUE(d.wechatBound);
    // Clears the login so that the round for the second path cannot pass on what the first one
    // stored.
    ASSERT_FALSE(config->ClearAccount());
  }
}

TEST_F(AuthClientTest, RefusalsAndBadAnswersStoreNothing) {
  struct Case {
    std::string name;
    Reply reply;
    std::string wantText;  // a prefix of the error text
    int wantStatus;        // 0 when no refusal is expected
  };
  // A refusal takes its text from the "error" member of the answer, whatever the status, and falls
  // back to "server returned HTTP" with the number when the body has none: 500 with "oops" gives
  // "server returned HTTP 500". The last two rows are 200 answers that fail later, while decoding
  // or for want of a user ID, and so carry no APIError.
  const Case cases[] = {
      {"message", {401, R"({"error":"用户名或密码错误"})", {}}, "用户名或密码错误", 401},
      {"no message", {500, "oops", {}}, "server returned HTTP 500", 500},
      {"redirect", {302, "", "Location: /api/auth/elsewhere\r\n"}, "server returned HTTP 302", 302},
      {"redirect with text", {302, R"({"error":"moved"})", "Location: /x\r\n"}, "moved", 302},
      {"undecodable", {200, "{not json", {}}, "invalid server response: ", 0},
      {"no user id",
       {200, R"({"token":"t","user":{"username":"a"}})", {}},
       "incomplete account response",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve([&](const ReceivedRequest&) { return c.reply; });
    auto result = client().authenticate(ctx, kLoginPath, "alice", "hunter2-secret");
    ASSERT_FALSE(result.ok());
    const Error& err = result.error();
    // Compared as a prefix, because the parser's own description follows "invalid server response:
    // ".
    EXPECT_TRUE(err.Message().starts_with(c.wantText)) << err.Message();
    // Error texts may end up in logs or on screen, so the password must not appear in them.
    EXPECT_EQ(err.Message().find("hunter2-secret"), std::string::npos);
    const APIError* refusal = err.Find<APIError>();
    if (c.wantStatus != 0) {
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->StatusCode, c.wantStatus);
      EXPECT_EQ(refusal->Message, err.Message());
    } else {
      EXPECT_EQ(refusal, nullptr);
    }
    // The redirect targets are paths on this same server, so following one would show up here as a
    // second request.
    EXPECT_EQ(server->requests().size(), 1u) << "a redirect is never followed";
    EXPECT_EQ(config->Snapshot().authToken, "");
  }
}

TEST_F(AuthClientTest, AnswerSizeLimit) {
  LogIn("tok", "u1");
  const std::string book = R"({"groups":[],"devices":[]})";
  for (size_t size : {HTTPClient::kDefaultMaxBody, HTTPClient::kDefaultMaxBody + 1}) {
    // Pads the book with blanks, which JSON allows after a value. The body of exactly the limit
    // therefore still decodes, and the one that is a byte longer can fail on its size alone.
    std::string body = book + std::string(size - book.size(), ' ');
    ServeJSON(200, body);
    auto result = client().GetDevices(ctx);
    if (size == HTTPClient::kDefaultMaxBody) {
      EXPECT_TRUE(result.ok()) << result.error().Message();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), "server response exceeds size limit");
    }
  }
}

TEST_F(AuthClientTest, WechatQRAndPoll) {
  Serve([](const ReceivedRequest& req) {
    // Matched by prefix because the target also holds the query; other targets get the poll
    // answer.
    if (req.target.starts_with("/api/auth/wechat/qr")) {
      return Reply{
          200, R"({"configured":true,"message":"m","state":"st 1","qrUrl":"https://q"})", {}};
    }
    return Reply{200, R"({"status":"ok","token":"wt","user":{"id":"w1","username":"wei"}})", {}};
  });
  auto qr = client().WechatQR(ctx);
  ASSERT_TRUE(qr.ok()) << qr.error().Message();
  EXPECT_TRUE(qr->configured);
  EXPECT_EQ(qr->state, "st 1");
  EXPECT_EQ(qr->qrUrl, "https://q");
  auto poll = client().WechatPoll(ctx, qr->state);
  ASSERT_TRUE(poll.ok()) << poll.error().Message();

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/auth/wechat/qr?appVersion=2.0.1");
  // The state "st 1" from the first answer has to be encoded for the query, where its space
  // becomes "+".
  EXPECT_EQ(requests[1].target, "/api/auth/wechat/poll?state=st+1");
  // The poll answered "ok", so the client has stored the account without a further call.
  EXPECT_EQ(config->Snapshot().authToken, "wt");
  EXPECT_EQ(config->Snapshot().userId, "w1");
}

TEST_F(AuthClientTest, QueryMergesWithTheAddressQuery) {
  ServeJSON(200, R"({"status":"waiting"})");
  // Points the store at the same server again, now with a query in the address. That query has a
  // "state" which collides with the poll's own.
  ASSERT_FALSE(config->SetSignalServer(SignalAddress() + "?state=old&b=2&a=%2F"));
  auto poll = client().WechatPoll(ctx, "new&x");
  ASSERT_TRUE(poll.ok()) << poll.error().Message();
  // The poll's state replaces the one in the address, while a and b are kept. The parameters come
  // out sorted by name, "%2F" stays encoded, and the "&" inside "new&x" becomes "%26", so it
  // cannot start another parameter.
  EXPECT_EQ(server->requests().at(0).target, "/api/auth/wechat/poll?a=%2F&b=2&state=new%26x");
  EXPECT_EQ(config->Snapshot().authToken, "") << "only status ok logs in";
}

TEST_F(AuthClientTest, Logout) {
  struct Case {
    std::string name;
    int status;  // 0: server unreachable
    bool wantOK;
  };
  // A 401 counts as success because the server no longer accepts the token, which is what logging
  // out is for. A 500 or a failed connection is reported, yet the account must be gone from the
  // store in these rows too.
  const Case cases[] = {{"accepted", 204, true},
                        {"401", 401, true},
                        {"refused", 500, false},
                        {"unreachable", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeJSON(c.status, "");
    LogIn("old-token", "u1");
    ASSERT_FALSE(config->SetPIN("123456"));
    if (c.status == 0) {
      // The port is noted before the server goes away; with status 0 the server was started just
      // to obtain a port on which nothing answers afterwards.
      int port = server->port();
      server.reset();  // nothing listens on the port any more
      ASSERT_FALSE(config->SetSignalServer("ws://127.0.0.1:" + std::to_string(port) + "/ws"));
    }
    Error err = client().Logout(ctx);
    EXPECT_EQ(!err, c.wantOK) << err.Message();
    EXPECT_EQ(err.Message().find("old-token"), std::string::npos);
    EXPECT_EQ(config->Snapshot().authToken, "");
    EXPECT_EQ(config->Snapshot().userId, "");
    // Null in the unreachable row, where no request could be recorded.
    if (server) {
      auto requests = server->requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, "/api/auth/logout");
      // The header still carries the old token although the store is cleared first, so the client
      // has to take the token out before clearing.
      EXPECT_EQ(requests[0].fields.at("authorization"), "Bearer old-token");
    }
  }
}

TEST_F(AuthClientTest, LogoutWithoutTokenSendsNothing) {
  ServeJSON(200, "");
  // With nobody logged in there is nothing to tell the server, and the call succeeds.
  EXPECT_FALSE(client().Logout(ctx));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AuthClientTest, ImportAccountStoresAccountAndMergesBook) {
  LogIn("old", "previous-user");
  // Leaves a PIN from the previous user, so the test can see that changing to another user drops
  // it.
  ASSERT_FALSE(config->Update([](ConfigData& d) {
    d.savedTargetPINs["111111111"] = "123456";
    return Error();
  }));
  // This device is marked as belonging to the previous user's account. After the import it must
  // still be listed but without that mark, since the account is now a different one.
  AddDevice(Device([](SavedDevice& d) {
    d.deviceId = "111111111";
    d.groupId = "my-devices";
    d.sameAccount = true;
    d.mode = "signal";
  }));
  ServeJSON(200, R"({"user":{"id":"u2","username":"bob"},"deviceBook":{
      "groups":[{"id":"g1","name":"Office","createdAt":"2026-01-02T03:04:05Z"}],
      "devices":[{"deviceId":"222222222","remark":"desk","groupId":"g1","lastConnectedAt":7}]}})");

  ASSERT_FALSE(client().ImportAccount(ctx, "imported-token"));
  EXPECT_EQ(server->requests().at(0).target, "/api/auth/me");
  // The request is made with the token being imported, not with "old", which is still in the store
  // at that time.
  EXPECT_EQ(server->requests().at(0).fields.at("authorization"), "Bearer imported-token");
  ConfigData d = config->Snapshot();
  EXPECT_EQ(d.authToken, "imported-token");
  EXPECT_EQ(d.userId, "u2");
  EXPECT_EQ(d.username, "bob");
  EXPECT_TRUE(d.savedTargetPINs.empty()) << "PINs of another account are dropped";
  ASSERT_NE(Find(d, "111111111"), nullptr);
  EXPECT_FALSE(Find(d, "111111111")->sameAccount);
  const SavedDevice* desk = Find(d, "222222222");
  ASSERT_NE(desk, nullptr);
  // The group g1 was unknown locally and arrives in the same answer, so the groups must be taken
  // in before the devices are checked against them.
  EXPECT_EQ(desk->groupId, "g1");
  // The answer has no mode, so a device new to the store gets "signal".
  EXPECT_EQ(desk->mode, "signal");
}

TEST_F(AuthClientTest, ImportAccountFailuresStoreNothing) {
  struct Case {
    std::string name;
    std::string answer;
    bool changeAccount;  // another login completes while the request is under way
    std::string want;
  };
  // In the unknown group row the user is valid and the device book is not. Nothing may be stored
  // even then, so the account and its book go in together or not at all.
  const Case cases[] = {
      {"account changed", R"({"user":{"id":"u2"}})", true,
       "account or signaling server changed during login"},
      {"no user id", R"({"user":{"username":"x"}})", false, "incomplete account response"},
      {"unknown group",
       R"({"user":{"id":"u2"},"deviceBook":{"devices":[{"deviceId":"222222222","groupId":"nope"}]}})",
       false, "unknown device group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogIn("old", "u1");
    Serve([&](const ReceivedRequest&) {
      if (c.changeAccount) {
        // Runs while ImportAccount waits for the answer, so the newer login is in the store before
        // the client gets to save its own.
        EXPECT_FALSE(config->SaveAccount("newer", "u3", "carol", false));
      }
      return Reply{200, c.answer, {}};
    });
    ConfigData before = config->Snapshot();
    Error err = client().ImportAccount(ctx, "imported-token");
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Message().find("imported-token"), std::string::npos);
    ConfigData after = config->Snapshot();
    EXPECT_NE(after.authToken, "imported-token");
    // In the row with another login the store has rightly changed since the snapshot, so comparing
    // it as a whole makes sense for the remaining rows alone.
    if (!c.changeAccount) {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(AuthClientTest, ImportEmptyTokenClearsWithoutRequest) {
  ServeJSON(200, "{}");
  LogIn("tok", "u1");
  EXPECT_FALSE(client().ImportAccount(ctx, ""));
  // The server would have answered, so an empty list shows that the empty token was handled
  // locally.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(config->Snapshot().userId, "");
}

TEST_F(AuthClientTest, GetDevicesMergesServerBook) {
  LogIn("tok", "u1");
  AddGroup("g1");
  // The local side of a device that the server also knows, with different values in the shared
  // fields and with an address and mode that the server does not send.
  AddDevice(Device([](SavedDevice& d) {
    d.deviceId = "111111111";
    d.address = "10.0.0.5:9000";
    d.remark = "local name";
    d.groupId = "g1";
    d.online = true;
    d.lastConnectedAt = 500;
    d.mode = "direct";
  }));
  // Missing from the server's answer; the merge must not take that as a deletion.
  AddDevice(Device([](SavedDevice& d) {
    d.deviceId = "333333333";
    d.remark = "untouched";
    d.groupId = "g1";
    d.lastConnectedAt = 1;
    d.mode = "signal";
  }));
  ServeJSON(200, R"({"groups":[{"id":"g1","name":"Renamed"},{"id":"g2","name":"New"}],"devices":[
      {"deviceId":"111111111","remark":"server name","groupId":"g2","pinned":true,"lastConnectedAt":100},
      {"deviceId":"222222222","remark":"mine","groupId":"g2","sameAccount":true,"lastConnectedAt":900}]})");

  auto book = client().GetDevices(ctx);
  ASSERT_TRUE(book.ok()) << book.error().Message();
  // The result is the server's own book with its two devices, not the merged list, which holds
  // three.
  EXPECT_EQ(book->devices.size(), 2u);
  EXPECT_EQ(server->requests().at(0).fields.at("authorization"), "Bearer tok");

  ConfigData d = config->Snapshot();
  const SavedDevice* matched = Find(d, "111111111");
  ASSERT_NE(matched, nullptr);
  // For a device on both sides the server decides the remark, the group and the pin, while address
  // and mode stay local. The local time 500 survives the older 100 from the server, and the online
  // flag is off after the merge.
  EXPECT_EQ(matched->remark, "server name");
  EXPECT_EQ(matched->groupId, "g2");
  EXPECT_TRUE(matched->pinned);
  EXPECT_EQ(matched->address, "10.0.0.5:9000");
  EXPECT_EQ(matched->mode, "direct");
  EXPECT_EQ(matched->lastConnectedAt, 500);
  EXPECT_FALSE(matched->online);
  const SavedDevice* mine = Find(d, "222222222");
  ASSERT_NE(mine, nullptr);
  // The server says g2, but a device of the same account that is new to the store is filed under
  // "my-devices".
  EXPECT_EQ(mine->groupId, "my-devices");
  EXPECT_EQ(mine->mode, "signal");
  ASSERT_NE(Find(d, "333333333"), nullptr);
  EXPECT_EQ(Find(d, "333333333")->remark, "untouched");
}

TEST_F(AuthClientTest, GetDevicesRespectsChangesMadeMeanwhile) {
  const std::string answer =
      R"({"devices":[{"deviceId":"111111111","remark":"server","groupId":"my-devices"}]})";
  struct Case {
    std::string name;
    // The change made to the store while the request is under way.
    std::function<void(Config&)> meanwhile;
    std::string want;  // "" for success without a merge
  };
  // An edit under the same account is no error: the call succeeds and leaves the user's version
  // alone. A logout or another login is an error, because the answer then belongs to an account
  // that is no longer current.
  const Case cases[] = {
      {"remark edited",
       [](Config& c) {
         EXPECT_FALSE(c.SaveDevice(Device([](SavedDevice& d) {
           d.deviceId = "111111111";
           d.remark = "user's";
           d.groupId = "my-devices";
           d.mode = "signal";
         })));
       },
       ""},
      {"logged out", [](Config& c) { EXPECT_FALSE(c.ClearAccount()); },
       "account changed during device synchronization"},
      {"other account", [](Config& c) { EXPECT_FALSE(c.SaveAccount("t2", "u2", "x", false)); },
       "account changed during device synchronization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each round from the same login, whatever the row before did to the account.
    ASSERT_FALSE(config->ClearAccount());
    LogIn("tok", "u1");
    Serve([&](const ReceivedRequest&) {
      c.meanwhile(*config);
      return Reply{200, answer, {}};
    });
    ConfigData before = config->Snapshot();
    auto book = client().GetDevices(ctx);
    if (c.want.empty()) {
      ASSERT_TRUE(book.ok()) << book.error().Message();
      const SavedDevice* device = Find(config->Snapshot(), "111111111");
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->remark, "user's");
    } else {
      ASSERT_FALSE(book.ok());
      EXPECT_EQ(book.error().Message(), c.want);
      EXPECT_EQ(Find(config->Snapshot(), "111111111"), nullptr);
    }
    // Removes the device that the first row saved, so that the later rows can check that none was
    // stored. The call has to succeed in those rows as well, where there is nothing to remove.
    ASSERT_FALSE(config->RemoveDevice("111111111"));
  }
}

TEST_F(AuthClientTest, GetDevicesUnknownGroupStoresNothing) {
  LogIn("tok", "u1");
  ServeJSON(200, R"({"devices":[{"deviceId":"111111111","groupId":"nowhere"}]})");
  ConfigData before = config->Snapshot();
  auto book = client().GetDevices(ctx);
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().Message(), "unknown device group");
  // Compares the whole store, so a merge that stopped halfway would be noticed as well.
  EXPECT_EQ(config->Snapshot(), before);
}

TEST_F(AuthClientTest, SyncDevicesUploadsTheBook) {
  LogIn("tok", "u1");
  AddGroup("g1");
  AddDevice(Device([](SavedDevice& d) {
    d.deviceId = "111111111";
    d.address = "10.0.0.5";
    d.remark = "desk";
    d.groupId = "g1";
    d.pinned = true;
    d.sameAccount = true;
    d.lastConnectedAt = 42;
    d.mode = "direct";
  }));
  AddDevice(Device([](SavedDevice& d) {
    d.address = "10.0.0.9";
    d.groupId = "g1";
    d.mode = "direct";
  }));  // no device ID: not uploaded
  // Answers with a group the store does not have, so that merging the answer by mistake would
  // change the snapshot.
  ServeJSON(200, R"({"groups":[{"id":"g9","name":"Server"}],"devices":[]})");
  ConfigData before = config->Snapshot();

  auto book = client().SyncDevices(ctx);
  ASSERT_TRUE(book.ok()) << book.error().Message();
  ASSERT_EQ(book->groups.size(), 1u);
  EXPECT_EQ(book->groups[0].id, "g9");
  EXPECT_EQ(config->Snapshot(), before) << "nothing is merged locally";

  const ReceivedRequest req = server->requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/user/devices/sync");
  EXPECT_EQ(req.fields.at("authorization"), "Bearer tok");
  auto body = base::json::Parse(req.body);
  ASSERT_TRUE(body.ok());
  // Compared with the store's own count and not with 1, since the store may hold groups besides
  // g1.
  EXPECT_EQ((*body)["groups"].size(), before.groups.size());
  // The address and the mode stay on this machine: they are set on the device but must be absent
  // from the upload. The second device has no ID by which the server could know it.
  EXPECT_EQ((*body)["devices"],
            base::json::Value::parse(
                R"([{"deviceId":"111111111","remark":"desk","groupId":"g1","pinned":true,
                                         "sameAccount":true,"lastConnectedAt":42}])"));
}

TEST_F(AuthClientTest, SyncDevicesFailsWhenAccountChanged) {
  LogIn("tok", "u1");
  Serve([&](const ReceivedRequest&) {
    // The upload merges nothing, yet the answer belongs to the earlier account and must not be
    // returned as the new one's book.
    EXPECT_FALSE(config->SaveAccount("t2", "u2", "x", false));
    return Reply{200, "{}", {}};
  });
  auto book = client().SyncDevices(ctx);
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().Message(), "account changed during device synchronization");
}

TEST_F(AuthClientTest, CancelledContextStoresNothing) {
  // The answer would be a valid login, so an empty token at the end can be put down to the
  // cancelled context.
  ServeJSON(200, R"({"token":"t","user":{"id":"u1"}})");
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  auto result = client().authenticate(cancelled, kLoginPath, "a", "b");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(base::ContextCanceled()));
  EXPECT_EQ(config->Snapshot().authToken, "");
}

TEST_F(AuthClientTest, ContextEndingDuringRequestStoresNothing) {
  auto [live, cancel] = base::WithCancel(ctx);
  // The lambda holds cancel by reference, so it calls whatever function the variable contains when
  // a request comes in.
  Serve([&, &cancel = cancel](const ReceivedRequest& req) {
    // Ends the context before the answer goes out. The client may thus receive a complete, valid
    // answer and must still store nothing.
    cancel();
    if (req.target == "/api/auth/me") return Reply{200, R"({"user":{"id":"u2"}})", {}};
    return Reply{200, R"({"token":"t","user":{"id":"u2"}})", {}};
  });
  auto login = client().authenticate(live, kLoginPath, "a", "b");
  ASSERT_FALSE(login.ok());
  EXPECT_TRUE(login.error().Is(base::ContextCanceled())) << login.error().Message();
  EXPECT_EQ(config->Snapshot().authToken, "");

  auto [live2, cancel2] = base::WithCancel(ctx);
  // Makes the handler, which is still in use, cancel the second context when the import arrives.
  cancel = cancel2;
  Error err = client().ImportAccount(live2, "imported-token");
  EXPECT_TRUE(err.Is(base::ContextCanceled())) << err.Message();
  EXPECT_EQ(config->Snapshot().authToken, "");
}

TEST_F(AuthClientTest, RequestTimeLimit) {
  // Shared with the server's thread, which may still be waking from it when
  // this test body has ended; the server itself lives on in the fixture.
  auto release = std::make_shared<base::DoneSignal>();
  Serve([release](const ReceivedRequest&) {
    release->WaitFor(std::chrono::seconds(60));
    return Reply{200, "{}", {}};
  });
  // Allows 200 milliseconds for the request, while the handler would hold its answer for up to 60
  // seconds.
  AuthClient slowClient(config, std::make_shared<HTTPClient>(std::chrono::milliseconds(200)));
  auto result = slowClient.WechatQR(ctx);
  // Comes before the assertions, which may leave the test early; otherwise the server's thread
  // would sit out the full 60 seconds.
  release->Close();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(base::ContextDeadlineExceeded())) << result.error().Message();
}

TEST_F(AuthClientTest, RelayCredentialIsReadOnlyFromACompleteAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: read
  };
  // The refused row shows that this client reports the status and not the server's own text,
  // unlike the account client. An empty credential or a lifetime of 0 is as unusable as a missing
  // one. The last body is a valid object of 5002 bytes, far below the account client's limit, so
  // the limit for this answer is a smaller one.
  const Case cases[] = {
      {200, R"({"username":"1700000000:velto","credential":"c2VjcmV0","ttl":43200})", ""},
      {404, R"({"error":"this server hands out no relay credentials"})",
       "relay credential: server returned HTTP 404"},
      {200, R"({"username":"u","credential":"","ttl":60})", "relay credential: incomplete answer"},
      {200, R"({"username":"u","credential":"c","ttl":0})", "relay credential: incomplete answer"},
      {200, R"(["u","c"])", "relay credential: answer is not an object"},
      {200, "{" + std::string(5000, ' ') + "}", "relay credential: answer too large"},
  };
  HTTPClient http;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    ServeJSON(c.status, c.body);
    auto got = FetchRelayCredential(base::Context::Background(), http, SignalAddress());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->username, "1700000000:velto");
      EXPECT_EQ(got->credential, "c2VjcmV0");
      // The lifetime is sent in seconds: 43200 / 3600 = 12 hours.
      EXPECT_EQ(got->ttl, std::chrono::hours(12));
      ASSERT_EQ(server->requests().size(), 1u);
      EXPECT_EQ(server->requests()[0].target, "/api/relay");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(RendezvousHostOf("wss://rv.example.net:19386/ws"), "rv.example.net");
  // The host comes without the port, and an IPv6 address without its brackets.
  EXPECT_EQ(RendezvousHostOf("ws://[::1]:9/ws"), "::1");
  EXPECT_EQ(RendezvousHostOf(""), "");
}

TEST_F(AuthClientTest, RelayRefresherFollowsTheServerAndRenewsBeforeExpiry) {
  int issued = 0;
  // Guards issued, which the server's handler changes, and applied, which the refresher's thread
  // fills while the test reads it.
  std::mutex mu;
  Serve([&](const ReceivedRequest&) {
    std::lock_guard lock(mu);
    issued++;
    // Numbers the credentials u1, u2 and so on, so that the test can tell a renewal from a
    // repeated use of the first one.
    return Reply{
        200, R"({"username":"u)" + std::to_string(issued) + R"(","credential":"c","ttl":1})", {}};
  });
  struct Applied {
    std::string host;
    std::string username;  // empty: no credential
  };
  std::vector<Applied> applied;
  base::DoneSignal renewed;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  RelayRefresherTiming timing;
  // Lifts the lower bound on the time between renewals, which could otherwise hold back the
  // renewal of a credential that lives one second.
  timing.shortestRefresh = std::chrono::seconds(0);
  // Has the refresher look for a changed server address every 20 milliseconds, so that the switch
  // below is noticed quickly.
  timing.addressCheck = std::chrono::milliseconds(20);
  std::thread refresher([&, ctx = ctx] {
    RunRelayRefresher(
        ctx, config, std::make_shared<HTTPClient>(),
        [&](const std::string& host, const std::optional<RelayCredential>& credential) {
          std::lock_guard lock(mu);
          applied.push_back({host, credential ? credential->username : ""});
          // The second credential proves a renewal and wakes the test.
          if (credential && credential->username == "u2") renewed.Close();
        },
        timing);
  });
  // A credential of one second is renewed after half a second.
  EXPECT_TRUE(renewed.WaitFor(std::chrono::seconds(20)));
  // Another server: its host at once, and no credential of the old one.
  ASSERT_FALSE(config->SetSignalServer("ws://localhost:1/ws"));
  auto lastHost = [&] {
    std::lock_guard lock(mu);
    return applied.back().host;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls because the refresher notices the new address in its own time; the deadline turns a
  // missed change into a failed check instead of a hang.
  while (lastHost() != "localhost" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  // Once the thread has been joined nothing adds to applied any more, so the checks below read it
  // without the lock.
  refresher.join();
  // The least that can have happened is the first host without a credential, u1, u2 and then the
  // new host. Further renewals such as u3 may lie in between, so the last entry is read with
  // back() and not by a fixed index.
  ASSERT_GE(applied.size(), 4u);
  EXPECT_EQ(applied[0].host, "127.0.0.1");
  // The host is passed on before a credential has arrived, so its user does not have to wait for
  // the first answer.
  EXPECT_EQ(applied[0].username, "");
  EXPECT_EQ(applied[1].username, "u1");
  EXPECT_EQ(applied[2].username, "u2");
  EXPECT_EQ(applied.back().host, "localhost");
  EXPECT_EQ(applied.back().username, "");
}

}  // namespace
}  // namespace velto::discovery
