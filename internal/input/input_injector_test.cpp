/*
 * Drives the injector with hand-made control messages and checks the exact event batches that
 * reach a recording sink, along with the held keys, held buttons and last error left behind. The
 * fixture joins one fake sink to one injector, so state carries over between the messages of a
 * test, and several tests depend on that order. The last test goes through NewInjector instead and
 * uses a second thread, because it has to interrupt a text while the sink is still busy with it.
 */
#include "internal/input/input_injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "internal/base/sync.h"
#include "internal/input/clipboard_backend.h"
#include "internal/input/injector.h"

namespace velto::input {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every batch; can be told to insert only part of the next batch,
// and to take a while over every character of text as the X sink does over
// characters missing from the keymap (stopping, as it must, once the
// context is done).
class FakeSink : public EventSink {
 public:
  base::Rect VirtualScreen() override { return desktop; }
  SendResult SendInput(const base::Context& ctx, const std::vector<InputEvent>& events) override {
    // The batch is recorded before its outcome is decided, so a batch that fails or is cut short
    // still counts in batches.
    batches.push_back(events);
    if (insertOnly) {
      size_t n = *insertOnly;
      // Applies to one send only: the next batch goes through in full unless a test sets
      // insertOnly again. The cause stays set until a test replaces it.
      insertOnly.reset();
      return {n, cause};
    }
    for (size_t i = 0; i < events.size(); ++i) {
      const KeyboardInput& key = events[i].Keyboard;
      // Only the down half of a text unit costs time. Mouse events, ordinary keys and the up
      // halves pass at once, so a release is never slowed down by characterTime.
      if (characterTime.count() == 0 || !(key.Flags & kKeyUnicode) || (key.Flags & kKeyUp)) {
        continue;
      }
      // Reached again for every later character; the test only needs the first time, which shows
      // that the text is inside the sink.
      typingStarted.Close();
      // Once the context is done, the i events before this one count as inserted and the context's
      // error becomes the cause.
      if (ctx.WaitFor(characterTime)) return {i, ctx.Err()};
    }
    return {events.size(), {}};
  }

  std::vector<InputEvent> Events() const {
    std::vector<InputEvent> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }

  // Equal to the default bounds of the fixture's Handle, so that an absolute position covers the
  // full 0 to 65535 range unless a test widens the desktop.
  base::Rect desktop{0, 0, 1920, 1080};
  std::vector<std::vector<InputEvent>> batches;
  std::optional<size_t> insertOnly;
  base::Error cause;
  std::chrono::milliseconds characterTime{0};
  base::DoneSignal typingStarted;
};

InputEvent Kb(uint16_t vk, uint16_t scan, uint32_t flags) {
  InputEvent e;
  e.Type = InputType::Keyboard;
  e.Keyboard = {vk, scan, flags};
  return e;
}
// Type is left at the default of InputEvent, unlike in Kb, which has to set it.
InputEvent Mouse(uint32_t flags, int32_t dx = 0, int32_t dy = 0, int32_t data = 0) {
  InputEvent e;
  e.Mouse = {dx, dy, data, flags};
  return e;
}
// A text unit travels in the scan code field with virtual key 0; kKeyUnicode marks it as a
// character and not a key.
InputEvent Unit(char16_t unit, bool up) { return Kb(0, unit, kKeyUnicode | (up ? kKeyUp : 0)); }

const InputEvent kCtrlDown = Kb(0xA2, 0x1D, kKeyScanCode);
const InputEvent kCtrlUp = Kb(0xA2, 0x1D, kKeyScanCode | kKeyUp);
const InputEvent kADown = Kb(0x41, 0x1E, kKeyScanCode);
const InputEvent kAUp = Kb(0x41, 0x1E, kKeyScanCode | kKeyUp);
constexpr uint32_t kAbsMove = kMouseAbsolute | kMouseVirtualDesk | kMouseMove;

protocol::ControlMessage KeyMsg(std::string code, std::string action) {
  protocol::ControlMessage m;
  m.Type = "key";
  m.Code = std::move(code);
  m.Action = std::move(action);
  return m;
}

protocol::ControlMessage ButtonMsg(std::string button, std::string action) {
  protocol::ControlMessage m;
  m.Type = "mouse_button";
  m.Button = std::move(button);
  m.Action = std::move(action);
  return m;
}

// The sink is declared before the injector, which keeps a reference to it, and so is also
// destroyed after it.
class InputInjectorTest : public ::testing::Test {
 protected:
  void Handle(const protocol::ControlMessage& m, base::Rect bounds = {0, 0, 1920, 1080}) {
    injector.HandleControl(base::Context::Background(), m, bounds);
  }
  FakeSink sink;
  InputInjector injector{sink};
};

TEST_F(InputInjectorTest, ModifiersFollowTheMessageFlags) {
  auto down = KeyMsg("KeyA", "down");
  down.Ctrl = true;
  Handle(down);
  ASSERT_EQ(sink.batches.size(), 1u);
  // The missing modifier goes ahead of the key in the same batch, so the host sees Ctrl+A and not
  // a plain A.
  EXPECT_THAT(sink.batches[0], ElementsAre(kCtrlDown, kADown));
  EXPECT_THAT(injector.PressedKeys(), ElementsAre("ControlLeft", "KeyA"));

  Handle(KeyMsg("KeyA", "up"));
  ASSERT_EQ(sink.batches.size(), 2u);
  // The up message has Ctrl clear, so ControlLeft is let go first, although no message ever named
  // that key.
  EXPECT_THAT(sink.batches[1], ElementsAre(kCtrlUp, kAUp));
  EXPECT_THAT(injector.PressedKeys(), IsEmpty());
  EXPECT_FALSE(injector.LastError());
}

TEST_F(InputInjectorTest, ModifierPairsInOrderAndHeldRightKeys) {
  // All four pressed in the order Control, Alt, Shift, Meta; left keys only.
  auto all = KeyMsg("Space", "down");
  all.Ctrl = all.Alt = all.Shift = all.Meta = true;
  Handle(all);
  EXPECT_THAT(
      sink.batches.back(),
      ElementsAre(kCtrlDown, Kb(0xA4, 0x38, kKeyScanCode), Kb(0xA0, 0x2A, kKeyScanCode),
                  Kb(0x5B, 0x5B, kKeyScanCode | kKeyExtended), Kb(0x20, 0x39, kKeyScanCode)));

  // A right key held by the controller satisfies its flag...
  Handle(KeyMsg("Space", "up"));  // releases the four left keys
  // The Shift flag is clear here, yet ShiftRight goes down and stays down: a key of a pair is
  // exempt from synchronising its own pair.
  auto right = KeyMsg("ShiftRight", "down");
  Handle(right);
  EXPECT_THAT(sink.batches.back(), ElementsAre(Kb(0xA1, 0x36, kKeyScanCode)));
  auto shifted = KeyMsg("KeyA", "down");
  shifted.Shift = true;
  Handle(shifted);
  // With ShiftRight held the flag is already satisfied, so no ShiftLeft is added.
  EXPECT_THAT(sink.batches.back(), ElementsAre(kADown));

  // ...and a cleared flag releases left, then right.
  Handle(KeyMsg("ShiftLeft", "down"));
  // Both Shift keys are held by now. This message is for a key outside the pair and has Shift
  // clear, so it releases both before its own up.
  Handle(KeyMsg("KeyA", "up"));
  EXPECT_THAT(sink.batches.back(), ElementsAre(Kb(0xA0, 0x2A, kKeyScanCode | kKeyUp),
                                               Kb(0xA1, 0x36, kKeyScanCode | kKeyUp), kAUp));
  EXPECT_THAT(injector.PressedKeys(), IsEmpty());
}

TEST_F(InputInjectorTest, KeyOfAPairDoesNotSynchroniseThatPair) {
  auto ctrl = KeyMsg("ControlLeft", "down");
  ctrl.Ctrl = true;
  Handle(ctrl);
  // A single event: the flag does not add a second ControlLeft down to the one the message itself
  // asks for.
  EXPECT_THAT(sink.batches.back(), ElementsAre(kCtrlDown));
  // The up comes with the flag still set (the controller's state before
  // the release); it must not press ControlLeft again.
  auto up = KeyMsg("ControlLeft", "up");
  up.Ctrl = true;
  Handle(up);
  EXPECT_THAT(sink.batches.back(), ElementsAre(kCtrlUp));
  EXPECT_THAT(injector.PressedKeys(), IsEmpty());
}

TEST_F(InputInjectorTest, KeyFlagsForExtendedAndVirtualKeyOnlyKeys) {
  // NumpadEnter has the same virtual key and scan code as Enter, so only the extended flag tells
  // them apart. Pause has scan code 0 in the key table and is therefore sent by virtual key,
  // without kKeyScanCode. Its up is sent although it was never pressed.
  Handle(KeyMsg("NumpadEnter", "down"));
  Handle(KeyMsg("Pause", "up"));
  EXPECT_THAT(sink.Events(),
              ElementsAre(Kb(0x0D, 0x1C, kKeyScanCode | kKeyExtended), Kb(0x13, 0, kKeyUp)));
}

TEST_F(InputInjectorTest, IgnoredMessagesSendNothing) {
  auto withMode = [](std::string mode) {
    protocol::ControlMessage m;
    m.Type = "mouse_move";
    m.Mode = std::move(mode);
    return m;
  };
  protocol::ControlMessage unknownType;
  unknownType.Type = "telepathy";
  protocol::ControlMessage noWheel;
  noWheel.Type = "mouse_wheel";
  // An unknown key must be rejected before the modifiers are synchronised; otherwise this message
  // would leave ControlLeft pressed with no key to go with it.
  auto modifiersOnly = KeyMsg("F13", "down");
  modifiersOnly.Ctrl = true;
  const protocol::ControlMessage ignored[] = {
      KeyMsg("F13", "down"),
      KeyMsg("KeyA", "press"),
      KeyMsg("KeyA", ""),
      modifiersOnly,
      ButtonMsg("back", "down"),
      ButtonMsg("left", "hold"),
      withMode("relative"),
      withMode(""),
      unknownType,
      noWheel,
  };
  // All messages go to the same injector, so a key or modifier wrongly left down by one of them
  // shows in the checks after the loop.
  for (const auto& m : ignored) Handle(m);
  EXPECT_THAT(sink.batches, IsEmpty());
  EXPECT_THAT(injector.PressedKeys(), IsEmpty());
}

TEST_F(InputInjectorTest, TextIsTypedAsUTF16Units) {
  protocol::ControlMessage text;
  text.Type = "text";
  text.Value = "a\xF0\x9F\x98\x80";  // "a" and U+1F600, a surrogate pair
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00. Each unit gets its own down and up, so the pair is four events.
  Handle(text);
  EXPECT_THAT(sink.Events(),
              ElementsAre(Unit(u'a', false), Unit(u'a', true), Unit(0xD83D, false),
                          Unit(0xD83D, true), Unit(0xDE00, false), Unit(0xDE00, true)));

  sink.batches.clear();
  text.Value = "\xFF";  // not UTF-8
  Handle(text);
  EXPECT_THAT(sink.Events(), ElementsAre(Unit(0xFFFD, false), Unit(0xFFFD, true)));

  sink.batches.clear();
  // One byte over the limit drops the whole text; nothing is cut to fit and typed.
  text.Value.assign(kMaxTypedTextBytes + 1, 'x');
  Handle(text);
  EXPECT_THAT(sink.batches, IsEmpty());
}

TEST_F(InputInjectorTest, MouseMovesAndWheel) {
  protocol::ControlMessage abs;
  abs.Type = "mouse_move";
  abs.Mode = "abs";
  abs.X = 0.5;
  abs.Y = 1;
  // On a desktop 1920 wide, X 0.5 is pixel 960, and 65535 * 960 / 1919 rounds to 32785. Y 1 is the
  // last row and so gives 65535.
  Handle(abs);
  // The left half of a two-monitor desktop is the streamed monitor.
  sink.desktop = {0, 0, 3840, 1080};
  Handle(abs, {0, 0, 1920, 1080});

  protocol::ControlMessage rel;
  rel.Type = "mouse_move";
  rel.Mode = "rel";
  rel.DX = -7;
  rel.DY = int64_t{1} << 40;  // clamped to 32 bits
  Handle(rel);

  protocol::ControlMessage wheel;
  wheel.Type = "mouse_wheel";
  wheel.DX = -120;
  // Clamped to the smallest 32-bit value; plain narrowing would keep the low 32 bits, which are
  // zero, and lose the scroll. The vertical event comes before the horizontal one, and an axis
  // with a delta gets an event of its own.
  wheel.DY = std::numeric_limits<int64_t>::min();
  Handle(wheel);

  EXPECT_THAT(sink.batches,
              ElementsAre(ElementsAre(Mouse(kAbsMove, 32785, 65535)),
                          ElementsAre(Mouse(kAbsMove, 16388, 65535)),  // round(65535 * 960 / 3839)
                          ElementsAre(Mouse(kMouseMove, -7, std::numeric_limits<int32_t>::max())),
                          ElementsAre(Mouse(kMouseWheel, 0, 0, std::numeric_limits<int32_t>::min()),
                                      Mouse(kMouseHorizontalWheel, 0, 0, -120))));
}

TEST_F(InputInjectorTest, ButtonsAndTheirBookkeeping) {
  Handle(ButtonMsg("right", "down"));
  EXPECT_THAT(injector.HeldButtons(), ElementsAre("right"));
  Handle(ButtonMsg("right", "click"));  // any action but "down" lets go
  EXPECT_THAT(injector.HeldButtons(), IsEmpty());

  sink.batches.clear();
  // A double click is complete in itself: two down and up pairs, with nothing left in the held
  // buttons.
  Handle(ButtonMsg("left", "dblclick"));
  EXPECT_THAT(sink.Events(), ElementsAre(Mouse(kMouseLeftDown), Mouse(kMouseLeftUp),
                                         Mouse(kMouseLeftDown), Mouse(kMouseLeftUp)));
  EXPECT_THAT(injector.HeldButtons(), IsEmpty());

  sink.batches.clear();
  // A message with a position moves the pointer before the button event, so the button acts at the
  // new place. The up is sent even though this injector never pressed the middle button.
  auto positioned = ButtonMsg("middle", "up");
  positioned.HasPos = true;
  positioned.X = 1;
  positioned.Y = 0;
  Handle(positioned);
  EXPECT_THAT(sink.Events(), ElementsAre(Mouse(kAbsMove, 65535, 0), Mouse(kMouseMiddleUp)));
}

TEST_F(InputInjectorTest, FailedSendIsReportedAndLeavesTheMapsAlone) {
  sink.cause = base::MakeError("XTestFakeKeyEvent failed");
  // The batch is ControlLeft down and KeyA down, and the sink takes just the first.
  sink.insertOnly = 1;
  auto down = KeyMsg("KeyA", "down");
  down.Ctrl = true;
  Handle(down);
  EXPECT_EQ(injector.LastError().Message(),
            "SendInput inserted 1 of 2 events: XTestFakeKeyEvent failed");
  // The count is added around the sink's error, which can still be recognised inside it.
  EXPECT_TRUE(injector.LastError().Is(sink.cause));
  // The synchronised modifier entered at once; the key itself did not.
  EXPECT_THAT(injector.PressedKeys(), ElementsAre("ControlLeft"));

  // With no cause from the sink, the message falls back to a general text. The count is 1 event
  // although ControlLeft is still held and the Ctrl flag is clear: button messages do not
  // synchronise modifiers.
  sink.insertOnly = 0;
  sink.cause = base::Error();
  Handle(ButtonMsg("left", "down"));
  EXPECT_EQ(injector.LastError().Message(),
            "SendInput inserted 0 of 1 events: input injection failed");
  EXPECT_THAT(injector.HeldButtons(), IsEmpty());

  // The next success clears the error.
  Handle(KeyMsg("KeyB", "up"));
  EXPECT_FALSE(injector.LastError());
}

TEST_F(InputInjectorTest, ReleaseAllLetsGoOfEverythingHeld) {
  injector.ReleaseAll();  // nothing held: nothing sent, no error
  EXPECT_THAT(sink.batches, IsEmpty());
  EXPECT_FALSE(injector.LastError());

  Handle(KeyMsg("KeyA", "down"));
  Handle(ButtonMsg("right", "down"));
  sink.batches.clear();

  // The release of KeyA gets through and that of the button does not. Both stay recorded, since
  // the maps are only cleared when the whole batch succeeds.
  sink.insertOnly = 1;
  sink.cause = base::MakeError("lost");
  injector.ReleaseAll();
  EXPECT_TRUE(injector.LastError());
  EXPECT_THAT(injector.PressedKeys(), ElementsAre("KeyA"));
  EXPECT_THAT(injector.HeldButtons(), ElementsAre("right"));

  injector.ReleaseAll();
  // The second call sends both releases again, keys before buttons, which repeats the up of KeyA
  // that had already arrived.
  EXPECT_THAT(sink.batches.back(), ElementsAre(kAUp, Mouse(kMouseRightUp)));
  EXPECT_FALSE(injector.LastError());
  EXPECT_THAT(injector.PressedKeys(), IsEmpty());
  EXPECT_THAT(injector.HeldButtons(), IsEmpty());
}

// Fills the clipboard place that NewInjector asks for; every call succeeds and nothing is stored.
class NoClipboard : public ClipboardBackend {
 public:
  uint32_t SequenceNumber() override { return 0; }
  base::Result<std::string> ReadText(const base::Context&) override { return std::string(); }
  base::Error WriteText(const std::string&) override { return {}; }
};

protocol::ControlMessage TextMsg(std::string value) {
  protocol::ControlMessage m;
  m.Type = "text";
  m.Value = std::move(value);
  return m;
}

// The sink takes 50 milliseconds over every character, so the largest text a
// controller can send takes it over 18 minutes. The release or close that
// ends the input must neither wait for that nor let the text go on after it.
TEST(InjectorTest, ReleaseAndCloseStopALongText) {
  // kMoment leaves room for a slow machine yet is far below the 18 minutes of the full text.
  // kPatience only limits the wait for typing to start.
  constexpr auto kMoment = std::chrono::seconds(5);
  constexpr auto kPatience = std::chrono::seconds(20);
  const base::Rect bounds{0, 0, 1920, 1080};
  std::string longText;  // 中 as often as a control message holds it
  while (longText.size() + 3 <= protocol::kMaxControlMessageBytes) longText += "\xE4\xB8\xAD";

  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "ReleaseAll");
    auto owned = std::make_unique<FakeSink>();
    // Taken before ownership moves to the injector; valid only as long as that injector lives,
    // which is to the end of this pass.
    FakeSink& sink = *owned;
    auto injector = NewInjector(std::move(owned), std::make_unique<NoClipboard>());
    // A held key gives the release something to send, and so a batch whose place after the text
    // can be checked.
    injector->HandleControl(KeyMsg("KeyA", "down"), bounds);
    sink.characterTime = std::chrono::milliseconds(50);
    std::thread typing([&] { injector->HandleControl(TextMsg(longText), bounds); });
    // Without this wait the release could run before the text reaches the sink and prove nothing.
    // It is an EXPECT because leaving the test with the thread still joinable would end the
    // process.
    EXPECT_TRUE(sink.typingStarted.WaitFor(kPatience));

    auto start = std::chrono::steady_clock::now();
    if (close) {
      EXPECT_FALSE(injector->Close());
    } else {
      injector->ReleaseAll();
    }
    // FakeSink has no lock, so batches may only be read once the typing thread has finished.
    typing.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kMoment);
    ASSERT_EQ(sink.batches.size(), 3u);  // KeyA down, the text, the release
    EXPECT_THAT(sink.batches[2], ElementsAre(kAUp));
    if (close) continue;

    // Only what was handed over before the release stops.
    sink.characterTime = std::chrono::milliseconds(0);
    // The stop must not stick: a text handed over after ReleaseAll is typed in full and leaves no
    // error.
    injector->HandleControl(TextMsg("ok"), bounds);
    EXPECT_FALSE(injector->LastError());
    EXPECT_THAT(sink.batches.back(), ElementsAre(Unit(u'o', false), Unit(u'o', true),
                                                 Unit(u'k', false), Unit(u'k', true)));
  }
}

}  // namespace
}  // namespace velto::input
