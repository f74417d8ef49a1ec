/*
 * Writes shortcut and autostart entries into a temporary tree and has GIO launch them, so quoting
 * is judged by what the started program receives. The fixture plants a shell script as that
 * program; launch() starts an entry, waits for the script's argument file and splits it back into
 * strings. Two value tests without the fixture's launcher pin the exact escaped text. A
 * base::Error converts to true on failure, so ASSERT_FALSE and EXPECT_FALSE around a write mean it
 * succeeded.
 */
#include "internal/winui/system/linux/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/discovery/config/config_test_env.h"
#include "internal/winui/system/linux/system_linux.h"
#include "internal/winui/system/system_integration.h"

namespace velto::winui::linux {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

discovery::SavedDevice device(std::string deviceId, std::string address, std::string remark,
                              std::string mode) {
  discovery::SavedDevice d;
  d.deviceId = std::move(deviceId);
  d.address = std::move(address);
  d.remark = std::move(remark);
  d.mode = std::move(mode);
  return d;
}

// Binary mode keeps the NUL separators of the argument file. A file that cannot be opened reads as
// an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DesktopEntryTest : public discovery::testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    // The base class has to run first, as the program folder is built below root_.
    ConfigFolderTest::SetUp();
    // A stand-in for the program in a folder whose name a shell would
    // expand: it writes its arguments, NUL-separated, beside itself. (GIO
    // looks the program up before expanding "%%", so no percent sign here.)
    programDir = root_ / "bin $HOME `id` \"q\" 'z' \\";
    std::filesystem::create_directories(programDir);
    program = programDir / "velto";
    // The arguments go to a temporary name and are renamed last, so once "args" exists both it and
    // "args.cwd" are complete. With no arguments the redirection still creates the file, which
    // then is empty.
    std::ofstream(program) << "#!/bin/sh\n"
                              "out=\"$(dirname \"$0\")/args\"\n"
                              "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\"\n"
                              "pwd > \"$out.cwd\"\n"
                              "mv \"$out.tmp\" \"$out\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }

  // Starts the entry the way the desktop does (GIO) and returns the
  // arguments the program got.
  std::optional<std::vector<std::string>> launch(const std::filesystem::path& entry) {
    // Left from an earlier launch, this file would end the wait below at once and return old
    // arguments.
    std::filesystem::remove(programDir / "args");
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return std::nullopt;
    GError* error = nullptr;
    bool started = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (!started) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return std::nullopt;
    }
    // GIO returns without waiting for the program to finish, so its output is polled for: 1000
    // rounds of 10 ms, about 10 seconds at most.
    for (int i = 0; i < 1000 && !std::filesystem::exists(programDir / "args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(programDir / "args")) return std::nullopt;
    std::string text = readFile(programDir / "args");
    std::vector<std::string> args;
    // Each argument ends with a NUL, so "--connect\0abc\0" gives ends at 9 and 13 and stops at
    // start 14, the size. An empty argument is kept as an empty string.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\0', start);
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  std::filesystem::path programDir;
  std::filesystem::path program;
};

// Whatever a saved device's address holds, the shortcut runs the program
// with exactly "--connect" and that address.
TEST_F(DesktopEntryTest, ShortcutsRunTheProgramWithTheTargetAsOneArgument) {
  // Covers shell expansion, field codes such as %f, both kinds of quotes, separators, leading
  // space, trailing backslash and non-ASCII text.
  const std::string targets[] = {
      "123456789",     "$(touch pwned)",      "`id` ${HOME} $HOME", "%f %u %% %",
      "a b\tc",        "'single' ‘curly’ \\", "; rm -rf ~ #",       " leading",
      "back\\slash\\", "设备 ünïcode",
  };
  const std::filesystem::path desktop = root_ / "Desktop";
  for (const std::string& target : targets) {
    // The slash and colon in the remark become underscores in the file name. Every round has the
    // same remark and so overwrites the same entry.
    discovery::SavedDevice saved = device({}, target, "a/b:c", "direct");
    ASSERT_FALSE(writeShortcut(desktop.string(), program.string(), saved)) << target;
    const std::filesystem::path entry = desktop / "Velto - a_b_c.desktop";
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
    std::optional<std::vector<std::string>> args = launch(entry);
    ASSERT_TRUE(args) << target << "\n" << readFile(entry);
    EXPECT_THAT(*args, ElementsAre("--connect", target)) << readFile(entry);
    EXPECT_EQ(readFile(programDir / "args.cwd"), programDir.string() + "\n");
  }
  // The entry's working folder is the program's, so a "touch pwned" run by a shell there would
  // leave its file here.
  EXPECT_FALSE(std::filesystem::exists(programDir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "pwned"));
}

TEST_F(DesktopEntryTest, ShortcutNamesAndRefusals) {
  const std::filesystem::path desktop = root_ / "Desktop";
  // With no remark and no device id, the name falls back to a fixed one. The "Velto - " prefix
  // belongs to the file name only, as the Name read back below shows.
  ASSERT_FALSE(
      writeShortcut(desktop.string(), program.string(), device({}, "10.0.0.2", {}, "direct")));
  const std::filesystem::path entry = desktop / "Velto - 远程电脑.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "远程电脑");
  g_object_unref(info);

  // A double quote in the address is refused before anything is written, so no file may appear.
  base::Error err =
      writeShortcut(desktop.string(), program.string(), device({}, "x\"y", "bad", "direct"));
  EXPECT_EQ(err.Message(), "快捷方式目标无效");
  EXPECT_FALSE(std::filesystem::exists(desktop / "Velto - bad.desktop"));
}

TEST_F(DesktopEntryTest, AutoStartEntryIsWrittenAndRemoved) {
  const std::filesystem::path dir = root_ / "autostart";
  const std::filesystem::path entry = dir / "velto.desktop";
  // Turning autostart off when there is no entry counts as success, both before the first write
  // and after the removal.
  EXPECT_FALSE(writeAutoStartEntry(dir.string(), program.string(), false));
  ASSERT_FALSE(writeAutoStartEntry(dir.string(), program.string(), true));
  std::optional<std::vector<std::string>> args = launch(entry);
  ASSERT_TRUE(args) << readFile(entry);
  // An empty list differs from nullopt: the program did run, but got no arguments.
  EXPECT_THAT(*args, IsEmpty());
  EXPECT_FALSE(writeAutoStartEntry(dir.string(), program.string(), false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(writeAutoStartEntry(dir.string(), program.string(), false));

  // The program's own entry goes to $XDG_CONFIG_HOME/autostart and starts
  // the running executable.
  const std::filesystem::path own = root_ / "xdg" / "autostart" / "velto.desktop";
  ASSERT_FALSE(setAutoStart(true));
  std::string text = readFile(own);
  base::Result<std::string> exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  // The line breaks on both sides pin the whole line, so an extra argument after the executable
  // would fail the test.
  EXPECT_NE(text.find("\nExec=" + DesktopExecArgument(*exe) + "\n"), std::string::npos) << text;
  ASSERT_FALSE(setAutoStart(false));
  EXPECT_FALSE(std::filesystem::exists(own));
}

TEST(DesktopEntryValueTest, EscapesForTheFile) {
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"line\nbreak\r\ttab", "line\\nbreak\\r\\ttab"},
      {" lead", "\\slead"},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopStringValue(c.value), c.want);
  // Two layers apply: quoting puts a backslash before a quote, backtick, dollar or backslash, then
  // the file's string escaping doubles every backslash. A quote thus gets two backslashes before
  // it, one backslash becomes four, and a percent sign is doubled.
  EXPECT_EQ(DesktopExecArgument("a \"b\" `c` $d \\e %f"),
            "\"a \\\\\"b\\\\\" \\\\`c\\\\` \\\\$d \\\\\\\\e %%f\"");
}

}  // namespace
}  // namespace velto::winui::linux
