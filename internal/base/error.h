// Errors as values.
//
// An Error is either empty (no error) or carries a message. Errors are
// compared by identity: a sentinel made once with Error::New is recognised
// wherever it travels, also inside wrapped or joined errors (Is). Wrapping
// keeps the cause reachable; joining keeps every part reachable.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velto::base {

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new, distinct error with the given message.
  static Error New(std::string message);

  // A new error with a typed detail that callers can read back with Find,
  // e.g. an HTTP status next to the message.
  static Error WithDetail(std::string message, std::any detail);

  explicit operator bool() const { return node_ != nullptr; }

  // The full text ("" for the empty error).
  const std::string& Message() const;

  // The error this one wraps, or the empty error.
  Error Unwrap() const;

  // The parts of a joined error (empty for any other error).
  const std::vector<Error>& Parts() const;

  // True when this error or any error it wraps or joins is target itself.
  bool Is(const Error& target) const;

  // The first detail of type T found along the wrap/join chain.
  template <class T>
  const T* Find() const;

  // Identity, not text: two errors with the same message are different.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  friend Error Errorf(std::string_view format, const Error& cause);
  friend Error Join(const std::vector<Error>& errors);

  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  Error cause;
  std::vector<Error> parts;
  std::any detail;
};

template <class T>
const T* Error::Find() const {
  if (!node_) return nullptr;
  if (const T* own = std::any_cast<T>(&node_->detail)) return own;
  if (const T* inner = node_->cause.template Find<T>()) return inner;
  for (const Error& part : node_->parts) {
    if (const T* found = part.template Find<T>()) return found;
  }
  return nullptr;
}

// An error whose message is format with "%w" replaced by the cause's message
// and whose cause stays reachable. An empty cause gives the empty error.
Error Errorf(std::string_view format, const Error& cause);

// "context: cause" (Errorf(context + ": %w", cause)).
Error Wrap(std::string_view context, const Error& cause);

// The non-empty errors joined, their messages one per line; the empty error
// when none is set, the error itself when only one is.
Error Join(const std::vector<Error>& errors);

// A new error from text alone (short for Error::New).
inline Error MakeError(std::string message) { return Error::New(std::move(message)); }

// Text quoted the way "%q" shows it: double quotes, with backslash escapes
// for quotes, backslashes and control characters.
std::string Quote(std::string_view text);

}  // namespace velto::base
