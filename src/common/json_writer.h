// A small streaming JSON writer with the process's encoding rules:
// - strings escape <, > and & as \u003c, \u003e, \u0026 (and control characters); invalid UTF-8
//   becomes U+FFFD;
// - numbers are written in the shortest form that reads back to the same value (float32 values
//   as float32), exponent form only below 1e-6 or from 1e21 on;
// - byte strings are standard Base64 text;
// - NaN and infinities cannot be written: the writer records an error ("json: unsupported value: ...").
// Keys are written in the order the caller gives them; map keys of Any are already ascending.
// Log records turn the HTML escaping off (escapeHtml = false), as the log handlers of the platform
// do: a "<" in a log message stays readable. They also show bytes that are not UTF-8 as the text
// \xNN (BadBytes::kShow), as the text log does, instead of U+FFFD: a reader of the log must be able
// to tell which bytes a device or the gateway sent, and the record stays valid JSON.
//
// Writing into a caller-owned string lets hot paths reuse one buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/any.h"
#include "common/error.h"

namespace brisklet::json {

// What a string's bytes that start no well-formed UTF-8 sequence become: U+FFFD (data), or the
// four characters \xNN, written as "\\xNN" (log records).
enum class BadBytes { kReplace, kShow };

class Writer {
 public:
  explicit Writer(std::string& out, bool escapeHtml = true, BadBytes badBytes = BadBytes::kReplace)
      : out_(out), escapeHtml_(escapeHtml), badBytes_(badBytes) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);
  void Bool(bool v);
  void Null();
  void Bytes(std::span<const uint8_t> b);
  // Pre-encoded JSON text.
  void Raw(std::string_view json);
  void Value(const common::Any& v);

  // The first error met (a non-finite number), or empty.
  const common::Error& error() const { return err_; }

 private:
  void Separate();

  std::string& out_;
  bool escapeHtml_ = true;
  BadBytes badBytes_ = BadBytes::kReplace;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
  common::Error err_;
};

// Appends `s` as a JSON string literal (with quotes): the one JSON string escaper. Each byte that
// starts no valid UTF-8 becomes \ufffd (or, with BadBytes::kShow, \\xNN), U+2028 and U+2029 are
// escaped for JavaScript's sake, and with `escapeHtml` so are < > &. (UTF-8 itself: common/text.h.)
void AppendString(std::string& out, std::string_view s, bool escapeHtml = true,
                  BadBytes badBytes = BadBytes::kReplace);
// Appends the shortest JSON number text; false (nothing appended) for NaN/Inf.
bool AppendDouble(std::string& out, double v);
bool AppendFloat(std::string& out, float v);

// Encodes a dynamic value; error for non-finite numbers.
common::Result<std::string> Marshal(const common::Any& v);

}  // namespace brisklet::json
