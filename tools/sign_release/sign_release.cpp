/*
 * Makes the publisher's key file and signs release manifests with it. SignManifest loads the key
 * and the manifest, checks the version and computes digest and signature before it writes
 * anything, so an error up to that point leaves the manifest untouched. Both the key and the new
 * manifest reach the disk through writeNew, which refuses a path that exists. An empty base::Error
 * means success.
 */
#include "tools/sign_release/sign_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/serverstore/semver.h"
#include "internal/updater/pending.h"
#include "internal/updater/release_signature.h"

namespace velto::tools {

namespace {

namespace fs = std::filesystem;
namespace json = base::json;

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Error writeNew(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("create " + path + ": " + std::strerror(errno));
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // fsync and close stand left of && so that both run even after a failed write; the other way
  // round, a failure would skip close and leak the descriptor.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    // A partial file left here would make the next attempt fail on O_EXCL.
    unlink(path.c_str());
    return base::Error::New("write " + path + " failed");
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> GenerateKeyFile(const std::string& keyFile) {
  base::Result<updater::KeyPair> pair = updater::GenerateKey();
  if (!pair.ok()) return pair.error();
  // The public key is handed back only once its private key is on disk.
  if (base::Error err = writeNew(keyFile, pair->privateKeyPEM)) return err;
  return pair->publicKey;
}

base::Result<std::string> PublicKeyOfFile(const std::string& keyFile) {
  base::Result<std::string> pem = readFile(keyFile);
  if (!pem.ok()) return pem.error();
  return updater::PublicKeyOf(*pem);
}

base::Error SignManifest(const std::string& keyFile, const std::string& manifestPath,
                         const std::string& releaseFile) {
  base::Result<std::string> pem = readFile(keyFile);
  if (!pem.ok()) return pem.error();
  base::Result<std::string> text = readFile(manifestPath);
  if (!text.ok()) return text.error();
  base::Result<json::Value> manifest = json::Parse(*text);
  if (!manifest.ok()) return base::Wrap(manifestPath, manifest.error());
  if (!manifest->is_object()) return base::Error::New(manifestPath + ": not a JSON object");
  const json::Value version = manifest->value("version", json::Value());
  if (!version.is_string() || !serverstore::ParseVersion(version.get<std::string>()).ok()) {
    return base::Error::New(manifestPath + ": \"version\" is not a semantic version");
  }
  // The platform is part of what is signed and comes from the file name alone: linux-x86_64.json
  // gives linux-x86_64. A manifest renamed for another platform has to be signed again.
  const std::string platform = fs::path(manifestPath).stem().string();
  base::Result<std::string> digest = updater::FileDigest(releaseFile, updater::kMaxUpdateBytes);
  if (!digest.ok()) return digest.error();
  base::Result<std::string> signature =
      updater::SignRelease(*pem, platform, version.get<std::string>(), *digest);
  if (!signature.ok()) return signature.error();

  (*manifest)["sha256"] = *digest;
  (*manifest)["signature"] = *signature;
  // Replaced whole, so the server never reads half a manifest.
  const std::string temp = manifestPath + ".signing";
  // A run that stopped midway may have left this file, and writeNew would then refuse to create
  // it.
  unlink(temp.c_str());
  if (base::Error err = writeNew(temp, json::Write(*manifest, 2) + "\n")) return err;
  std::error_code ec;
  fs::rename(temp, manifestPath, ec);
  if (ec) {
    unlink(temp.c_str());
    return base::Error::New("rename " + temp + ": " + ec.message());
  }
  return base::Error();
}

}  // namespace velto::tools
