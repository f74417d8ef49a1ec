/*
 * Builds errors as shared, immutable nodes and searches the graph they form. Wrapping stores the
 * original in cause and joining stores the originals in parts, so Is can follow both by comparing
 * node pointers. Message text is put together once, when the node is made.
 */
#include "internal/base/error.h"

#include <cstdio>

namespace velto::base {

namespace {
// Message and Parts return references, so the empty error needs objects that outlive the call.
const std::string kEmptyMessage;
const std::vector<Error> kNoParts;
}  // namespace

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::WithDetail(std::string message, std::any detail) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->detail = std::move(detail);
  return Error(std::move(node));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmptyMessage; }

Error Error::Unwrap() const { return node_ ? node_->cause : Error(); }

const std::vector<Error>& Error::Parts() const { return node_ ? node_->parts : kNoParts; }

bool Error::Is(const Error& target) const {
  // With either side empty, the answer is true only if both are. This also ends the recursion,
  // since the last cause in a chain is empty.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  if (node_->cause.Is(target)) return true;
  for (const Error& part : node_->parts) {
    if (part.Is(target)) return true;
  }
  return false;
}

Error Errorf(std::string_view format, const Error& cause) {
  if (!cause) return Error();
  auto node = std::make_shared<Error::Node>();
  // Only the first "%w" is replaced, and no other percent sequence has a meaning here.
  size_t at = format.find("%w");
  if (at == std::string_view::npos) {
    node->message = std::string(format);
  } else {
    node->message.reserve(format.size() + cause.Message().size());
    node->message.append(format.substr(0, at));
    node->message.append(cause.Message());
    node->message.append(format.substr(at + 2));
  }
  node->cause = cause;
  return Error(std::move(node));
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string format(context);
  format += ": %w";
  return Errorf(format, cause);
}

Error Join(const std::vector<Error>& errors) {
  std::vector<Error> parts;
  for (const Error& err : errors) {
    if (err) parts.push_back(err);
  }
  if (parts.empty()) return Error();
  // Returning the part itself keeps its identity, so it still compares equal to the sentinel it
  // came from.
  if (parts.size() == 1) return parts.front();
  auto node = std::make_shared<Error::Node>();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) node->message += '\n';
    node->message += parts[i].Message();
  }
  // The move has to follow the loop, which still reads the messages from parts.
  node->parts = std::move(parts);
  return Error(std::move(node));
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as control
  // characters; they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velto::base
