#include "internal/discovery/lan_discovery_limits.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace velto::discovery {

namespace {

constexpr std::chrono::seconds kWindow{1};

// Four decimal octets without signs, empty parts or leading zeros (which
// some readers take as octal), as inet_pton reads them.
bool parseIPv4(std::string_view text, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    size_t end = i < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return false;
    std::string_view part = text.substr(0, end);
    if (part.size() > 1 && part[0] == '0') return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size() || value > 255) return false;
    out[i] = static_cast<uint8_t>(value);
    text.remove_prefix(i < 3 ? end + 1 : end);
  }
  return text.empty();
}

// The eight groups of a textual IPv6 address, with "::" and a dotted IPv4
// tail; false for anything else (a zone suffix or brackets included).
// Discovery keeps its own reader: the one of the connection code lives in a
// library that brings WebRTC along.
bool parseIPv6(std::string_view text, std::array<uint16_t, 8>& out) {
  std::array<uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // where "::" stands, in groups before it
  size_t pos = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    pos = 2;
  }
  while (pos < text.size()) {
    size_t end = std::min(text.find(':', pos), text.size());
    std::string_view part = text.substr(pos, end - pos);
    if (end == text.size() && part.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (count > 6 || !parseIPv4(part, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    unsigned value = 0;
    if (count == 8 || part.empty() || part.size() > 4) return false;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    if (ec != std::errc() || ptr != part.data() + part.size()) return false;
    groups[count++] = static_cast<uint16_t>(value);
    if (end == text.size()) break;
    pos = end + 1;
    if (pos == text.size()) return false;  // a single trailing colon
    if (text[pos] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++pos;
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return false;
  out = {};
  int tail = gap < 0 ? count : gap;
  std::copy(groups.begin(), groups.begin() + tail, out.begin());
  std::copy(groups.begin() + tail, groups.begin() + count, out.end() - (count - tail));
  return true;
}

}  // namespace

bool LANRateLimiter::Admit(Clock::time_point now) {
  if (now - window_start_ >= kWindow) {
    window_start_ = now;
    count_ = 0;
  }
  if (count_ >= kRepliesPerWindow) return false;
  ++count_;
  return true;
}

std::string LANSourceGroup(std::string_view sender) {
  uint8_t v4[4];
  if (parseIPv4(sender, v4)) return std::string(sender);
  std::array<uint16_t, 8> v6;
  if (!parseIPv6(sender, v6)) return std::string(sender);
  std::array<unsigned, 8> g;
  std::copy(v6.begin(), v6.end(), g.begin());
  char text[40];
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff);
  } else {
    std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", g[0], g[1], g[2], g[3]);
  }
  return text;
}

LANSourceLimiter::Verdict LANSourceLimiter::Admit(std::string_view sender, Clock::time_point now) {
  std::string group = LANSourceGroup(sender);
  auto it = sources_.find(group);
  if (it == sources_.end()) {
    if (sources_.size() >= kTrackedSources) makeRoom(now);
    it = sources_.emplace(std::move(group), Source{now}).first;
  } else if (now - it->second.window_start >= kWindow) {
    it->second = Source{now};
  }
  Source& source = it->second;
  if (source.count < kDatagramsPerSource) {
    ++source.count;
    return Verdict::kAdmitted;
  }
  if (source.refusal_reported) return Verdict::kRefused;
  source.refusal_reported = true;
  return Verdict::kRefusedFirst;
}

// Linear in the table, which is small, and only run for a new group when the
// table is full.
void LANSourceLimiter::makeRoom(Clock::time_point now) {
  std::erase_if(sources_,
                [now](const auto& entry) { return now - entry.second.window_start >= kWindow; });
  if (sources_.size() < kTrackedSources) return;
  sources_.erase(std::min_element(
      sources_.begin(), sources_.end(),
      [](const auto& a, const auto& b) { return a.second.window_start < b.second.window_start; }));
}

void LANDropLog::Note(std::string_view line) {
  if (notes_ > kLines) return;
  ++notes_;
  if (notes_ <= kLines) {
    write_(line);
  } else {
    write_("LAN discovery: further dropped probes are not logged");
  }
}

}  // namespace velto::discovery
