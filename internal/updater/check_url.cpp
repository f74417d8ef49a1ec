/*
 * Turns a signaling address into the address of the version check, and the JSON answer into a
 * record. CheckURL takes the address apart, swaps the scheme, rewrites the path and rebuilds the
 * query by way of parseQuery and queryEscape. DecodeCheckAnswer parses the body and fills the
 * record through a table of fields, without judging the values. Both report failure through their
 * result.
 */
#include "internal/updater/check_url.h"

#include <map>
#include <optional>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/url.h"

namespace velto::updater {

namespace {

namespace json = base::json;

// Ties each JSON key to the record member it fills; a key missing from this table is not read.
constexpr auto kCheckFields =
    json::Fields(json::Member("latestVersion", &UpdateCheckResult::latestVersion),
                 json::Member("updateAvailable", &UpdateCheckResult::updateAvailable),
                 json::Member("downloadUrl", &UpdateCheckResult::downloadUrl),
                 json::Member("sha256", &UpdateCheckResult::sha256),
                 json::Member("releaseNotes", &UpdateCheckResult::releaseNotes),
                 json::Member("signature", &UpdateCheckResult::signature));

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query text back to its value ("+" is a space); nothing when an escape is
// malformed.
std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // An escape needs two characters after the percent sign: "%4" is refused here, while "%41"
      // goes on and gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Works on bytes, so a character of several bytes becomes several escapes: "é" in UTF-8 is written
// as "%C3%A9". Space becomes "+", which queryUnescape turns back.
std::string queryEscape(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The parameters of a query, each key with its values in order; pairs that
// do not decode are left out.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", and pairs holding a semicolon are dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "a=b=c" has the value "b=c". A key without "=" gets an
    // empty value and is written back with one.
    size_t eq = pair.find('=');
    std::optional<std::string> key = queryUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) values[*key].push_back(*value);
  }
  return values;
}

}  // namespace

base::Result<std::string> CheckURL(std::string_view signalServer, std::string_view platform,
                                   std::string_view currentVersion) {
  base::Result<base::URL> parsed = base::ParseURL(signalServer);
  if (!parsed.ok() || parsed->Hostname().empty() || parsed->has_user || parsed->has_fragment) {
    return base::Error::New("invalid signaling server URL");
  }
  base::URL url = *parsed;
  if (url.scheme == "ws") {
    url.scheme = "http";
  } else if (url.scheme == "wss") {
    url.scheme = "https";
  } else if (url.scheme != "http" && url.scheme != "https") {
    return base::Error::New("unsupported signaling server URL scheme");
  }
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  // Removed once only, so "/ws/ws" keeps its first part. The slashes had to go before this, or
  // "/ws/" would not match.
  if (url.path.size() >= 3 && url.path.compare(url.path.size() - 3, 3, "/ws") == 0) {
    url.path.resize(url.path.size() - 3);
  }
  url.path += "/api/version/check";

  std::map<std::string, std::vector<std::string>> query = parseQuery(url.query);
  // Assigning the whole list drops all values the address had for this key, so the server sees
  // exactly one.
  query["platform"] = {std::string(platform)};
  query["current"] = {std::string(currentVersion)};
  url.query.clear();
  // The map iterates in key order, which makes the same input give the same address each time.
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!url.query.empty()) url.query += '&';
      url.query += queryEscape(key) + "=" + queryEscape(value);
    }
  }
  return url.String();
}

base::Result<UpdateCheckResult> DecodeCheckAnswer(std::string_view body) {
  base::Result<json::Value> value = json::Parse(body);
  if (!value.ok()) return base::Errorf("version response: %w", value.error());
  // Filled in place and returned only when the whole record was read, so a half-read answer does
  // not reach the caller.
  UpdateCheckResult answer;
  if (base::Error err = json::ReadRecord(*value, answer, kCheckFields)) {
    return base::Errorf("version response: %w", err);
  }
  return answer;
}

}  // namespace velto::updater
