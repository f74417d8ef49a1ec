// A private X server for tests: Xvfb on a free display number, stopped when
// the object goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velto::testutil {

class XvfbServer {
 public:
  // Starts "Xvfb -screen 0 <width>x<height>x24" plus extra arguments and
  // waits until it accepts clients. Returns nullptr (with the reason in
  // *why) when Xvfb is missing or does not come up within 20 seconds.
  static std::unique_ptr<XvfbServer> Start(int width, int height,
                                           const std::vector<std::string>& extraArgs = {},
                                           std::string* why = nullptr);
  ~XvfbServer();

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name, e.g. ":42".
  const std::string& display() const { return display_; }

 private:
  XvfbServer(int pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  int pid_;
  std::string display_;
};

}  // namespace velto::testutil
