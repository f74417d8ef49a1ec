/*
 * Turns a handful of host names and a TURN credential into the ICE server list of a peer
 * connection. The current settings start as the build's values and can be replaced while running;
 * settingsMu guards them, and readers get a copy. DefaultConfiguration builds its list afresh on
 * each call, so a replacement affects only configurations made later.
 */
#include "internal/rtc/transport/configuration.h"

#include <mutex>

namespace velto::rtc {

namespace {

std::mutex settingsMu;

// Returns a reference to the shared value, so callers must hold settingsMu for as long as they use
// it.
ICESettings& settings() {
  static ICESettings current = BuildICESettings();
  return current;
}

}  // namespace

ICESettings BuildICESettings() {
  return ICESettings{
      VELTO_STUN_HOST_1,   VELTO_STUN_HOST_2,     VELTO_RENDEZVOUS_HOST,
      VELTO_TURN_USERNAME, VELTO_TURN_CREDENTIAL,
  };
}

ICESettings SettingsForRendezvous(const ICESettings& built, const std::string& host,
                                  const std::string& username, const std::string& credential) {
  ICESettings settings = built;
  if (!host.empty() && host != built.rendezvousHost) {
    settings.rendezvousHost = host;
    settings.turnUsername.clear();
    settings.turnCredential.clear();
  }
  // Half a credential is ignored. On the build's own host its credential then stays; on another
  // host both fields remain cleared.
  if (!username.empty() && !credential.empty()) {
    settings.turnUsername = username;
    settings.turnCredential = credential;
  }
  return settings;
}

ICESettings CurrentICESettings() {
  std::lock_guard lock(settingsMu);
  return settings();
}

void SetICESettings(ICESettings next) {
  std::lock_guard lock(settingsMu);
  settings() = std::move(next);
}

Configuration ConfigurationFrom(const ICESettings& s) {
  Configuration config;
  ICEServer stun;
  // The order here is the order of the URLs in the STUN entry.
  for (const std::string* host : {&s.stunHost1, &s.stunHost2, &s.rendezvousHost}) {
    if (!host->empty()) stun.urls.push_back("stun:" + *host + ":3478");
  }
  if (!stun.urls.empty()) config.iceServers.push_back(std::move(stun));
  if (!s.rendezvousHost.empty() && !s.turnUsername.empty() && !s.turnCredential.empty()) {
    config.iceServers.push_back(ICEServer{
        {"turn:" + s.rendezvousHost + ":3478?transport=udp",
         "turn:" + s.rendezvousHost + ":3478?transport=tcp"},
        s.turnUsername,
        s.turnCredential,
    });
  }
  return config;
}

Configuration DefaultConfiguration() { return ConfigurationFrom(CurrentICESettings()); }

}  // namespace velto::rtc
