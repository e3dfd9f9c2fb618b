#include "common/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/json_writer.h"
#include "common/log_writer.h"

namespace logger {

Level GetLevel(LogLevel l) {
  switch (l) {
    case 0:
    case 1:
    case 2: return Level::Error;
    case 3: return Level::Warn;
    case 4: return Level::Info;
    case 5: return Level::Debug;
    default: return Level::Info;
  }
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view rec) override {
    std::lock_guard lk(mu_);
    const char* p = rec.data();
    size_t n = rec.size();
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return;  // failures of the writer are not reported
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

struct TimeParts {
  std::tm tm{};
  long nanos = 0;
  long gmtoff = 0;
};

TimeParts Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  TimeParts t;
  localtime_r(&ts.tv_sec, &t.tm);
  t.nanos = ts.tv_nsec;
  t.gmtoff = t.tm.tm_gmtoff;
  return t;
}

void AppendZone(std::string& out, long off) {
  if (off == 0) {
    out += 'Z';
    return;
  }
  char buf[32];
  long a = off < 0 ? -off : off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  out += buf;
}

// RFC 3339 local time; `digits` fraction digits (trailing zeros trimmed when `trim`).
void AppendTime(std::string& out, const TimeParts& t, int digits, bool trim) {
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t.tm);
  out += buf;
  char frac[16];
  snprintf(frac, sizeof frac, "%09ld", t.nanos);
  std::string f(frac, static_cast<size_t>(digits));
  if (trim) {
    while (!f.empty() && f.back() == '0') f.pop_back();
  }
  if (!f.empty()) {
    out += '.';
    out += f;
  }
  AppendZone(out, t.gmtoff);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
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

class JsonHandler : public Handler {
 public:
  explicit JsonHandler(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  void Handle(Level level, std::string_view msg, const Fields& bound, const Fields& extra) override {
    std::string out;
    out.reserve(128 + msg.size());
    json::Writer j(out);
    j.BeginObject();
    j.Key("time");
    std::string t;
    AppendTime(t, Now(), 9, true);
    j.String(t);
    j.Key("level");
    j.String(LevelName(level));
    j.Key("msg");
    j.String(msg);
    for (const auto* fs : {&bound, &extra}) {
      for (const auto& [k, v] : *fs) {
        j.Key(k);
        // A value the encoder refuses (NaN) still leaves a parseable record.
        std::string one;
        json::Writer jv(one);
        jv.Value(v);
        if (jv.error()) {
          j.String(common::FormatValue(v, false));
        } else {
          j.Raw(one);
        }
      }
    }
    j.EndObject();
    out += '\n';
    w_->Write(out);
  }

 private:
  std::shared_ptr<Writer> w_;
};

class TextHandler : public Handler {
 public:
  TextHandler(std::shared_ptr<Writer> w, bool goDefault) : w_(std::move(w)), goDefault_(goDefault) {}
  void Handle(Level level, std::string_view msg, const Fields& bound, const Fields& extra) override {
    std::string out;
    out.reserve(128 + msg.size());
    TimeParts now = Now();
    if (goDefault_) {
      char buf[32];
      strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &now.tm);
      out += buf;
      out += ' ';
      out += LevelName(level);
      out += ' ';
      out += msg;
    } else {
      out += "time=";
      AppendTime(out, now, 3, false);
      out += " level=";
      out += LevelName(level);
      out += " msg=";
      AppendTextValue(out, msg);
    }
    for (const auto* fs : {&bound, &extra}) {
      for (const auto& [k, v] : *fs) {
        out += ' ';
        out += k;
        out += '=';
        AppendTextValue(out, common::FormatValue(v, false));
      }
    }
    out += '\n';
    w_->Write(out);
  }

 private:
  std::shared_ptr<Writer> w_;
  bool goDefault_;
};

const std::shared_ptr<const Fields>& EmptyFields() {
  static const auto kEmpty = std::make_shared<const Fields>();
  return kEmpty;
}

Logger MakeBuiltinDefault() {
  return Logger(NewDefaultTextHandler(StderrWriter()), Syslog{}, nullptr);
}

std::atomic<std::shared_ptr<const Logger>>& Holder() {
  static std::atomic<std::shared_ptr<const Logger>> h{std::make_shared<const Logger>(MakeBuiltinDefault())};
  return h;
}

}  // namespace

std::shared_ptr<Writer> StdoutWriter() {
  static auto w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

std::shared_ptr<Writer> StderrWriter() {
  static auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

std::shared_ptr<Handler> NewJsonHandler(std::shared_ptr<Writer> w) { return std::make_shared<JsonHandler>(std::move(w)); }
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> w) {
  return std::make_shared<TextHandler>(std::move(w), false);
}
std::shared_ptr<Handler> NewDefaultTextHandler(std::shared_ptr<Writer> w) {
  return std::make_shared<TextHandler>(std::move(w), true);
}

std::shared_ptr<Handler> NewRecordHandler(const Config& cfg) {
  std::shared_ptr<Writer> w;
  if (cfg.output == "file" && !cfg.outputFile.empty()) {
    w = NewRotatingFileWriter(cfg);
  } else if (cfg.output == "stderr") {
    w = StderrWriter();
  } else {
    w = StdoutWriter();
  }
  if (cfg.format == "json") return NewJsonHandler(std::move(w));
  return NewTextHandler(std::move(w));
}

Logger::Logger(std::shared_ptr<Handler> handler, Syslog syslog, std::shared_ptr<std::atomic<int>> level)
    : handler_(std::move(handler)), bound_(EmptyFields()), syslog_(std::move(syslog)), level_(std::move(level)) {}

Logger Logger::WithField(std::string key, Any value) const {
  Logger l = *this;
  auto f = std::make_shared<Fields>(*bound_);
  f->emplace_back(std::move(key), std::move(value));
  l.bound_ = std::move(f);
  return l;
}

Logger Logger::NewData(Any data) const { return WithField("data", std::move(data)); }

Logger Logger::WithContext(const Context& ctx) const {
  Fields extra = GetFields(ctx);
  if (extra.empty()) return *this;
  Logger l = *this;
  auto f = std::make_shared<Fields>(*bound_);
  for (auto& e : extra) f->push_back(std::move(e));
  l.bound_ = std::move(f);
  return l;
}

void Logger::SetLevel(LogLevel l) const {
  if (level_) level_->store(static_cast<int>(GetLevel(l)), std::memory_order_relaxed);
}

bool Logger::Enabled(Level l) const {
  int cur = level_ ? level_->load(std::memory_order_relaxed) : static_cast<int>(Level::Info);
  return static_cast<int>(l) >= cur;
}

void Logger::Write(Level level, std::string_view msg, const Fields* extra) const {
  if (!Enabled(level)) return;
  static const Fields kNone;
  handler_->Handle(level, msg, *bound_, extra ? *extra : kNone);
}

void Logger::Exit() { std::exit(1); }

Fields Logger::GetFields(const Context& ctx) const {
  Fields f;
  auto add = [&](const char* k, std::string v) {
    if (!v.empty()) f.emplace_back(k, Any(std::move(v)));
  };
  add("trace_id", ctx.Value(common::CtxKey::TraceID).value_or(""));
  add("user_id", ctx.Value(common::CtxKey::UserID).value_or(""));
  add("tag", ctx.Value(common::CtxKey::Tag).value_or(""));
  if (common::Error e = ctx.Stack()) f.emplace_back("stack", Any(e.Detailed()));
  if (auto span = ctx.Span()) {
    bool traceSet = false, spanSet = false;
    for (auto b : span->traceId) traceSet |= b != 0;
    for (auto b : span->spanId) spanSet |= b != 0;
    if (traceSet) f.emplace_back("traceId", Any(common::HexLower(span->traceId)));
    if (spanSet) f.emplace_back("spanId", Any(common::HexLower(span->spanId)));
  }
  std::string service = ctx.Value(common::CtxKey::Service).value_or(syslog_.serviceName);
  if (!service.empty()) {
    f.emplace_back("logType", Any("__syslog__"));
    f.emplace_back("service", Any(std::move(service)));
  }
  add("module", ctx.Value(common::CtxKey::Module).value_or(""));
  add("projectId", ctx.Value(common::CtxKey::Project).value_or(syslog_.projectId));
  add("key", ctx.Value(common::CtxKey::Extra).value_or(""));
  add("group", ctx.Value(common::CtxKey::Group).value_or(""));
  return f;
}

void InitLogger(const Config& cfg) {
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(GetLevel(cfg.level)));
  SetDefault(Logger(NewRecordHandler(cfg), cfg.syslog, std::move(level)));
}

Logger Default() { return *Holder().load(); }

void SetDefault(Logger l) { Holder().store(std::make_shared<const Logger>(std::move(l))); }

void SetLevel(LogLevel l) { Default().SetLevel(l); }
bool IsLevelEnabled(LogLevel l) { return Default().IsLevelEnabled(l); }
Logger WithContext(const Context& ctx) { return Default().WithContext(ctx); }

Context NewModuleContext(const Context& ctx, std::string v) { return ctx.WithValue(common::CtxKey::Module, std::move(v)); }
Context NewGroupContext(const Context& ctx, std::string v) { return ctx.WithValue(common::CtxKey::Group, std::move(v)); }
Context NewExtraKeyContext(const Context& ctx, std::string v) { return ctx.WithValue(common::CtxKey::Extra, std::move(v)); }
Context NewProjectContext(const Context& ctx, std::string v) { return ctx.WithValue(common::CtxKey::Project, std::move(v)); }

std::string FromServiceContext(const Context& ctx) {
  return ctx.Value(common::CtxKey::Service).value_or(Default().syslog().serviceName);
}
std::string FromProjectContext(const Context& ctx) {
  return ctx.Value(common::CtxKey::Project).value_or(Default().syslog().projectId);
}
std::string FromModuleContext(const Context& ctx) { return ctx.Value(common::CtxKey::Module).value_or(""); }
std::string FromGroupContext(const Context& ctx) { return ctx.Value(common::CtxKey::Group).value_or(""); }
std::string FromExtraKeyContext(const Context& ctx) { return ctx.Value(common::CtxKey::Extra).value_or(""); }
std::string FromTraceIDContext(const Context& ctx) { return ctx.Value(common::CtxKey::TraceID).value_or(""); }
std::string FromUserIDContext(const Context& ctx) { return ctx.Value(common::CtxKey::UserID).value_or(""); }
std::string FromTagContext(const Context& ctx) { return ctx.Value(common::CtxKey::Tag).value_or(""); }
common::Error FromStackContext(const Context& ctx) { return ctx.Stack(); }

}  // namespace logger
