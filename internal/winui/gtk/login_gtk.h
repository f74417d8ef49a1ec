// The launcher's account buttons on GTK: "登录 / 注册" runs the login dialog
// over the launcher (its QR picture loaded from the WeChat login page) and,
// after a login, fetches the account's device book; "退出" logs out. Both
// report on the launcher's message line.
#pragma once

#include <memory>

#include "internal/discovery/config/config.h"
#include "internal/winui/gtk/launcher_gtk.h"
#include "internal/winui/gtk/qr_page.h"

namespace velto::winui::gtk {

// Runs the login dialog until it ends (UI thread). After a login the
// launcher shows "已登录" and a worker downloads and merges the device book.
void OpenLogin(GtkLauncher& shell, std::shared_ptr<discovery::Config> config,
               const WechatQRRules& rules = {});

// Logs out on a worker: the local account is cleared first, then the
// server is told; the outcome goes to the launcher's message line.
void Logout(GtkLauncher& shell, std::shared_ptr<discovery::Config> config);

}  // namespace velto::winui::gtk
