#include "internal/discovery/paths.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifndef VELTO_RENDEZVOUS_HOST
#error "VELTO_RENDEZVOUS_HOST must be defined by the build"
#endif

namespace velto::discovery {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The per-user configuration folder, or "" when none is known.
std::filesystem::path UserConfigFolder() {
  if (std::string appdata = Env("APPDATA"); !appdata.empty()) return appdata;
  // Relative XDG values are to be ignored: they would depend on the working
  // folder of whoever starts the program.
  if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty() && std::filesystem::path(xdg).is_absolute()) {
    return xdg;
  }
  if (std::string home = Env("HOME"); !home.empty()) return std::filesystem::path(home) / ".config";
  return {};
}

}  // namespace

std::string DefaultConfigPath() {
  std::filesystem::path folder = UserConfigFolder();
  if (folder.empty()) return ".velto-config.json";
  return (folder / "Velto" / "config.json").string();
}

std::string DefaultFileTransferDir() {
  std::string home = Env("USERPROFILE");
  if (home.empty()) home = Env("HOME");
  return (std::filesystem::path(home) / "Downloads" / "Velto").string();
}

std::string DefaultCredentialKeyPath() {
  std::filesystem::path folder = UserConfigFolder();
  if (folder.empty()) return ".velto-credentials.key";
  return (folder / "Velto" / "credentials.key").string();
}

std::string DefaultSignalServer() {
  return std::string("wss://") + VELTO_RENDEZVOUS_HOST + ":19386/ws";
}

}  // namespace velto::discovery
