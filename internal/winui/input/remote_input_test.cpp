#include "internal/winui/input/remote_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velto::winui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each message as one short line: "key KeyC down ctrl", "text a",
// "button left up", "button left down 1,0.5", "move 0.25,0.75",
// "wheel 0,-120".
std::string describe(const InputMessage& message) {
  struct Visitor {
    std::string operator()(const protocol::KeyMessage& m) {
      std::string line = "key " + m.Code + " " + m.Action;
      if (m.Ctrl) line += " ctrl";
      if (m.Alt) line += " alt";
      if (m.Shift) line += " shift";
      if (m.Meta) line += " meta";
      return line;
    }
    std::string operator()(const protocol::TextMessage& m) { return "text " + m.Value; }
    std::string operator()(const protocol::MouseButtonMessage& m) {
      std::string line = "button " + m.Button + " " + m.Action;
      if (m.HasPos) line += " " + point(m.X, m.Y);
      return line;
    }
    std::string operator()(const protocol::MouseMoveMessage& m) {
      return "move " + m.Mode + " " + point(m.X, m.Y);
    }
    std::string operator()(const protocol::MouseWheelMessage& m) {
      return "wheel " + std::to_string(m.DX) + "," + std::to_string(m.DY);
    }
    static std::string point(double x, double y) {
      char text[64];
      std::snprintf(text, sizeof text, "%g,%g", x, y);
      return text;
    }
  };
  return std::visit(Visitor{}, message);
}

// A remote window's input with a session that records what it is sent and
// can be told to refuse sends.
struct Window {
  std::vector<std::string> sent;
  int fullScreenToggles = 0;
  base::Result<std::vector<std::string>> clipboard = std::vector<std::string>{};
  int clipboardReads = 0;
  bool pasting = false;
  std::vector<std::vector<std::string>> pastes;
  // Sends from this one on fail (counted from 0), -1: none fails.
  int failFrom = -1;
  RemoteInput input;

  Window() : input(hooks()) { input.SetSender(sender(sent)); }

  RemoteInputHooks hooks() {
    return {
        .toggleFullScreen = [this] { ++fullScreenToggles; },
        .clipboardFiles =
            [this] {
              ++clipboardReads;
              return clipboard;
            },
        .pasteRunning = [this] { return pasting; },
        .pasteFiles =
            [this](std::vector<std::string> paths) {
              pasting = true;
              pastes.push_back(std::move(paths));
            },
    };
  }

  RemoteInput::Sender sender(std::vector<std::string>& log) {
    return [this, &log](const InputMessage& message) -> base::Error {
      if (failFrom >= 0 && static_cast<int>(log.size()) >= failFrom) {
        return base::MakeError("control channel backpressure");
      }
      log.push_back(describe(message));
      return {};
    };
  }

  void down(std::string_view code, SystemModifiers system = {}) {
    input.Key({.code = code, .down = true, .system = system});
  }
  void up(std::string_view code) { input.Key({.code = code, .down = false}); }
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

TEST(RemoteInputTest, KeySequences) {
  struct Case {
    const char* name;
    std::function<void(Window&)> type;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a typed alone goes as text, not as a key",
       [](Window& w) {
         w.down("KeyA");
         w.input.Text("a");
         w.up("KeyA");
       },
       {"text a"}},
      {"Ctrl+C goes as keys and its control character is dropped",
       [](Window& w) {
         w.down("ControlLeft");
         w.down("KeyC");
         w.input.Character(3);
         w.input.Text("c");
         w.up("KeyC");
         w.up("ControlLeft");
       },
       {"key ControlLeft down ctrl", "key KeyC down ctrl", "key KeyC up ctrl",
        "key ControlLeft up"}},
      {"Shift+A is Shift as a key and the capital as text",
       [](Window& w) {
         w.down("ShiftLeft");
         w.down("KeyA");
         w.input.Text("A");
         w.up("KeyA");
         w.up("ShiftLeft");
       },
       {"key ShiftLeft down shift", "text A", "key ShiftLeft up"}},
      {"AltGr+Q as Windows reports it lifts Control and AltRight around the text",
       [](Window& w) {
         w.down("ControlLeft");
         w.down("AltRight");
         w.down("KeyQ");
         w.input.Character(u'@');
         w.up("KeyQ");
       },
       {"key ControlLeft down ctrl", "key AltRight down ctrl alt", "key AltRight up ctrl",
        "key ControlLeft up", "text @", "key ControlLeft down ctrl", "key AltRight down ctrl alt"}},
      {"AltGr+Q as X reports it (the level-3 shift alone) lifts AltRight around the text",
       [](Window& w) {
         w.input.Key({.code = "AltRight", .down = true, .altGraph = true});
         w.down("KeyQ", {.alt = true});
         w.input.Text("@");
         w.up("KeyQ");
         w.up("AltRight");
       },
       {"key AltRight down alt", "key AltRight up", "text @", "key AltRight down alt",
        "key AltRight up"}},
      {"the right Alt of a layout without AltGr is Alt",
       [](Window& w) {
         w.down("AltRight");
         w.down("KeyQ", {.alt = true});
         w.input.Text("q");
         w.up("KeyQ");
       },
       {"key AltRight down alt", "key KeyQ down alt", "key KeyQ up alt"}},
      {"an emoji from surrogate halves is one four-byte text",
       [](Window& w) {
         w.input.Character(0xD83D);
         w.input.Character(0xDE00);
       },
       {"text \xF0\x9F\x98\x80"}},
      {"a lone low surrogate sends nothing; a high one is dropped by the next unit",
       [](Window& w) {
         w.input.Character(0xDE00);
         w.input.Character(0xD83D);
         w.input.Character(u'x');
         w.input.Character(0xDE00);
       },
       {"text x"}},
      {"committed text loses invalid bytes, encoded surrogates and control characters",
       [](Window& w) {
         w.input.Text("\xED\xA0\xBD");
         w.input.Text(
             "a\xFF"
             "b\r\x7F"
             "\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD");
         w.input.Text("\x01\x1F");
       },
       {"text ab\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD"}},
      {"a printable key with a modifier held only by the system goes as a key",
       [](Window& w) {
         w.down("KeyC", {.ctrl = true});
         w.input.Character(3);
         w.up("KeyC");
       },
       {"key KeyC down", "key KeyC up"}},
      {"non-printable keys go as keys; an up without its down is dropped",
       [](Window& w) {
         w.up("KeyZ");
         w.down("Enter");
         w.input.Key({.code = "Enter", .down = true, .repeat = true});
         w.up("Enter");
         w.up("Enter");
         w.down("");
       },
       {"key Enter down", "key Enter down", "key Enter up"}},
      {"held F11 toggles once and never reaches the host",
       [](Window& w) {
         w.input.Key({.code = "F11", .down = true});
         w.input.Key({.code = "F11", .down = true, .repeat = true});
         w.input.Key({.code = "F11", .down = true, .repeat = true});
         w.up("F11");
       },
       {}},
      {"keys taken by the input method and keys during a composition go nowhere",
       [](Window& w) {
         w.input.Key({.code = "KeyN", .down = true, .inputMethod = true});
         w.input.CompositionStart();
         w.down("Space");
         w.down("Enter");
         w.up("Enter");
         w.input.CompositionEnd();
         w.input.Text("\xE4\xBD\xA0");
       },
       {"text \xE4\xBD\xA0"}},
  };
  for (const Case& c : cases) {
    Window w;
    c.type(w);
    EXPECT_EQ(w.sent, c.want) << c.name;
  }
  Window w;
  w.input.Key({.code = "F11", .down = true});
  w.input.Key({.code = "F11", .down = true, .repeat = true});
  EXPECT_EQ(w.fullScreenToggles, 1);
}

TEST(RemoteInputTest, WithoutSessionOnlyF11Acts) {
  Window w;
  w.input.SetSender(nullptr);
  w.down("ControlLeft");
  w.down("KeyC");
  w.input.Text("x");
  w.input.Character(u'y');
  w.input.PointerButton(MouseButton::Left, true, PicturePoint{0.5, 0.5});
  w.input.Key({.code = "F11", .down = true});
  EXPECT_THAT(w.input.Pressed(), IsEmpty());
  EXPECT_FALSE(w.input.ButtonHeld());
  EXPECT_EQ(w.fullScreenToggles, 1);
}

// A failed "up" stops lifting, the modifiers already lifted go down again,
// and the text is not sent alone with the rest still held.
TEST(RemoteInputTest, UnmodifiedTextPressesLiftedModifiersAgainAfterAFailure) {
  Window w;
  w.down("ControlLeft");
  w.down("AltRight");
  w.failFrom = 3;  // the "up" of ControlLeft, the second lift, fails
  w.input.Character(u'@');
  w.failFrom = -1;
  EXPECT_THAT(w.sent, ElementsAre("key ControlLeft down ctrl", "key AltRight down ctrl alt",
                                  "key AltRight up ctrl"));
  w.sent.clear();
  w.input.Character(u'@');
  EXPECT_THAT(w.sent, ElementsAre("key AltRight up ctrl", "key ControlLeft up", "text @",
                                  "key ControlLeft down ctrl", "key AltRight down ctrl alt"));
}

// Whatever takes the input away from the window, the host gets an "up" for
// every key and button it holds, with the flags of what still remains.
TEST(RemoteInputTest, EveryTriggerReleasesWhatIsHeld) {
  struct Trigger {
    const char* name;
    std::function<void(Window&, std::vector<std::string>& other)> fire;
  };
  std::vector<std::string> otherTab;
  const Trigger triggers[] = {
      {"focus loss", [](Window& w, auto&) { w.input.FocusLost(); }},
      {"tab switch", [](Window& w, auto& other) { w.input.SwitchSender(w.sender(other)); }},
      {"tab closed, add, destroyed", [](Window& w, auto&) { w.input.ReleaseInput(); }},
      {"composition start", [](Window& w, auto&) { w.input.CompositionStart(); }},
      {"paste of files",
       [](Window& w, auto&) {
         w.clipboard = std::vector<std::string>{"/home/u/a.txt"};
         w.input.Key({.code = "KeyV", .down = true, .system = {.ctrl = true}});
       }},
  };
  for (const Trigger& t : triggers) {
    Window w;
    otherTab.clear();
    w.down("ShiftLeft");
    w.down("ControlLeft");
    w.down("Tab");
    w.input.Character(0xD83D);
    w.input.PointerButton(MouseButton::Left, true, PicturePoint{0.5, 0.25});
    w.input.PointerButton(MouseButton::Right, true, PicturePoint{0.5, 0.25});
    w.take();
    t.fire(w, otherTab);
    EXPECT_THAT(w.sent, ElementsAre("key Tab up ctrl shift", "key ControlLeft up shift",
                                    "key ShiftLeft up", "button left up", "button right up"))
        << t.name;
    EXPECT_THAT(otherTab, IsEmpty()) << t.name;
    EXPECT_THAT(w.input.Pressed(), IsEmpty()) << t.name;
    EXPECT_FALSE(w.input.ButtonHeld()) << t.name;
    // The ups of keys and buttons that were released are not sent again,
    // and the kept high surrogate does not pair with a later low one.
    w.take();
    w.up("Tab");
    w.up("ShiftLeft");
    w.input.PointerButton(MouseButton::Left, false, PicturePoint{0.5, 0.25});
    w.input.CompositionEnd();
    w.input.Character(0xDE00);
    EXPECT_THAT(w.sent, IsEmpty()) << t.name;
  }
}

TEST(RemoteInputTest, CtrlVWithCopiedFilesPastesThemInsteadOfTheKey) {
  Window w;
  w.clipboard = std::vector<std::string>{"/home/u/a.txt", "/home/u/dir"};
  w.down("ControlLeft");
  w.down("KeyV", {.ctrl = true});
  w.input.Key({.code = "KeyV", .down = true, .repeat = true, .system = {.ctrl = true}});
  w.up("KeyV");
  w.up("ControlLeft");
  EXPECT_THAT(w.sent, ElementsAre("key ControlLeft down ctrl", "key ControlLeft up"));
  ASSERT_EQ(w.pastes.size(), 1u);
  EXPECT_THAT(w.pastes[0], ElementsAre("/home/u/a.txt", "/home/u/dir"));

  // While that paste runs a second Ctrl+V does nothing; once it is over one
  // more starts.
  w.take();
  w.down("KeyV", {.ctrl = true});
  EXPECT_EQ(w.pastes.size(), 1u);
  w.pasting = false;
  w.down("KeyV", {.ctrl = true});
  EXPECT_EQ(w.pastes.size(), 2u);
  EXPECT_THAT(w.sent, IsEmpty());

  // Without files, or when the clipboard cannot be read, Ctrl+V is keys.
  for (auto clipboard : {base::Result<std::vector<std::string>>(std::vector<std::string>{}),
                         base::Result<std::vector<std::string>>(base::MakeError("no owner"))}) {
    Window plain;
    plain.clipboard = clipboard;
    plain.down("ControlLeft");
    plain.down("KeyV", {.ctrl = true});
    EXPECT_THAT(plain.sent, ElementsAre("key ControlLeft down ctrl", "key KeyV down ctrl"));
    EXPECT_THAT(plain.pastes, IsEmpty());
  }

  // Ctrl+Alt+V and a V without Control are not pastes; the clipboard is not
  // even read.
  Window other;
  other.clipboard = std::vector<std::string>{"/home/u/a.txt"};
  other.down("KeyV");
  other.down("ControlLeft");
  other.down("AltLeft");
  other.down("KeyV", {.ctrl = true, .alt = true});
  EXPECT_EQ(other.clipboardReads, 0);
  EXPECT_THAT(other.pastes, IsEmpty());
}

TEST(RemoteInputTest, PointerButtonsAndWheel) {
  Window w;
  w.input.PointerMove(PicturePoint{0.25, 0.75});
  w.input.PointerMove(std::nullopt);
  w.input.PointerButton(MouseButton::Middle, false, PicturePoint{0, 0});
  w.input.PointerButton(MouseButton::Left, true, PicturePoint{1, 0.5});
  w.input.PointerButton(MouseButton::Left, true, PicturePoint{1, 0.5});
  w.input.PointerButton(MouseButton::Left, false, PicturePoint{0, 1});
  w.input.PointerButton(MouseButton::Left, false, PicturePoint{0, 1});
  w.input.PointerButton(MouseButton::Right, true, std::nullopt);
  w.input.PointerWheel(PicturePoint{0.5, 0.5}, 0, -120);
  w.input.PointerWheel(PicturePoint{0.5, 0.5}, 240, 0);
  w.input.PointerWheel(std::nullopt, 0, 120);
  w.input.PointerWheel(PicturePoint{0.5, 0.5}, 0, 0);
  EXPECT_THAT(w.take(),
              ElementsAre("move abs 0.25,0.75", "button left down 1,0.5", "button left down 1,0.5",
                          "button left up 0,1", "wheel 0,-120", "wheel 240,0"));

  w.input.PointerButton(MouseButton::Middle, true, PicturePoint{0.5, 0.5});
  w.input.PointerCaptureLost();
  w.input.PointerButton(MouseButton::Middle, false, PicturePoint{0.5, 0.5});
  EXPECT_THAT(w.take(), ElementsAre("button middle down 0.5,0.5", "button middle up"));
}

TEST(RemoteInputTest, RemotePositionMapsOntoThePicture) {
  // A 101 x 51 picture letterboxed at (10, 20) in the window.
  const Rect picture{10, 20, 101, 51};
  struct Case {
    int x, y;
    bool buttonHeld;
    std::optional<PicturePoint> want;
  };
  const Case cases[] = {
      {10, 20, false, PicturePoint{0, 0}},
      {110, 70, false, PicturePoint{1, 1}},  // the last pixel column and row are 1
      {60, 45, false, PicturePoint{0.5, 0.5}},
      {9, 45, false, std::nullopt},  // the letterbox sends nothing
      {111, 45, false, std::nullopt},
      {60, 71, false, std::nullopt},
      {-50, 45, true, PicturePoint{0, 0.5}},  // a drag is clamped to the edge
      {500, 500, true, PicturePoint{1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemotePosition(picture, c.x, c.y, c.buttonHeld), c.want) << c.x << "," << c.y;
  }
  EXPECT_EQ(RemotePosition({0, 0, 0, 10}, 0, 0, true), std::nullopt);
  // A picture one pixel wide maps its only column to 0, not a division by 0.
  EXPECT_EQ(RemotePosition({5, 5, 1, 1}, 5, 5, false), (PicturePoint{0, 0}));
}

TEST(RemoteInputTest, DeliverInputCallsTheSessionsSend) {
  struct Session {
    std::vector<std::string> calls;
    base::Error SendMouseMove(double x, double y) {
      calls.push_back("move " + std::to_string(x) + " " + std::to_string(y));
      return {};
    }
    base::Error SendMouseButton(std::string_view b, std::string_view a, bool hasPos, double,
                                double) {
      calls.push_back("button " + std::string(b) + " " + std::string(a) + " " +
                      (hasPos ? "pos" : "nopos"));
      return {};
    }
    base::Error SendMouseWheel(int64_t dx, int64_t dy) {
      calls.push_back("wheel " + std::to_string(dx) + " " + std::to_string(dy));
      return {};
    }
    base::Error SendKey(std::string_view code, std::string_view action, bool ctrl, bool alt,
                        bool shift, bool meta) {
      calls.push_back("key " + std::string(code) + " " + std::string(action) + " " +
                      std::to_string(ctrl) + std::to_string(alt) + std::to_string(shift) +
                      std::to_string(meta));
      return {};
    }
    base::Error SendText(std::string_view text) {
      calls.push_back("text " + std::string(text));
      return base::MakeError("control channel is not open");
    }
  } session;
  RemoteInput input;
  base::Error last;
  input.SetSender([&](const InputMessage& m) { return last = DeliverInput(session, m); });
  input.Key({.code = "ShiftRight", .down = true});
  input.Text("Z");
  EXPECT_EQ(last.Message(), "control channel is not open");
  input.PointerMove(PicturePoint{1, 0});
  input.PointerButton(MouseButton::Right, true, PicturePoint{1, 0});
  input.PointerWheel(PicturePoint{1, 0}, -120, 0);
  input.ReleaseInput();
  EXPECT_THAT(session.calls,
              ElementsAre("key ShiftRight down 0010", "text Z", "move 1.000000 0.000000",
                          "button right down pos", "wheel -120 0", "key ShiftRight up 0000",
                          "button right up nopos"));
}

}  // namespace
}  // namespace velto::winui
