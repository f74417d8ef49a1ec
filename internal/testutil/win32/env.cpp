#include "internal/testutil/env.h"

#include <stdlib.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace velto::testutil {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::random_device random;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  // create_directory fails on a folder that exists, so a name is never shared.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = base / (prefix + std::to_string(random()));
    if (std::filesystem::create_directory(path, ec)) return path;
  }
  return {};
}

namespace {

// The current user's SID, in storage of its own.
std::vector<unsigned char> currentUser() {
  std::vector<unsigned char> sid;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid.resize(::GetLengthSid(user));
    ::CopySid(static_cast<DWORD>(sid.size()), sid.data(), user);
  }
  ::CloseHandle(token);
  return sid;
}

// Replaces the access list of path with one that grants the current user
// everything and, when everyoneRights is not 0, Everyone those rights. The
// list is protected: nothing is inherited from the parent folder.
bool setAccess(const std::filesystem::path& path, DWORD everyoneRights) {
  std::vector<unsigned char> user = currentUser();
  if (user.empty()) return false;
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD worldSize = sizeof world;
  if (!::CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize)) return false;
  EXPLICIT_ACCESS_W entries[2] = {};
  entries[0].grfAccessPermissions = GENERIC_ALL;
  entries[0].grfAccessMode = SET_ACCESS;
  entries[0].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  ::BuildTrusteeWithSidW(&entries[0].Trustee, user.data());
  entries[1].grfAccessPermissions = everyoneRights;
  entries[1].grfAccessMode = GRANT_ACCESS;
  entries[1].grfInheritance = NO_INHERITANCE;
  ::BuildTrusteeWithSidW(&entries[1].Trustee, world);
  PACL acl = nullptr;
  if (::SetEntriesInAclW(everyoneRights != 0 ? 2 : 1, entries, nullptr, &acl) != ERROR_SUCCESS) {
    return false;
  }
  std::wstring name = path.wstring();
  DWORD rc = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  return rc == ERROR_SUCCESS;
}

// Wine's CreateSymbolicLinkW reports success and makes nothing: a link
// counts only once it is there.
bool createSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                   DWORD flags) {
  // Without administrator rights this needs the system's developer mode.
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

bool SetMode(const std::filesystem::path& path, unsigned mode) {
  DWORD everyone = 0;
  if (mode & 0044) everyone |= FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  if (mode & 0022) everyone |= FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
  return setAccess(path, everyone);
}

std::FILE* OpenTempFile() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return nullptr;
  wchar_t name[MAX_PATH];
  if (::GetTempFileNameW(folder, L"vlt", 0, name) == 0) return nullptr;
  // "D": the C library removes the file once it is closed.
  std::FILE* file = ::_wfopen(name, L"w+bD");
  if (file == nullptr) ::DeleteFileW(name);
  return file;
}

bool CreateFileSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  return createSymlink(target, link, 0);
}

bool CreateDirectorySymlink(const std::filesystem::path& target,
                            const std::filesystem::path& link) {
  return createSymlink(target, link, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  // Modes are ASCII.
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wideMode.c_str());
}

}  // namespace velto::testutil
