// Response errors: errors that carry an application code, an HTTP-style status, the input field
// concerned and free-form data besides their text. The script runtime reports its failures with
// them (codes 1000400xx, status 400).
//
// A response error is an ordinary common::Error whose node carries a ResponseInfo; Error::Text()
// is the cause's text when a cause is set, otherwise the message.
#pragma once

#include <optional>
#include <string>

#include "common/any.h"
#include "common/error.h"

namespace brisklet::common {

struct ResponseInfo {
  int code = 0;
  std::string message;
  int statusCode = 0;
  Error err;  // the cause, may be empty
  std::string field;
  std::optional<Any> data;  // none when absent
};

inline std::string FormatValue(const ResponseInfo& r, bool) {
  return Format("&{Code:%d Message:%s StatusCode:%d ERR:%v Field:%s Data:%v}", r.code, r.message,
                r.statusCode, r.err, r.field, r.data ? *r.data : Any());
}

// Builds the response error from its parts (the general constructor the helpers below use).
Error MakeResponseError(ResponseInfo info);

template <class... Args>
Error NewResponse(int statusCode, int code, std::optional<Any> data, std::string_view msg, const Args&... args) {
  std::string text = Format(msg, args...);
  return MakeResponseError(ResponseInfo{code, text, statusCode, Error::New(text), "", std::move(data)});
}

template <class... Args>
Error NewResponseWithField(int statusCode, std::string field, int code, std::optional<Any> data,
                           std::string_view msg, const Args&... args) {
  std::string text = Format(msg, args...);
  return MakeResponseError(
      ResponseInfo{code, text, statusCode, Error::New(text), std::move(field), std::move(data)});
}

// The cause keeps its text; a call-stack note of this call site is attached to it.
Error WrapResponseWithFieldImpl(const Error& err, int statusCode, std::string field, int code,
                                std::optional<Any> data, std::string message);

template <class... Args>
Error WrapResponseWithField(const Error& err, int statusCode, std::string field, int code, std::optional<Any> data,
                            std::string_view msg, const Args&... args) {
  return WrapResponseWithFieldImpl(err, statusCode, std::move(field), code, std::move(data), Format(msg, args...));
}

template <class... Args>
Error New400Response(int code, std::string_view msg, const Args&... args) {
  return NewResponseWithField(400, "", code, Any(Any::Map{}), msg, args...);
}

template <class... Args>
Error New400ErrResponseWithField(std::string field, int code, std::optional<Any> data, std::string_view msg,
                                 const Args&... args) {
  return NewResponseWithField(400, std::move(field), code, std::move(data), msg, args...);
}

template <class... Args>
Error New400ErrResponse(int code, std::optional<Any> data, std::string_view msg, const Args&... args) {
  return New400ErrResponseWithField("", code, std::move(data), msg, args...);
}

inline Error Wrap400Err(const Error& err, int code) {
  return WrapResponseWithFieldImpl(err, 400, "", code, std::nullopt, "");
}

// The predefined errors, created once.
extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace brisklet::common
