// The JSON reader every document from outside goes through (gateway requests, the instance
// configuration, the HTTP proxy's headers, records read back from scripts), with the process's
// writer on the other side.
//
// Properties:
// - a refused document says why; an accepted one nests no deeper than the limit;
// - a parsed document read as a dynamic value, written and parsed again gives the same value, and
//   from then on writing and reading again gives the same text;
// - a record read from the document, written, and read again writes the same text (the readers
//   and writers of the records the platform exchanges agree with each other);
// - a key of an object is found by the lookup the records' readers use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/any.h"
#include "common/base64.h"
#include "common/json_copy.h"
#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/nesting.h"
#include "driver/parse_result.h"
#include "fuzz_support.h"
#include "sdk/entity/entity_json.h"

namespace brisklet {
namespace {

// How deep the document's arrays and objects nest.
int Depth(const json::Doc& v) {
  int deepest = 0;
  std::vector<std::pair<const json::Doc*, int>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [d, depth] = todo.back();
    todo.pop_back();
    if (!d->is_array() && !d->is_object()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& e : *d) todo.emplace_back(&e, depth + 1);
  }
  return deepest;
}

template <class T>
void RecordRoundTrip(const json::Doc& doc, const char* name) {
  T first{};
  json::Decoder d;
  json::ReadValue(d, doc, first);
  if (d.error()) {
    FUZZ_CHECK(!d.error().Text().empty(), "%s: a refused record without a reason", name);
    return;
  }
  auto text = json::Marshal(first);
  if (!text) return;  // a number beyond double range was read as infinity, which JSON cannot carry
  auto again = json::Parse(*text);
  FUZZ_CHECK(again.ok(), "%s: written record does not parse: %s\n%s", name, again.error().Text().c_str(),
             text->c_str());
  T second{};
  json::Decoder d2;
  json::ReadValue(d2, *again, second);
  FUZZ_CHECK(!d2.error(), "%s: written record does not read back: %s\n%s", name, d2.error().Text().c_str(),
             text->c_str());
  auto text2 = json::Marshal(second);
  FUZZ_CHECK(text2.ok() && *text2 == *text, "%s: record changed on the way round:\n%s\n%s", name, text->c_str(),
             text2.ok() ? text2->c_str() : text2.error().Text().c_str());
}

}  // namespace
}  // namespace brisklet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  fuzzsupport::QuietLogs();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  common::Bytes decoded;
  if (base64::Decode(text, decoded)) {
    std::string encoded;
    base64::Append(encoded, decoded);
    common::Bytes again;
    FUZZ_CHECK(base64::Decode(encoded, again) && again == decoded, "Base64 of %zu bytes does not read back",
               decoded.size());
  }

  auto doc = json::Parse(text);
  if (!doc) {
    FUZZ_CHECK(!doc.error().Text().empty(), "a refused document without a reason");
    return 0;
  }
  FUZZ_CHECK(Depth(*doc) <= common::kMaxNestingDepth, "accepted a document nested %d levels deep", Depth(*doc));

  if (doc->is_object()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      const json::Doc* found = json::Lookup(*doc, it.key());
      FUZZ_CHECK(found != nullptr, "key '%s' not found", it.key().c_str());
    }
  }

  common::Any value = json::ToAny(*doc);
  (void)common::FormatValue(value, true);
  auto written = json::Marshal(value);
  if (written) {
    auto reparsed = json::Parse(*written);
    FUZZ_CHECK(reparsed.ok(), "written value does not parse: %s\n%s", reparsed.error().Text().c_str(),
               written->c_str());
    common::Any back = json::ToAny(*reparsed);
    FUZZ_CHECK(back == value, "value changed on the way round:\n%s", written->c_str());
    // Once written, the text is stable. (Only once: a -0 is written as -0 but read back as 0,
    // since the parser reads "-0" as the integer 0; the two compare equal.)
    auto rewritten = json::Marshal(back);
    FUZZ_CHECK(rewritten.ok(), "a value read back cannot be written: %s", written->c_str());
    auto again = json::Parse(*rewritten);
    FUZZ_CHECK(again.ok(), "rewritten value does not parse:\n%s", rewritten->c_str());
    auto third = json::Marshal(json::ToAny(*again));
    FUZZ_CHECK(third.ok() && *third == *rewritten, "text changed on the way round:\n%s\n%s", rewritten->c_str(),
               third.ok() ? third->c_str() : "(error)");
  }

  RecordRoundTrip<entity::Instance>(*doc, "Instance");
  RecordRoundTrip<entity::Point>(*doc, "Point");
  RecordRoundTrip<entity::Tag>(*doc, "Tag");
  RecordRoundTrip<entity::Command>(*doc, "Command");
  RecordRoundTrip<entity::BatchCommand>(*doc, "BatchCommand");
  RecordRoundTrip<entity::Event>(*doc, "Event");
  RecordRoundTrip<entity::TableData>(*doc, "TableData");
  RecordRoundTrip<entity::GrpcResult>(*doc, "GrpcResult");
  RecordRoundTrip<std::vector<driver::ParseResult>>(*doc, "ParseResult list");
  return 0;
}
