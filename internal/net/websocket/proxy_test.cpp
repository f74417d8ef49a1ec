#include "internal/net/websocket/proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::net::websocket {
namespace {

TEST(ProxyChoice, SchemeSelectsTheVariableAndNoProxyExempts) {
  const struct {
    std::string url;
    ProxyEnvironment env;
    std::string want;  // "host:port" of the proxy, or "" for direct
  } cases[] = {
      {"wss://rv.example:19386/ws", {"proxy.corp:3128", "other:1", ""}, "proxy.corp:3128"},
      {"ws://rv.example/ws", {"proxy.corp:3128", "other:1", ""}, "other:1"},
      {"ws://rv.example/ws", {"proxy.corp:3128", "", ""}, ""},
      {"wss://rv.example/ws", {"", "other:1", ""}, ""},
      {"wss://rv.example/ws", {"http://p", "", ""}, "p:80"},
      // Exemptions: a domain covers itself and its subdomains; a leading dot
      // only the subdomains; ports must match when named.
      {"wss://rv.example/ws", {"p:1", "", "rv.example"}, ""},
      {"wss://a.rv.example/ws", {"p:1", "", "rv.example"}, ""},
      {"wss://notrv.example/ws", {"p:1", "", "rv.example"}, "p:1"},
      {"wss://rv.example/ws", {"p:1", "", ".rv.example"}, "p:1"},
      {"wss://a.rv.example/ws", {"p:1", "", ".rv.example"}, ""},
      {"wss://RV.Example/ws", {"p:1", "", "x.org, rv.example "}, ""},
      {"wss://rv.example:19386/ws", {"p:1", "", "rv.example:19386"}, ""},
      {"wss://rv.example/ws", {"p:1", "", "rv.example:19386"}, "p:1"},
      {"wss://rv.example/ws", {"p:1", "", "*"}, ""},
      {"wss://10.1.2.3/ws", {"p:1", "", "10.0.0.0/8"}, ""},
      {"wss://11.1.2.3/ws", {"p:1", "", "10.0.0.0/8"}, "p:1"},
      {"wss://[fd00::1]/ws", {"p:1", "", "fd00::/8"}, ""},
      {"wss://127.0.0.1:9/ws", {"p:1", "", "127.0.0.1"}, ""},
      {"wss://127.0.0.2:9/ws", {"p:1", "", "127.0.0.1"}, "p:1"},
      // An address never matches a domain entry, nor a name an address.
      {"wss://10.1.2.3/ws", {"p:1", "", "1.2.3"}, "p:1"},
  };
  for (const auto& c : cases) {
    auto proxy = ProxyFor(c.url, c.env);
    ASSERT_TRUE(proxy.ok()) << c.url << ": " << proxy.error().Message();
    std::string got = *proxy ? (*proxy)->host + ":" + (*proxy)->port : "";
    EXPECT_EQ(got, c.want) << c.url << " no_proxy=" << c.env.noProxy;
  }
}

TEST(ProxyChoice, SettingsAreReadWithCredentialsOrRefused) {
  auto withUser = ParseProxy("http://us%40er:p%3Ass@proxy.corp:3128/");
  ASSERT_TRUE(withUser.ok()) << withUser.error().Message();
  EXPECT_EQ(withUser->host, "proxy.corp");
  EXPECT_EQ(withUser->port, "3128");
  // base64("us@er:p:ss")
  EXPECT_EQ(withUser->authorization, "Basic dXNAZXI6cDpzcw==");

  auto bare = ParseProxy("[::1]:8080");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->host, "::1");
  EXPECT_EQ(bare->port, "8080");
  EXPECT_EQ(bare->authorization, "");

  for (std::string bad : {"https://proxy:443", "socks5://proxy:1080", "http://", "http://a b"}) {
    EXPECT_FALSE(ParseProxy(bad).ok()) << bad;
  }
  // A broken setting is an error of the dial, never a silent direct connection.
  EXPECT_FALSE(ProxyFor("wss://rv.example/ws", {"socks5://p:1", "", ""}).ok());
}

}  // namespace
}  // namespace velto::net::websocket
