/*
 * Runs ParseURL and the accessors of its result over tables of addresses, accepted and refused,
 * and checks that writing a URL out leaves the credentials behind.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace velto::base {
namespace {

TEST(URLTest, SplitsAddresses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    bool user;
    bool fragment;
  } cases[] = {
      {"wss://signal.example.com:19386/ws", "wss", "signal.example.com:19386", "signal.example.com",
       "19386", "/ws", false, false},
      {"WS://Host/ws?x=1", "ws", "Host", "Host", "", "/ws", false, false},
      {"ws://[::1]:8080/", "ws", "[::1]:8080", "::1", "8080", "/", false, false},
      {"ws://[fe80::1%25eth0]/", "ws", "[fe80::1%25eth0]", "fe80::1%25eth0", "", "/", false, false},
      {"ws://user:pw@host/", "ws", "host", "host", "", "/", true, false},
      {"ws://host/#top", "ws", "host", "host", "", "/", false, true},
      {"ws:///path", "ws", "", "", "", "/path", false, false},
      {"ws:opaque", "ws", "", "", "", "opaque", false, false},
  };
  for (const Case& c : cases) {
    Result<URL> url = ParseURL(c.text);
    // Stops the test on a failed parse, since the lines below read the value.
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(url->Port(), c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->has_user, c.user) << c.text;
    EXPECT_EQ(url->has_fragment, c.fragment) << c.text;
  }
}

TEST(URLTest, RejectsMalformedAddresses) {
  // The first four fail for want of a valid scheme; the others fail on the port, a character, a
  // bracket or an escape.
  for (const char* text : {"", "//host/ws", "://host", "1ws://host", "ws://host:8a/", "ws://ho st/",
                           "ws://host\n/", "ws://[::1/", "ws://[::1]x/", "ws://h%zz/"}) {
    EXPECT_FALSE(ParseURL(text).ok()) << Quote(text);
  }
}

TEST(URLTest, StringLeavesOutUserInformation) {
  // The port, query and fragment must survive while "u:p@" disappears.
  EXPECT_EQ(ParseURL("wss://u:p@h:1/ws?q#f")->String(), "wss://h:1/ws?q#f");
}

}  // namespace
}  // namespace velto::base
