// Test-only: a remote session that takes every command and sends nothing,
// for tests that watch only a few of its parts (they override those).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/winui/remote_window.h"

namespace velto::winui::testing {

class SilentRemoteSession : public RemoteSession {
 public:
  base::Error SetQuality(std::string_view) override { return {}; }
  base::Error SelectMonitor(int) override { return {}; }
  base::Error RequestKeyframe() override { return {}; }
  base::Error SendClipboard(std::string_view) override { return {}; }
  base::Error SendMouseMove(double, double) override { return {}; }
  base::Error SendMouseButton(std::string_view, std::string_view, bool, double, double) override {
    return {};
  }
  base::Error SendMouseWheel(std::int64_t, std::int64_t) override { return {}; }
  base::Error SendKey(std::string_view, std::string_view, bool, bool, bool, bool) override {
    return {};
  }
  base::Error SendText(std::string_view) override { return {}; }
  base::Error SendFiles(const base::Context&, const std::vector<std::string>&,
                        const std::string&) override {
    return {};
  }
  void ReadFrameWithSeq(const FrameReader&) const override {}
  base::Error Close() override { return {}; }
};

}  // namespace velto::winui::testing
