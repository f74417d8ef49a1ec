// Modal dialogs: a themed window of labels, edit boxes, check boxes, radio
// buttons and self-drawn push buttons, run by its own nested loop while its
// owner is disabled. Dialog is the portable part (controls, keyboard
// navigation, results, the optional cancellation context and the painting);
// a DialogRunner of the platform shell puts it on the screen.
//
// Control 1 is the accepting (default) button; control 2, Escape or closing
// the window ends the dialog as not accepted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/winui/canvas.h"

namespace velto::winui {

inline constexpr int kAcceptID = 1;
inline constexpr int kCancelID = 2;

enum class ControlKind { Label, Edit, Password, Button, Check, Radio };

struct DialogControl {
  int id = 0;
  ControlKind kind = ControlKind::Label;
  std::string text;  // label, button caption or edit content
  Rect bounds;       // layout units
  bool visible = true;
  bool enabled = true;
  bool checked = false;  // check boxes and radio buttons

  bool TabStop() const { return kind != ControlKind::Label; }
  bool IsEdit() const { return kind == ControlKind::Edit || kind == ControlKind::Password; }
};

class Dialog {
 public:
  Dialog(std::string title, int width, int height);

  const std::string& Title() const { return title_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Building (before the dialog runs).
  DialogControl& Add(int id, ControlKind kind, std::string text, const Rect& bounds);
  // A check box 26 units high.
  DialogControl& Check(int id, std::string text, bool checked, int x, int y, int w);
  bool Checked(int id) const;
  // Sets a check box's or radio button's state (radio buttons are set by
  // the dialog's own code, never by a click).
  void SetChecked(int id, bool checked);
  void Show(const std::vector<int>& ids, bool visible);

  DialogControl* Control(int id);
  const DialogControl* Control(int id) const;
  const std::vector<DialogControl>& Controls() const { return controls_; }
  std::string Text(int id) const;
  // Changes a control's text; the shell hears of it through Changed so that
  // an edit box shows the new content.
  void SetText(int id, std::string text);
  // The shell reports what the user typed into an edit box (no Changed).
  void EditedText(int id, std::string text);

  // Which control has the keyboard focus (0: none).
  int Focus() const { return focus_; }
  void SetFocus(int id);

  // Buttons drawn highlighted although they are not pressed (page selectors).
  void SetActiveButton(int id, bool active);

  // The caller's hooks; each may be empty.
  std::function<void(int id)> action;                     // a button other than 2
  std::function<void(int id, int notification)> command;  // every command, first
  std::function<void(Canvas&)> paintExtra;                // after the background
  std::function<void()> tick;                             // every 200 ms
  // For the shell: a control changed (text, visibility, check) or the dialog
  // should be repainted.
  std::function<void(int id)> changed;

  // A context whose end closes the dialog as not accepted (seen by the next
  // tick at the latest).
  void Bind(base::Context ctx) { ctx_ = std::move(ctx); }
  bool ContextEnded() const { return ctx_ && ctx_->IsDone(); }

  // Ends the dialog; once only. With an ended context the result is false
  // whatever was asked.
  void Close(bool accepted);
  bool Done() const { return done_; }
  bool Accepted() const { return accepted_; }

  // Events from the shell.
  // A button press (notification 0) or a control notification.
  void Command(int id, int notification = 0);
  // The 200 ms timer.
  void Tick();
  // A key press with its W3C code; true when the dialog used it (Tab and
  // Shift+Tab between tab stops, Enter for the focused or default button,
  // Escape to cancel, Space for the focused button or check box).
  bool Key(std::string_view code, bool shift);
  // A left click at a point in layout units: presses the button or toggles
  // the check box there, and gives it the focus. True when one was hit.
  bool Click(int x, int y);
  // The button drawn pressed while the pointer holds it (0: none).
  void SetPressed(int id);

  // The background in Dialog, the extra content, the labels and the buttons.
  void Paint(Canvas& canvas) const;

 private:
  void notify(int id) const;
  void moveFocus(bool backwards);
  void paintButton(Canvas& canvas, const DialogControl& button) const;

  std::string title_;
  int width_;
  int height_;
  std::vector<DialogControl> controls_;
  std::vector<int> activeButtons_;
  int focus_ = 0;
  int pressed_ = 0;
  bool done_ = false;
  bool accepted_ = false;
  std::optional<base::Context> ctx_;
};

// Puts a dialog on the screen and runs it to its end; returns the result.
// A dialog that cannot be shown ends as not accepted.
class DialogRunner {
 public:
  virtual ~DialogRunner() = default;
  virtual bool Run(Dialog& dialog) = 0;
};

// The dialogs that are open, innermost last (a consent question is placed
// above whatever dialog is open). The runner pushes and pops.
std::vector<Dialog*>& ModalStack();

// A one-line text prompt ("保存" / "取消"). A validator's error keeps the
// dialog open with its message under the edit box. Returns the text exactly
// as typed, or nothing when cancelled.
using TextValidator = std::function<base::Error(const std::string& text)>;
std::optional<std::string> PromptText(DialogRunner& runner, std::string title, std::string label,
                                      std::string initial, bool password,
                                      TextValidator validator = nullptr);

// A yes/no question bound to ctx: its end counts as a refusal.
bool Consent(DialogRunner& runner, const base::Context& ctx, std::string title, std::string text);

// The question asked before a staged update is installed, in the named theme
// (which becomes the current one), answered as a refusal after 300 seconds.
bool ConfirmUpdateWithTheme(DialogRunner& runner, std::string_view version, std::string_view notes,
                            std::string_view themeName);

}  // namespace velto::winui
