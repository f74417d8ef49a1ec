/*
 * Checks the dialog in two setups: against a scripted service, and through the real account client
 * talking to a local HTTP server. In the first no thread or timer runs: the dialog's jobs pile up
 * in a deque, and the test runs them, ticks the window and moves the clock by hand, so the state
 * between a press and its answer can be looked at. In the second, jobs run on real threads while
 * the test thread ticks until a condition holds, and those threads have to be joined before the
 * fixture goes.
 */
#include "internal/winui/login.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/discovery/config/config_test_env.h"
#include "internal/testutil/http_test_server.h"
#include "internal/winui/recording_canvas.h"

namespace velto::winui {
namespace {

// Answers from scripts and records what it was asked.
class FakeService final : public LoginService {
 public:
  base::Error Authenticate(const base::Context&, std::string_view path, std::string_view username,
                           std::string_view password) override {
    // The separators leave outer spaces visible, so a test can tell a trimmed name from an
    // untrimmed password.
    calls.push_back(std::string(path) + " " + std::string(username) + "|" + std::string(password));
    return authError;
  }
  base::Result<discovery::WechatQRResult> WechatQR(const base::Context&) override {
    calls.push_back("qr");
    if (qrError) return qrError;
    return qr;
  }
  base::Result<discovery::WechatPollResult> WechatPoll(const base::Context&,
                                                       std::string_view state) override {
    calls.push_back("poll " + std::string(state));
    discovery::WechatPollResult result;
    // Read when the job runs, not when it is queued, so a test can change pollStatus while a poll
    // is pending.
    result.status = pollStatus;
    return result;
  }
  base::Result<QRPicture> LoadQR(const base::Context&, const std::string& pageURL) override {
    calls.push_back("load " + pageURL);
    if (loadError) return loadError;
    QRPicture picture;
    picture.width = picture.height = 2;
    picture.pixels.assign(16, 0xff);
    return picture;
  }

  std::vector<std::string> calls;
  base::Error authError;
  base::Error qrError;
  base::Error loadError;
  discovery::WechatQRResult qr;
  // Neither "ok" nor "expired", so by default a poll's answer leaves the code in place.
  std::string pollStatus = "waiting";
};

class LoginDialogTest : public ::testing::Test {
 protected:
  LoginDialogTest() {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    end = cancel;
    service = std::make_shared<FakeService>();
    // Starting a worker just queues its job here, which lets a test look at the busy state before
    // any answer exists.
    dialog = std::make_unique<LoginDialog>(
        service, ctx, [this](std::function<void()> job) { jobs.push_back(std::move(job)); });
    dialog->now = [this] { return clock; };
  }
  ~LoginDialogTest() override { end(); }

  // Runs the workers' jobs, then one tick reads the first answer.
  void RunJobsAndTick() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
    // This tick can itself queue a job, such as the first poll of a fresh code; that job stays in
    // jobs until the next call.
    d().Tick();
  }
  Dialog& d() { return dialog->Window(); }
  std::string Status() { return d().Text(kLoginStatus); }

  base::Context ctx;
  std::function<void()> end;
  std::shared_ptr<FakeService> service;
  std::deque<std::function<void()>> jobs;
  // One hour past the clock's zero, where nextPoll_ starts. At zero itself the dialog's strict
  // comparison would hold back the first poll.
  LoginDialog::Clock::time_point clock = LoginDialog::Clock::time_point{} + std::chrono::hours(1);
  // Declared last and so destroyed first, while the jobs and clock that its callbacks reach are
  // still alive.
  std::unique_ptr<LoginDialog> dialog;
};

TEST_F(LoginDialogTest, PasswordLoginNeedsBothFieldsAndTrimsOnlyTheName) {
  struct Case {
    std::string user, password;
    int button;
    std::string call;  // empty: refused before any request
  };
  // The first three are refused, as a name of spaces trims to nothing. The fourth shows that a tab
  // is trimmed from the name while the password keeps its spaces.
  std::vector<Case> cases{
      {"", "secret1", kLoginButton, ""},
      {"   ", "secret1", kLoginButton, ""},
      {"alice", "", kRegisterButton, ""},
      {" alice\t", " secret1 ", kLoginButton, "/api/auth/login alice| secret1 "},
      {"bob", "secret2", kRegisterButton, "/api/auth/register bob|secret2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "|" + c.password);
    service->calls.clear();
    d().EditedText(kLoginUser, c.user);
    d().EditedText(kLoginPassword, c.password);
    d().Command(c.button);
    if (c.call.empty()) {
      EXPECT_EQ(Status(), "请输入用户名和密码");
      EXPECT_TRUE(jobs.empty());
      EXPECT_FALSE(dialog->Busy());
      continue;
    }
    EXPECT_EQ(Status(), "正在登录…");
    EXPECT_TRUE(dialog->Busy());
    // A second press while busy starts nothing.
    d().Command(kLoginButton);
    EXPECT_EQ(jobs.size(), 1u);
    service->authError = base::MakeError("用户名或密码错误");
    RunJobsAndTick();
    EXPECT_EQ(service->calls, std::vector<std::string>{c.call});
    EXPECT_EQ(Status(), "用户名或密码错误");
    EXPECT_FALSE(dialog->Busy());
    EXPECT_FALSE(d().Done());
  }
  service->authError = {};
  d().Command(kLoginButton);
  RunJobsAndTick();
  EXPECT_TRUE(d().Done());
  EXPECT_TRUE(d().Accepted());
}

TEST_F(LoginDialogTest, AServiceWithoutWechatShowsItsOwnMessageAndNoPicture) {
  service->qr.configured = false;
  service->qr.message = "微信登录未配置";
  d().Command(kLoginWechatPage);
  EXPECT_TRUE(dialog->WechatPage());
  EXPECT_EQ(Status(), "正在获取微信二维码…");
  EXPECT_FALSE(d().Control(kLoginUser)->visible);
  EXPECT_TRUE(d().Control(kLoginRefreshQR)->visible);
  RunJobsAndTick();
  EXPECT_EQ(Status(), "微信登录未配置");
  EXPECT_FALSE(dialog->QR());
  // Nothing to poll, however long it waits.
  clock += std::chrono::seconds(30);
  d().Tick();
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(service->calls, std::vector<std::string>{"qr"});
  RecordingCanvas canvas;
  d().Paint(canvas);
  for (const auto& call : canvas.Calls()) EXPECT_NE(call.op, RecordingCanvas::Op::Image);
}

TEST_F(LoginDialogTest, QRFailuresShowTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(FakeService&)> setup;
    std::string status;
  };
  std::vector<Case> cases{
      {"service error", [](FakeService& s) { s.qrError = base::MakeError("服务器不可用"); },
       "服务器不可用"},
      {"empty state",
       [](FakeService& s) {
         s.qr.configured = true;
         s.qr.state = "";
       },
       "微信登录状态无效，请刷新二维码"},
      {"picture refused",
       [](FakeService& s) {
         s.qr.configured = true;
         s.qr.state = "st";
         s.loadError = base::MakeError("二维码图片尺寸无效");
       },
       "二维码图片尺寸无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake and the dialog serve all cases, so errors left by the case before are cleared
    // first.
    service->qrError = {};
    service->loadError = {};
    c.setup(*service);
    // Leaving and coming back triggers a new fetch because each failure left the state empty.
    d().Command(kLoginPasswordPage);
    d().Command(kLoginWechatPage);
    RunJobsAndTick();
    EXPECT_EQ(Status(), c.status);
    // In the last case the job did carry "st", but an answer with an error is not stored.
    EXPECT_EQ(dialog->QRState(), "");
    EXPECT_FALSE(dialog->Busy());
  }
}

TEST_F(LoginDialogTest, AShownCodeIsPolledAtMostEveryTwoSecondsUntilItExpires) {
  service->qr.configured = true;
  service->qr.state = "state-1";
  service->qr.qrUrl = "https://login.example/qr";
  d().Command(kLoginWechatPage);
  RunJobsAndTick();  // the code arrives and the first poll starts
  EXPECT_EQ(Status(), "使用微信扫一扫，登录后自动关闭此窗口");
  ASSERT_TRUE(dialog->QR());
  EXPECT_EQ(dialog->QRState(), "state-1");
  // The tick that stored the code went straight on to poll, which leaves one job queued and the
  // next poll due two seconds from this clock value.
  EXPECT_TRUE(dialog->Busy());
  EXPECT_EQ(jobs.size(), 1u);

  RecordingCanvas canvas(192);
  d().Paint(canvas);
  bool painted = false;
  for (const auto& call : canvas.Calls()) {
    if (call.op == RecordingCanvas::Op::Image) {
      EXPECT_EQ(call.pixels, ScaleRect(kLoginQRBounds, 192));
      painted = true;
    }
  }
  EXPECT_TRUE(painted);

  // "登录" and a second page switch start nothing while the poll runs.
  d().Command(kLoginPasswordPage);
  d().EditedText(kLoginUser, "alice");
  d().EditedText(kLoginPassword, "secret1");
  // Both fields are filled, so busy_ alone turns this press away; the page switch below fetches
  // nothing since a code is held.
  d().Command(kLoginButton);
  d().Command(kLoginWechatPage);
  EXPECT_EQ(jobs.size(), 1u);

  RunJobsAndTick();  // "waiting": no new poll before two seconds
  EXPECT_FALSE(dialog->Busy());
  // Still 1 ms short of the two seconds; the 2 ms added below bring it to 2001, just past the
  // limit that 2000 would not cross.
  clock += std::chrono::milliseconds(1999);
  d().Tick();
  EXPECT_TRUE(jobs.empty());
  clock += std::chrono::milliseconds(2);
  d().Tick();
  EXPECT_EQ(jobs.size(), 1u);

  service->pollStatus = "expired";
  RunJobsAndTick();
  EXPECT_EQ(Status(), "二维码已过期，请点击刷新二维码");
  EXPECT_EQ(dialog->QRState(), "");
  EXPECT_FALSE(dialog->QR());
  clock += std::chrono::seconds(10);
  d().Tick();
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(service->calls, (std::vector<std::string>{"qr", "load https://login.example/qr",
                                                      "poll state-1", "poll state-1"}));

  // A fresh code and a confirmed scan end the dialog as accepted.
  service->qr.state = "state-2";
  service->pollStatus = "ok";
  d().Command(kLoginRefreshQR);
  // The clock has passed the old poll time, so this tick stores state-2 and queues its poll; the
  // second call runs that poll and reads "ok".
  RunJobsAndTick();
  EXPECT_EQ(dialog->QRState(), "state-2");
  RunJobsAndTick();
  EXPECT_TRUE(d().Done());
  EXPECT_TRUE(d().Accepted());
}

TEST_F(LoginDialogTest, AnswersAfterTheDialogsContextEndedAreDropped) {
  d().EditedText(kLoginUser, "alice");
  d().EditedText(kLoginPassword, "secret1");
  d().Command(kLoginButton);
  // The context ends while the job is still queued. The fake will report success, yet deliver()
  // drops it.
  end();
  RunJobsAndTick();
  EXPECT_TRUE(d().Done());
  EXPECT_FALSE(d().Accepted());
  EXPECT_EQ(Status(), "正在登录…");
}

// The account client behind the dialog, against a local server, with real
// worker threads.
class AccountLoginTest : public discovery::testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    // Requests go to loopback only, never through a proxy of the machine.
    const char* proxy = std::getenv("no_proxy");
    // Keeps an unset variable apart from an empty one, so TearDown() can unset it rather than set
    // it to "".
    savedProxy_ = proxy ? std::optional<std::string>(proxy) : std::nullopt;
    ::setenv("no_proxy", "*", 1);
    auto loaded = discovery::LoadConfig("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
  }
  void TearDown() override {
    // Joined first: destroying a joinable std::thread ends the program, and workers may still be
    // using the server.
    for (std::thread& worker : workers) worker.join();
    if (savedProxy_) {
      ::setenv("no_proxy", savedProxy_->c_str(), 1);
    } else {
      ::unsetenv("no_proxy");
    }
    ConfigFolderTest::TearDown();
  }

  void Serve(testutil::HTTPTestServer::Handler handler) {
    // Built before the address is set, as the port is known only once the server exists.
    server = std::make_unique<testutil::HTTPTestServer>(std::move(handler));
    ASSERT_FALSE(
        config->SetSignalServer("ws://127.0.0.1:" + std::to_string(server->port()) + "/ws"));
  }

  // Ticks the dialog as its timer would until pred holds (bounded).
  template <typename Pred>
  bool TickUntil(Dialog& d, Pred pred) {
    // 1500 rounds of 20 ms give about 30 seconds; pred is asked once more after the loop to tell
    // success from running out of rounds.
    for (int i = 0; i < 1500 && !pred(); ++i) {
      d.Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  std::unique_ptr<LoginDialog> Open(const base::Context& ctx) {
    // No picture loader is passed, so LoadQR() would answer with an error; the WeChat test below
    // never gets that far.
    return std::make_unique<LoginDialog>(
        AccountLoginService(discovery::NewAuthClient(config), nullptr), ctx,
        [this](std::function<void()> job) { workers.emplace_back(std::move(job)); });
  }

  std::shared_ptr<discovery::Config> config;
  std::unique_ptr<testutil::HTTPTestServer> server;
  std::vector<std::thread> workers;

 private:
  std::optional<std::string> savedProxy_;
};

TEST_F(AccountLoginTest, APasswordLoginSavesTheAccountAndEndsTheDialog) {
  Serve([](const testutil::TestRequest& req) {
    // The answer depends on the password in the body, so "wrong-1" gets the 401 and "secret1" the
    // token.
    if (req.target == "/api/auth/login" && req.body.find("secret1") != std::string::npos) {
      return testutil::Reply(200, R"({"token":"tok-1","user":{"id":"u1","username":"alice"}})");
    }
    return testutil::Reply(401, R"({"error":"用户名或密码错误"})");
  });
  auto dialog = Open(base::Context::Background());
  Dialog& d = dialog->Window();
  d.EditedText(kLoginUser, "alice");
  d.EditedText(kLoginPassword, "wrong-1");
  d.Command(kLoginButton);
  ASSERT_TRUE(TickUntil(d, [&] { return !dialog->Busy(); }));
  EXPECT_EQ(d.Text(kLoginStatus), "用户名或密码错误");
  EXPECT_FALSE(d.Done());
  EXPECT_EQ(config->Snapshot().userId, "");

  d.EditedText(kLoginPassword, "secret1");
  d.Command(kLoginButton);
  ASSERT_TRUE(TickUntil(d, [&] { return d.Done(); }));
  EXPECT_TRUE(d.Accepted());
  // The dialog never touches config itself, so a stored id shows that the client saved the
  // account.
  EXPECT_EQ(config->Snapshot().userId, "u1");
}

TEST_F(AccountLoginTest, AServerWithoutWechatShowsItsMessage) {
  Serve([](const testutil::TestRequest&) {
    return testutil::Reply(200, R"({"configured":false,"message":"微信登录未配置"})");
  });
  auto dialog = Open(base::Context::Background());
  Dialog& d = dialog->Window();
  d.Command(kLoginWechatPage);
  ASSERT_TRUE(TickUntil(d, [&] { return !dialog->Busy(); }));
  EXPECT_EQ(d.Text(kLoginStatus), "微信登录未配置");
  EXPECT_FALSE(dialog->QR());
  ASSERT_EQ(server->requests().size(), 1u);
  // A prefix match, which lets a query string follow the path.
  EXPECT_EQ(server->requests()[0].target.rfind("/api/auth/wechat/qr", 0), 0u);
}

}  // namespace
}  // namespace velto::winui
