/*
 * Turns button presses and timer ticks into account requests, and their answers into window state.
 * A press or a due poll sets busy_ and hands a job to startWorker_; the job calls the service and
 * passes one LoginResult to deliver(), and a later onTick() takes it out and lets handle() apply
 * it. busy_, qrState_ and qr_ belong to the UI thread: jobs capture copies instead of the dialog,
 * which they may outlive, and hand back their answer only through the locked queue. A non-empty
 * qrState_ is what keeps polling going.
 */
#include "internal/winui/login.h"

#include <utility>

#include "internal/base/unicode_space.h"

namespace velto::winui {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(2);

const std::vector<int>& passwordControls() {
  // 20 and 22 are the two labels build() adds with bare numbers. A control added to the password
  // page has to be listed here too, or it stays visible on the WeChat page.
  static const std::vector<int> ids{20,           kLoginUser,     22, kLoginPassword,
                                    kLoginButton, kRegisterButton};
  return ids;
}

class AccountService final : public LoginService {
 public:
  AccountService(
      discovery::AuthClient client,
      std::function<base::Result<QRPicture>(const base::Context&, const std::string&)> loadQR)
      : client_(std::move(client)), loadQR_(std::move(loadQR)) {}

  base::Error Authenticate(const base::Context& ctx, std::string_view path,
                           std::string_view username, std::string_view password) override {
    auto result = client_.authenticate(ctx, path, username, password);
    return result.ok() ? base::Error{} : result.error();
  }
  base::Result<discovery::WechatQRResult> WechatQR(const base::Context& ctx) override {
    return client_.WechatQR(ctx);
  }
  base::Result<discovery::WechatPollResult> WechatPoll(const base::Context& ctx,
                                                       std::string_view state) override {
    return client_.WechatPoll(ctx, state);
  }
  base::Result<QRPicture> LoadQR(const base::Context& ctx, const std::string& pageURL) override {
    // Calling an empty std::function throws, so a service built without a loader answers with an
    // error the dialog can show.
    if (!loadQR_) return base::MakeError("微信未返回可显示的二维码，请稍后重新登录");
    return loadQR_(ctx, pageURL);
  }

 private:
  discovery::AuthClient client_;
  std::function<base::Result<QRPicture>(const base::Context&, const std::string&)> loadQR_;
};

}  // namespace

std::shared_ptr<LoginService> AccountLoginService(
    discovery::AuthClient client,
    std::function<base::Result<QRPicture>(const base::Context&, const std::string&)> loadQR) {
  return std::make_shared<AccountService>(std::move(client), std::move(loadQR));
}

LoginDialog::LoginDialog(std::shared_ptr<LoginService> service, base::Context ctx,
                         std::function<void(std::function<void()>)> startWorker)
    : service_(std::move(service)),
      ctx_(std::move(ctx)),
      startWorker_(std::move(startWorker)),
      dialog_("Velto · 登录 / 注册", 480, 426) {
  build();
}

void LoginDialog::build() {
  Dialog& d = dialog_;
  d.Add(kLoginPasswordPage, ControlKind::Button, "账号密码", Rect{24, 20, 206, 34});
  d.Add(kLoginWechatPage, ControlKind::Button, "微信扫码登录", Rect{250, 20, 206, 34});
  d.SetActiveButton(kLoginPasswordPage, true);
  d.Add(20, ControlKind::Label, "用户名", Rect{28, 82, 420, 24});
  d.Add(kLoginUser, ControlKind::Edit, "", Rect{28, 113, 424, 30});
  d.Add(22, ControlKind::Label, "密码（6 字符以上）", Rect{28, 157, 420, 24});
  d.Add(kLoginPassword, ControlKind::Password, "", Rect{28, 188, 424, 30});
  d.Add(kLoginButton, ControlKind::Button, "登录", Rect{28, 246, 200, 36});
  d.Add(kRegisterButton, ControlKind::Button, "注册并登录", Rect{250, 246, 202, 36});
  d.Add(kLoginStatus, ControlKind::Label, "", Rect{28, 330, 424, 40});
  d.Add(kCancelID, ControlKind::Button, "关闭", Rect{352, 379, 100, 30});
  d.Add(kLoginRefreshQR, ControlKind::Button, "刷新二维码", Rect{28, 379, 130, 30}).visible = false;
  d.SetFocus(kLoginUser);
  d.Bind(ctx_);
  // These callbacks hold this, so the LoginDialog has to stay at one address for as long as its
  // window can call them.
  d.action = [this](int id) { onAction(id); };
  d.tick = [this] { onTick(); };
  d.paintExtra = [this](Canvas& canvas) {
    if (wechat_ && qr_ && qr_->width > 0 && qr_->height > 0) {
      canvas.Image(qr_->View(), ScaleRect(kLoginQRBounds, canvas.Dpi()));
    }
  };
}

void LoginDialog::onAction(int id) {
  switch (id) {
    case kLoginPasswordPage:
    case kLoginWechatPage:
      showPage(id == kLoginWechatPage);
      return;
    case kLoginRefreshQR:
      if (wechat_) fetchQR();
      return;
    case kLoginButton:
    case kRegisterButton:
      login(id == kRegisterButton);
      return;
    default:
      return;
  }
}

void LoginDialog::showPage(bool wechat) {
  wechat_ = wechat;
  dialog_.SetActiveButton(kLoginPasswordPage, !wechat);
  dialog_.SetActiveButton(kLoginWechatPage, wechat);
  dialog_.Show(passwordControls(), !wechat);
  dialog_.Show({kLoginRefreshQR}, wechat);
  // A code already held is kept when the user comes back to this page; a failed or expired one
  // left qrState_ empty and is fetched anew.
  if (wechat && qrState_.empty()) fetchQR();
  if (dialog_.changed) dialog_.changed(0);
}

void LoginDialog::login(bool registering) {
  if (busy_) return;
  // The name loses its outer spaces, but the password is sent as typed, since a space may be part
  // of it.
  std::string username(base::TrimSpace(dialog_.Text(kLoginUser)));
  std::string password = dialog_.Text(kLoginPassword);
  if (username.empty() || password.empty()) {
    dialog_.SetText(kLoginStatus, kLoginMissingText);
    return;
  }
  busy_ = true;
  dialog_.SetText(kLoginStatus, kLoggingInText);
  std::string_view path = registering ? discovery::kRegisterPath : discovery::kLoginPath;
  startWorker_([service = service_, ctx = ctx_, queue = queue_, path,
                username = std::move(username), password = std::move(password)] {
    LoginResult result;
    result.err = service->Authenticate(ctx, path, username, password);
    result.loggedIn = !result.err;
    deliver(*queue, ctx, std::move(result));
  });
}

void LoginDialog::fetchQR() {
  if (busy_) return;
  busy_ = true;
  // Cleared up front, so the old code is neither painted nor polled while the new one loads, and a
  // failed fetch leaves nothing to poll.
  qrState_.clear();
  qr_.reset();
  if (dialog_.changed) dialog_.changed(0);
  dialog_.SetText(kLoginStatus, kFetchingQRText);
  startWorker_([service = service_, ctx = ctx_, queue = queue_] {
    LoginResult result;
    auto qr = service->WechatQR(ctx);
    if (!qr.ok()) {
      result.err = qr.error();
    } else if (!qr->configured) {
      // A service without WeChat login is not an error: its message is shown, and with no state
      // set polling never starts.
      result.message = qr->message;
    } else if (qr->state.empty()) {
      result.err = base::MakeError(kInvalidQRStateText);
    } else {
      auto picture = service->LoadQR(ctx, qr->qrUrl);
      if (picture.ok()) {
        result.qr = std::move(*picture);
      } else {
        result.err = picture.error();
      }
      // Filled in even when the picture failed; handle() returns on err before it stores the
      // state, so such a code is not polled.
      result.state = qr->state;
      result.message = kScanQRText;
    }
    deliver(*queue, ctx, std::move(result));
  });
}

void LoginDialog::onTick() {
  // At most one answer is applied per tick. It may close the dialog, hence the check after it, or
  // bring a fresh code, whose first poll can then start in this same tick.
  if (std::optional<LoginResult> result = take()) handle(std::move(*result));
  if (dialog_.Done()) return;
  // Strict, and counted from the start of the last poll: one started at 0 ms holds the next back
  // through 2000 ms, however early its answer came.
  if (!wechat_ || qrState_.empty() || busy_ || now() <= nextPoll_) return;
  busy_ = true;
  nextPoll_ = now() + kPollInterval;
  startWorker_([service = service_, ctx = ctx_, queue = queue_, state = qrState_] {
    LoginResult result;
    auto poll = service->WechatPoll(ctx, state);
    if (!poll.ok()) {
      // The state is kept when a request fails, so polling goes on after the interval. A status
      // other than the two below leaves the result empty, and the code stays in place.
      result.err = poll.error();
    } else if (poll->status == "ok") {
      result.loggedIn = true;
    } else if (poll->status == "expired") {
      result.expired = true;
      result.err = base::MakeError(kQRExpiredText);
    }
    deliver(*queue, ctx, std::move(result));
  });
}

void LoginDialog::handle(LoginResult result) {
  busy_ = false;
  // Has to come before the err branch: an expired code carries an error text too, and that branch
  // returns.
  if (result.expired) {
    qrState_.clear();
    qr_.reset();
    if (dialog_.changed) dialog_.changed(0);
  }
  if (result.err) {
    dialog_.SetText(kLoginStatus, result.err.Message());
    return;
  }
  if (result.loggedIn) {
    dialog_.Close(true);
    return;
  }
  if (result.qr) {
    qr_ = std::move(result.qr);
    qrState_ = std::move(result.state);
  }
  if (!result.message.empty()) dialog_.SetText(kLoginStatus, result.message);
  if (dialog_.changed) dialog_.changed(0);
}

void LoginDialog::deliver(Queue& queue, const base::Context& ctx, LoginResult result) {
  // A late answer after the dialog ended has no one to read it.
  if (ctx.IsDone()) return;
  std::lock_guard lock(queue.mu);
  // With one request in flight the queue holds at most one result, so the limit is just a
  // backstop.
  if (queue.results.size() >= kQueueCapacity) return;
  queue.results.push_back(std::move(result));
}

std::optional<LoginResult> LoginDialog::take() {
  std::lock_guard lock(queue_->mu);
  if (queue_->results.empty()) return std::nullopt;
  LoginResult result = std::move(queue_->results.front());
  queue_->results.pop_front();
  return result;
}

}  // namespace velto::winui
