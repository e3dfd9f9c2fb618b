/*
 * Renders a run as terminal text and decides whether a datagram counts as a success. The text
 * comes in pieces that the caller puts together: an overview, then a header and a body for each
 * datagram, then a summary. Log and error texts pass through one escaping routine because they can
 * quote raw datagram bytes. The closing line of a body relies on the verdict already stored in the
 * outcome and only works out the reason for a failure.
 */
#include "common/format.h"
#include "common/json_writer.h"
#include "driver/parse_result.h"
#include "script_tester/report.h"

namespace brisklet::scripttester {

namespace {

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string JsonValue(const common::Any& v) {
  std::string out;
  json::Writer w(out, false);
  w.Value(v);
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  // The caller must pass a non-empty view. ASCII bytes also give 0 here, so they have to be
  // handled before this is called.
  auto c = static_cast<unsigned char>(s[0]);
  // The lead byte fixes the length: 0xE2 starts a sequence of three. 0xC0 and 0xC1 could only
  // start overlong forms, and anything above 0xF4 would pass U+10FFFF, so these give 0.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  auto c1 = static_cast<unsigned char>(s[1]);
  // Four lead bytes limit their second byte further: 0xE0 and 0xF0 to exclude overlong forms, 0xED
  // to exclude surrogates, 0xF4 to stay within U+10FFFF. The length is at least two here, so s[1]
  // exists.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  return n;
}

// Log messages quote datagram bytes as they are (the "data = %s" of the pipeline's lines): control
// characters and bytes that are not UTF-8 are shown as \xNN so the terminal shows them; a line
// break continues the message on an indented line.
void AppendReadable(std::string& out, std::string_view s, const std::string& indent) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    size_t n = c < 0x80 ? 1 : Utf8Length(s);
    if (c == '\n') {
      out += '\n';
      // A break at the very end adds no indent, so the text then ends in a newline, which
      // AppendLog checks for.
      if (s.size() > 1) out += indent;
    } else if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f) && c != '\t')) {
      // An escape byte 0x1b becomes \x1b. A tab is let through as it is, but a carriage return is
      // escaped.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // An invalid byte arrives with n at 0; without this the loop would remove nothing and never
      // end.
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
}

void AppendLog(std::string& out, const std::vector<LogLine>& log, const char* indent) {
  for (const LogLine& l : log) {
    std::string level(logger::LevelName(l.level));
    // Level names are padded to five characters, or cut to five, so that the messages line up.
    level.resize(5, ' ');
    out += indent;
    out += level;
    out += ' ';
    // The key is shown only together with a module, as in "[module key]".
    if (!l.module.empty()) out += "[" + l.module + (l.key.empty() ? "" : " " + l.key) + "] ";
    AppendReadable(out, l.msg, std::string(indent) + "  ");
    // A message that ends in a line break already closed its line; a second newline would leave a
    // blank one.
    if (out.back() != '\n') out += '\n';
  }
}

}  // namespace

std::string SpacedHex(std::span<const uint8_t> bytes) { return driver::SpacedHex(bytes); }

std::string Topic(const mq::Segments& segments) { return mq::Join(segments, "/"); }

bool Succeeded(const DatagramReport& r, bool withInstance, bool strict) {
  // The strict check comes first because it applies with and without an instance.
  if (strict) {
    for (const LogLine& l : r.log) {
      if (l.level >= logger::Level::Warn) return false;
    }
  }
  if (!withInstance) return !r.records.empty();
  // One refused point fails the datagram, even when others were published.
  return !r.points.empty() && r.failedWrites == 0 && r.error.empty();
}

std::string TextOverview(const Overview& o) {
  std::string out = "script: " + o.script + "\n";
  if (o.instance.empty()) {
    out += "instance: none (--instance): no devices are configured, so no record becomes a point\n";
  } else {
    out += "instance: " + o.instance + ": " + Plural(o.tables, "table", "tables") + ", " +
           Plural(o.devices, "device", "devices") + "\n";
  }
  if (!o.setupLog.empty()) {
    out += "configuration log:\n";
    AppendLog(out, o.setupLog, "  ");
  }
  return out;
}

std::string TextDatagramHeader(size_t index, const Datagram& d, const driver::UdpAddr& sender) {
  return common::Format("\ndatagram %d (%s): %s from %s\n  %s\n", index, d.origin,
                        Plural(d.bytes.size(), "byte", "bytes"), sender.text, SpacedHex(d.bytes));
}

std::string TextDatagram(const Outcome& o, bool withInstance) {
  const DatagramReport& r = o.report;
  std::string out;
  out += "  records (" + std::to_string(r.records.size()) + "):\n";
  for (const driver::ParseResult& rec : r.records) {
    std::string json;
    json::Writer w(json, false);
    driver::WriteJson(w, rec);
    out += "    " + json + "\n";
  }
  if (withInstance) {
    out += "  points (" + std::to_string(r.points.size()) + "):\n";
    for (const entity::Point& p : r.points) {
      // A zero time means the point has none of its own, hence the "(now)".
      out += "    device " + p.ID + ", table " + p.Table + ", time " +
             (p.UnixTime == 0 ? std::string("0 (now)") : std::to_string(p.UnixTime)) + ":";
      for (const entity::Field& f : p.Fields) out += " " + f.Tag.ID + "=" + JsonValue(f.Value);
      out += "\n";
    }
    out += "  published (" + std::to_string(r.published.size()) + "):\n";
    for (const Published& m : r.published) {
      out += "    " + Topic(m.segments) + "\n";
      out += "    " + m.payload + "\n";
    }
  }
  if (r.log.empty()) {
    out += "  log: nothing\n";
  } else {
    out += "  log (" + std::to_string(r.log.size()) + "):\n";
    AppendLog(out, r.log, "    ");
  }
  // The reasons are tried from the most specific on: an error, refused points, then nothing
  // produced. With a verdict from Succeeded, only logged warnings or errors under strict are left
  // for the last branch.
  if (o.ok) {
    out += withInstance ? "  => ok: " + Plural(r.published.size(), "point", "points") + " published\n"
                        : "  => ok: " + Plural(r.records.size(), "record", "records") + "\n";
  } else if (!r.error.empty()) {
    out += "  => dropped: ";
    AppendReadable(out, r.error, "     ");
    out += "\n";
  } else if (r.failedWrites > 0) {
    out += "  => " + Plural(r.failedWrites, "point was", "points were") + " not published\n";
  } else if (r.records.empty() || (withInstance && r.points.empty())) {
    out += "  => nothing to publish\n";
  } else {
    out += "  => not ok: warnings or errors were logged (--strict)\n";
  }
  return out;
}

std::string TextSummary(const std::vector<Outcome>& outcomes) {
  size_t ok = 0;
  // Three outcomes of which two are ok give "3 datagrams: 2 ok, 1 not".
  for (const Outcome& o : outcomes) ok += o.ok ? 1 : 0;
  return common::Format("\n%s: %d ok, %d not\n", Plural(outcomes.size(), "datagram", "datagrams"), ok,
                        outcomes.size() - ok);
}

}  // namespace brisklet::scripttester
