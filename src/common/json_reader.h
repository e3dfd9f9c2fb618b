// Reading JSON documents into records, with the process's decoding rules:
// - a key matches its field exactly or, failing that, without regard to ASCII letter case; when a
//   document holds several keys that match one field, the last one in document order wins;
// - keys without a field are ignored; absent keys and null leave the field as it is;
// - a value of the wrong JSON type fails the whole decode (the first such error is reported, with
//   the field's path);
// - JSON numbers decoded into untyped values (Any) become doubles.
//
// Usage: parse with Parse(), then read each record with a Decoder:
//   json::Decoder d;
//   d.String(obj, "id", rec.id);
//   d.Object(obj, "device", [&](const json::Doc& o) { d.String(o, "name", rec.name); });
//   if (d.error()) ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/any.h"
#include "common/error.h"
#include "common/text.h"

namespace brisklet::json {

using Doc = nlohmann::ordered_json;

// Parses a complete document. The error text names the position of the fault.
// - Bytes that are not valid UTF-8 become U+FFFD, one per byte, as the platform's own (Go) JSON
//   decoder reads them: a stray byte in one device name must not reject a whole configuration.
// - A document nested deeper than common::kMaxNestingDepth is refused (CheckNesting).
common::Result<Doc> Parse(std::string_view text);

// Takes the elements of an array as the parse completes them, in place of the document: a reader
// of a list of many records decodes each and lets its text go, so the records are never held
// twice. The array is left in the document as a marker, Doc::binary with the array's number as
// its subtype (text never parses to a binary value); a reader finds the decoded list by it.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  // A new array; `outer` holds the positions, in the arrays around it, of the values it sits in.
  // Returns its number.
  virtual uint64_t Begin(const std::vector<size_t>& outer) = 0;
  // The element at `index` of array `array`, complete.
  virtual void Element(uint64_t array, size_t index, Doc&& element) = 0;
};

// The keys of an object that a reader looks at, for a parse that builds only those: each name
// matches keys as Lookup does (exactly or without regard to letter case); `fields` null keeps the
// key's value whole, otherwise the value's objects (itself, or the elements of an array) keep only
// those fields in turn; with `sink`, an array under the key hands its elements to it. `others`
// keeps the keys not named, whole.
struct Fields {
  struct Field {
    std::string_view name;
    const Fields* fields = nullptr;
    ElementSink* sink = nullptr;
  };
  std::vector<Field> keys;
  bool others = false;
};

// Parse(), building of each object only the keys `keep` names: for a reader of a few fields of a
// large document (megabytes of device configurations read for their ids), the rest is scanned
// but never held. Errors and the values kept are those of Parse().
common::Result<Doc> Parse(std::string_view text, const Fields& keep);

// Error "json: nesting deeper than <max> levels at offset <n>" when arrays and objects in `text`
// nest deeper than common::kMaxNestingDepth; looks at brackets outside strings only, so it is
// cheap next to parsing and never recurses.
common::Error CheckNesting(std::string_view text);

// The value for `key` in object `obj` under the matching rules above; nullptr when absent or when
// `obj` is not an object.
const Doc* Lookup(const Doc& obj, std::string_view key);

// One key looked up under the matching rules above, offered the keys of an object in document
// order. Lookup runs it over a parsed document; code that reads a dynamic map (common::Any) the
// way the decoder would runs it over the map, so both find the same value.
template <class V>
class KeyMatch {
 public:
  explicit KeyMatch(std::string_view name) : name_(name) {}
  void Offer(std::string_view key, const V& v) {
    if (key == name_) {
      exact_ = &v;
    } else if (text::EqualFoldAscii(key, name_)) {
      folded_ = &v;
    }
  }
  // The exact key's value, else the last one equal but for letter case; nullptr when none matched.
  const V* Get() const { return exact_ ? exact_ : folded_; }

 private:
  std::string_view name_;
  const V* exact_ = nullptr;
  const V* folded_ = nullptr;
};

// Converts a parsed value to a dynamic value (numbers -> Float64, objects -> Map, arrays -> List).
common::Any ToAny(const Doc& v);

// JSON type name of a value as the error texts print it ("number", "string", "object", ...).
std::string_view TypeName(const Doc& v);

class Decoder {
 public:
  // Each reader looks the key up in `obj`; absent and null leave `out` unchanged and return false.
  // A wrong type records an error and returns false.
  bool String(const Doc& obj, std::string_view key, std::string& out);
  bool Bool(const Doc& obj, std::string_view key, bool& out);
  bool OptBool(const Doc& obj, std::string_view key, std::optional<bool>& out);
  bool Int64(const Doc& obj, std::string_view key, int64_t& out);   // integral numbers only
  bool Int32(const Doc& obj, std::string_view key, int32_t& out);
  bool OptInt32(const Doc& obj, std::string_view key, std::optional<int32_t>& out);
  bool OptInt64(const Doc& obj, std::string_view key, std::optional<int64_t>& out);
  bool Double(const Doc& obj, std::string_view key, double& out);
  bool OptDouble(const Doc& obj, std::string_view key, std::optional<double>& out);
  bool Bytes(const Doc& obj, std::string_view key, common::Bytes& out);  // Base64 text
  bool Value(const Doc& obj, std::string_view key, common::Any& out);    // any JSON value
  bool StringList(const Doc& obj, std::string_view key, std::vector<std::string>& out);
  bool StringMap(const Doc& obj, std::string_view key, std::map<std::string, std::string>& out);
  // Nested object: calls `fn` with it. A non-object value is a type error.
  bool Object(const Doc& obj, std::string_view key, const std::function<void(const Doc&)>& fn);
  // Array of objects: calls `fn` for every element (null elements included: fn sees a null Doc).
  bool Array(const Doc& obj, std::string_view key, const std::function<void(const Doc&)>& fn);

  // Records a type error for `key` (for custom readers). An empty key names the value at the
  // current path itself.
  void TypeError(std::string_view key, const Doc& v, std::string_view want);
  // Records another decoding error (the first error wins).
  void Fail(common::Error err);

  // Nesting for error paths: readers of nested values enter the key they descend into.
  void Enter(std::string_view key) { path_.emplace_back(key); }
  void Leave() { path_.pop_back(); }

  const common::Error& error() const { return err_; }
  bool ok() const { return !err_; }

 private:
  std::vector<std::string> path_;
  common::Error err_;
};

}  // namespace brisklet::json
