#include "common/json_reader.h"
#include "common/json_writer.h"
#include "driver/parse_result.h"
#include "script_tester/report.h"

namespace brisklet::scripttester {

namespace {

void WriteLog(json::Writer& w, const std::vector<LogLine>& log) {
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

void WriteDatagram(json::Writer& w, const Outcome& o) {
  const DatagramReport& r = o.report;
  w.BeginObject();
  w.Key("origin");
  w.String(o.datagram.origin);
  w.Key("sender");
  w.String(r.sender.text);
  w.Key("data");
  w.String(SpacedHex(r.data));
  w.Key("records");
  w.BeginArray();
  for (const driver::ParseResult& rec : r.records) driver::WriteJson(w, rec);
  w.EndArray();
  w.Key("points");
  w.BeginArray();
  for (const entity::Point& p : r.points) {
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
  for (const Published& m : r.published) {
    w.BeginObject();
    w.Key("topic");
    w.String(Topic(m.segments));
    w.Key("message");
    // The payload is the JSON the driver publishes; it is embedded as it is when it parses.
    if (json::Parse(m.payload)) {
      w.Raw(m.payload);
    } else {
      w.String(m.payload);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("log");
  WriteLog(w, r.log);
  if (!r.error.empty()) {
    w.Key("error");
    w.String(r.error);
  }
  w.Key("ok");
  w.Bool(o.ok);
  w.EndObject();
}

}  // namespace

std::string JsonDatagram(const Outcome& o) {
  std::string out;
  json::Writer w(out, false);
  WriteDatagram(w, o);
  return out;
}

std::string JsonReport(const Overview& o, const std::vector<Outcome>& outcomes) {
  std::string out;
  json::Writer w(out, false);
  bool ok = true;
  for (const Outcome& x : outcomes) ok = ok && x.ok;
  w.BeginObject();
  w.Key("script");
  w.String(o.script);
  w.Key("instance");
  if (o.instance.empty()) {
    w.Null();
  } else {
    w.String(o.instance);
  }
  w.Key("tables");
  w.Uint(o.tables);
  w.Key("devices");
  w.Uint(o.devices);
  w.Key("configurationLog");
  WriteLog(w, o.setupLog);
  w.Key("datagrams");
  w.BeginArray();
  for (const Outcome& x : outcomes) WriteDatagram(w, x);
  w.EndArray();
  w.Key("ok");
  w.Bool(ok);
  w.EndObject();
  out += '\n';
  return out;
}

}  // namespace brisklet::scripttester
