// The record handlers: JSON objects, key=value text lines, and the built-in default's line.
//
// Layouts (one line per record, written with a single Write):
//   JSON: {"time":"<RFC 3339, local, up to 9 fraction digits>","level":"INFO","msg":"...",<fields>}
//   text: time=<RFC 3339, local, exactly 3 fraction digits> level=INFO msg=... key=value ...
//   built-in default: 2006/01/02 15:04:05 INFO msg key=value ...
// Text values are quoted (Go-style escapes) when they are empty or hold spaces, '=', '"', control
// characters, invalid UTF-8 or non-printing characters. JSON strings of log records keep <, > and &
// as they are, and show bytes that are not UTF-8 as \xNN, as the text records do.
#include <time.h>

#include <cstdio>

#include "common/format.h"
#include "common/json_writer.h"
#include "common/log_writer.h"
#include "common/text.h"

namespace brisklet::logger {
namespace {

struct Clock {
  std::tm tm{};
  long nanos = 0;
};

Clock LocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Clock c;
  localtime_r(&ts.tv_sec, &c.tm);
  c.nanos = ts.tv_nsec;
  return c;
}

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendDateTime(std::string& out, const std::tm& tm, char dateSep, char mid, char timeSep) {
  int y = tm.tm_year + 1900;
  Append2(out, y / 100);
  Append2(out, y % 100);
  out += dateSep;
  Append2(out, tm.tm_mon + 1);
  out += dateSep;
  Append2(out, tm.tm_mday);
  out += mid;
  Append2(out, tm.tm_hour);
  out += timeSep;
  Append2(out, tm.tm_min);
  out += timeSep;
  Append2(out, tm.tm_sec);
}

void AppendZone(std::string& out, long off) {
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  Append2(out, static_cast<int>(a / 3600));
  out += ':';
  Append2(out, static_cast<int>(a / 60 % 60));
}

// RFC 3339 with `digits` fraction digits; `trim` drops trailing zeros (and the dot when none is
// left), as the nanosecond form of the JSON records does.
void AppendRfc3339(std::string& out, const Clock& c, int digits, bool trim) {
  AppendDateTime(out, c.tm, '-', 'T', ':');
  char frac[10];
  long n = c.nanos;
  for (int i = 8; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  int len = digits;
  if (trim) {
    while (len > 0 && frac[len - 1] == '0') --len;
  }
  if (len > 0) {
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  AppendZone(out, c.tm.tm_gmtoff);
}

// Characters that print nothing visible: C1 controls, format characters and non-characters.
bool IsNonPrinting(uint32_t r) {
  return (r >= 0x80 && r < 0xA0) || r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t n = text::DecodeRune(s, i, r);
    if (n == 0 || text::IsSpace(r) || IsNonPrinting(r)) return true;
    i += n;
  }
  return false;
}

// Go-style double-quoted string: \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and
// invalid UTF-8, \uNNNN for non-printing characters; everything else as it is.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t r = 0;
      size_t n = text::DecodeRune(s, i, r);
      if (n == 0) {
        out += "\\x";
        common::AppendHexByte(out, c);
        ++i;
      } else if (IsNonPrinting(r) || text::IsSpace(r)) {
        char buf[16];
        snprintf(buf, sizeof buf, r > 0xFFFF ? "\\U%08x" : "\\u%04x", r);
        out += buf;
        i += n;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          common::AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void AppendTextFields(std::string& out, const Fields& fs) {
  for (const auto& [k, v] : fs) {
    out += ' ';
    AppendTextValue(out, k);
    out += '=';
    if (v.IsString()) {
      AppendTextValue(out, v.AsString());
    } else {
      AppendTextValue(out, common::FormatValue(v, false));
    }
  }
}

void AppendJsonFields(std::string& out, const Fields& fs) {
  for (const auto& [k, v] : fs) {
    out += ',';
    json::AppendString(out, k, false, json::BadBytes::kShow);
    out += ':';
    size_t mark = out.size();
    json::Writer w(out, false, json::BadBytes::kShow);
    w.Value(v);
    if (w.error()) {
      // A value the encoder refuses (NaN) still leaves a parseable record that says why.
      out.resize(mark);
      json::AppendString(out, "!ERROR:" + w.error().Text(), false);
    }
  }
}

// The layouts differ only in how a record becomes its line; LineHandler does the rest.
using Layout = void (*)(std::string& out, Level level, std::string_view msg, const Fields& bound, const Fields& extra);

void JsonLine(std::string& out, Level level, std::string_view msg, const Fields& bound, const Fields& extra) {
  out += "{\"time\":\"";
  AppendRfc3339(out, LocalNow(), 9, true);
  out += "\",\"level\":\"";
  out += LevelName(level);
  out += "\",\"msg\":";
  json::AppendString(out, msg, false, json::BadBytes::kShow);
  AppendJsonFields(out, bound);
  AppendJsonFields(out, extra);
  out += "}\n";
}

void TextLine(std::string& out, Level level, std::string_view msg, const Fields& bound, const Fields& extra) {
  out += "time=";
  AppendRfc3339(out, LocalNow(), 3, false);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendTextValue(out, msg);
  AppendTextFields(out, bound);
  AppendTextFields(out, extra);
  out += '\n';
}

void DefaultTextLine(std::string& out, Level level, std::string_view msg, const Fields& bound, const Fields& extra) {
  AppendDateTime(out, LocalNow().tm, '/', ' ', ':');
  out += ' ';
  out += LevelName(level);
  out += ' ';
  out += msg;
  AppendTextFields(out, bound);
  AppendTextFields(out, extra);
  out += '\n';
}

// Lays each record out as one line and hands it to the writer with a single Write, so lines from
// several threads never interleave.
//
// On the journal's stream each line starts with its sd-daemon priority: the journal strips it and
// files the record at that level, so `journalctl -p err` finds the errors. A prefix rather than
// libsystemd's journal API: the stream is already the journal's, it needs no library, and the
// line stays as it is for anyone reading the stream itself.
class LineHandler : public Handler {
 public:
  LineHandler(std::shared_ptr<Writer> w, Layout layout)
      : w_(std::move(w)), layout_(layout), priority_(IsJournalStream(w_->StreamFd())) {}
  void Handle(Level level, std::string_view msg, const Fields& bound, const Fields& extra) override {
    std::string out;
    out.reserve(96 + msg.size() + 32 * (bound.size() + extra.size()));
    if (priority_) out += Priority(level);
    layout_(out, level, msg, bound, extra);
    w_->Write(out);
  }

 private:
  static std::string_view Priority(Level level) {
    switch (level) {
      case Level::Error: return "<3>";
      case Level::Warn: return "<4>";
      case Level::Info: return "<6>";
      case Level::Debug: return "<7>";
    }
    return "<6>";
  }

  const std::shared_ptr<Writer> w_;
  const Layout layout_;
  const bool priority_;
};

}  // namespace

std::shared_ptr<Handler> NewJsonHandler(std::shared_ptr<Writer> w) {
  return std::make_shared<LineHandler>(std::move(w), JsonLine);
}
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> w) {
  return std::make_shared<LineHandler>(std::move(w), TextLine);
}
std::shared_ptr<Handler> NewDefaultTextHandler(std::shared_ptr<Writer> w) {
  return std::make_shared<LineHandler>(std::move(w), DefaultTextLine);
}

std::shared_ptr<Handler> NewFormatHandler(std::string_view format, std::shared_ptr<Writer> w) {
  // Exactly "json"; "JSON" and everything else get text records.
  if (format == "json") return NewJsonHandler(std::move(w));
  return NewTextHandler(std::move(w));
}

}  // namespace brisklet::logger
