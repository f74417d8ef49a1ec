/*
 * Exercises the portable half of system integration against a real configuration loaded from the
 * fixture's folder. Auto-start is checked through a callback that records its argument, the power
 * loop through a recording inhibitor driven from a second thread. The test thread changes the
 * configuration, waits until the worker has reacted, and compares the whole call sequence at the
 * end.
 */
#include "internal/winui/system/system_integration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "internal/discovery/config/config_test_env.h"

namespace velto::winui {
namespace {

using ::testing::ElementsAre;

class SystemIntegrationTest : public discovery::testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    base::Result<std::shared_ptr<discovery::Config>> loaded =
        discovery::LoadConfig(ConfigPath().string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
  }

  void setPreventSleep(bool on) {
    ASSERT_FALSE(config->Update([on](discovery::ConfigData& data) {
      data.preventSleep = on;
      return base::Error();
    }));
  }

  std::shared_ptr<discovery::Config> config;
};

TEST_F(SystemIntegrationTest, SyncAutoStartAppliesTheSetting) {
  std::vector<bool> applied;
  auto set = [&applied](bool enable) {
    applied.push_back(enable);
    return base::Error();
  };
  base::Error err = SyncAutoStart(nullptr, set);
  EXPECT_EQ(err.Message(), "configuration is required");
  EXPECT_FALSE(SyncAutoStart(config.get(), set));
  ASSERT_FALSE(config->Update([](discovery::ConfigData& data) {
    data.autoStart = true;
    return base::Error();
  }));
  EXPECT_FALSE(SyncAutoStart(config.get(), set));
  // Two entries for three calls: without a configuration the callback is not reached.
  EXPECT_THAT(applied, ElementsAre(false, true));
  auto failing = [](bool) { return base::MakeError("registry says no"); };
  EXPECT_EQ(SyncAutoStart(config.get(), failing).Message(), "registry says no");
}

// Records what it is asked; fails while told to.
class FakeInhibitor : public SleepInhibitor {
 public:
  // Records the request before failing, so a retry after a failure would show up as an extra call.
  base::Error Apply(bool keepAwake) override {
    std::lock_guard lock(mu);
    calls.push_back(keepAwake);
    return fail ? base::MakeError("no inhibitor") : base::Error();
  }
  std::vector<bool> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  size_t Count() { return Calls().size(); }

  std::mutex mu;
  std::vector<bool> calls;
  bool fail = false;
};

// Waits (boundedly) until the worker has made n calls.
bool waitForCalls(FakeInhibitor& inhibitor, size_t n) {
  // Gives up after 2000 sleeps of 5 ms, at least ten seconds, so a stuck worker fails the test
  // instead of hanging it.
  for (int i = 0; i < 2000 && inhibitor.Count() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return inhibitor.Count() >= n;
}

TEST_F(SystemIntegrationTest, PowerSettingsFollowTheConfigurationAndReleaseAtTheEnd) {
  FakeInhibitor inhibitor;
  // Set before the worker starts, because this write does not take the mutex.
  inhibitor.fail = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread worker(
      [&, ctx = ctx] { RunPowerSettings(ctx, *config, inhibitor, std::chrono::milliseconds(5)); });
  // The first read always applies, even "off"; a failure is not retried.
  ASSERT_TRUE(waitForCalls(inhibitor, 1));
  // About ten periods of 5 ms: time enough for a retry to appear as a second false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(inhibitor.Calls(), ElementsAre(false));
  // Each change waits for its call before the next one. The worker only samples the setting, so
  // switching on and off between two samples would go unnoticed.
  setPreventSleep(true);
  ASSERT_TRUE(waitForCalls(inhibitor, 2));
  setPreventSleep(false);
  ASSERT_TRUE(waitForCalls(inhibitor, 3));
  // Left on at the end, since the loop makes its closing release only when the last applied value
  // was true.
  setPreventSleep(true);
  ASSERT_TRUE(waitForCalls(inhibitor, 4));
  cancel();
  // The release comes after the context ends, so only the join guarantees that the fifth call is
  // recorded.
  worker.join();
  EXPECT_THAT(inhibitor.Calls(), ElementsAre(false, true, false, true, false));
}

}  // namespace
}  // namespace velto::winui
