// The publisher's side of release signatures: a key pair, and the signing of
// a release manifest of velto-server's release folder.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace velto::tools {

// Writes a new Ed25519 private key to keyFile (created, never replaced,
// owner-only) and returns its public key (base64), the value of the build
// setting VELTO_UPDATE_PUBLIC_KEY.
base::Result<std::string> GenerateKeyFile(const std::string& keyFile);

// The public key (base64) of the private key in keyFile.
base::Result<std::string> PublicKeyOfFile(const std::string& keyFile);

// Sets "sha256" (the digest of releaseFile) and "signature" in the manifest
// at manifestPath, "<platform>.json", for the platform its name gives and the
// manifest's "version"; every other member stays as it is.
base::Error SignManifest(const std::string& keyFile, const std::string& manifestPath,
                         const std::string& releaseFile);

}  // namespace velto::tools
