/*
 * Runs DBusSleepInhibitor against message buses of the test's own, chosen through the two bus
 * address variables it reads before its defaults. PrivateBus starts a dbus-daemon, ScopedEnv
 * points the variables at it, and FakeServices answers there as logind and the screensaver while
 * recording the calls. One test covers Apply failing when neither service can be reached, the
 * other a full hold and release. Tests that need the daemon are skipped when it does not start.
 */
#include "internal/winui/system/linux/sleep_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/discovery/config/config_test_env.h"

namespace velto::winui::linux {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A private message bus (dbus-daemon), stopped when the object goes away.
class PrivateBus {
 public:
  // Forks the daemon and reads the address it prints on a pipe. Returns null when no address
  // arrives, for example because the program is not installed.
  static std::unique_ptr<PrivateBus> Start() {
    int out[2];
    if (pipe(out) != 0) return nullptr;
    pid_t pid = fork();
    if (pid == 0) {
      // Puts the pipe at descriptor 1, where --print-address=1 writes.
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--print-address=1", static_cast<char*>(nullptr));
      // Reached only when exec fails. Exiting closes the child's write end, so the parent reads
      // end of file and is left with an empty address.
      _exit(127);
    }
    // While the parent held this end open, a child that died would never show as end of file.
    close(out[1]);
    std::string address;
    char c;
    // The 20 second limit applies to each byte, and a newline ends the address.
    pollfd wait{.fd = out[0], .events = POLLIN, .revents = 0};
    while (poll(&wait, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') address += c;
    close(out[0]);
    // Wrapped before the address is checked, so the destructor also stops and reaps a child that
    // gave none.
    auto bus = std::unique_ptr<PrivateBus>(new PrivateBus(pid, address));
    if (address.empty()) return nullptr;
    return bus;
  }
  ~PrivateBus() {
    kill(pid_, SIGTERM);
    // Collects the exit status, so no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  PrivateBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
  pid_t pid_;
  std::string address_;
};

// Sets environment variables for the length of a test.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    // Only the first Set of a name saves the old value. A later one, as in the first test below,
    // would otherwise save the test's own value and restore that.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // The values from before the test; nullopt marks a variable that was not set and is to be unset
  // again.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SleepInhibitorTest, LogsClearlyWhenNoInhibitorIsThere) {
  // Declared first and so destroyed last: the inhibitors below are gone before the old addresses
  // return.
  ScopedEnv env;
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velto-test-system-bus");
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velto-test-session-bus");
  {
    discovery::testing::LogCapture log;
    DBusSleepInhibitor inhibitor;
    EXPECT_TRUE(inhibitor.Apply(true));
    // Releasing when nothing is held succeeds.
    EXPECT_FALSE(inhibitor.Apply(false));
    EXPECT_THAT(log.Text(), HasSubstr("keep awake: no sleep inhibitor is available "
                                      "(org.freedesktop.login1: "));
  }

  // A bus without either service says so too.
  std::unique_ptr<PrivateBus> bus = PrivateBus::Start();
  if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
  // One bus plays both roles. Connecting now works, so it is the Inhibit calls that fail.
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", bus->address());
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus->address());
  discovery::testing::LogCapture log;
  DBusSleepInhibitor inhibitor;
  EXPECT_TRUE(inhibitor.Apply(true));
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("keep awake: no sleep inhibitor is available"));
  EXPECT_THAT(text, HasSubstr("org.freedesktop.ScreenSaver"));
}

// The constructor picks the interfaces by position: logind's first, the screensaver's second.
constexpr const char* kServicesXML = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// logind and the screensaver as far as the inhibitor uses them, on a bus of
// the test's own, answering on a thread of their own.
class FakeServices {
 public:
  explicit FakeServices(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, false);
    // Objects registered while this context is the thread's default get their calls dispatched in
    // it, and so on the thread that runs loop_. The test's thread can then block in a synchronous
    // Apply without stalling the answer.
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    node_ = g_dbus_node_info_new_for_xml(kServicesXML, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeServices::onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", node_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_connection_register_object(connection_, "/org/freedesktop/ScreenSaver",
                                      node_->interfaces[1], &vtable, this, nullptr, nullptr);
    // The names are claimed after the objects are registered, and each request is waited for, so a
    // caller that finds a name also finds its object.
    for (const char* name : {"org.freedesktop.login1", "org.freedesktop.ScreenSaver"}) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
          nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeServices() {
    g_main_loop_quit(loop_);
    // After the join no call handler runs any more, so lockEnds can be read below without the
    // mutex.
    thread_.join();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (int fd : lockEnds) close(fd);
  }

  std::vector<std::string> Calls() {
    // The handler appends on the service thread, hence a copy made under the lock.
    std::lock_guard lock(mu);
    return calls;
  }
  // Whether the inhibitor still holds the lock handed out (n-th, from 0).
  bool LockHeld(size_t n) {
    std::lock_guard lock(mu);
    // A lock that was never handed out counts as not held.
    if (n >= lockEnds.size()) return false;
    pollfd wait{.fd = lockEnds[n], .events = POLLIN, .revents = 0};
    // EOF (readable with nothing to read) once every write end is closed.
    return poll(&wait, 1, 0) == 0;
  }

 private:
  static void onCall(GDBusConnection*, const char*, const char*, const char* interface,
                     const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     void* self) {
    // The object passed as user data at registration.
    auto* services = static_cast<FakeServices*>(self);
    std::lock_guard lock(services->mu);
    std::string call = std::string(interface) + "." + method;
    if (call == "org.freedesktop.login1.Manager.Inhibit") {
      const char *what, *who, *why, *mode;
      g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
      // Recorded before the reply is sent, so a call is in the list by the time the inhibitor's
      // Apply returns.
      services->calls.push_back(call + " " + what + " " + mode);
      // A pipe stands in for the lock: the write end goes to the inhibitor, and the read end stays
      // here to show when that is closed.
      int ends[2];
      if (pipe(ends) != 0) return;
      services->lockEnds.push_back(ends[0]);
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the fd
      // The 0 is an index into the descriptor list, not a descriptor; the inhibitor looks it up
      // there.
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                              fds);
      // Gives up this side's hold on the write end. Kept open here, it would make LockHeld report
      // a lock the inhibitor had already closed.
      g_object_unref(fds);
    } else if (call == "org.freedesktop.ScreenSaver.Inhibit") {
      services->calls.push_back(call);
      // The cookie has to come back in UnInhibit, which the test sees as "UnInhibit 42".
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
    } else {
      // UnInhibit is the only other method in the XML, and it takes a single unsigned number.
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      services->calls.push_back(call + " " + std::to_string(cookie));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_;
  GDBusNodeInfo* node_;
  std::thread thread_;
  // Guards calls and lockEnds, which the service thread fills and the test's thread reads.
  std::mutex mu;
  std::vector<std::string> calls;
  // Read ends of the pipes, in the order the locks were handed out.
  std::vector<int> lockEnds;
};

TEST(SleepInhibitorTest, HoldsLogindLockAndScreenSaverInhibitUntilReleased) {
  std::unique_ptr<PrivateBus> bus = PrivateBus::Start();
  if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
  ScopedEnv env;
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", bus->address());
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus->address());
  // Declared before the inhibitor and so destroyed after it: an inhibitor still holding something
  // when the test ends early can release it to a live service.
  FakeServices services(bus->address());

  DBusSleepInhibitor inhibitor;
  ASSERT_FALSE(inhibitor.Apply(true));
  EXPECT_FALSE(inhibitor.Apply(true));  // already held: nothing more is asked
  EXPECT_TRUE(services.LockHeld(0));
  ASSERT_FALSE(inhibitor.Apply(false));
  EXPECT_FALSE(services.LockHeld(0));
  // The exact list shows that the second Apply(true) sent nothing. The lock's release is missing
  // from it because that is a closed descriptor, not a call.
  EXPECT_THAT(services.Calls(),
              ElementsAre("org.freedesktop.login1.Manager.Inhibit sleep:idle block",
                          "org.freedesktop.ScreenSaver.Inhibit",
                          "org.freedesktop.ScreenSaver.UnInhibit 42"));
}

}  // namespace
}  // namespace velto::winui::linux
