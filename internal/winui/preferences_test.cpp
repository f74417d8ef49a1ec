/*
 * Checks the preferences dialog from the PIN rule to the folders it creates, with scripted steps
 * in place of a user. Tests either queue scripts and call RunPreferences, which builds and runs a
 * whole dialog, or build a Preferences object and send commands to its window directly. The
 * fixture holds the configuration, the hooks and what the hooks recorded, so a test can compare
 * what the dialog shows, what is pending and what reached the store. Hooks are copied when
 * Preferences is built, so they must be replaced before that.
 */
#include "internal/winui/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/discovery/config/config_test_env.h"
#include "internal/protocol/pin_hash.h"

namespace velto::winui {
namespace {

namespace fs = std::filesystem;

// Plays the user's part: every dialog that runs (the preferences and any
// prompt opened from it) takes the next script; steps act on the dialog
// until it is done.
class ScriptedRunner final : public DialogRunner {
 public:
  using Step = std::function<void(Dialog&)>;
  void Then(std::vector<Step> steps) { scripts_.push_back(std::move(steps)); }

  // Scripts are used in the order dialogs open. A dialog with no script, or one still open after
  // its last step, is closed as cancelled, so the call always ends.
  bool Run(Dialog& dialog) override {
    titles.push_back(dialog.Title());
    std::vector<Step> steps;
    if (!scripts_.empty()) {
      // The script leaves the queue before its steps run. A step may open a prompt, which calls
      // Run again and must find the next script at the front.
      steps = std::move(scripts_.front());
      scripts_.pop_front();
    }
    for (const Step& step : steps) {
      // Steps after the dialog has closed are skipped.
      if (dialog.Done()) break;
      step(dialog);
      // A tick follows each step, so the dialog's periodic work, such as the theme sync, is
      // exercised too.
      dialog.Tick();
    }
    if (!dialog.Done()) dialog.Close(false);
    return dialog.Accepted();
  }

  std::vector<std::string> titles;

 private:
  std::deque<std::vector<Step>> scripts_;
};

ScriptedRunner::Step Press(int id) {
  return [id](Dialog& d) { d.Command(id); };
}
// Enters text as a user's edit, through EditedText rather than the SetText the dialog itself
// calls.
ScriptedRunner::Step Type(int id, std::string text) {
  return [id, text](Dialog& d) { d.EditedText(id, text); };
}
// Flips whatever state the control has, so the result depends on the stored value the dialog
// started from.
ScriptedRunner::Step Toggle(int id) {
  return [id](Dialog& d) { d.SetChecked(id, !d.Checked(id)); };
}

// The full-width digits look like six characters but take 18 bytes, and the padded entries show
// that the rule does not trim.
TEST(SecurityPINRuleTest, AcceptsExactlySixASCIIDigits) {
  struct Case {
    std::string pin;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"123456", true},
                                         {"000000", true},
                                         {"12345", false},
                                         {"1234567", false},
                                         {"", false},
                                         {"12345a", false},
                                         {" 12345", false},
                                         {"123456 ", false},
                                         {"１２３４５６", false},
                                         {"-12345", false}}) {
    base::Error err = ValidateSecurityPIN(c.pin);
    EXPECT_EQ(!err, c.ok) << c.pin;
    if (err) {
      EXPECT_EQ(err.Message(), "请输入有效的 6 位数字密码") << c.pin;
    }
  }
}

// Gives each test a loaded configuration and hooks that count or record their calls. The hooks
// read consent and autoStartError at call time, so a test can change the answers after the dialog
// is built.
class PreferencesTest : public discovery::testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    auto loaded = discovery::LoadConfig("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
    folder = (root_ / "transfer").string();
    hooks.securityConsent = [this] {
      ++consentAsked;
      return consent;
    };
    hooks.setAutoStart = [this](bool enable) {
      // Recorded before the result is returned, so a refused attempt appears in the list as well.
      autoStartCalls.push_back(enable);
      return autoStartError;
    };
  }

  // The status text is copied out because the dialog is destroyed on return, and a failed save is
  // then judged by it.
  bool RunPreferences() {
    Preferences prefs(config, runner, hooks);
    bool accepted = prefs.Run(base::Context::Background());
    status = prefs.Window().Text(kPrefStatus);
    return accepted;
  }

  std::shared_ptr<discovery::Config> config;
  ScriptedRunner runner;
  PreferencesHooks hooks;
  std::string folder;
  bool consent = true;
  int consentAsked = 0;
  std::vector<bool> autoStartCalls;
  base::Error autoStartError;
  std::string status;
};

// Follows the consent count through page changes: the refusal is the first request, the granted
// opening the second, and the return from the basic page the third.
TEST_F(PreferencesTest, SecurityPageOpensOnlyWithConsentAndSwapsTheVisibleControls) {
  Preferences prefs(config, runner, hooks);
  Dialog& d = prefs.Window();
  auto visible = [&](int id) { return d.Control(id)->visible; };
  EXPECT_TRUE(visible(kPrefAutoStart));
  EXPECT_FALSE(visible(kPrefPolicyFirst));
  EXPECT_FALSE(visible(kPrefSecondFactor));

  consent = false;
  d.Command(kPrefSecurityPage);
  EXPECT_EQ(prefs.Page(), 0);
  EXPECT_FALSE(prefs.SecurityPageOpened());
  EXPECT_FALSE(visible(kPrefPolicyFirst));

  consent = true;
  d.Command(kPrefSecurityPage);
  EXPECT_EQ(prefs.Page(), 1);
  EXPECT_TRUE(prefs.SecurityPageOpened());
  // The two lists are the complete security and basic pages; the status label and the save button
  // checked next belong to neither.
  for (int id : {30, 31, 32, 33, 40, 41, 42, 43, 44, 45}) EXPECT_TRUE(visible(id)) << id;
  for (int id : {20, 21, 22, 23, 24, 25, 26, 27, 28, 29}) EXPECT_FALSE(visible(id)) << id;
  EXPECT_TRUE(visible(kPrefStatus));
  EXPECT_TRUE(visible(kAcceptID));

  // Staying on the page asks nothing; coming back from the basic page asks
  // again.
  d.Command(kPrefSecurityPage);
  EXPECT_EQ(consentAsked, 2);
  d.Command(kPrefBasicPage);
  EXPECT_EQ(prefs.Page(), 0);
  EXPECT_TRUE(visible(kPrefAutoStart));
  EXPECT_FALSE(visible(kPrefPolicyFirst));
  EXPECT_EQ(consentAsked, 2);
  d.Command(kPrefSecurityPage);
  EXPECT_EQ(consentAsked, 3);
}

// Runs the same edits with the security page closed and then opened, and expects the basic fields
// to be saved both times but the security fields only the second time.
TEST_F(PreferencesTest, SavingWritesTheSecurityChoicesOnlyWhenThatPageWasOpened) {
  for (bool openSecurity : {false, true}) {
    SCOPED_TRACE(openSecurity);
    // Each round starts from the same stored values, because a successful save in the round before
    // has changed them. An Error is true on failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(config->Update([](discovery::ConfigData& d) {
      d.accessPolicy = "allow_any";
      d.saveHistoryPIN = true;
      d.secondFactorEnabled = false;
      d.preventSleep = false;
      return base::Error{};
    }));
    // The spaces around the folder must be trimmed by save; the stored path is compared with the
    // bare one below.
    std::vector<ScriptedRunner::Step> steps{Type(kPrefFolder, "  " + folder + "  "),
                                            Toggle(kPrefPreventSleep)};
    if (openSecurity) steps.push_back(Press(kPrefSecurityPage));
    // Set on the hidden page either way: only an opened page counts.
    steps.push_back([](Dialog& d) {
      d.Command(kPrefPolicyFirst + 3);
      d.SetChecked(kPrefSaveHistoryPIN, false);
      d.SetChecked(kPrefSecondFactor, true);
    });
    steps.push_back(Press(kAcceptID));
    runner.Then(steps);
    ASSERT_TRUE(RunPreferences()) << status;

    discovery::ConfigData saved = config->Snapshot();
    EXPECT_EQ(saved.fileTransferDir, folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(saved.preventSleep);
    EXPECT_EQ(saved.accessPolicy, openSecurity ? "deny_all" : "allow_any");
    // The step switched this off in both rounds, so it stays true in the store only while the page
    // was closed.
    EXPECT_EQ(saved.saveHistoryPIN, !openSecurity);
    EXPECT_EQ(saved.secondFactorEnabled, openSecurity);
  }
}

TEST_F(PreferencesTest, SaveAfterOpeningTheSecurityPageNeedsConsentAgain) {
  // Consent is granted for opening the page and withdrawn just before saving, so the refusal can
  // come only from the second request.
  runner.Then({Type(kPrefFolder, folder), Press(kPrefSecurityPage), Press(kPrefPolicyFirst + 3),
               [this](Dialog&) { consent = false; }, Press(kAcceptID)});
  EXPECT_FALSE(RunPreferences());
  EXPECT_EQ(status, "");
  EXPECT_EQ(config->Snapshot().accessPolicy, "allow_any");
  // No recorded call shows that consent is checked before the auto-start entry is touched.
  EXPECT_TRUE(autoStartCalls.empty());
}

TEST_F(PreferencesTest, AFolderThatIsNotAbsoluteIsRefusedAndNothingIsWritten) {
  // The blank entries become empty after trimming, and "~/files" is refused because the tilde is
  // not expanded.
  for (std::string typed : {"files", "", "   ", "./files", "~/files"}) {
    SCOPED_TRACE(typed);
    std::string before = config->Snapshot().fileTransferDir;
    runner.Then({Type(kPrefFolder, typed), Toggle(kPrefAutoUpdate), Press(kAcceptID)});
    EXPECT_FALSE(RunPreferences());
    EXPECT_EQ(status, "文件目录必须是绝对路径");
    EXPECT_EQ(config->Snapshot().fileTransferDir, before);
    // The toggle had switched this off in the dialog, so a true value proves the edit never
    // reached the store.
    EXPECT_TRUE(config->Snapshot().autoUpdate);
    EXPECT_TRUE(autoStartCalls.empty());
  }
}

TEST_F(PreferencesTest, FailuresBeforeTheUpdateShowTheirTextAndKeepTheDialogOpen) {
  // A file where the folder should be cannot become the folder.
  discovery::testing::ConfigFolderTest::WriteText(root_ / "plain", "x");
  // The parent "plain" is a file, so creating "sub" fails. That the auto-start hook was not called
  // shows the folder step comes first.
  runner.Then({Type(kPrefFolder, (root_ / "plain" / "sub").string()), Press(kAcceptID)});
  EXPECT_FALSE(RunPreferences());
  EXPECT_NE(status, "");
  EXPECT_TRUE(autoStartCalls.empty());

  autoStartError = base::MakeError("autostart entry refused");
  runner.Then({Type(kPrefFolder, folder), Toggle(kPrefAutoStart), Press(kAcceptID)});
  EXPECT_FALSE(RunPreferences());
  EXPECT_EQ(status, "autostart entry refused");
  // A single call: when the entry itself is refused there is nothing to put back, and the store is
  // not updated.
  EXPECT_EQ(autoStartCalls, std::vector<bool>{true});
  EXPECT_FALSE(config->Snapshot().autoStart);
}

TEST_F(PreferencesTest, AFailedUpdateSetsTheAutoStartEntryBack) {
  // A folder where the file belongs makes the store's write fail.
  fs::remove(config->Path());
  fs::create_directories(config->Path());
  runner.Then({Type(kPrefFolder, folder), Toggle(kPrefAutoStart), Press(kAcceptID)});
  EXPECT_FALSE(RunPreferences());
  EXPECT_NE(status, "");
  // The toggle asks for true; after the failed write the entry returns to the stored value, false.
  EXPECT_EQ(autoStartCalls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(config->Snapshot().autoStart);
}

// The prompt's steps decide each case. An empty script leaves the prompt open, so the runner
// cancels it and the mode drops to "temp_only".
TEST_F(PreferencesTest, AModeNeedingTheSecurityPINAsksForOneAndFallsBackWhenCancelled) {
  struct Case {
    int choice;
    std::vector<ScriptedRunner::Step> prompt;
    std::string mode;
    bool hashSet;
  };
  // Control 41 is "security_only" and 42 is "both"; the 11 typed into is the prompt's own edit
  // control, not the preferences page button with the same number. In the third case "12345" is
  // rejected, the prompt stays open, and "654321" is taken on the second try.
  std::vector<Case> cases{
      {41, {}, "temp_only", false},
      {42, {}, "temp_only", false},
      {41,
       {Type(11, "12345"), Press(kAcceptID), Type(11, "654321"), Press(kAcceptID)},
       "security_only",
       true},
      {42, {Type(11, "654321"), Press(kAcceptID)}, "both", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh object per case starts without a PIN hash, since no earlier case saved one;
    // otherwise the prompt would not open.
    Preferences prefs(config, runner, hooks);
    Dialog& d = prefs.Window();
    d.Command(kPrefSecurityPage);
    // The preferences dialog is driven directly and never run here, so the queued script goes to
    // the prompt.
    runner.Then(c.prompt);
    d.Command(c.choice);
    EXPECT_EQ(runner.titles.back(), "设置安全密码");
    EXPECT_EQ(prefs.Pending().authMode, c.mode);
    for (int id = 40; id <= 42; ++id) {
      EXPECT_EQ(d.Checked(id), prefs.Pending().authMode == (id == 40   ? "temp_only"
                                                            : id == 41 ? "security_only"
                                                                       : "both"))
          << id;
    }
    EXPECT_EQ(prefs.Pending().securityPINHash,
              c.hashSet ? protocol::HashPIN("654321") : std::string());
    // Nothing reaches the store before "保存".
    EXPECT_EQ(config->Snapshot().authMode, "temp_only");
    EXPECT_EQ(config->Snapshot().securityPINHash, "");
  }
}

// Two scripts serve the first run: the preferences take the first, and the prompt opened by its
// third step takes the second.
TEST_F(PreferencesTest, ASecurityPINIsSavedWithItsModeAndAnExistingOneIsNotAskedAgain) {
  runner.Then({Type(kPrefFolder, folder), Press(kPrefSecurityPage), Press(kPrefAuthFirst + 1),
               Press(kAcceptID)});
  runner.Then({Type(11, "112233"), Press(kAcceptID)});
  ASSERT_TRUE(RunPreferences()) << status;
  EXPECT_EQ(config->Snapshot().authMode, "security_only");
  EXPECT_EQ(config->Snapshot().securityPINHash, protocol::HashPIN("112233"));

  size_t dialogs = runner.titles.size();
  runner.Then({Press(kPrefSecurityPage), Press(kPrefAuthFirst + 2), Press(kAcceptID)});
  ASSERT_TRUE(RunPreferences()) << status;
  // One more title means just the preferences ran. The stored hash came in with the snapshot, so
  // switching to "both" opened no prompt.
  EXPECT_EQ(runner.titles.size(), dialogs + 1);
  EXPECT_EQ(config->Snapshot().authMode, "both");
}

TEST_F(PreferencesTest, TheThemeAppliesAtOnceSurvivesCancelAndFollowsTheStore) {
  std::vector<std::string> themes;
  hooks.setTheme = [&](const std::string& theme) {
    themes.push_back(theme);
    // ASSERT macros return from the enclosing function without a value, which works here because
    // the hook returns void.
    ASSERT_FALSE(config->SetTheme(theme));
  };
  Preferences prefs(config, runner, hooks);
  Dialog& d = prefs.Window();
  EXPECT_TRUE(d.Checked(kPrefDark));
  EXPECT_FALSE(d.Checked(kPrefLight));
  d.Command(kPrefLight);
  // The hook is called once for the click and the dialog does not call SetTheme itself, so the
  // hook has to do the storing.
  EXPECT_EQ(themes, std::vector<std::string>{"light"});
  EXPECT_TRUE(d.Checked(kPrefLight));
  EXPECT_FALSE(d.Checked(kPrefDark));

  // A theme changed elsewhere shows by the next tick.
  ASSERT_FALSE(config->SetTheme("dark"));
  d.Tick();
  EXPECT_TRUE(d.Checked(kPrefDark));
  EXPECT_FALSE(d.Checked(kPrefLight));

  d.Command(kPrefLight);
  d.Command(kCancelID);
  EXPECT_TRUE(d.Done());
  EXPECT_FALSE(d.Accepted());
  // Cancel drops the pending record, but the theme was already stored when the radio was pressed.
  EXPECT_EQ(config->Snapshot().theme, "light");
}

// "same_account_only" is the third policy, control 32, so that radio alone starts checked.
// Pressing 31 must move the mark and change the pending value.
TEST_F(PreferencesTest, TheRadioGroupsShowTheStoredChoices) {
  ASSERT_FALSE(config->Update([](discovery::ConfigData& d) {
    d.accessPolicy = "same_account_only";
    return base::Error{};
  }));
  Preferences prefs(config, runner, hooks);
  Dialog& d = prefs.Window();
  for (int id = 30; id <= 33; ++id) EXPECT_EQ(d.Checked(id), id == 32) << id;
  d.Command(kPrefSecurityPage);
  d.Command(31);
  for (int id = 30; id <= 33; ++id) EXPECT_EQ(d.Checked(id), id == 31) << id;
  EXPECT_EQ(prefs.Pending().accessPolicy, "manual_confirm_non_same");
}

TEST_F(PreferencesTest, BrowseReplacesTheFolderOnlyWithAChoice) {
  std::string picked;
  // Captures picked by reference, so the copy held by the dialog sees the later assignment.
  hooks.browseFolder = [&] { return picked; };
  Preferences prefs(config, runner, hooks);
  Dialog& d = prefs.Window();
  std::string initial = d.Text(kPrefFolder);
  EXPECT_EQ(initial, config->Snapshot().fileTransferDir);
  d.Command(kPrefBrowse);
  EXPECT_EQ(d.Text(kPrefFolder), initial);
  picked = "/srv/incoming";
  d.Command(kPrefBrowse);
  EXPECT_EQ(d.Text(kPrefFolder), "/srv/incoming");
}

// The existing parent gets mode 755 and the two folders made below it must come out as 700. The
// parent's read bit for others shows that the walk left it alone.
TEST_F(PreferencesTest, MadeFoldersAreTheOwnersAloneAndExistingParentsKeepTheirMode) {
  fs::create_directories(root_ / "shared");
  fs::permissions(root_ / "shared", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  fs::path target = root_ / "shared" / "a" / "b";
  ASSERT_FALSE(MakePrivateFolders(target.string()));
  EXPECT_TRUE(fs::is_directory(target));
  for (const fs::path& made : {root_ / "shared" / "a", target}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  EXPECT_EQ(fs::status(root_ / "shared").permissions() & fs::perms::others_read,
            fs::perms::others_read);
  // Making it again is no error.
  EXPECT_FALSE(MakePrivateFolders(target.string()));
}

}  // namespace
}  // namespace velto::winui
