// The account's home folder from the user database (getpwuid_r), for when
// HOME is not set, as under some service managers and cron.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "internal/discovery/config/paths.h"

namespace velto::discovery {

base::Result<std::string> AccountHomeDir() {
  uid_t uid = ::geteuid();
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 4096;
  // Entries from network directories can exceed the suggestion; grow, but
  // not without bound.
  for (; size <= (1u << 20); size *= 2) {
    std::vector<char> buffer(size);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0) {
      return base::Error::New("look up user " + std::to_string(uid) + ": " +
                              std::error_code(rc, std::generic_category()).message());
    }
    if (found == nullptr) {
      return base::Error::New("user " + std::to_string(uid) + " has no account entry");
    }
    if (entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
      return base::Error::New("user " + std::to_string(uid) + " has no home folder");
    }
    return std::string(entry.pw_dir);
  }
  return base::Error::New("look up user " + std::to_string(uid) + ": entry too large");
}

}  // namespace velto::discovery
