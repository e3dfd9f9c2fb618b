/*
 * Writes one datagram and its results as a single JSON object, in a fixed key order, into the
 * caller's writer. Optional keys are left out rather than written empty. WriteDatagram gets its
 * hex text from SpacedHex and its log array from WriteLogLines, which can also be called alone.
 * The remaining two functions serve DatagramOutcome: one judges the result, the other empties it
 * for reuse.
 */
#include "driver/datagram_json.h"

#include "common/json_reader.h"

namespace brisklet::driver {

void WriteLogLines(json::Writer& w, std::span<const LogLine> log) {
  w.BeginArray();
  for (const LogLine& l : log) {
    w.BeginObject();
    w.Key("level");
    w.String(logger::LevelName(l.level));
    if (!l.module.empty()) {
      w.Key("module");
      w.String(l.module);
    }
    if (!l.key.empty()) {
      w.Key("key");
      w.String(l.key);
    }
    w.Key("msg");
    w.String(l.msg);
    w.EndObject();
  }
  w.EndArray();
}

void WriteDatagram(json::Writer& w, const DatagramJson& d) {
  w.BeginObject();
  if (d.timeMs != 0) {
    w.Key("time");
    w.Int(d.timeMs);
  }
  w.Key("origin");
  w.String(d.origin);
  w.Key("sender");
  w.String(d.sender);
  w.Key("data");
  w.String(SpacedHex(d.data));
  // With 64 bytes shown of a 1500-byte datagram this writes 1500; a size left at 0, or equal to
  // the bytes shown, writes nothing.
  if (d.size > d.data.size()) {
    w.Key("size");
    w.Uint(d.size);
  }
  w.Key("records");
  w.BeginArray();
  for (const ParseResult& rec : d.records) WriteJson(w, rec);
  w.EndArray();
  w.Key("points");
  w.BeginArray();
  for (const entity::Point& p : d.points) {
    w.BeginObject();
    w.Key("device");
    w.String(p.ID);
    w.Key("table");
    w.String(p.Table);
    w.Key("time");
    w.Int(p.UnixTime);
    w.Key("fields");
    w.BeginObject();
    for (const entity::Field& f : p.Fields) {
      w.Key(f.Tag.ID);
      w.Value(f.Value);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Key("published");
  w.BeginArray();
  for (const PublishedMessage& m : d.published) {
    w.BeginObject();
    w.Key("topic");
    w.String(mq::Join(m.segments, "/"));
    if (!m.payload.empty()) {
      w.Key("message");
      // The payload is the JSON the driver publishes; it is embedded as it is when it parses.
      if (json::Parse(m.payload)) {
        w.Raw(m.payload);
      } else {
        // Raw text that is not JSON would break the whole document, so it goes out as an escaped
        // string.
        w.String(m.payload);
      }
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("log");
  WriteLogLines(w, d.log);
  if (d.moreLines > 0) {
    w.Key("moreLog");
    w.Uint(d.moreLines);
  }
  if (!d.error.empty()) {
    w.Key("error");
    w.String(d.error);
  }
  w.Key("ok");
  w.Bool(d.ok);
  w.EndObject();
}

std::string SpacedHex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits and a separator per byte, one more than needed: three bytes make 8 characters in 9
  // reserved.
  out.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    // High half first: 0xd7 gives index 13, 'd', then index 7, '7'.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A datagram with no error and no points counts as not failed, since `written` is then empty.
bool DatagramOutcome::failed() const {
  if (error) return true;
  for (bool w : written) {
    if (!w) return true;
  }
  return false;
}

// clear() keeps each vector's capacity, which is what makes the reuse cheap. `time` is left as it
// was, so whoever refills the outcome must set it.
void DatagramOutcome::Clear() {
  sender = nullptr;
  data = {};
  records.clear();
  points.clear();
  written.clear();
  log.clear();
  moreLines = 0;
  error = common::Error();
}

}  // namespace brisklet::driver
