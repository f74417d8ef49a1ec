// Test-only: a private stand-in for the current user's registry hive.
#pragma once

#include <string>

namespace velto::testutil {

// While it lives, HKEY_CURRENT_USER of this process is a new, empty key of
// its own (removed afterwards), so that what a test stores per user, such as
// a sealed credential key, never reads or replaces the real user's values.
class PrivateUserRegistry {
 public:
  PrivateUserRegistry();
  ~PrivateUserRegistry();
  PrivateUserRegistry(const PrivateUserRegistry&) = delete;
  PrivateUserRegistry& operator=(const PrivateUserRegistry&) = delete;

  // False when the redirection could not be set up.
  bool ok() const { return ok_; }

 private:
  std::wstring name_;
  bool ok_ = false;
};

}  // namespace velto::testutil
