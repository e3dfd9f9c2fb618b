// Error values that cross module edges.
//
// An Error is either empty (success) or refers to an immutable error node: its text, an optional
// cause (the error it wraps), an optional call-stack note and, for response errors, the response
// details (code, status, field, data). Copying an Error is cheap (shared ownership).
//
// Operations return an Error instead of throwing; the text of the returned error is what the
// system logs and reports, so it is built from the fixed templates with Format().
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/format.h"

namespace brisklet::common {

struct ResponseInfo;  // common/response_error.h

class Error {
 public:
  Error() = default;  // success

  // A plain error with the given text.
  static Error New(std::string text);
  // A plain error whose text is Format(tmpl, args...).
  template <class... Args>
  static Error Errorf(std::string_view tmpl, const Args&... args) {
    return New(Format(tmpl, args...));
  }
  // An error whose text is Format(tmpl, args...) and whose cause is `cause` (Go's %w).
  template <class... Args>
  static Error Wrapf(const Error& cause, std::string_view tmpl, const Args&... args) {
    return WithCause(Format(tmpl, args...), cause);
  }
  static Error WithCause(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text ("" for success).
  const std::string& Text() const;
  // The wrapped error, or an empty Error.
  Error Cause() const;
  // Text plus the call-stack note when one was recorded (the "%+v" form).
  std::string Detailed() const;
  // Response details when this error (or one it wraps) is a response error, else nullptr.
  const ResponseInfo* Response() const;
  // True when this error or one in its cause chain is `other` (same node).
  bool Is(const Error& other) const;

  // Returns a copy with a call-stack note attached (text unchanged).
  Error WithStack(std::string stack) const;

  // Internal: building response errors.
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const Node* node() const { return node_.get(); }

 private:
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  Error cause;
  std::string stack;
  std::shared_ptr<const ResponseInfo> response;
};

inline std::string FormatValue(const Error& e, bool plus) {
  if (!e) return "<nil>";
  return plus ? e.Detailed() : e.Text();
}

// Result<T>: a value or an error.
template <class T>
class Result {
 public:
  Result(T v) : value_(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err_(std::move(e)) {}  // NOLINT
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace brisklet::common
