// The settings dialog: one edit box that sets either a custom temporary PIN
// or the signaling server address. A store's refusal stays in the dialog
// under the edit box; a saved value closes it. The shell owns the window and
// the edit control and reports what the user typed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/discovery/config/config.h"
#include "internal/winui/canvas.h"

namespace velto::winui {

inline constexpr int kSettingsWidth = 440;
inline constexpr int kSettingsHeight = 210;
inline constexpr int kSettingsEditID = 201;
inline constexpr const char* kSettingsEditFailedText = "无法创建设置输入框";

// Where the shell places the edit box (layout units).
inline constexpr Rect kSettingsEditBounds{34, 68, 372, 24};

enum class SettingsKind { PIN, SignalServer };

class SettingsDialog {
 public:
  // Keyboard focus: the edit box or one of the two drawn buttons.
  enum Focus { EditFocus = 0, SaveFocus = 1, CancelFocus = 2 };

  SettingsDialog(std::shared_ptr<discovery::Config> config, SettingsKind kind);

  SettingsKind Kind() const { return kind_; }
  std::string Title() const;
  std::string Label() const;
  // The edit box's limit in characters and whether it takes digits only.
  size_t MaxLength() const { return kind_ == SettingsKind::PIN ? 6 : 2048; }
  bool DigitsOnly() const { return kind_ == SettingsKind::PIN; }

  // The edit box's content: the current value when the dialog opens.
  const std::string& Text() const { return text_; }
  void EditedText(std::string text) { text_ = std::move(text); }
  const std::string& ErrorText() const { return errorText_; }
  int CurrentFocus() const { return focus_; }
  bool Closed() const { return closed_; }

  // The shell's hooks; each may be empty.
  std::function<void()> repaint;           // this dialog
  std::function<void()> saved;             // the launcher shows the new value
  std::function<void()> close;             // destroy the window (once)
  std::function<void(int focus)> focusTo;  // 0: into the edit box, else the window

  // Hands the trimmed text to the store: the PIN to SetPIN, the address to
  // SetSignalServer (empty means LAN only). True when it was taken.
  bool Save();
  // Key-down with its W3C code; true when the dialog used it.
  bool Key(std::string_view code, bool shift);
  // A left-button release in layout units.
  void Click(int x, int y);
  // The edit box took the keyboard by itself (a click into it): the drawn
  // buttons lose the focus ring.
  void EditFocused();
  void Paint(Canvas& canvas) const;

 private:
  void finish();

  std::shared_ptr<discovery::Config> config_;
  SettingsKind kind_;
  std::string text_;
  std::string errorText_;
  int focus_ = EditFocus;
  bool closed_ = false;
};

}  // namespace velto::winui
