// sign_release: the publisher's signing tool for releases.
//
//   sign_release keygen KEY                 new private key in KEY; prints the public key
//   sign_release public-key KEY             prints the public key of KEY
//   sign_release sign KEY MANIFEST FILE     puts FILE's digest and signature into MANIFEST
#include <iostream>
#include <string>
#include <vector>

#include "tools/sign_release/sign_release.h"

namespace {

int usage() {
  std::cerr
      << "usage:\n"
         "  sign_release keygen KEY              write a new Ed25519 private key to KEY and\n"
         "                                       print its public key (VELTO_UPDATE_PUBLIC_KEY)\n"
         "  sign_release public-key KEY          print the public key of KEY\n"
         "  sign_release sign KEY MANIFEST FILE  set MANIFEST's sha256 and signature for FILE;\n"
         "                                       MANIFEST is RELEASES/<platform>.json\n";
  return 2;
}

int fail(const velto::base::Error& err) {
  std::cerr << "sign_release: " << err.Message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && (args[0] == "keygen" || args[0] == "public-key")) {
    velto::base::Result<std::string> key = args[0] == "keygen"
                                               ? velto::tools::GenerateKeyFile(args[1])
                                               : velto::tools::PublicKeyOfFile(args[1]);
    if (!key.ok()) return fail(key.error());
    std::cout << *key << "\n";
    return 0;
  }
  if (args.size() == 4 && args[0] == "sign") {
    if (velto::base::Error err = velto::tools::SignManifest(args[1], args[2], args[3])) {
      return fail(err);
    }
    return 0;
  }
  return usage();
}
