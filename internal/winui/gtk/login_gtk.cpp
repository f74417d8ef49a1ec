/*
 * Ties the login dialog and the account client to the launcher window. The dialog runs in a nested
 * loop on the UI thread, while account requests run on launcher workers and hand their outcome
 * back through post, so the message line is touched on the UI thread. The workers hold the
 * launcher by plain pointer and share ownership of the configuration.
 */
#include "internal/winui/gtk/login_gtk.h"

#include <utility>

#include "internal/discovery/account/auth_client.h"
#include "internal/winui/login.h"

namespace velto::winui::gtk {

void OpenLogin(GtkLauncher& shell, std::shared_ptr<discovery::Config> config,
               const WechatQRRules& rules) {
  if (shell.Destroyed()) return;
  Launcher* launcher = &shell.Model();
  // The dialog's own context: its end cancels what is still running and
  // drops late answers.
  auto [ctx, cancel] = base::WithCancel(launcher->Context());
  std::shared_ptr<LoginService> service =
      AccountLoginService(discovery::NewAuthClient(config),
                          [rules](const base::Context& qrCtx, const std::string& pageURL) {
                            return LoadWechatQR(qrCtx, pageURL, rules);
                          });
  bool accepted = false;
  {
    LoginDialog dialog(service, ctx,
                       [launcher](std::function<void()> job) { launcher->startWorker(job); });
    accepted = shell.Dialogs().Run(dialog.Window());
  }
  cancel();
  // The launcher can be closed while the nested loop runs, so it is checked again before its
  // message line is used.
  if (!accepted || shell.Destroyed()) return;
  launcher->showMessage("已登录", false);
  // Posted work runs only while the launcher, and so its window, lives.
  GtkLauncher* window = &shell;
  launcher->startWorker([launcher, window, config] {
    base::Result<discovery::DeviceBook> book =
        discovery::NewAuthClient(config).GetDevices(launcher->Context());
    base::Error err = book.ok() ? base::Error() : book.error();
    launcher->post([launcher, window, err] {
      if (err) {
        launcher->showMessage("已登录；设备列表同步失败：" + err.Message(), true);
      } else {
        window->Invalidate();
      }
    });
  });
}

void Logout(GtkLauncher& shell, std::shared_ptr<discovery::Config> config) {
  if (shell.Destroyed()) return;
  Launcher* launcher = &shell.Model();
  launcher->startWorker([launcher, config] {
    base::Error err = discovery::NewAuthClient(config).Logout(launcher->Context());
    launcher->post([launcher, config, err] {
      // A failed logout has two meanings, told apart by the stored token: still there, the local
      // account was not cleared; gone, only the server's part failed.
      if (!err) {
        launcher->showMessage("已退出，历史连接密码已清除", false);
      } else if (!config->Snapshot().authToken.empty()) {
        launcher->showMessage("退出失败：" + err.Message(), true);
      } else {
        launcher->showMessage("已退出本机账号；服务器注销失败：" + err.Message(), true);
      }
    });
  });
}

}  // namespace velto::winui::gtk
