/*
 * Turns a proxied request's header JSON into a map one name at a time, and returns the first error
 * met with no partial map.
 */
#include "sdk/link/http_headers.h"

#include "common/json_reader.h"

namespace brisklet::platform {

common::Result<entity::HttpHeader> DecodeHttpHeaders(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  entity::HttpHeader out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return common::Error::New("json: cannot unmarshal " + std::string(json::TypeName(*doc)) +
                              " into a header map");
  }
  json::Decoder d;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    std::vector<std::string> values;
    // Read by exact key: names differing only in letter case are distinct headers here.
    const auto& v = it.value();
    if (v.is_null()) {
      out[it.key()] = {};
      continue;
    }
    // StringList looks its value up by key in an object, so each value is wrapped alone:
    // {"a":["1"],"A":["2"]} becomes two one-member objects.
    json::Doc one = json::Doc::object();
    one[it.key()] = v;
    d.StringList(one, it.key(), values);
    if (d.error()) return d.error();
    out[it.key()] = std::move(values);
  }
  return out;
}

}  // namespace brisklet::platform
