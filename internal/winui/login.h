// The login dialog: a password page (log in, or register and log in) and a
// WeChat page whose QR code is fetched from the account service and polled
// until it is scanned or expires. Every request runs on a worker and answers
// through a small queue that the dialog's 200 ms tick reads, so the UI thread
// never waits on the network; at most one request is in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/discovery/account/auth_client.h"
#include "internal/winui/dialog.h"

namespace velto::winui {

inline constexpr int kLoginPasswordPage = 10;
inline constexpr int kLoginWechatPage = 11;
inline constexpr int kLoginRefreshQR = 12;
inline constexpr int kLoginUser = 21;
inline constexpr int kLoginPassword = 23;
inline constexpr int kLoginButton = 24;
inline constexpr int kRegisterButton = 25;
inline constexpr int kLoginStatus = 30;

inline constexpr const char* kLoginMissingText = "请输入用户名和密码";
inline constexpr const char* kLoggingInText = "正在登录…";
inline constexpr const char* kFetchingQRText = "正在获取微信二维码…";
inline constexpr const char* kScanQRText = "使用微信扫一扫，登录后自动关闭此窗口";
inline constexpr const char* kInvalidQRStateText = "微信登录状态无效，请刷新二维码";
inline constexpr const char* kQRExpiredText = "二维码已过期，请点击刷新二维码";

// Where the QR picture is painted (layout units).
inline constexpr Rect kLoginQRBounds{132, 78, 216, 216};

// A decoded QR picture in the canvas's pixel format.
struct QRPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * 4 bytes per row

  ImageView View() const { return {pixels.data(), width, height, width * 4}; }
};

// The account operations the dialog uses; AccountLoginService forwards them
// to the account client, which saves the account on success.
class LoginService {
 public:
  virtual ~LoginService() = default;
  virtual base::Error Authenticate(const base::Context& ctx, std::string_view path,
                                   std::string_view username, std::string_view password) = 0;
  virtual base::Result<discovery::WechatQRResult> WechatQR(const base::Context& ctx) = 0;
  virtual base::Result<discovery::WechatPollResult> WechatPoll(const base::Context& ctx,
                                                               std::string_view state) = 0;
  // Downloads and decodes the QR picture of the login page at pageURL.
  virtual base::Result<QRPicture> LoadQR(const base::Context& ctx, const std::string& pageURL) = 0;
};

// The account client's operations; loadQR (may be empty: no picture can be
// shown) downloads the picture.
std::shared_ptr<LoginService> AccountLoginService(
    discovery::AuthClient client,
    std::function<base::Result<QRPicture>(const base::Context&, const std::string&)> loadQR);

// One answer of a worker to the dialog.
struct LoginResult {
  std::optional<QRPicture> qr;
  std::string state;
  std::string message;
  bool loggedIn = false;
  bool expired = false;
  base::Error err;
};

class LoginDialog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kQueueCapacity = 4;

  // The dialog's requests run under ctx (a child of the launcher's that the
  // caller ends when the dialog is over); startWorker runs a job on a worker
  // thread the caller counts and joins.
  LoginDialog(std::shared_ptr<LoginService> service, base::Context ctx,
              std::function<void(std::function<void()>)> startWorker);

  Dialog& Window() { return dialog_; }
  bool WechatPage() const { return wechat_; }
  bool Busy() const { return busy_; }
  const std::string& QRState() const { return qrState_; }
  const std::optional<QRPicture>& QR() const { return qr_; }

  // The clock the poll interval is measured on (tests step it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  void build();
  void onAction(int id);
  void showPage(bool wechat);
  void login(bool registering);
  void fetchQR();
  void onTick();
  void handle(LoginResult result);
  std::optional<LoginResult> take();

  std::shared_ptr<LoginService> service_;
  base::Context ctx_;
  std::function<void(std::function<void()>)> startWorker_;
  Dialog dialog_;
  bool busy_ = false;
  bool wechat_ = false;
  std::string qrState_;
  std::optional<QRPicture> qr_;
  Clock::time_point nextPoll_{};

  // The queue is shared with the workers, which may outlive the dialog.
  struct Queue {
    std::mutex mu;
    std::deque<LoginResult> results;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();

  // From a worker: drops the result once ctx has ended or the queue is full.
  static void deliver(Queue& queue, const base::Context& ctx, LoginResult result);
};

}  // namespace velto::winui
