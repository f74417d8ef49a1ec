/*
 * Keeps the state and behaviour of a modal dialog apart from the window that shows it. Controls
 * sit in one vector and are found by id; Key, Click, Command and Tick bring input in. Presses meet
 * in Command, which calls the command hook, then closes on id 2 or passes the id to the action
 * hook, and that hook decides whether to call Close. Changes go out through the changed hook so
 * that the shell can redraw. The helpers at the end build a Dialog on the stack, set its hooks and
 * hand it to a DialogRunner.
 */
#include "internal/winui/dialog.h"

#include <algorithm>
#include <chrono>

namespace velto::winui {

Dialog::Dialog(std::string title, int width, int height)
    : title_(std::move(title)), width_(width), height_(height) {}

// The returned reference points into controls_, so it is good only until the next Add, which may
// move the vector. Ids are not checked for duplicates: a lookup finds the first control added with
// that id.
DialogControl& Dialog::Add(int id, ControlKind kind, std::string text, const Rect& bounds) {
  DialogControl control;
  control.id = id;
  control.kind = kind;
  control.text = std::move(text);
  control.bounds = bounds;
  controls_.push_back(std::move(control));
  return controls_.back();
}

DialogControl& Dialog::Check(int id, std::string text, bool checked, int x, int y, int w) {
  DialogControl& box = Add(id, ControlKind::Check, std::move(text), Rect{x, y, w, 26});
  box.checked = checked;
  return box;
}

bool Dialog::Checked(int id) const {
  const DialogControl* control = Control(id);
  return control && control->checked;
}

// Reports the change but issues no Command, so a dialog may call this from its action hook without
// setting that hook off again.
void Dialog::SetChecked(int id, bool checked) {
  if (DialogControl* control = Control(id)) {
    control->checked = checked;
    notify(id);
  }
}

void Dialog::Show(const std::vector<int>& ids, bool visible) {
  for (int id : ids) {
    if (DialogControl* control = Control(id)) {
      control->visible = visible;
      // A hidden control must give up the focus, because Key acts on the focused control without
      // testing whether it is visible.
      if (!visible && focus_ == id) focus_ = 0;
      notify(id);
    }
  }
}

DialogControl* Dialog::Control(int id) {
  for (DialogControl& control : controls_) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

const DialogControl* Dialog::Control(int id) const {
  // Shares the search with the other overload, which writes nothing, so casting away const changes
  // no state.
  return const_cast<Dialog*>(this)->Control(id);
}

std::string Dialog::Text(int id) const {
  const DialogControl* control = Control(id);
  return control ? control->text : std::string();
}

void Dialog::SetText(int id, std::string text) {
  if (DialogControl* control = Control(id)) {
    control->text = std::move(text);
    notify(id);
  }
}

void Dialog::EditedText(int id, std::string text) {
  // The text came from the edit box itself; a notify here would send the shell its own text back
  // while the user types.
  if (DialogControl* control = Control(id)) control->text = std::move(text);
}

void Dialog::SetFocus(int id) {
  const DialogControl* control = Control(id);
  // A refused request leaves the focus where it was. Labels are refused too, as they are no tab
  // stops.
  if (!control || !control->visible || !control->enabled || !control->TabStop()) return;
  const int before = focus_;
  focus_ = id;
  if (before != id) {
    notify(before);
    notify(id);
  }
}

// Adds an id only if it is absent, so a single erase is enough to remove it.
void Dialog::SetActiveButton(int id, bool active) {
  auto at = std::find(activeButtons_.begin(), activeButtons_.end(), id);
  if (active && at == activeButtons_.end()) activeButtons_.push_back(id);
  if (!active && at != activeButtons_.end()) activeButtons_.erase(at);
  notify(id);
}

void Dialog::Close(bool accepted) {
  // The first call fixes the result. Later ones must not turn a refusal into an acceptance, or the
  // reverse.
  if (done_) return;
  if (ContextEnded()) accepted = false;
  accepted_ = accepted;
  // Set before notify, so the changed hook sees a finished dialog and a nested Close returns at
  // once.
  done_ = true;
  notify(0);
}

void Dialog::Command(int id, int notification) {
  if (command) command(id, notification);
  // Tested after the command hook because that hook may have closed the dialog. Control
  // notifications (non-zero) stop here and reach neither Close nor action.
  if (done_ || notification != 0) return;
  if (id == kCancelID) {
    Close(false);
    return;
  }
  if (action) action(id);
}

void Dialog::Tick() {
  if (done_) return;
  if (ContextEnded()) {
    Close(false);
    return;
  }
  if (tick) tick();
}

void Dialog::moveFocus(bool backwards) {
  std::vector<int> stops;
  for (const DialogControl& control : controls_) {
    if (control.TabStop() && control.visible && control.enabled) stops.push_back(control.id);
  }
  if (stops.empty()) return;
  auto at = std::find(stops.begin(), stops.end(), focus_);
  size_t index = 0;
  if (at == stops.end()) {
    // Without a current stop, Tab begins at the first one and Shift+Tab at the last.
    index = backwards ? stops.size() - 1 : 0;
  } else {
    const size_t current = static_cast<size_t>(at - stops.begin());
    // Adding the size before subtracting keeps the unsigned value from wrapping below zero. With
    // three stops, going back from 0 gives (0 + 3 - 1) % 3 = 2, and going on from 2 gives 3 % 3 =
    // 0.
    index = backwards ? (current + stops.size() - 1) % stops.size() : (current + 1) % stops.size();
  }
  SetFocus(stops[index]);
}

bool Dialog::Key(std::string_view code, bool shift) {
  if (done_) return false;
  const DialogControl* focused = Control(focus_);
  if (code == "Tab") {
    moveFocus(shift);
    return true;
  }
  if (code == "Escape") {
    Command(kCancelID);
    return true;
  }
  if (code == "Enter" || code == "NumpadEnter") {
    // A focused button takes Enter before the default one does, so Enter on button 2 cancels.
    if (focused && focused->kind == ControlKind::Button && focused->enabled) {
      Command(focused->id);
    } else if (const DialogControl* accept = Control(kAcceptID);
               accept && accept->visible && accept->enabled) {
      Command(kAcceptID);
    }
    return true;
  }
  // Space in an edit box is left unused and returns false, so that it can still be typed.
  if (code == "Space" && focused && !focused->IsEdit()) {
    if (focused->kind == ControlKind::Check) {
      // Toggled before Command, so the action hook already reads the new state.
      Control(focus_)->checked = !focused->checked;
      notify(focus_);
      Command(focus_);
    } else {
      Command(focused->id);
    }
    return true;
  }
  return false;
}

// Controls are tried in the order they were added and the first match wins. Labels and edit boxes
// never count as hit.
bool Dialog::Click(int x, int y) {
  if (done_) return false;
  for (DialogControl& control : controls_) {
    if (!control.visible || !control.enabled || !control.bounds.Contains(x, y)) continue;
    if (control.kind == ControlKind::Button) {
      SetFocus(control.id);
      Command(control.id);
      return true;
    }
    if (control.kind == ControlKind::Check) {
      control.checked = !control.checked;
      SetFocus(control.id);
      notify(control.id);
      Command(control.id);
      return true;
    }
    // Only reports the press; the action hook has to move the mark with SetChecked.
    if (control.kind == ControlKind::Radio) {
      SetFocus(control.id);
      Command(control.id);
      return true;
    }
  }
  return false;
}

void Dialog::SetPressed(int id) {
  if (pressed_ == id) return;
  const int before = pressed_;
  pressed_ = id;
  // Both buttons look different now, the released one and the newly held one.
  notify(before);
  notify(id);
}

void Dialog::notify(int id) const {
  if (changed) changed(id);
}

void Dialog::paintButton(Canvas& canvas, const DialogControl& button) const {
  const Theme& theme = CurrentTheme();
  const bool highlighted =
      button.id == kAcceptID || button.id == pressed_ ||
      std::find(activeButtons_.begin(), activeButtons_.end(), button.id) != activeButtons_.end();
  const Rect px = ScaleRect(button.bounds, canvas.Dpi());
  canvas.FillPixels(px, highlighted ? theme.accent : theme.border);
  // The second fill leaves a border of one device pixel at any scale. At 144 dpi a button of 120
  // by 34 units covers 180 by 51 pixels, and its inside 178 by 49.
  canvas.FillPixels(Rect{px.x + 1, px.y + 1, px.w - 2, px.h - 2},
                    highlighted ? theme.selection : theme.card);
  canvas.Text(button.text, FontStyle::Button, button.bounds,
              button.enabled ? theme.text : theme.disabled, TextAlign::Centre);
  // The size test keeps the ring at least one pixel wide and high.
  if (button.id == focus_ && px.w > 8 && px.h > 8) {
    // The focus ring: a one-pixel frame four pixels inside the button.
    const Rect ring{px.x + 4, px.y + 4, px.w - 8, px.h - 8};
    canvas.FillPixels(Rect{ring.x, ring.y, ring.w, 1}, theme.text);
    canvas.FillPixels(Rect{ring.x, ring.y + ring.h - 1, ring.w, 1}, theme.text);
    canvas.FillPixels(Rect{ring.x, ring.y, 1, ring.h}, theme.text);
    canvas.FillPixels(Rect{ring.x + ring.w - 1, ring.y, 1, ring.h}, theme.text);
  }
}

void Dialog::Paint(Canvas& canvas) const {
  const Theme& theme = CurrentTheme();
  canvas.Fill(Rect{0, 0, width_, height_}, theme.dialog);
  // Runs between the background and the controls, so extra content cannot cover labels or buttons.
  // Edit boxes, check boxes and radio buttons are not drawn here.
  if (paintExtra) paintExtra(canvas);
  for (const DialogControl& control : controls_) {
    if (!control.visible) continue;
    if (control.kind == ControlKind::Label) {
      canvas.Paragraph(control.text, FontStyle::Normal, control.bounds, theme.dialogText);
    } else if (control.kind == ControlKind::Button) {
      paintButton(canvas, control);
    }
  }
}

std::vector<Dialog*>& ModalStack() {
  static std::vector<Dialog*> stack;
  return stack;
}

namespace {

constexpr int kPromptLabel = 10;
constexpr int kPromptEdit = 11;
constexpr int kPromptError = 12;
constexpr int kConsentText = 10;

}  // namespace

std::optional<std::string> PromptText(DialogRunner& runner, std::string title, std::string label,
                                      std::string initial, bool password, TextValidator validator) {
  Dialog dialog(std::move(title), 440, 200);
  dialog.Add(kPromptLabel, ControlKind::Label, std::move(label), Rect{24, 20, 392, 30});
  dialog.Add(kPromptEdit, password ? ControlKind::Password : ControlKind::Edit, std::move(initial),
             Rect{24, 57, 392, 29});
  dialog.Add(kPromptError, ControlKind::Label, "", Rect{24, 94, 392, 35});
  dialog.Add(kAcceptID, ControlKind::Button, "保存", Rect{220, 147, 90, 32});
  dialog.Add(kCancelID, ControlKind::Button, "取消", Rect{326, 147, 90, 32});
  std::optional<std::string> result;
  // Captures by reference, which holds because dialog and result outlive the Run call below.
  dialog.action = [&](int id) {
    if (id != kAcceptID) return;
    std::string text = dialog.Text(kPromptEdit);
    if (validator) {
      // An error leaves result empty and the dialog open for another try.
      if (base::Error err = validator(text)) {
        dialog.SetText(kPromptError, err.Message());
        return;
      }
    }
    result = std::move(text);
    dialog.Close(true);
  };
  // With the focus in the edit box, Enter falls through to the default button and saves.
  dialog.SetFocus(kPromptEdit);
  if (!runner.Run(dialog)) return std::nullopt;
  return result;
}

bool Consent(DialogRunner& runner, const base::Context& ctx, std::string title, std::string text) {
  Dialog dialog(std::move(title), 460, 186);
  dialog.Add(kConsentText, ControlKind::Label, std::move(text), Rect{24, 22, 412, 70});
  dialog.Add(kAcceptID, ControlKind::Button, "允许 / 确认", Rect{180, 126, 120, 34});
  dialog.Add(kCancelID, ControlKind::Button, "拒绝 / 暂不", Rect{316, 126, 120, 34});
  dialog.Bind(ctx);
  dialog.action = [&dialog](int id) {
    if (id == kAcceptID) dialog.Close(true);
  };
  return runner.Run(dialog) && dialog.Accepted();
}

bool ConfirmUpdateWithTheme(DialogRunner& runner, std::string_view version, std::string_view notes,
                            std::string_view themeName) {
  // Set before the dialog is painted, and left in force afterwards.
  SetCurrentTheme(themeName);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(300));
  std::string text = "安装 Velto ";
  text.append(version);
  text.append("？\n");
  text.append(notes);
  const bool accepted = Consent(runner, ctx, "Velto 更新", std::move(text));
  cancel();
  return accepted;
}

}  // namespace velto::winui
