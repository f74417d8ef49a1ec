/*
 * Builds the two-page settings dialog, reacts to its controls and writes the result to the shared
 * configuration. The constructor takes a snapshot into pending_ and fills the dialog from it;
 * clicks then reach onAction, which changes pages, opens prompts or records radio choices in
 * pending_. Check boxes and the folder text stay in the dialog until save reads them. save creates
 * the folder and sets the auto-start entry before it updates the store, and closes the dialog only
 * on success. Ticks keep the theme radios in step with the store.
 */
#include "internal/winui/preferences.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/unicode_space.h"
#include "internal/protocol/pin_hash.h"

namespace velto::winui {
namespace {

// One radio button: label is the text shown, value is the string kept in the configuration.
struct Choice {
  const char* label;
  const char* value;
};

// The position is the offset from kPrefPolicyFirst, so row 2 is control 32 and stores
// "same_account_only". Reordering rows changes which ID stands for which value.
constexpr std::array<Choice, 4> kPolicies{{
    {"允许任意账号连接", "allow_any"},
    {"非同账号连接时需被控端手动同意", "manual_confirm_non_same"},
    {"仅允许同账号连接", "same_account_only"},
    {"不允许任何连接", "deny_all"},
}};

// Offsets from kPrefAuthFirst. Row 0 must stay the mode that needs no security PIN, because
// selectAuth falls back to it.
constexpr std::array<Choice, 3> kAuthModes{{
    {"仅使用临时密码", "temp_only"},
    {"仅使用安全密码", "security_only"},
    {"使用临时密码和安全密码", "both"},
}};

const std::vector<int>& basicControls() {
  static const std::vector<int> ids{
      kPrefAutoStart, kPrefPreventSleep, kPrefAutoUpdate, kPrefOnlineNotify, kPrefFolderLabel,
      kPrefFolder,    kPrefBrowse,       kPrefThemeLabel, kPrefDark,         kPrefLight};
  return ids;
}

// The radio IDs are spelled out here, so a row added to kPolicies or kAuthModes needs its ID added
// too, or showPage would not hide it. The status label, save and cancel are in neither list and
// stay visible on both pages.
const std::vector<int>& securityControls() {
  static const std::vector<int> ids{
      kPrefPolicyFirst,    kPrefPolicyFirst + 1, kPrefPolicyFirst + 2, kPrefPolicyFirst + 3,
      kPrefAuthFirst,      kPrefAuthFirst + 1,   kPrefAuthFirst + 2,   kPrefChangePIN,
      kPrefSaveHistoryPIN, kPrefSecondFactor};
  return ids;
}

}  // namespace

// The size is counted in bytes. Six full-width digits take 18 bytes in UTF-8 and fail the length
// test; two of them take exactly six bytes and fail the digit test instead.
base::Error ValidateSecurityPIN(const std::string& pin) {
  if (pin.size() != 6) return base::MakeError(kInvalidSecurityPINText);
  for (char c : pin) {
    if (c < '0' || c > '9') return base::MakeError(kInvalidSecurityPINText);
  }
  return {};
}

base::Error MakePrivateFolders(const std::string& folder) {
  namespace fs = std::filesystem;
  fs::path target(folder);
  // Walk down from the root so that only the folders made here are narrowed
  // to the owner; an existing parent keeps its permissions.
  fs::path at;
  for (const fs::path& part : target) {
    at /= part;
    std::error_code ec;
    // The error code is not looked at here: a path that cannot be examined counts as absent, and
    // create_directory then reports the real reason.
    if (fs::is_directory(at, ec)) continue;
    bool made = fs::create_directory(at, ec);
    if (ec) return base::MakeError(ec.message());
    // A folder another process made meanwhile keeps its permissions; a file
    // system without permissions is not an error.
    if (made) fs::permissions(at, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  std::error_code ec;
  // The final check decides the outcome for the whole path. It also refuses an empty folder, for
  // which the loop above never runs.
  if (!fs::is_directory(target, ec)) {
    return base::MakeError(folder + " is not a folder");
  }
  return {};
}

// config must not be null. pending_ is read through the member config_, which is declared earlier
// and so already set; the parameter has been moved from by then.
Preferences::Preferences(std::shared_ptr<discovery::Config> config, DialogRunner& runner,
                         PreferencesHooks hooks)
    : config_(std::move(config)),
      runner_(runner),
      hooks_(std::move(hooks)),
      pending_(config_->Snapshot()),
      dialog_("Velto · 设置", 600, 510) {
  build();
}

void Preferences::build() {
  Dialog& d = dialog_;
  d.Add(kPrefBasicPage, ControlKind::Button, "基本设置", Rect{24, 18, 265, 34});
  d.Add(kPrefSecurityPage, ControlKind::Button, "安全设置", Rect{310, 18, 265, 34});
  d.SetActiveButton(kPrefBasicPage, true);
  d.Check(kPrefAutoStart, "开机自动启动", pending_.autoStart, 28, 78, 530);
  d.Check(kPrefPreventSleep, "防止电脑休眠", pending_.preventSleep, 28, 119, 530);
  d.Check(kPrefAutoUpdate, "开启自动更新", pending_.autoUpdate, 28, 160, 530);
  d.Check(kPrefOnlineNotify, "常用设备上线提醒", pending_.onlineNotify, 28, 201, 530);
  d.Add(kPrefFolderLabel, ControlKind::Label, "文件传输目录", Rect{28, 251, 520, 25});
  d.Add(kPrefFolder, ControlKind::Edit, pending_.fileTransferDir, Rect{28, 285, 430, 30});
  d.Add(kPrefBrowse, ControlKind::Button, "浏览", Rect{470, 283, 100, 33});
  d.Add(kPrefThemeLabel, ControlKind::Label, "界面皮肤（立即生效）", Rect{28, 335, 540, 26});
  // Any stored theme other than "light" shows as dark, the same rule syncTheme applies.
  d.Add(kPrefDark, ControlKind::Radio, "深色模式", Rect{28, 373, 220, 28}).checked =
      pending_.theme != "light";
  d.Add(kPrefLight, ControlKind::Radio, "浅色模式", Rect{278, 373, 220, 28}).checked =
      pending_.theme == "light";
  // Rows are 32 apart: the policies sit at y 72 to 168 and the modes below start at 220. A stored
  // value that matches no row leaves its group with nothing checked.
  for (int i = 0; i < static_cast<int>(kPolicies.size()); ++i) {
    d.Add(kPrefPolicyFirst + i, ControlKind::Radio, kPolicies[i].label,
          Rect{28, 72 + 32 * i, 540, 28})
        .checked = pending_.accessPolicy == kPolicies[i].value;
  }
  for (int i = 0; i < static_cast<int>(kAuthModes.size()); ++i) {
    d.Add(kPrefAuthFirst + i, ControlKind::Radio, kAuthModes[i].label,
          Rect{28, 220 + 32 * i, 360, 28})
        .checked = pending_.authMode == kAuthModes[i].value;
  }
  d.Add(kPrefChangePIN, ControlKind::Button, "修改安全密码", Rect{406, 250, 164, 32});
  d.Check(kPrefSaveHistoryPIN, "保存历史连接密码", pending_.saveHistoryPIN, 28, 333, 540);
  d.Check(kPrefSecondFactor, "开启二级验证（他人连接时修改安全设置需本机确认）",
          pending_.secondFactorEnabled, 28, 374, 550);
  d.Add(kPrefStatus, ControlKind::Label, "", Rect{28, 414, 540, 36});
  d.Add(kAcceptID, ControlKind::Button, "保存", Rect{354, 463, 100, 32});
  d.Add(kCancelID, ControlKind::Button, "取消", Rect{470, 463, 100, 32});
  d.Show(securityControls(), false);
  // Both callbacks capture this, so they hold only while the object stays alive at the same
  // address.
  d.action = [this](int id) { onAction(id); };
  d.tick = [this] { syncTheme(); };
}

bool Preferences::Run(const base::Context& ctx) {
  dialog_.Bind(ctx);
  return runner_.Run(dialog_);
}

void Preferences::onAction(int id) {
  if (id == kPrefBasicPage || id == kPrefSecurityPage) {
    int page = id == kPrefSecurityPage ? 1 : 0;
    // Consent is asked on arrival from the other page, not when the button is pressed again on the
    // security page itself.
    if (page == 1 && page_ != 1) {
      if (!hooks_.securityConsent || !hooks_.securityConsent()) return;
    }
    // Never cleared again: after a return to the basic page, save still asks for consent and still
    // writes the security fields.
    if (page == 1) securityOpened_ = true;
    showPage(page);
    return;
  }
  if (id == kPrefBrowse) {
    if (!hooks_.browseFolder) return;
    std::string folder = hooks_.browseFolder();
    // An empty result means nothing was picked, and the typed folder stays.
    if (!folder.empty()) dialog_.SetText(kPrefFolder, std::move(folder));
    return;
  }
  if (id == kPrefDark || id == kPrefLight) {
    std::string theme = id == kPrefLight ? "light" : "dark";
    if (hooks_.setTheme) {
      hooks_.setTheme(theme);
    } else {
      config_->SetTheme(theme);
    }
    // Reads the theme back from the store rather than trusting the click, so the radios show what
    // is really in force.
    syncTheme();
    return;
  }
  if (id >= kPrefPolicyFirst && id < kPrefPolicyFirst + static_cast<int>(kPolicies.size())) {
    selectPolicy(id);
    return;
  }
  if (id >= kPrefAuthFirst && id < kPrefAuthFirst + static_cast<int>(kAuthModes.size())) {
    selectAuth(id);
    return;
  }
  if (id == kPrefChangePIN) {
    PromptSecurityPIN();
    return;
  }
  // Cancel has no branch here and nothing needs undoing, since pending_ is simply dropped with the
  // object.
  if (id == kAcceptID) save();
}

void Preferences::showPage(int page) {
  page_ = page;
  dialog_.SetActiveButton(kPrefBasicPage, page == 0);
  dialog_.SetActiveButton(kPrefSecurityPage, page == 1);
  dialog_.Show(page == 0 ? securityControls() : basicControls(), false);
  dialog_.Show(page == 0 ? basicControls() : securityControls(), true);
}

// Runs on ticks as well as after a click, and touches a radio only when it is wrong. With "dark"
// stored and the light radio checked, light is false, so the first line unchecks light and the
// second checks dark.
void Preferences::syncTheme() {
  bool light = config_->Snapshot().theme == "light";
  if (dialog_.Checked(kPrefLight) != light) dialog_.SetChecked(kPrefLight, light);
  if (dialog_.Checked(kPrefDark) == light) dialog_.SetChecked(kPrefDark, !light);
}

// id must lie in the policy range, which onAction has checked; it is used as an array index
// without another test.
void Preferences::selectPolicy(int id) {
  pending_.accessPolicy = kPolicies[id - kPrefPolicyFirst].value;
  for (int i = 0; i < static_cast<int>(kPolicies.size()); ++i) {
    dialog_.SetChecked(kPrefPolicyFirst + i, kPrefPolicyFirst + i == id);
  }
}

void Preferences::selectAuth(int id) {
  // A mode that needs the security PIN is never saved without one.
  if (id != kPrefAuthFirst && pending_.securityPINHash.empty() && !PromptSecurityPIN()) {
    id = kPrefAuthFirst;
  }
  pending_.authMode = kAuthModes[id - kPrefAuthFirst].value;
  for (int i = 0; i < static_cast<int>(kAuthModes.size()); ++i) {
    dialog_.SetChecked(kPrefAuthFirst + i, kPrefAuthFirst + i == id);
  }
}

bool Preferences::PromptSecurityPIN() {
  std::optional<std::string> pin =
      PromptText(runner_, "设置安全密码", "请输入 6 位数字安全密码", "", true, ValidateSecurityPIN);
  if (!pin) return false;
  // Only the hash is kept. The authentication mode is left as it is, so changing the PIN alone
  // does not switch modes.
  pending_.securityPINHash = protocol::HashPIN(*pin);
  return true;
}

void Preferences::save() {
  // A refusal returns before anything is read or changed and shows no status text.
  if (securityOpened_ && (!hooks_.securityConsent || !hooks_.securityConsent())) return;
  bool autoStart = dialog_.Checked(kPrefAutoStart);
  // Taken from the store before the entry is touched, so that a failed update can put the old
  // setting back.
  bool previousAutoStart = config_->Snapshot().autoStart;
  std::string folder(base::TrimSpace(dialog_.Text(kPrefFolder)));
  // An empty or blank folder is not absolute either and gets the same message.
  if (!std::filesystem::path(folder).is_absolute()) {
    dialog_.SetText(kPrefStatus, kFolderNotAbsoluteText);
    return;
  }
  base::Error err = hooks_.makeFolder ? hooks_.makeFolder(folder) : MakePrivateFolders(folder);
  if (err) {
    dialog_.SetText(kPrefStatus, err.Message());
    return;
  }
  if (hooks_.setAutoStart) {
    if (base::Error autoErr = hooks_.setAutoStart(autoStart)) {
      dialog_.SetText(kPrefStatus, autoErr.Message());
      return;
    }
  }
  discovery::ConfigData edited = pending_;
  edited.autoStart = autoStart;
  edited.preventSleep = dialog_.Checked(kPrefPreventSleep);
  edited.autoUpdate = dialog_.Checked(kPrefAutoUpdate);
  edited.onlineNotify = dialog_.Checked(kPrefOnlineNotify);
  edited.fileTransferDir = folder;
  edited.saveHistoryPIN = dialog_.Checked(kPrefSaveHistoryPIN);
  edited.secondFactorEnabled = dialog_.Checked(kPrefSecondFactor);
  bool security = securityOpened_;
  // Copies field by field into the store's current record. Assigning edited as a whole would bring
  // back the theme from the opening snapshot and undo one applied since.
  err = config_->Update([&](discovery::ConfigData& d) {
    d.autoStart = edited.autoStart;
    d.preventSleep = edited.preventSleep;
    d.autoUpdate = edited.autoUpdate;
    d.onlineNotify = edited.onlineNotify;
    d.fileTransferDir = edited.fileTransferDir;
    if (security) {
      d.accessPolicy = edited.accessPolicy;
      d.authMode = edited.authMode;
      d.securityPINHash = edited.securityPINHash;
      d.saveHistoryPIN = edited.saveHistoryPIN;
      d.secondFactorEnabled = edited.secondFactorEnabled;
    }
    return base::Error{};
  });
  if (err) {
    // The system entry was changed before the store refused, so it is set back to match what the
    // store still holds. The created folder stays.
    if (hooks_.setAutoStart) hooks_.setAutoStart(previousAutoStart);
    dialog_.SetText(kPrefStatus, err.Message());
    return;
  }
  dialog_.Close(true);
}

}  // namespace velto::winui
