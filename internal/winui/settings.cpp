#include "internal/winui/settings.h"

#include <utility>

#include "internal/base/unicode_space.h"
#include "internal/winui/theme.h"

namespace velto::winui {
namespace {

constexpr Rect kSaveButton{222, 153, 90, 36};
constexpr Rect kCancelButton{328, 153, 88, 36};

}  // namespace

SettingsDialog::SettingsDialog(std::shared_ptr<discovery::Config> config, SettingsKind kind)
    : config_(std::move(config)), kind_(kind) {
  text_ = kind_ == SettingsKind::PIN ? config_->PIN() : config_->Snapshot().signalServer;
}

std::string SettingsDialog::Title() const {
  return kind_ == SettingsKind::PIN ? "自定义临时密码" : "信令服务器设置";
}

std::string SettingsDialog::Label() const {
  return kind_ == SettingsKind::PIN ? "请输入 6 位数字临时密码"
                                    : "信令服务器 URL（留空可仅使用局域网）";
}

bool SettingsDialog::Save() {
  if (closed_) return false;
  std::string_view value = base::TrimSpace(text_);
  base::Error err =
      kind_ == SettingsKind::PIN ? config_->SetPIN(value) : config_->SetSignalServer(value);
  if (err) {
    errorText_ = err.Message();
    if (repaint) repaint();
    return false;
  }
  if (saved) saved();
  finish();
  return true;
}

void SettingsDialog::finish() {
  if (closed_) return;
  closed_ = true;
  if (close) close();
}

bool SettingsDialog::Key(std::string_view code, bool shift) {
  if (closed_) return false;
  if (code == "Tab") {
    focus_ = (focus_ + (shift ? 2 : 1)) % 3;
    if (focusTo) focusTo(focus_);
    if (repaint) repaint();
    return true;
  }
  if (code == "Enter" || code == "NumpadEnter") {
    if (focus_ == CancelFocus) {
      finish();
    } else {
      Save();
    }
    return true;
  }
  if (code == "Escape") {
    finish();
    return true;
  }
  if (code == "Space") {
    if (focus_ == EditFocus) return false;
    if (focus_ == SaveFocus) {
      Save();
    } else {
      finish();
    }
    return true;
  }
  return false;
}

void SettingsDialog::Click(int x, int y) {
  if (closed_) return;
  if (x >= 222 && x <= 311 && y >= 153 && y <= 188) {
    Save();
  } else if (x >= 328 && x <= 415 && y >= 153 && y <= 188) {
    finish();
  }
}

void SettingsDialog::EditFocused() {
  if (closed_ || focus_ == EditFocus) return;
  focus_ = EditFocus;
  if (repaint) repaint();
}

void SettingsDialog::Paint(Canvas& canvas) const {
  const Theme& theme = CurrentTheme();
  canvas.Fill(Rect{0, 0, kSettingsWidth, kSettingsHeight}, theme.dialog);
  canvas.Text(Label(), FontStyle::Normal, Rect{24, 23, 392, 27}, theme.dialogText, TextAlign::Left);
  canvas.Rounded(Rect{24, 60, 392, 41}, theme.card);
  canvas.Text(errorText_, FontStyle::Small, Rect{24, 106, 392, 32}, theme.error, TextAlign::Left);
  if (focus_ == SaveFocus) canvas.Rounded(Rect{220, 151, 94, 40}, theme.text);
  if (focus_ == CancelFocus) canvas.Rounded(Rect{326, 151, 92, 40}, theme.text);
  canvas.Button("保存", kSaveButton, true);
  canvas.Button("取消", kCancelButton, false);
}

}  // namespace velto::winui
