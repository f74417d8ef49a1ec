/*
 * Pins down the JSON text of the control messages in both directions. Records are encoded and
 * compared with literal text, and a helper decodes that text and encodes it again. Further tests
 * feed hand-written JSON to the decoder to show what it tolerates and what it refuses, and the
 * last one measures the size limit on sending. Comparisons of whole records go through Encode
 * because the record structs define no equality operator.
 */
#include "internal/protocol/control.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::protocol {
namespace {

// Decoding what was encoded and encoding it again must give the same text:
// every member survives the trip and keeps its place.
template <class Message>
void expectRoundTrip(const Message& message) {
  const std::string text = Encode(message);
  auto decoded = Decode<Message>(text);
  // ASSERT_TRUE returns from this helper before a failed result is dereferenced below. It leaves
  // only the helper, so the calling test goes on with its next record.
  ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().Message();
  EXPECT_EQ(Encode(*decoded), text);
}

TEST(ControlMessages, EncodeEveryMemberInRecordOrder) {
  HelloMessage hello;
  hello.UserID = "u-42";
  hello.DeviceID = "123456789";
  hello.Monitors = {{0, "DP-1", 2560, 1440, true}, {1, "HDMI-1", 1920, 1080, false}};
  hello.ActiveMonitor = 1;
  hello.Preset = "hd";
  // The same hello with its two emptiable members cleared shows that they differ: "userId"
  // disappears from the text, while "monitors" stays as an empty array.
  HelloMessage anonymous = hello;
  anonymous.UserID.clear();
  anonymous.Monitors.clear();

  PongMessage pong;
  pong.T = 1700000000123;
  pong.HostFPS = 29.5;
  pong.DroppedRatio = 0.25;
  // The largest uint64_t, 2^64 - 1. A double cannot hold it exactly, so a detour through floating
  // point in the writer or the reader would change the digits.
  pong.BufferedBytes = 18446744073709551615u;
  pong.BitrateKbps = 1234.5;
  pong.Preset = "sd";

  // The rows fix spelling, order and presence of the members. Typed records write false and zero
  // too, so the key row still shows "alt":false. Members of type double keep a fraction even when
  // whole: X = 1.0 appears as 1.0 and the untouched Y as 0.0, whereas the integer dx is plain 0.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Encode(hello), R"({"userId":"u-42","type":"hello","deviceId":"123456789","monitors":[)"
                      R"({"index":0,"name":"DP-1","width":2560,"height":1440,"primary":true},)"
                      R"({"index":1,"name":"HDMI-1","width":1920,"height":1080,"primary":false}],)"
                      R"("activeMonitor":1,"preset":"hd"})"},
      {Encode(anonymous),
       R"({"type":"hello","deviceId":"123456789","monitors":[],"activeMonitor":1,"preset":"hd"})"},
      {Encode(pong), R"({"type":"pong","t":1700000000123,"hostFps":29.5,"droppedRatio":0.25,)"
                     R"("bufferedBytes":18446744073709551615,"bitrateKbps":1234.5,"preset":"sd"})"},
      {Encode(StatusMessage{.Message = "Unknown monitor"}),
       R"({"type":"status","message":"Unknown monitor"})"},
      {Encode(ClipboardSyncMessage{.Text = "a\"b\n"}),
       R"({"type":"clipboard_sync","text":"a\"b\n"})"},
      {Encode(PingMessage{.T = -5}), R"({"type":"ping","t":-5})"},
      {Encode(KeyMessage{.Code = "KeyA", .Action = "down", .Ctrl = true, .Meta = true}),
       R"({"type":"key","code":"KeyA","action":"down","ctrl":true,"alt":false,"shift":false,"meta":true})"},
      {Encode(TextMessage{.Value = "你好"}), R"({"type":"text","value":"你好"})"},
      {Encode(MouseMoveMessage{.Mode = "abs", .X = 0.5, .Y = 0.25}),
       R"({"type":"mouse_move","mode":"abs","x":0.5,"y":0.25,"dx":0,"dy":0})"},
      {Encode(MouseButtonMessage{.Button = "left", .Action = "up", .X = 1.0, .HasPos = true}),
       R"({"type":"mouse_button","button":"left","action":"up","x":1.0,"y":0.0,"hasPos":true})"},
      {Encode(MouseWheelMessage{.DY = -120}), R"({"type":"mouse_wheel","dx":0,"dy":-120})"},
      {Encode(ClipboardSetMessage{.Text = ""}), R"({"type":"clipboard_set","text":""})"},
      {Encode(SetQualityMessage{.Preset = "ultra"}), R"({"type":"set_quality","preset":"ultra"})"},
      {Encode(SelectMonitorMessage{.Index = 2}), R"({"type":"select_monitor","index":2})"},
      {Encode(RequestKeyframeMessage{}), R"({"type":"request_keyframe"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  expectRoundTrip(hello);
  expectRoundTrip(anonymous);
  expectRoundTrip(pong);
  expectRoundTrip(KeyMessage{.Code = "ControlLeft", .Action = "up", .Alt = true, .Shift = true});
  expectRoundTrip(MouseMoveMessage{.Mode = "rel", .DX = -3, .DY = 7});
  expectRoundTrip(MouseButtonMessage{.Button = "middle", .Action = "dblclick", .Y = 0.75});
  // The length 12 is given explicitly because the text holds a NUL after eight characters. Built
  // from the bare literal, the string would end there and the trip would no longer cover an
  // embedded NUL.
  expectRoundTrip(ClipboardSyncMessage{.Text = std::string("tab\there\0nul", 12)});
}

// Unlike the typed records, ControlMessage drops false, zero and empty strings. The first half
// starts from nothing and sets two members; the second sets every member to a non-empty value, so
// the full order becomes visible.
TEST(ControlMessages, ControlMessageLeavesOutEmptyMembers) {
  ControlMessage message;
  EXPECT_EQ(Encode(message), "{}");
  message.Type = "ping";
  message.T = 123;
  EXPECT_EQ(Encode(message), R"({"type":"ping","t":123})");

  ControlMessage all;
  all.Type = "x";
  all.Mode = "m";
  all.X = 0.5;
  // Y is a double and comes out as -1.0; DY, an int64_t with the same value, comes out as -1.
  all.Y = -1;
  all.DX = 1;
  all.DY = -1;
  all.Button = "b";
  all.Action = "a";
  all.HasPos = true;
  all.Code = "c";
  all.Ctrl = all.Alt = all.Shift = all.Meta = true;
  all.Value = "v";
  all.Text = "t";
  all.Preset = "p";
  all.Index = 3;
  all.T = 9;
  EXPECT_EQ(Encode(all),
            R"({"type":"x","mode":"m","x":0.5,"y":-1.0,"dx":1,"dy":-1,"button":"b","action":"a",)"
            R"("hasPos":true,"code":"c","ctrl":true,"alt":true,"shift":true,"meta":true,)"
            R"("value":"v","text":"t","preset":"p","index":3,"t":9})");
  expectRoundTrip(all);
}

TEST(ControlMessages, HostDecodesAnyKindIntoControlMessage) {
  // What was read, written back with its empty members left out.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"type":"ping","t":123})", R"({"type":"ping","t":123})"},
      {R"({"type":"mouse_wheel","dx":0,"dy":-120})", R"({"type":"mouse_wheel","dy":-120})"},
      {R"({"TYPE":"key","Code":"Enter","ACTION":"down","ctrl":true,"Shift":true})",
       R"({"type":"key","action":"down","code":"Enter","ctrl":true,"shift":true})"},
      {R"({"type":"mouse_button","button":"left","action":"click","x":0.5,"y":1,"hasPos":true})",
       R"({"type":"mouse_button","x":0.5,"y":1.0,"button":"left","action":"click","hasPos":true})"},
      {R"({"type":"set_quality","preset":"hd","extra":{"nested":[1,2]},"more":null})",
       R"({"type":"set_quality","preset":"hd"})"},
      {R"({"type":"select_monitor","index":1,"t":null})", R"({"type":"select_monitor","index":1})"},
      {R"({"type":"text","TYPE":"ping"})", R"({"type":"ping"})"},  // the last match wins
      {R"({"type":"hello","deviceId":"1","monitors":[]})", R"({"type":"hello"})"},
      {R"({})", "{}"},
      {"null", "{}"},
      {" \n{\"type\":\"text\",\"value\":\"é\"}\n", R"({"type":"text","value":"é"})"},
  };
  // Expected texts follow the order of ControlMessage, not that of the input, so "action" moves
  // ahead of "code". A zero that was sent, such as "dx":0, cannot be told from an absent one
  // afterwards. A null member keeps its default and a top-level null gives an empty record. The
  // hello row succeeds because decoding does not check the kind; its other members are simply
  // unknown here.
  for (const auto& c : cases) {
    auto got = Decode<ControlMessage>(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(Encode(*got), c.want) << c.text;
  }
}

TEST(ControlMessages, DecodeRejectsTextThatIsNotAnObjectOfTheRightShape) {
  // Well-formed JSON of 26 + 65536 = 65562 bytes, so its length is the only reason to refuse it.
  // The string has to outlive the table below, which keeps just its c_str() pointer.
  const std::string oversized = R"({"type":"text","value":")" + std::string(65536, 'a') + "\"}";
  // Integer members take only integer notation that fits: 1e3 is refused although it equals 1000,
  // and 9223372036854775808 is one more than int64_t can hold. Numbers and booleans are not
  // converted from other kinds, so "0.5" in quotes and 1 for a flag fail. A second object after
  // the first fails the whole text.
  const char* cases[] = {
      "[]",
      R"([{"type":"ping"}])",
      R"({"type":"ping")",
      "",
      "ping",
      R"("ping")",
      R"({"type":5})",
      R"({"type":"mouse_move","x":"0.5"})",
      R"({"type":"mouse_wheel","dy":-1.5})",
      R"({"type":"mouse_wheel","dy":1e3})",
      R"({"type":"ping","t":9223372036854775808})",
      R"({"type":"key","ctrl":1})",
      R"({"type":"ping"} {"type":"ping"})",
      oversized.c_str(),
  };
  for (const char* text : cases) {
    auto got = Decode<ControlMessage>(text);
    EXPECT_FALSE(got.ok()) << text;
  }
}

TEST(ControlMessages, RecordsAcceptCaseInsensitiveKeysAndIgnoreUnknownOnes) {
  auto hello = Decode<HelloMessage>(
      R"({"UserId":"u","Type":"hello","DEVICEID":"9","Monitors":[{"Index":1,"NAME":"a",)"
      R"("width":800,"height":600,"primary":true,"left":-5}],"activemonitor":1,"x":[]})");
  ASSERT_TRUE(hello.ok()) << hello.error().Message();
  EXPECT_EQ(hello->UserID, "u");
  EXPECT_EQ(hello->DeviceID, "9");
  // Must stop the test on a mismatch, since the lines below index element 0.
  ASSERT_EQ(hello->Monitors.size(), 1u);
  EXPECT_EQ(hello->Monitors[0].Index, 1);
  EXPECT_EQ(hello->Monitors[0].Name, "a");
  EXPECT_EQ(hello->Monitors[0].Width, 800);
  EXPECT_TRUE(hello->Monitors[0].Primary);
  EXPECT_EQ(hello->ActiveMonitor, 1);

  // Monitor fields are ints: a value no int holds is refused, not truncated.
  EXPECT_FALSE(Decode<HelloMessage>(R"({"monitors":[{"width":4294967297}]})").ok());
  // An object in place of the array is refused, even though its content would suit a single
  // monitor.
  EXPECT_FALSE(Decode<HelloMessage>(R"({"monitors":{"width":1}})").ok());

  // Converted to uint64_t, -1 would wrap round to 18446744073709551615, so it has to be an error.
  auto pong = Decode<PongMessage>(R"({"type":"pong","bufferedBytes":-1})");
  EXPECT_FALSE(pong.ok()) << "a negative byte count cannot be queued";
}

TEST(ControlMessages, ReadsTheTypeAlone) {
  struct Case {
    const char* text;
    const char* want;
    bool ok;
  };
  // In the first row "t" has the wrong kind for a pong, which full decoding would refuse; reading
  // the type alone does not look at it. A missing "type" is a success with an empty string, so
  // callers must expect that value. The two failing rows never have their want compared.
  const Case cases[] = {
      {R"({"type":"pong","t":"not even checked"})", "pong", true},
      {R"({"Type":"hello"})", "hello", true},
      {R"({"t":1})", "", true},
      {R"([1])", "", false},
      {R"({"type":1})", "", false},
  };
  for (const Case& c : cases) {
    auto got = DecodeType(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok()) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ControlMessages, SendingRefusesMessagesOverTheLimit) {
  // {"type":"clipboard_set","text":"..."} has 34 bytes around the text.
  const size_t frame = Encode(ClipboardSetMessage{}).size();
  // With 34 bytes of frame this is 65536 - 34 = 65502 letters, none needing an escape. The encoded
  // text lands exactly on the limit, which is still allowed.
  ClipboardSetMessage fits{.Text = std::string(kMaxControlMessageBytes - frame, 'x')};
  auto ok = EncodeForSend(fits);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), kMaxControlMessageBytes);

  // One letter more makes 65537 bytes, the smallest size refused.
  ClipboardSetMessage tooLarge{.Text = fits.Text + "x"};
  auto refused = EncodeForSend(tooLarge);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrControlMessageTooLarge()));
  EXPECT_EQ(refused.error().Message(), "control message too large");

  // The limit counts encoded bytes: escapes make a short text long.
  ClipboardSetMessage escaped{.Text = std::string(kMaxControlMessageBytes / 2, '"')};
  // Each of the 32768 quotes is written as two bytes, giving 65536 + 34 = 65570.
  EXPECT_FALSE(EncodeForSend(escaped).ok());
}

}  // namespace
}  // namespace velto::protocol
