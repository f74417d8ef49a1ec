/*
 * Tests Dialog and its helper functions without a real window. ScriptedRunner stands in for the
 * shell: it plays a list of steps against the open dialog and ticks it after each one. The Type
 * and Press helpers build such steps from the calls a shell would make. Other tests drive a Dialog
 * directly, or paint it on a RecordingCanvas and inspect the recorded calls.
 */
#include "internal/winui/dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/winui/recording_canvas.h"

namespace velto::winui {
namespace {

using namespace std::chrono_literals;

// Plays the user's part: each step acts on the open dialog, then the loop
// ticks the dialog as its timer would, until it is done or the steps run out.
class ScriptedRunner final : public DialogRunner {
 public:
  using Step = std::function<void(Dialog&)>;
  explicit ScriptedRunner(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // Ticking after each step lets an ended context close the dialog before the next step runs. A
  // script that runs out counts as a refusal, so a test cannot hang.
  bool Run(Dialog& dialog) override {
    ran = true;
    title = dialog.Title();
    ModalStack().push_back(&dialog);
    for (const Step& step : steps_) {
      if (dialog.Done()) break;
      step(dialog);
      dialog.Tick();
    }
    if (!dialog.Done()) dialog.Close(false);
    ModalStack().pop_back();
    return dialog.Accepted();
  }

  bool ran = false;
  std::string title;

 private:
  std::vector<Step> steps_;
};

// Goes through EditedText, as real typing does, so no changed notification is raised.
ScriptedRunner::Step Type(int id, std::string text) {
  return [id, text](Dialog& d) { d.EditedText(id, text); };
}
ScriptedRunner::Step Press(std::string code, bool shift = false) {
  return [code, shift](Dialog& d) { d.Key(code, shift); };
}

TEST(DialogTest, PromptKeepsItsDialogOpenUntilTheValidatorAgrees) {
  std::vector<std::string> checked;
  std::string errorShown;
  // Ids 11 and 12 are the prompt's edit box and its error label. The first text has 4 characters
  // and is refused, the second has 6 and passes; the step in between proves that the dialog stayed
  // open.
  ScriptedRunner runner({
      Type(11, " 12 "),
      Press("Enter"),
      [&](Dialog& d) {
        EXPECT_FALSE(d.Done());
        errorShown = d.Text(12);
      },
      Type(11, "123456"),
      Press("Enter"),
  });
  auto text = PromptText(runner, "安全密码", "新密码", "", true, [&](const std::string& t) {
    checked.push_back(t);
    return t.size() == 6 ? base::Error() : base::Error::New("密码必须是 6 位数字");
  });
  EXPECT_EQ(runner.title, "安全密码");
  EXPECT_EQ(checked, (std::vector<std::string>{" 12 ", "123456"})) << "exactly as typed";
  EXPECT_EQ(errorShown, "密码必须是 6 位数字");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "123456");
}

TEST(DialogTest, PromptEndsByKeysAndButtons) {
  struct Case {
    const char* name;
    std::vector<ScriptedRunner::Step> steps;
    std::optional<std::string> want;
  };
  // The tab order is edit box, save, cancel, with the focus starting in the edit box: two Tabs
  // reach cancel, and one Shift+Tab wraps round to it. The clicks land inside the buttons: cancel
  // covers x from 326 and save x from 220, both y from 147.
  const std::vector<Case> cases = {
      {"Enter in the edit box saves", {Type(11, "备注"), Press("Enter")}, "备注"},
      {"keypad Enter too", {Press("NumpadEnter")}, "初始"},
      {"Escape cancels", {Type(11, "x"), Press("Escape")}, std::nullopt},
      {"the cancel button", {[](Dialog& d) { d.Click(330, 160); }}, std::nullopt},
      {"the save button", {[](Dialog& d) { d.Click(221, 150); }}, "初始"},
      {"Tab to 取消 then Enter", {Press("Tab"), Press("Tab"), Press("Enter")}, std::nullopt},
      {"Shift+Tab wraps to 取消", {Press("Tab", true), Press("Space")}, std::nullopt},
      {"the window is closed", {[](Dialog& d) { d.Close(false); }}, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner(c.steps);
    EXPECT_EQ(PromptText(runner, "t", "l", "初始", false), c.want) << c.name;
  }
}

TEST(DialogTest, ConsentIsARefusalOnceItsContextHasEnded) {
  {
    ScriptedRunner runner({Press("Enter")});
    EXPECT_TRUE(Consent(runner, base::Context(), "连接请求", "允许 123 控制本机？"));
  }
  {
    ScriptedRunner runner({Press("Escape")});
    EXPECT_FALSE(Consent(runner, base::Context(), "t", "q"));
  }
  {
    // The context ends while the question is open: the next tick closes it.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    bool pressedAfterEnd = false;
    // The first step ends the context and the tick that follows it closes the dialog, so the
    // second step must not run.
    ScriptedRunner runner(
        {[cancel = cancel](Dialog&) { cancel(); }, [&](Dialog&) { pressedAfterEnd = true; }});
    EXPECT_FALSE(Consent(runner, ctx, "t", "q"));
    EXPECT_FALSE(pressedAfterEnd) << "the tick after the end closed the question";
  }
  {
    // Accepting after the deadline has passed (before any tick saw it).
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 1ms);
    // Sleeps well past the 1 ms deadline. No Tick is called, so Close itself has to notice the
    // ended context.
    std::this_thread::sleep_for(20ms);
    Dialog dialog("t", 100, 100);
    dialog.Bind(ctx);
    dialog.Close(true);
    EXPECT_TRUE(dialog.Done());
    EXPECT_FALSE(dialog.Accepted());
    cancel();
  }
}

TEST(DialogTest, UpdateConfirmationSwitchesThemeAndAsksWithItsText) {
  std::string question;
  ScriptedRunner runner({[&](Dialog& d) { question = d.Text(10); }, Press("Enter")});
  // The %s in the version must come out unchanged, which shows that the text is appended and not
  // used as a format.
  EXPECT_TRUE(ConfirmUpdateWithTheme(runner, "2.1.0%s", "修复若干问题", "light"));
  EXPECT_EQ(runner.title, "Velto 更新");
  EXPECT_EQ(question, "安装 Velto 2.1.0%s？\n修复若干问题");
  EXPECT_EQ(CurrentTheme().name, "light");
  // The theme is shared by the whole process, and the painting test compares with the dark
  // colours.
  SetCurrentTheme("dark");
}

TEST(DialogTest, ClosingTwiceKeepsTheFirstResult) {
  Dialog dialog("t", 100, 100);
  int actions = 0;
  dialog.action = [&](int) { ++actions; };
  dialog.Add(1, ControlKind::Button, "OK", Rect{0, 0, 10, 10});
  dialog.Close(true);
  dialog.Close(false);
  EXPECT_TRUE(dialog.Accepted());
  // Would run the action hook if the dialog were still open.
  dialog.Command(1);
  EXPECT_EQ(actions, 0) << "a finished dialog takes no more commands";
}

TEST(DialogTest, PaintsBackgroundLabelsAndHighlightedButtons) {
  Dialog dialog("t", 460, 186);
  dialog.Add(10, ControlKind::Label, "问题", Rect{24, 22, 412, 70});
  dialog.Add(1, ControlKind::Button, "允许 / 确认", Rect{180, 126, 120, 34});
  dialog.Add(2, ControlKind::Button, "拒绝 / 暂不", Rect{316, 126, 120, 34});
  // Uses the returned reference within the same statement, before another Add could move the
  // controls.
  dialog.Add(3, ControlKind::Button, "页", Rect{10, 126, 50, 34}).enabled = false;
  RecordingCanvas canvas(144);
  dialog.Paint(canvas);
  const auto& calls = canvas.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].color, kDarkTheme.dialog);
  // 144 dpi scales by 1.5: 460 by 186 units become 690 by 279 pixels.
  EXPECT_EQ(calls[0].pixels, (Rect{0, 0, 690, 279}));
  ASSERT_NE(canvas.FindText("问题"), nullptr);
  EXPECT_EQ(canvas.FindText("问题")->color, kDarkTheme.dialogText);
  EXPECT_EQ(canvas.FindText("页")->color, kDarkTheme.disabled);

  // Button 1 is highlighted (Accent border, Selection fill); 2 is not.
  auto fillAt = [&](int x, int y) {
    // Keeps the last fill that covers the point, since later fills paint over earlier ones; 0
    // means that none did.
    Color last = 0;
    for (const auto& call : calls) {
      if (call.op == RecordingCanvas::Op::Fill && call.pixels.Contains(x, y)) last = call.color;
    }
    return last;
  };
  const Rect accept = ScaleRect(Rect{180, 126, 120, 34}, 144);
  EXPECT_EQ(fillAt(accept.x, accept.y), kDarkTheme.accent);
  // Two pixels in is past the one-pixel border, and so shows the inner fill.
  EXPECT_EQ(fillAt(accept.x + 2, accept.y + 2), kDarkTheme.selection);
  const Rect refuse = ScaleRect(Rect{316, 126, 120, 34}, 144);
  EXPECT_EQ(fillAt(refuse.x, refuse.y), kDarkTheme.border);
  EXPECT_EQ(fillAt(refuse.x + 2, refuse.y + 2), kDarkTheme.card);
}

}  // namespace
}  // namespace velto::winui
