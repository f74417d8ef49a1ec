// ICE servers of a peer connection and the program's default set.
#pragma once

#include <string>
#include <vector>

namespace velto::rtc {

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a password credential
};

struct Configuration {
  std::vector<ICEServer> iceServers;
};

// Where the default ICE servers are. The built-in values come from the build
// (no TURN credential is compiled in unless the build is given one); the
// configuration may replace them at run time.
struct ICESettings {
  std::string stunHost1;       // a public STUN server
  std::string stunHost2;       // another public STUN server
  std::string rendezvousHost;  // runs STUN and TURN next to the signaling server
  std::string turnUsername;
  std::string turnCredential;
};

ICESettings BuildICESettings();

// The settings for the rendezvous server on host: it runs STUN and TURN
// there (an empty host, no server configured, keeps the build's). The
// build's TURN credential belongs to the build's own rendezvous host and is
// never offered to another; a credential the server handed out (username
// and credential, both empty when there is none) takes its place.
ICESettings SettingsForRendezvous(const ICESettings& built, const std::string& host,
                                  const std::string& username, const std::string& credential);
// The settings DefaultConfiguration uses (the build's until replaced).
ICESettings CurrentICESettings();
void SetICESettings(ICESettings settings);

// One STUN entry (stun:<host>:3478 for both public servers and the
// rendezvous host) and one TURN entry on the rendezvous host (udp and tcp
// transports, port 3478) with the user name and credential. Hosts left empty
// are skipped, and so is the TURN entry without a user name and credential,
// since the library refuses a configuration with an incomplete TURN server.
Configuration ConfigurationFrom(const ICESettings& settings);
Configuration DefaultConfiguration();

}  // namespace velto::rtc
