// Test-only: a certificate authority made on the spot, and server
// certificates it signs, written as PEM files into a folder of the test's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace velto::net::websocket::testing {

struct TestCertificates {
  std::filesystem::path caFile;    // the authority's certificate
  std::filesystem::path certFile;  // the server's certificate
  std::filesystem::path keyFile;   // the server's private key
};

// A new authority and one server certificate for names (DNS names, or IP
// addresses written as such), valid from an hour ago for a day, all in
// folder (created if missing).
base::Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& names);

}  // namespace velto::net::websocket::testing
