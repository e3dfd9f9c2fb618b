/*
 * Writes the outcomes of a run as JSON text. A whole report opens with the script, the instance,
 * the counts and the configuration log, then holds an element per datagram and closes with an
 * overall verdict. Single elements and whole reports go through the same helper, so a datagram has
 * the same form in both.
 */
#include "common/json_writer.h"
#include "driver/datagram_json.h"
#include "script_tester/report.h"

namespace brisklet::scripttester {

namespace {

void WriteLog(json::Writer& w, const std::vector<LogLine>& log) { driver::WriteLogLines(w, log); }

void WriteDatagram(json::Writer& w, const Outcome& o) {
  const DatagramReport& r = o.report;
  // Designated initializers must follow the order in which DatagramJson declares its members.
  driver::WriteDatagram(w, driver::DatagramJson{.origin = o.datagram.origin,
                                                .sender = r.sender.text,
                                                .data = r.data,
                                                .records = r.records,
                                                .points = r.points,
                                                .published = r.published,
                                                .log = r.log,
                                                .error = r.error,
                                                .ok = o.ok});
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
  // One failed outcome makes the run false; a run without outcomes stays true.
  bool ok = true;
  for (const Outcome& x : outcomes) ok = ok && x.ok;
  w.BeginObject();
  w.Key("script");
  w.String(o.script);
  w.Key("instance");
  // A missing instance is written as null, not as an empty string.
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
