/*
 * Checks the signaling messages as text on the wire. Host messages are compared with exact JSON,
 * the send limit is tried at its last allowed byte and one past it, and server messages are
 * decoded from hand-written text, both well-formed and malformed. A last test sends each message
 * type through encoding and decoding and expects an equal record back.
 */
#include "internal/protocol/signaling_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::protocol {
namespace {

TEST(SignalingMessages, HostMessagesAreWrittenWithKeysInAscendingOrder) {
  RegisterMessage reg;
  reg.AccessPolicy = "allow_any";
  reg.AppVersion = "2.0.1";
  reg.AuthMode = "temp_only";
  reg.DeviceID = "123456789";
  // The quote inside the name must come out escaped, or the text would stop being valid JSON.
  reg.DeviceName = "desk\"top";
  reg.PINHash = std::string(64, 'a');
  AnswerMessage answered;
  answered.RequestID = "r1";
  answered.SDP = "v=0\r\n";
  AnswerMessage busy;
  busy.Error = "host is busy";
  busy.RequestID = "r2";
  // RequestID stays unset here to show that the key is written even when empty.
  AnswerMessage tooLarge;
  tooLarge.Error = std::string(kSignalSDPTooLarge);
  RegisterMessage keyed;
  keyed.DeviceID = "123456789";
  keyed.DevicePublicKey = "K";
  RegisterProofMessage proof;
  proof.DeviceID = "123456789";
  proof.Signature = "S";
  // Got and want are both whole texts, so key order, omitted members and escaping are all checked
  // by one comparison.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      // An empty token is still sent: the server tells anonymous hosts by it.
      {EncodeSignal(reg),
       R"({"accessPolicy":"allow_any","appVersion":"2.0.1","authMode":"temp_only",)"
       R"("deviceId":"123456789","deviceName":"desk\"top","pinHash":")" +
           std::string(64, 'a') + R"(","token":"","type":"register"})"},
      // A host without a key sends no key member at all.
      {EncodeSignal(keyed),
       R"({"accessPolicy":"","appVersion":"","authMode":"","deviceId":"123456789",)"
       R"("deviceName":"","devicePublicKey":"K","pinHash":"","token":"","type":"register"})"},
      {EncodeSignal(proof), R"({"deviceId":"123456789","signature":"S","type":"register_proof"})"},
      {EncodeSignal(answered), R"({"requestId":"r1","sdp":"v=0\r\n","type":"answer"})"},
      {EncodeSignal(busy), R"({"error":"host is busy","requestId":"r2","type":"answer"})"},
      // An oversized offer may come without a request ID; the answer names
      // the empty one.
      {EncodeSignal(tooLarge),
       R"({"error":"SDP offer exceeds payload limit","requestId":"","type":"answer"})"},
      {std::string(kSignalPingText), R"({"type":"ping"})"},
      {std::string(kSignalPongText), R"({"type":"pong"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // One brace, six bytes for "type", a colon, six for "ping" and the closing brace: 1 + 6 + 1 + 6
  // + 1 = 15.
  EXPECT_EQ(kSignalPingText.size(), 15u);
}

TEST(SignalingMessages, SendLimitIsInclusive) {
  // The answer's text around its SDP, whose length then decides.
  AnswerMessage fits;
  // The SDP needs one character, since an empty one would drop the whole "sdp" member and the
  // overhead would come out too small.
  fits.SDP = "x";
  // The text is {"requestId":"","sdp":"x","type":"answer"}, 42 bytes, so the overhead is 41 and
  // the SDP below gets 65536 - 41 = 65495 characters. An x needs no escaping, so each one adds
  // exactly one byte.
  const size_t overhead = EncodeSignal(fits).size() - 1;
  fits.SDP = std::string(kMaxSignalSendBytes - overhead, 'x');
  auto ok = EncodeSignalForSend(fits);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), kMaxSignalSendBytes);

  // One byte more makes 65537, the shortest text that is refused.
  fits.SDP += "x";
  auto refused = EncodeSignalForSend(fits);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrSignalMessageTooLarge()));
  EXPECT_EQ(refused.error().Message(), "signaling message exceeds payload limit");

  RegisterMessage reg;
  // The name alone fills the limit, so the keys around it push the text over.
  reg.DeviceName = std::string(kMaxSignalSendBytes, 'n');
  EXPECT_TRUE(EncodeSignalForSend(reg).error().Is(ErrSignalMessageTooLarge()));
}

TEST(SignalingMessages, ServerMessagesDecodeWhateverTheLetterCase) {
  // Mixes key spellings: all capitals, all lower case and the published form. The unknown "extra"
  // member, nested values included, must not disturb the rest.
  auto offer = DecodeSignalMessage(
      R"({"TYPE":"offer","requestid":"r7","sdp":"v=0","pinHash":"ab","sameAccount":true,)"
      R"("controllerUserId":"u1","CONTROLLERUSERNAME":"ann","controllerDeviceId":"987654321",)"
      R"("extra":{"nested":[1,2]}})");
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  EXPECT_EQ(offer->Type, "offer");
  EXPECT_EQ(offer->RequestID, "r7");
  EXPECT_EQ(offer->SDP, "v=0");
  EXPECT_EQ(offer->PINHash, "ab");
  EXPECT_TRUE(offer->SameAccount);
  EXPECT_EQ(offer->ControllerUserID, "u1");
  EXPECT_EQ(offer->ControllerUsername, "ann");
  EXPECT_EQ(offer->ControllerDeviceID, "987654321");

  auto online =
      DecodeSignalMessage(R"({"type":"device_online","deviceId":"111222333","deviceName":"laptop",)"
                          R"("userId":"u1","ownerUserId":"u2"})");
  ASSERT_TRUE(online.ok());
  EXPECT_EQ(online->DeviceID, "111222333");
  EXPECT_EQ(online->DeviceName, "laptop");
  EXPECT_EQ(online->UserID, "u1");
  EXPECT_EQ(online->OwnerUserID, "u2");

  // The two lists stay JSON, so their entries are reached with at() and not through record fields.
  auto book = DecodeSignalMessage(
      R"({"type":"account_devices","userId":"u1","groups":[{"id":"g","name":"G"}],)"
      R"("devices":[{"deviceId":"111222333","groupId":"g"}]})");
  ASSERT_TRUE(book.ok());
  ASSERT_TRUE(book->Groups.is_array());
  EXPECT_EQ(book->Groups.at(0).at("id"), "g");
  ASSERT_TRUE(book->Devices.is_array());
  EXPECT_EQ(book->Devices.at(0).at("deviceId"), "111222333");

  auto error = DecodeSignalMessage(R"({"type":"error","error":"device already registered"})");
  ASSERT_TRUE(error.ok());
  EXPECT_EQ(error->Error, "device already registered");

  // An object without members is accepted: Type is empty, and Groups is null, which is distinct
  // from an empty array.
  auto untyped = DecodeSignalMessage("{}");
  ASSERT_TRUE(untyped.ok());
  EXPECT_EQ(untyped->Type, "");
  EXPECT_TRUE(untyped->Groups.is_null());
}

TEST(SignalingMessages, MalformedServerMessagesAreErrors) {
  // Well-formed JSON whose SDP alone is as long as the read limit, so only its size can make it
  // fail.
  const std::string huge =
      R"({"type":"x","sdp":")" + std::string(kMaxSignalReadBytes, 'a') + R"("})";
  // In order: no JSON at all, an array, a bare string, a string where a boolean belongs, a number
  // as the type, a second object after the first, and the oversized text.
  for (std::string text : {
           std::string("not json"),
           std::string(R"(["type","offer"])"),
           std::string(R"("offer")"),
           std::string(R"({"type":"offer","sameAccount":"yes"})"),
           std::string(R"({"type":7})"),
           std::string(R"({"type":"offer"} {})"),
           huge,
       }) {
    // Prints at most 80 characters, as the last case is over four million bytes long.
    EXPECT_FALSE(DecodeSignalMessage(text).ok()) << text.substr(0, 80);
  }
}

TEST(SignalingMessages, EveryMessageSurvivesTheWireBothWays) {
  SignalMessage push;
  push.Type = std::string(kSignalAccountDevices);
  push.UserID = "u1";
  push.Groups = base::json::Value::array({base::json::Value{{"id", "g"}, {"name", "G"}}});
  push.Devices = base::json::Value::array({base::json::Value{{"deviceId", "111222333"}}});
  SignalMessage offer;
  offer.Type = std::string(kSignalOffer);
  offer.RequestID = "r";
  offer.SDP = "v=0";
  offer.PINHash = "ff";
  offer.SameAccount = true;
  offer.ControllerUserID = "u";
  offer.ControllerUsername = "n";
  offer.ControllerDeviceID = "d";
  offer.ControllerPublicKey = "k";
  offer.ControllerSignature = "s";
  offer.ControllerVerified = true;
  SignalMessage challenge;
  challenge.Type = std::string(kSignalChallenge);
  challenge.Nonce = "n";
  SignalMessage registered;
  registered.Type = std::string(kSignalRegistered);
  // Equality covers every member, including those left out of the text: they must return as the
  // empty string, false or null they started as.
  for (const SignalMessage& message : {push, offer, challenge, registered}) {
    const std::string text = EncodeSignal(message);
    auto decoded = DecodeSignalMessage(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, message) << text;
  }
  // With only Type set, everything else is omitted.
  EXPECT_EQ(EncodeSignal(registered), R"({"type":"registered"})");

  // Leaves DevicePublicKey empty, so its key is missing from the text and must read back as empty.
  RegisterMessage reg;
  reg.AccessPolicy = "deny_all";
  reg.DeviceID = "1";
  reg.Token = "t";
  auto readReg = DecodeRegisterMessage(EncodeSignal(reg));
  ASSERT_TRUE(readReg.ok());
  EXPECT_EQ(*readReg, reg);

  RegisterProofMessage proof;
  proof.DeviceID = "1";
  proof.Signature = "s";
  auto readProof = DecodeRegisterProofMessage(EncodeSignal(proof));
  ASSERT_TRUE(readProof.ok());
  EXPECT_EQ(*readProof, proof);

  AnswerMessage answer;
  answer.RequestID = "r";
  answer.SDP = "v=0";
  auto readAnswer = DecodeAnswerMessage(EncodeSignal(answer));
  ASSERT_TRUE(readAnswer.ok());
  EXPECT_EQ(*readAnswer, answer);
  // The kind is the text's, so a server can tell what it was sent.
  auto notAnswer = DecodeAnswerMessage(R"({"requestId":"r"})");
  ASSERT_TRUE(notAnswer.ok());
  EXPECT_EQ(notAnswer->Type, "");
}

}  // namespace
}  // namespace velto::protocol
