// The injector against a real X server: what it injects must arrive at
// another client as the keys, characters, clicks and pointer positions the
// controller meant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/context.h"
#include "internal/input/coordinates.h"
#include "internal/input/injector.h"
#include "internal/input/text_encoding.h"
// X headers define macros (None, Bool) that clash with the headers above.
#include <X11/keysym.h>
#include "internal/input/x11/xtest_sink.h"
#include "internal/testutil/x11/test_display.h"

namespace velto::input::x11 {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const base::Rect kScreen{0, 0, 1920, 1080};

protocol::ControlMessage Key(std::string code, std::string action, bool shift = false) {
  protocol::ControlMessage m;
  m.Type = "key";
  m.Code = std::move(code);
  m.Action = std::move(action);
  m.Shift = shift;
  return m;
}

protocol::ControlMessage Button(std::string button, std::string action, double x = 0, double y = 0,
                                bool hasPos = false) {
  protocol::ControlMessage m;
  m.Type = "mouse_button";
  m.Button = std::move(button);
  m.Action = std::move(action);
  m.X = x;
  m.Y = y;
  m.HasPos = hasPos;
  return m;
}

protocol::ControlMessage Text(std::string value) {
  protocol::ControlMessage m;
  m.Type = "text";
  m.Value = std::move(value);
  return m;
}

// count different characters that no keymap holds (CJK ideographs), so
// that every one of them needs a spare keycode of its own.
std::string UnmappedCharacters(size_t count) {
  std::string text;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + count; ++cp) AppendUTF8(text, cp);
  return text;
}

protocol::ControlMessage Move(double x, double y) {
  protocol::ControlMessage m;
  m.Type = "mouse_move";
  m.Mode = "abs";
  m.X = x;
  m.Y = y;
  return m;
}

class X11InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    testutil::XvfbServer* server = testutil::SharedXvfb(&why);
    if (!server) GTEST_SKIP() << "no Xvfb: " << why;
    display = server->display();
    auto created = New(display);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    injector = std::move(*created);
    window = testutil::TestWindow::Open(display);
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    if (injector) {
      EXPECT_FALSE(injector->Close());
    }
  }

  void Handle(const protocol::ControlMessage& m, const base::Rect& bounds = kScreen) {
    injector->HandleControl(m, bounds);
    ASSERT_FALSE(injector->LastError()) << injector->LastError().Message();
  }

  void ExpectNoKeyHeld() {
    char keys[32];
    XQueryKeymap(window->display(), keys);
    for (char byte : keys) EXPECT_EQ(byte, 0);
  }

  PixelPoint Pointer() {
    Window root, child;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(window->display(), DefaultRootWindow(window->display()), &root, &child, &rootX,
                  &rootY, &winX, &winY, &mask);
    return {rootX, rootY};
  }

  std::string display;
  std::unique_ptr<Injector> injector;
  std::unique_ptr<testutil::TestWindow> window;
};

TEST_F(X11InjectorTest, KeysArriveAsTheirKeysyms) {
  struct Case {
    const char* code;
    KeySym want;
  };
  // Ordinary keys and every kind of key the set-1 codes cannot name alone.
  const Case cases[] = {
      {"KeyA", XK_a},
      {"Digit1", XK_1},
      {"Enter", XK_Return},
      {"NumpadEnter", XK_KP_Enter},
      {"ArrowLeft", XK_Left},
      {"PageDown", XK_Next},
      {"Delete", XK_Delete},
      {"ControlRight", XK_Control_R},
      {"MetaLeft", XK_Super_L},
      {"NumpadDivide", XK_KP_Divide},
      {"PrintScreen", XK_Print},
      {"Pause", XK_Pause},
      {"ContextMenu", XK_Menu},
      {"F12", XK_F12},
      {"IntlBackslash", XK_less},
  };
  for (const Case& c : cases) {
    Handle(Key(c.code, "down"));
    Handle(Key(c.code, "up"));
    auto presses = window->Collect(KeyPress, 1);
    ASSERT_EQ(presses.size(), 1u) << c.code;
    EXPECT_EQ(XLookupKeysym(&presses[0].xkey, 0), c.want) << c.code;
    window->Drain();
  }
}

TEST_F(X11InjectorTest, ShiftFlagTypesCapitals) {
  Handle(Key("KeyQ", "down", true));
  Handle(Key("KeyQ", "up", false));
  auto presses = window->Collect(KeyPress, 2);  // Shift_L, then q
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(testutil::TestWindow::Typed(presses[1].xkey), XK_Q);
  auto releases = window->Collect(KeyRelease, 2);  // Shift_L, then q
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(XLookupKeysym(&releases[0].xkey, 0), XK_Shift_L);
}

TEST_F(X11InjectorTest, TextArrivesCharacterByCharacter) {
  protocol::ControlMessage text;
  text.Type = "text";
  text.Value = "aZé中文😀a\r\n!";
  Handle(text);
  const KeySym want[] = {XK_a,      XK_Z, XK_eacute, 0x1004E2D, 0x1006587,
                         0x101F600, XK_a, XK_Return, XK_exclam};
  std::vector<KeySym> typed;
  for (XEvent& e : window->Collect(KeyPress, std::size(want)))
    typed.push_back(testutil::TestWindow::Typed(e.xkey));
  EXPECT_THAT(typed, ElementsAreArray(want));
}

// More characters than there are spare keycodes: later ones wait for a
// keycode to come free, and the whole text still arrives.
TEST_F(X11InjectorTest, TextOfMoreCharactersThanSpareKeycodesArrivesWhole) {
  auto probe = XTestSink::Open(display);
  ASSERT_TRUE(probe.ok()) << probe.error().Message();
  size_t count = 2 * (*probe)->SpareKeycodeCount() + 1;
  probe->reset();
  window->Drain();
  Handle(Text(UnmappedCharacters(count)));
  EXPECT_EQ(window->Collect(KeyPress, count).size(), count);
}

// The largest text a controller can send, of characters that each need a
// keymap change, takes about a minute on this server (a few dozen spare
// keycodes, each reused no sooner than 50 ms later). Its message types what
// the budget allows and drops the rest, leaving no key down.
TEST_F(X11InjectorTest, TextBeyondTheKeymapBudgetIsCutShort) {
  auto start = std::chrono::steady_clock::now();
  injector->HandleControl(Text(UnmappedCharacters(20000)), kScreen);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  std::string error = injector->LastError().Message();
  EXPECT_THAT(error, ::testing::MatchesRegex(
                         "SendInput inserted [0-9]+ of 40000 events: the rest of the text needs "
                         "more keymap changes than one message may take"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("inserted 0 ")));
  ExpectNoKeyHeld();
}

// Whoever ends the input cancels the context of the text being typed; the
// sink stops within a moment, however long the rest would take.
TEST_F(X11InjectorTest, TypingStopsOnceItsContextIsDone) {
  auto sink = XTestSink::Open(display, std::chrono::minutes(10));
  ASSERT_TRUE(sink.ok()) << sink.error().Message();
  std::vector<InputEvent> events;
  for (char16_t unit : ToUTF16(UnmappedCharacters(20000))) {
    for (bool up : {false, true}) {
      InputEvent event;
      event.Type = InputType::Keyboard;
      event.Keyboard = {0, unit, kKeyUnicode | (up ? kKeyUp : 0u)};
      events.push_back(event);
    }
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  SendResult result;
  std::thread typing([&, ctx = ctx] { result = (*sink)->SendInput(ctx, events); });
  EXPECT_EQ(window->Collect(KeyPress, 1).size(), 1u);  // typing has begun

  auto start = std::chrono::steady_clock::now();
  cancel();
  typing.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(result.Cause.Is(base::ContextCanceled())) << result.Cause.Message();
  EXPECT_LT(result.Inserted, events.size());
  ExpectNoKeyHeld();
  (*sink)->Close();
}

TEST_F(X11InjectorTest, PointerLandsOnTheMappedPixel) {
  struct Case {
    base::Rect bounds;
    double x, y;
    PixelPoint want;
  };
  const Case cases[] = {
      {kScreen, 0.5, 0.5, {960, 540}},
      {kScreen, 1, 1, {1919, 1079}},
      {kScreen, 0, 0, {0, 0}},
      // The bottom-right quarter streamed as if it were a monitor.
      {{960, 540, 1920, 1080}, 0.5, 0.5, {1440, 810}},
      {{960, 540, 1920, 1080}, 0, 0, {960, 540}},
  };
  for (const Case& c : cases) {
    Handle(Move(c.x, c.y), c.bounds);
    EXPECT_EQ(Pointer(), c.want) << c.x << "," << c.y;
  }

  protocol::ControlMessage rel;
  rel.Type = "mouse_move";
  rel.Mode = "rel";
  rel.DX = 25;
  rel.DY = -40;
  Handle(rel);
  EXPECT_EQ(Pointer(), (PixelPoint{985, 500}));
}

TEST_F(X11InjectorTest, ClicksArriveWhereTheyWereAimed) {
  window->Drain();
  Handle(Button("left", "click", 0.25, 0.75, true));
  Handle(Button("right", "down"));
  Handle(Button("right", "up"));
  Handle(Button("middle", "dblclick"));
  auto presses = window->Collect(ButtonPress, 4);
  ASSERT_EQ(presses.size(), 4u);
  std::vector<unsigned> buttons;
  for (const XEvent& e : presses) buttons.push_back(e.xbutton.button);
  EXPECT_THAT(buttons, ElementsAreArray({Button1, Button3, Button2, Button2}));
  // round(1919 * 0.25) = 480 (half away from zero), round(1079 * 0.75) = 809.
  EXPECT_EQ(presses[0].xbutton.x_root, 480);
  EXPECT_EQ(presses[0].xbutton.y_root, 809);
}

TEST_F(X11InjectorTest, WheelTurnsIntoButtonsPerNotch) {
  struct Case {
    int64_t dx, dy;
    std::vector<unsigned> want;
  };
  const Case cases[] = {
      {0, 240, {Button4, Button4}},
      {0, -120, {Button5}},
      {120, 0, {7}},
      {-120, 0, {6}},
      {0, 60, {}},                // half a notch waits...
      {0, 60, {Button4}},         // ...for the other half
      {-120, 120, {Button4, 6}},  // vertical first
  };
  window->Drain();
  for (const Case& c : cases) {
    protocol::ControlMessage wheel;
    wheel.Type = "mouse_wheel";
    wheel.DX = c.dx;
    wheel.DY = c.dy;
    Handle(wheel);
    // A move after the wheel marks where this case's events end.
    Handle(Move(c.dy > 0 ? 0.1 : 0.2, 0.1));
    std::vector<unsigned> got;
    XEvent event;
    while (window->NextInputEvent(event) && event.type != MotionNotify) {
      if (event.type == ButtonPress) got.push_back(event.xbutton.button);
    }
    EXPECT_EQ(got, c.want) << c.dx << "," << c.dy;
  }
}

TEST_F(X11InjectorTest, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  Handle(Key("KeyA", "down"));
  Handle(Button("right", "down"));
  window->Drain();
  injector->ReleaseAll();
  ASSERT_FALSE(injector->LastError());
  auto keyUp = window->Collect(KeyRelease, 1);
  ASSERT_EQ(keyUp.size(), 1u);
  EXPECT_EQ(XLookupKeysym(&keyUp[0].xkey, 0), XK_a);
  auto buttonUp = window->Collect(ButtonRelease, 1);
  ASSERT_EQ(buttonUp.size(), 1u);
  EXPECT_EQ(buttonUp[0].xbutton.button, unsigned(Button3));
  char keys[32];
  XQueryKeymap(window->display(), keys);
  for (char byte : keys) EXPECT_EQ(byte, 0);
}

TEST_F(X11InjectorTest, CloseReleasesKeysAndRestoresTheKeyboardMapping) {
  protocol::ControlMessage text;
  text.Type = "text";
  text.Value = "\xE4\xB8\xAD";  // 中
  Handle(text);
  Handle(Key("ShiftLeft", "down"));
  ASSERT_FALSE(injector->Close());

  Display* dpy = window->display();
  char keys[32];
  XQueryKeymap(dpy, keys);
  for (char byte : keys) EXPECT_EQ(byte, 0);
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  KeySym* map =
      XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  ASSERT_NE(map, nullptr);
  for (int i = 0; i < (maxCode - minCode + 1) * perCode; ++i) EXPECT_NE(map[i], KeySym(0x1004E2D));
  XFree(map);

  // A closed injector does nothing.
  injector->HandleControl(Key("KeyA", "down"), kScreen);
  EXPECT_FALSE(injector->LastError());
}

// The desktop's X server going away must fail the injector's operations,
// never end the host process.
TEST(X11InjectorOpenTest, LostServerFailsOperationsWithoutEndingTheProcess) {
  std::string why;
  auto server = testutil::XvfbServer::Start(640, 480, {}, &why);
  if (!server) GTEST_SKIP() << "no Xvfb: " << why;
  auto created = New(server->display());
  ASSERT_TRUE(created.ok()) << created.error().Message();
  auto& injector = *created;
  ASSERT_FALSE(injector->SetClipboard("before"));
  server.reset();

  injector->HandleControl(Key("KeyA", "down"), kScreen);
  EXPECT_THAT(injector->LastError().Message(), HasSubstr("X server connection lost"));
  auto text = injector->ReadClipboard(base::Context::Background());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "X server connection lost");
  EXPECT_TRUE(injector->SetClipboard("after"));
  injector->Close();
}

TEST(X11InjectorOpenTest, NewFailsWithoutADisplay) {
  auto missing = New(":65000");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "input injector: cannot open X display \":65000\"");

  auto unset = [] {
    testutil::ScopedDisplayVariable variable(std::nullopt);
    return New();
  }();
  ASSERT_FALSE(unset.ok());
  EXPECT_THAT(unset.error().Message(), HasSubstr("DISPLAY is not set"));
}

}  // namespace
}  // namespace velto::input::x11
