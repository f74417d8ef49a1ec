#include "internal/winui/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/discovery/config/config_test_env.h"
#include "internal/winui/recording_canvas.h"
#include "internal/winui/theme.h"

namespace velto::winui {
namespace {

class SettingsDialogTest : public discovery::testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    auto loaded = discovery::LoadConfig("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
  }

  std::unique_ptr<SettingsDialog> Open(SettingsKind kind) {
    auto dialog = std::make_unique<SettingsDialog>(config, kind);
    dialog->repaint = [this] { ++repaints; };
    dialog->saved = [this] { ++saves; };
    dialog->close = [this] { ++closes; };
    dialog->focusTo = [this](int focus) { focusedTo.push_back(focus); };
    return dialog;
  }

  std::shared_ptr<discovery::Config> config;
  int repaints = 0, saves = 0, closes = 0;
  std::vector<int> focusedTo;
};

TEST_F(SettingsDialogTest, OpensWithTheCurrentValueAndItsKindsTexts) {
  ASSERT_FALSE(config->SetSignalServer("wss://signal.example.org/ws"));
  auto pin = Open(SettingsKind::PIN);
  EXPECT_EQ(pin->Text(), config->PIN());
  EXPECT_EQ(pin->Title(), "自定义临时密码");
  EXPECT_EQ(pin->Label(), "请输入 6 位数字临时密码");
  EXPECT_EQ(pin->MaxLength(), 6u);
  EXPECT_TRUE(pin->DigitsOnly());
  auto server = Open(SettingsKind::SignalServer);
  EXPECT_EQ(server->Text(), "wss://signal.example.org/ws");
  EXPECT_EQ(server->Title(), "信令服务器设置");
  EXPECT_EQ(server->Label(), "信令服务器 URL（留空可仅使用局域网）");
  EXPECT_EQ(server->MaxLength(), 2048u);
  EXPECT_FALSE(server->DigitsOnly());
}

TEST_F(SettingsDialogTest, SavingHandsTheTrimmedTextToTheStoreAndShowsItsRefusal) {
  struct Case {
    SettingsKind kind;
    std::string typed;
    bool ok;
    std::string stored;  // what the store holds afterwards when ok
  };
  std::vector<Case> cases{
      {SettingsKind::PIN, "246810", true, "246810"},
      {SettingsKind::PIN, " \t135790\n", true, "135790"},
      {SettingsKind::PIN, "12345", false, ""},
      {SettingsKind::PIN, "1234567", false, ""},
      {SettingsKind::PIN, "12a456", false, ""},
      {SettingsKind::PIN, "", false, ""},
      {SettingsKind::SignalServer, "  wss://signal.example.org/ws ", true,
       "wss://signal.example.org/ws"},
      {SettingsKind::SignalServer, "", true, ""},
      {SettingsKind::SignalServer, "   ", true, ""},
      {SettingsKind::SignalServer, "http://signal.example.org", false, ""},
      {SettingsKind::SignalServer, "wss://user:secret@signal.example.org/ws", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_FALSE(config->SetSignalServer("ws://before.example.org/ws"));
    std::string pinBefore = config->PIN();
    saves = closes = repaints = 0;
    auto dialog = Open(c.kind);
    dialog->EditedText(c.typed);
    EXPECT_EQ(dialog->Save(), c.ok);
    std::string now = c.kind == SettingsKind::PIN ? config->PIN() : config->Snapshot().signalServer;
    if (c.ok) {
      EXPECT_EQ(now, c.stored);
      EXPECT_EQ(dialog->ErrorText(), "");
      EXPECT_EQ(saves, 1);
      EXPECT_EQ(closes, 1);
      EXPECT_TRUE(dialog->Closed());
    } else {
      EXPECT_EQ(now, c.kind == SettingsKind::PIN ? pinBefore : "ws://before.example.org/ws");
      EXPECT_NE(dialog->ErrorText(), "");
      EXPECT_EQ(saves, 0);
      EXPECT_EQ(closes, 0);
      EXPECT_GE(repaints, 1);
      EXPECT_FALSE(dialog->Closed());
    }
  }
}

TEST_F(SettingsDialogTest, KeysMoveTheFocusSaveAndClose) {
  struct Case {
    std::vector<std::pair<std::string, bool>> keys;  // code, shift
    int focus;
    bool savedPIN;
    bool closed;
    bool lastConsumed;
  };
  std::vector<Case> cases{
      {{{"Tab", false}}, 1, false, false, true},
      {{{"Tab", false}, {"Tab", false}}, 2, false, false, true},
      {{{"Tab", false}, {"Tab", false}, {"Tab", false}}, 0, false, false, true},
      {{{"Tab", true}}, 2, false, false, true},
      {{{"Tab", true}, {"Tab", true}}, 1, false, false, true},
      {{{"Enter", false}}, 0, true, true, true},
      {{{"Tab", false}, {"Enter", false}}, 1, true, true, true},
      {{{"Tab", true}, {"Enter", false}}, 2, false, true, true},
      {{{"Escape", false}}, 0, false, true, true},
      {{{"Space", false}}, 0, false, false, false},
      {{{"Tab", false}, {"Space", false}}, 1, true, true, true},
      {{{"Tab", true}, {"Space", false}}, 2, false, true, true},
      {{{"KeyA", false}}, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.back().first + " after " + std::to_string(c.keys.size() - 1));
    ASSERT_FALSE(config->SetPIN("111111"));
    closes = 0;
    auto dialog = Open(SettingsKind::PIN);
    dialog->EditedText("222222");
    bool consumed = false;
    for (const auto& [code, shift] : c.keys) consumed = dialog->Key(code, shift);
    EXPECT_EQ(consumed, c.lastConsumed);
    EXPECT_EQ(dialog->CurrentFocus(), c.focus);
    EXPECT_EQ(config->PIN(), c.savedPIN ? "222222" : "111111");
    EXPECT_EQ(dialog->Closed(), c.closed);
    EXPECT_EQ(closes, c.closed ? 1 : 0);
  }
  focusedTo.clear();
  auto dialog = Open(SettingsKind::PIN);
  dialog->Key("Tab", false);
  dialog->Key("Tab", false);
  dialog->Key("Tab", false);
  EXPECT_EQ(focusedTo, (std::vector<int>{1, 2, 0}));
}

TEST_F(SettingsDialogTest, ClicksOnTheDrawnButtonsSaveOrClose) {
  struct Case {
    int x, y;
    bool saved, closed;
  };
  for (const Case& c : std::vector<Case>{{222, 153, true, true},
                                         {311, 188, true, true},
                                         {312, 170, false, false},
                                         {221, 170, false, false},
                                         {328, 153, false, true},
                                         {415, 188, false, true},
                                         {416, 170, false, false},
                                         {370, 189, false, false},
                                         {100, 80, false, false}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_FALSE(config->SetPIN("111111"));
    auto dialog = Open(SettingsKind::PIN);
    dialog->EditedText("333333");
    dialog->Click(c.x, c.y);
    EXPECT_EQ(config->PIN(), c.saved ? "333333" : "111111");
    EXPECT_EQ(dialog->Closed(), c.closed);
  }
}

TEST_F(SettingsDialogTest, PaintShowsTheLabelTheErrorAndTheFocusRing) {
  auto dialog = Open(SettingsKind::PIN);
  dialog->EditedText("12");
  EXPECT_FALSE(dialog->Save());
  dialog->Key("Tab", true);  // focus on "取消"
  RecordingCanvas canvas(192);
  dialog->Paint(canvas);
  const Theme& theme = CurrentTheme();
  const auto* label = canvas.FindText("请输入 6 位数字临时密码");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->color, theme.dialogText);
  const auto* error = canvas.FindText(dialog->ErrorText());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->color, theme.error);
  EXPECT_EQ(error->pixels, ScaleRect(Rect{24, 106, 392, 32}, 192));
  bool ring = false;
  for (const auto& call : canvas.Calls()) {
    if (call.op == RecordingCanvas::Op::Rounded && call.color == theme.text) {
      EXPECT_EQ(call.pixels, ScaleRect(Rect{326, 151, 92, 40}, 192));
      ring = true;
    }
  }
  EXPECT_TRUE(ring);
  EXPECT_NE(canvas.FindText("保存"), nullptr);
  EXPECT_NE(canvas.FindText("取消"), nullptr);
}

}  // namespace
}  // namespace velto::winui
