// The preferences dialog: two pages ("基本设置" and "安全设置") over a pending
// copy of the configuration. The security page's choices reach the store only
// through "保存", and only when that page was opened (behind the local
// user's consent); the theme is applied at once and survives "取消".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/config/config.h"
#include "internal/discovery/config/config_data.h"
#include "internal/winui/dialog.h"

namespace velto::winui {

// Control IDs of the preferences dialog.
inline constexpr int kPrefBasicPage = 10;
inline constexpr int kPrefSecurityPage = 11;
inline constexpr int kPrefAutoStart = 20;
inline constexpr int kPrefPreventSleep = 21;
inline constexpr int kPrefAutoUpdate = 22;
inline constexpr int kPrefOnlineNotify = 23;
inline constexpr int kPrefFolderLabel = 24;
inline constexpr int kPrefFolder = 25;
inline constexpr int kPrefBrowse = 26;
inline constexpr int kPrefThemeLabel = 27;
inline constexpr int kPrefDark = 28;
inline constexpr int kPrefLight = 29;
inline constexpr int kPrefPolicyFirst = 30;  // 30 to 33
inline constexpr int kPrefAuthFirst = 40;    // 40 to 42
inline constexpr int kPrefChangePIN = 43;
inline constexpr int kPrefSaveHistoryPIN = 44;
inline constexpr int kPrefSecondFactor = 45;
inline constexpr int kPrefStatus = 60;

inline constexpr const char* kFolderNotAbsoluteText = "文件目录必须是绝对路径";
inline constexpr const char* kInvalidSecurityPINText = "请输入有效的 6 位数字密码";

// What the dialog needs from the launcher and the system. Empty hooks:
// consent is refused, nothing is browsed, the theme goes straight to the
// store, the auto-start entry is left alone, folders are created here.
struct PreferencesHooks {
  std::function<bool()> securityConsent;
  std::function<void(const std::string& theme)> setTheme;
  std::function<base::Error(bool enable)> setAutoStart;
  std::function<std::string()> browseFolder;
  std::function<base::Error(const std::string& folder)> makeFolder;
};

// The security PIN rule: exactly six characters, all ASCII digits.
base::Error ValidateSecurityPIN(const std::string& pin);

// Creates folder and its missing parents; the folders it creates are the
// owner's alone where the file system has permissions.
base::Error MakePrivateFolders(const std::string& folder);

class Preferences {
 public:
  // runner also runs the security PIN prompt above this dialog.
  Preferences(std::shared_ptr<discovery::Config> config, DialogRunner& runner,
              PreferencesHooks hooks);

  Dialog& Window() { return dialog_; }
  const discovery::ConfigData& Pending() const { return pending_; }
  int Page() const { return page_; }
  bool SecurityPageOpened() const { return securityOpened_; }

  // Runs the dialog bound to ctx; true when it was saved.
  bool Run(const base::Context& ctx);

  // The security PIN prompt; true when a PIN was entered (it goes into the
  // pending record only).
  bool PromptSecurityPIN();

 private:
  void build();
  void onAction(int id);
  void showPage(int page);
  void syncTheme();
  void selectPolicy(int id);
  void selectAuth(int id);
  void save();

  std::shared_ptr<discovery::Config> config_;
  DialogRunner& runner_;
  PreferencesHooks hooks_;
  discovery::ConfigData pending_;
  Dialog dialog_;
  int page_ = 0;
  bool securityOpened_ = false;
};

}  // namespace velto::winui
