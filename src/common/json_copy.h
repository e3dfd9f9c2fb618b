// The JSON module's value-level operations: Marshal, Unmarshal and CopyByJson.
//
// CopyByJson converts a value of one shape into another through the JSON rules (writer on one
// side, decoder on the other): the datagram pipeline turns a script's result (a common::Any) into
// its list of records with it, so key matching ignores letter case, a fractional number fails an
// integer field and numbers copied into untyped values (Any) become doubles.
//
// Any sources take a shortcut: the value is turned into the parsed document directly (json::ToDoc)
// instead of being written out and parsed again; the result is the same.
#pragma once

#include <string>
#include <string_view>

#include "common/any.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"

namespace brisklet::json {

// Writes `v` as JSON text; fails for NaN and infinities ("json: unsupported value: NaN").
template <class T>
common::Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(out);
  WriteValue(w, v);
  if (w.error()) return w.error();
  return out;
}

// Reads JSON text into `*out` (the parser's text on malformed input, the decoder's on a type
// mismatch). A null `out` fails with "json: Unmarshal(nil)".
template <class T>
common::Error Unmarshal(std::string_view data, T* out) {
  if (out == nullptr) return common::Error::New("json: Unmarshal(nil)");
  auto doc = Parse(data);
  if (!doc) return doc.error();
  Decoder d;
  ReadValue(d, *doc, *out);
  return d.error();
}

// Copies `*src` into `*dst` through JSON. Fails with "dst cannot be nil" when dst is null (checked
// first), "src cannot be nil" when src is null or a null Any, "unable to marshal src: %s" when src
// cannot be written and "unable to unmarshal into dst: %s" when the result does not fit dst.
template <class Dst, class Src>
common::Error CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return common::Error::New("dst cannot be nil");
  if (src == nullptr) return common::Error::New("src cannot be nil");
  Doc doc;
  if constexpr (std::is_same_v<Src, common::Any>) {
    if (src->IsNull()) return common::Error::New("src cannot be nil");
    auto built = ToDoc(*src);
    if (!built) return common::Error::Errorf("unable to marshal src: %s", built.error());
    doc = std::move(*built);
  } else {
    auto text = Marshal(*src);
    if (!text) return common::Error::Errorf("unable to marshal src: %s", text.error());
    auto parsed = Parse(*text);
    if (!parsed) return common::Error::Errorf("unable to unmarshal into dst: %s", parsed.error());
    doc = std::move(*parsed);
  }
  Decoder d;
  ReadValue(d, doc, *dst);
  if (d.error()) return common::Error::Errorf("unable to unmarshal into dst: %s", d.error());
  return {};
}

}  // namespace brisklet::json
