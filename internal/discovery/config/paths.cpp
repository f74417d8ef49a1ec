/*
 * Turns environment variables and the account's home folder into the per-user paths. The
 * configuration and key paths both go through UserConfigDir, which falls back to UserHomeDir and
 * then AccountHomeDir; the first two prefix an error from below with their own context. No folder
 * is created and no result is remembered, so a changed variable counts from the next call.
 */
#include "internal/discovery/config/paths.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifndef VELTO_RENDEZVOUS_HOST
#error "VELTO_RENDEZVOUS_HOST must be defined by the build"
#endif

namespace velto::discovery {

using base::Error;

namespace {

// The variable's value when it is an absolute path, else "".
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty path is not absolute, so a variable set to "" counts as unset.
  if (value == nullptr || !std::filesystem::path(value).is_absolute()) return "";
  return value;
}

}  // namespace

base::Result<std::string> UserHomeDir() {
  if (std::string home = AbsoluteEnv("HOME"); !home.empty()) return home;
  auto account = AccountHomeDir();
  if (!account.ok()) return base::Errorf("no home folder: %w", account.error());
  // AccountHomeDir on Linux rejects an empty folder but passes a relative one, which stops here.
  if (!std::filesystem::path(*account).is_absolute()) {
    return Error::New("no home folder: the account's home " + base::Quote(*account) +
                      " is not an absolute path");
  }
  return account;
}

base::Result<std::string> UserConfigDir() {
  // APPDATA is read on every platform, so an absolute value wins on Linux too.
  if (std::string appdata = AbsoluteEnv("APPDATA"); !appdata.empty()) return appdata;
  if (std::string xdg = AbsoluteEnv("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  auto home = UserHomeDir();
  if (!home.ok()) return base::Errorf("no configuration folder: %w", home.error());
  return (std::filesystem::path(*home) / ".config").string();
}

base::Result<std::string> DefaultConfigPath() {
  auto folder = UserConfigDir();
  if (!folder.ok()) return folder.error();
  return (std::filesystem::path(*folder) / "Velto" / "config.json").string();
}

std::string DefaultFileTransferDir() {
  std::string home = AbsoluteEnv("USERPROFILE");
  if (home.empty()) {
    auto user = UserHomeDir();
    if (!user.ok()) return "";
    home = *user;
  }
  return (std::filesystem::path(home) / "Downloads" / "Velto").string();
}

base::Result<std::string> DefaultCredentialKeyPath() {
  auto folder = UserConfigDir();
  if (!folder.ok()) return folder.error();
  return (std::filesystem::path(*folder) / "Velto" / "credentials.key").string();
}

std::string DefaultSignalServer() {
  return std::string("wss://") + VELTO_RENDEZVOUS_HOST + ":19386/ws";
}

}  // namespace velto::discovery
