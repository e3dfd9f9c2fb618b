/*
 * Turns values into JSON text appended to a string the caller owns. One helper encodes quoted
 * strings and another floating-point numbers; the writer places commas and colons around what they
 * produce. A value settles its separator before its own text goes out, so the container stack and
 * the after-key flag must match the calls made: a Begin needs its End, and a key needs one value
 * after it. A number that can't be written leaves null in the text and an error in the writer,
 * which Marshal turns into a failed result.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/base64.h"
#include "common/format.h"
#include "common/text.h"

namespace brisklet::json {
namespace {

template <class F>
bool AppendNumber(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  // The cut-offs below keep the fixed form short enough for this buffer: below 1e21 there are at
  // most 21 integer digits, while 1e300 in fixed form would need 301.
  char buf[64];
  // The magnitude only picks the form; v itself is written, so the sign survives, even for -0.
  // Zero is excluded from the exponent form, or it would come out as 0e+0.
  F a = std::fabs(v);
  // Same cut-off as the platform's JSON encoder: exponent form for tiny and huge magnitudes.
  bool sci = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r = sci ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view s(buf, r.ptr - buf);
  if (sci) {
    // to_chars writes e-07 / e+21; the shortest JSON form has no leading exponent zeros.
    size_t e = s.find('e');
    // Keeps the e and its sign: 1e-07 is split into "1e-" and "07", and the second part loses its
    // zero to give 1e-7.
    out.append(s.substr(0, e + 2));
    std::string_view digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(s);
  }
  return true;
}

common::Error Unsupported(double v) {
  return common::Error::New("json: unsupported value: " + common::FormatDouble(v));
}

}  // namespace

namespace {

// Bytes that can be copied as they are: printable ASCII except the quote, the backslash and,
// when HTML escaping is on, <, > and &.
struct SafeTable {
  // Entries from 0x80 up stay false, which sends those bytes to the UTF-8 check. 0x7F counts as
  // plain, since JSON does not require it to be escaped.
  bool plain[256] = {};
  bool html[256] = {};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) {
      plain[c] = c != '"' && c != '\\';
      html[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escapeHtml, BadBytes badBytes) {
  const bool* safe = escapeHtml ? kSafe.html : kSafe.plain;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (safe[c]) {
      // Copies a whole run of plain bytes with one append.
      size_t j = i + 1;
      while (j < s.size() && safe[static_cast<unsigned char>(s[j])]) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c >= 0x80) {
      size_t n = text::RuneLength(s, i);
      if (n == 0) {
        if (badBytes == BadBytes::kShow) {
          // The doubled backslash keeps the JSON valid: a parser reads the text \xff back, not a
          // byte.
          out += "\\\\x";
          common::AppendHexByte(out, c);
        } else {
          out += "\\ufffd";
        }
        // Skips one byte only, so each byte of a broken sequence gets its own mark and a good
        // character after it is still found.
        ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals: escape them as well.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The two end in A8 and A9, so the lowest bit tells them apart.
        out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        common::AppendHexByte(out, c);
    }
    ++i;
  }
  out += '"';
}

bool AppendDouble(std::string& out, double v) { return AppendNumber(out, v); }
bool AppendFloat(std::string& out, float v) { return AppendNumber(out, v); }

// A value right after its key takes no comma, nor does the first element of a container or a value
// at top level.
void Writer::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate, which has to update the enclosing container's flag while that is still
  // on top.
  first_.push_back(true);
}
void Writer::EndObject() {
  out_ += '}';
  // Uncovers the enclosing container's flag. Without a matching Begin the stack would be empty
  // here, and pop_back on it is undefined.
  first_.pop_back();
}
void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}
void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}
void Writer::Key(std::string_view k) {
  Separate();
  AppendString(out_, k, escapeHtml_, badBytes_);
  out_ += ':';
  afterKey_ = true;
}
void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s, escapeHtml_, badBytes_);
}
void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Double(double v) {
  Separate();
  if (!AppendDouble(out_, v)) {
    // Only the first error is kept; null fills the place so that the text still parses.
    if (!err_) err_ = Unsupported(v);
    out_ += "null";
  }
}
void Writer::Float(float v) {
  Separate();
  if (!AppendFloat(out_, v)) {
    if (!err_) err_ = Unsupported(v);
    out_ += "null";
  }
}
void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}
void Writer::Null() {
  Separate();
  out_ += "null";
}
void Writer::Bytes(std::span<const uint8_t> b) {
  Separate();
  // The Base64 alphabet holds nothing that JSON must escape, so the string escaper is not needed.
  out_ += '"';
  base64::Append(out_, b);
  out_ += '"';
}
// The text is not checked: it has to be one complete JSON value.
void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

void Writer::Value(const common::Any& v) {
  using K = common::Any::Kind;
  switch (v.kind()) {
    case K::Null: Null(); break;
    case K::Bool: Bool(v.AsBool()); break;
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64:
    case K::Int: Int(v.AsInt64()); break;
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64:
    case K::Uint: Uint(v.AsUint64()); break;
    case K::Float32: Float(v.AsFloat32()); break;
    case K::Float64: Double(v.AsFloat64()); break;
    case K::String: String(v.AsString()); break;
    case K::Bytes: Bytes(v.AsBytes()); break;
    case K::List:
      BeginArray();
      for (const auto& e : v.AsList()) Value(e);
      EndArray();
      break;
    case K::Map:
      BeginObject();
      for (const auto& [k, e] : v.AsMap()) {
        Key(k);
        Value(e);
      }
      EndObject();
      break;
    case K::Ref:
      if (const common::Any* t = v.Target()) {
        // A reference leaves no trace in the output; the recursive call writes the separator, so
        // none is written here.
        Value(*t);
      } else {
        Null();
      }
      break;
  }
}

common::Result<std::string> Marshal(const common::Any& v) {
  std::string out;
  Writer w(out);
  w.Value(v);
  // The text written so far, with its null, is dropped on error.
  if (w.error()) return w.error();
  return out;
}

}  // namespace brisklet::json
