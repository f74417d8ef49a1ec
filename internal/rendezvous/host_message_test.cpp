/*
 * Checks DecodeHostMessage as a plain function from text to a kind or an error, with no hub or
 * socket. One table covers the kinds and the refusals, and two further messages then show that the
 * fields of a registration and an answer are carried over.
 */
#include "internal/rendezvous/host_message.h"

#include <gtest/gtest.h>

namespace velto::rendezvous {
namespace {

TEST(HostMessageTest, EachTextIsOneKindOrTheReasonToHangUp) {
  using Kind = HostMessage::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::string_view error;  // empty: it decodes
  };
  // One byte over the limit, so that the token and not the device ID causes the refusal.
  const std::string longToken(kMaxHostTokenBytes + 1, 't');
  // In rows that expect an error the kind is only a filler, as the loop moves on before comparing
  // it. The ID ending in a non-ASCII digit shows that such digits do not count. The accepted key
  // has 43 letters and one padding sign, and 44 such Base64 characters make 32 bytes.
  const Case cases[] = {
      {R"({"type":"ping"})", Kind::Ping, ""},
      {R"({"TYPE":"ping","extra":[1,2]})", Kind::Ping, ""},
      {R"({"type":"pong"})", Kind::Other, ""},
      {R"({"type":"hello from the future"})", Kind::Other, ""},
      {R"({})", Kind::Other, ""},
      {R"({"type":"register","deviceId":"012345678","token":"t"})", Kind::Register, ""},
      {R"({"type":"register","deviceId":"12345678"})", Kind::Other, kInvalidDeviceID},
      {R"({"type":"register","deviceId":"1234567890"})", Kind::Other, kInvalidDeviceID},
      {R"({"type":"register","deviceId":"12345678٣"})", Kind::Other, kInvalidDeviceID},
      {R"({"type":"register","deviceId":"123456789","token":")" + longToken + "\"}", Kind::Other,
       kInvalidDeviceID},
      {R"({"type":"register","deviceId":123456789})", Kind::Other, kInvalidMessage},
      {R"({"type":"register","deviceId":"123456789","devicePublicKey":")" + std::string(43, 'A') +
           "=\"}",
       Kind::Register, ""},
      {R"({"type":"register","deviceId":"123456789","devicePublicKey":"short"})", Kind::Other,
       kInvalidMessage},
      {R"({"type":"register_proof","deviceId":"123456789","signature":"s"})", Kind::RegisterProof,
       ""},
      {R"({"type":"register_proof","deviceId":"12345"})", Kind::Other, kInvalidDeviceID},
      {R"({"type":"register_proof","deviceId":"123456789","signature":5})", Kind::Other,
       kInvalidMessage},
      {R"({"type":"answer","requestId":"r1","sdp":"v=0"})", Kind::Answer, ""},
      {R"({"type":"answer","requestId":"r1","error":"连接密码错误"})", Kind::Answer, ""},
      {R"({"type":"answer","requestId":7})", Kind::Other, kInvalidMessage},
      {R"({"type":5})", Kind::Other, kInvalidMessage},
      {R"(["ping"])", Kind::Other, kInvalidMessage},
      {R"({"type":"ping"} {})", Kind::Other, kInvalidMessage},
      {"", Kind::Other, kInvalidMessage},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes so that the row with the long token does not fill the output.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto message = DecodeHostMessage(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(message.ok());
      EXPECT_EQ(message.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(message.ok()) << message.error().Message();
    EXPECT_EQ(message->kind, c.kind);
  }
  // The leading zero must survive, since an ID is text and not a number.
  auto registration = DecodeHostMessage(
      R"({"type":"register","deviceId":"012345678","deviceName":"pc","token":"tok"})");
  EXPECT_EQ(registration->registration.DeviceID, "012345678");
  EXPECT_EQ(registration->registration.DeviceName, "pc");
  EXPECT_EQ(registration->registration.Token, "tok");
  auto answer = DecodeHostMessage(R"({"type":"answer","requestId":"r1","error":"no"})");
  EXPECT_EQ(answer->requestId, "r1");
  EXPECT_EQ(answer->error, "no");
  EXPECT_EQ(answer->sdp, "");
}

}  // namespace
}  // namespace velto::rendezvous
