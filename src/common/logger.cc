/*
 * Implements the Logger value and the process-wide state around it. A record passes the level
 * check, then the calling thread's observer if one is set, then the handler, which gets the bound
 * fields and the extra ones separately. Derived loggers are copies that share handler and level,
 * while their field lists are replaced and not changed in place. InitLogger sets the current
 * logger, the writer kept for ReopenOutput and the JSON flag; SetDefault replaces only the logger.
 */
#include "common/logger.h"

#include <utility>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "common/log_limit.h"
#include "common/log_writer.h"

namespace brisklet::logger {

// The two scales run in opposite directions: setting numbers grow with detail (5 is debug), Level
// values grow with severity (Error is 8). Compare levels only after this conversion.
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
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "INFO";
}

std::shared_ptr<std::atomic<int>> NewLevelVar(LogLevel l) {
  return std::make_shared<std::atomic<int>>(static_cast<int>(GetLevel(l)));
}

namespace {

// Gives new loggers a list to point to, so `bound_` can be dereferenced without a null check. It
// is left allocated for threads that log during exit.
const std::shared_ptr<const Fields>& EmptyFields() {
  static const auto* kEmpty = new std::shared_ptr<const Fields>(std::make_shared<const Fields>());
  return *kEmpty;
}

// The process logger. Never destroyed: other threads may log while the process exits.
std::atomic<std::shared_ptr<const Logger>>& Holder() {
  // Built at the first use, so code that runs before main can log too. The atomic shared pointer
  // lets a reader keep the logger it loaded while SetDefault puts another in place.
  static auto* h = new std::atomic<std::shared_ptr<const Logger>>(
      std::make_shared<const Logger>(NewDefaultTextHandler(StderrWriter()), Syslog{}, NewLevelVar(4)));
  return *h;
}

// Used for trace and span ids, where nothing but zero bytes means the id is not set.
bool AnySet(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<Handler> NewRecordHandler(const Config& cfg) { return NewFormatHandler(cfg.format, NewRecordWriter(cfg)); }

Logger::Logger(std::shared_ptr<Handler> handler, Syslog syslog, std::shared_ptr<std::atomic<int>> level)
    : handler_(std::move(handler)),
      bound_(EmptyFields()),
      syslog_(std::make_shared<const Syslog>(std::move(syslog))),
      level_(std::move(level)) {}

// Other loggers may share the current list, so the new field goes into a copy. A key that is
// already bound is not replaced: the handler receives both entries, the newer one last.
Logger Logger::WithField(std::string key, Any value) const {
  Logger l = *this;
  auto f = std::make_shared<Fields>();
  f->reserve(bound_->size() + 1);
  *f = *bound_;
  f->emplace_back(std::move(key), std::move(value));
  l.bound_ = std::move(f);
  return l;
}

Logger Logger::WithRepeatLimit(std::shared_ptr<RepeatLimiter> limiter, Level from) const {
  Logger l = *this;
  // Must come before the move below, which leaves `limiter` null. A null limiter turns limiting
  // off for the new logger.
  l.limitByText_ = limiter != nullptr && limiter->keysByText();
  l.limiter_ = std::move(limiter);
  l.limitFrom_ = from;
  return l;
}

// Dereferences the limiter unchecked, so call it only when Limited(l) is true, as Admit does.
bool Logger::AllowedByLimiter(Level l, std::string_view key, std::string_view format) const {
  return limiter_->Allow(key, format, l, *this);
}

Logger Logger::NewData(Any data) const { return WithField("data", std::move(data)); }

Logger Logger::WithContext(const Context& ctx) const {
  // The context is read once, here; the derived logger keeps these values. Even an empty context
  // can add fields, because GetFields falls back to the logger's own service and project.
  Fields extra = GetFields(ctx);
  if (extra.empty()) return *this;
  Logger l = *this;
  auto f = std::make_shared<Fields>();
  f->reserve(bound_->size() + extra.size());
  *f = *bound_;
  for (auto& e : extra) f->push_back(std::move(e));
  l.bound_ = std::move(f);
  return l;
}

// Const because it changes the shared variable, not this object: loggers holding the same variable
// all follow. Without a variable the call does nothing. Relaxed order is enough, as the level
// guards no other data.
void Logger::SetLevel(LogLevel l) const {
  if (level_) level_->store(static_cast<int>(GetLevel(l)), std::memory_order_relaxed);
}

bool Logger::Enabled(Level l) const {
  int cur = level_ ? level_->load(std::memory_order_relaxed) : static_cast<int>(Level::Info);
  // With the level at Warn (4), Error (8) passes and Info (0) does not.
  return static_cast<int>(l) >= cur;
}

namespace {
thread_local LineObserver* threadObserver = nullptr;
}  // namespace

// Returning the previous observer lets a caller put it back when done, so installations can nest.
// The pointer is not owned, so the observer must outlive its installation.
LineObserver* SetThreadLineObserver(LineObserver* observer) { return std::exchange(threadObserver, observer); }

void Logger::Write(Level level, std::string_view msg, const Fields* extra) const {
  if (!Enabled(level)) return;
  WriteUnfiltered(level, msg, extra);
}

void Logger::WriteUnfiltered(Level level, std::string_view msg, const Fields* extra) const {
  // Stands in for a null `extra`, since observer and handler take references.
  static const Fields kNone;
  const Fields& more = extra ? *extra : kNone;
  if (threadObserver) threadObserver->Line(level, msg, *bound_, more);
  handler_->Handle(level, msg, *bound_, more);
}

// std::exit destroys static objects while other threads still run, which is why the holders in
// this file are never freed.
void Logger::Exit() { std::exit(1); }

// The order of the calls is the order of the fields in the record, so moving one changes the
// output. Missing and empty values are left out.
Fields Logger::GetFields(const Context& ctx) const {
  Fields f;
  auto add = [&](const char* k, std::optional<std::string> v) {
    if (v && !v->empty()) f.emplace_back(k, Any(std::move(*v)));
  };
  add("trace_id", ctx.Value(common::CtxKey::TraceID));
  add("user_id", ctx.Value(common::CtxKey::UserID));
  add("tag", ctx.Value(common::CtxKey::Tag));
  if (common::Error e = ctx.Stack()) f.emplace_back("stack", Any(common::FormatValue(e, true)));
  if (auto span = ctx.Span()) {
    if (AnySet(span->traceId.data(), span->traceId.size())) {
      f.emplace_back("traceId", Any(common::HexLower(span->traceId)));
    }
    if (AnySet(span->spanId.data(), span->spanId.size())) {
      f.emplace_back("spanId", Any(common::HexLower(span->spanId)));
    }
  }
  // The fallback applies only when the context has no service at all. One that is present but
  // empty wins over the configured name and leaves out both "logType" and "service".
  std::string service = ctx.Value(common::CtxKey::Service).value_or(syslog_->serviceName);
  if (!service.empty()) {
    f.emplace_back("logType", Any("__syslog__"));
    f.emplace_back("service", Any(std::move(service)));
  }
  add("module", ctx.Value(common::CtxKey::Module));
  add("projectId", ctx.Value(common::CtxKey::Project).value_or(syslog_->projectId));
  add("key", ctx.Value(common::CtxKey::Extra));
  add("group", ctx.Value(common::CtxKey::Group));
  return f;
}

std::shared_ptr<RepeatLimiter> NewRepeatLimiter(const Config& cfg, bool byText) {
  // Without the cap a burst of 4294967296 would narrow to 0, which means no limiting, the opposite
  // of a huge burst. A negative interval becomes 0 and so also writes each line.
  return std::make_shared<RepeatLimiter>(
      static_cast<uint32_t>(std::min<uint64_t>(cfg.repeatBurst, UINT32_MAX)),
      std::chrono::seconds(std::max<int64_t>(cfg.repeatInterval, 0)), [] { return RepeatLimiter::Clock::now(); },
      byText ? RepeatLimiter::Keys::Text : RepeatLimiter::Keys::Format);
}

// The writer of the logger InitLogger set up last, for ReopenOutput.
static std::atomic<std::shared_ptr<Writer>>& WriterHolder() {
  // Holds null until InitLogger has succeeded once; ReopenOutput then has nothing to open.
  static auto* h = new std::atomic<std::shared_ptr<Writer>>();
  return *h;
}

// Whether the process log writes JSON records to standard output or error (WriteStandardLine).
static std::atomic<bool>& JsonOnStandardStreams() {
  static std::atomic<bool> v{false};
  return v;
}

common::Error InitLogger(const Config& cfg) {
  // The same test as in NewRecordWriter. The two must agree, or the JSON flag below would not
  // describe where the records really go.
  const bool toFile = cfg.output == "file" && !cfg.outputFile.empty();
  std::shared_ptr<Writer> w = NewRecordWriter(cfg);
  // Opened now, not at the first record: a log that cannot be written must stop the start, where
  // the operator sees it, rather than lose every line that follows.
  if (common::Error e = w->Reopen()) return common::Error::New("log.outputFile " + cfg.outputFile + ": " + e.Text());
  // Shared state changes only from here on, after the output has opened, so a failed call leaves
  // logger, writer and flag as they were.
  JsonOnStandardStreams().store(cfg.format == "json" && !toFile);
  // Stores a copy of the pointer, so it has to come before `w` is moved into the handler.
  WriterHolder().store(w);
  SetDefault(Logger(NewFormatHandler(cfg.format, std::move(w)), cfg.syslog, NewLevelVar(cfg.level)));
  return {};
}

bool StandardStreamsCarryJson() { return JsonOnStandardStreams().load(); }

void WriteStandardRecord(bool toStderr, std::string_view msg) {
  const Fields extra{{"stream", Any(toStderr ? "stderr" : "stdout")}};
  Current()->WriteUnfiltered(toStderr ? Level::Warn : Level::Info, msg, &extra);
}

common::Result<std::string> ReopenOutput() {
  // The local pointer keeps the writer alive if InitLogger replaces it meanwhile. This is
  // InitLogger's writer even when SetDefault has since put in another logger.
  std::shared_ptr<Writer> w = WriterHolder().load();
  if (!w) return std::string();
  if (common::Error e = w->Reopen()) return e;
  return w->Describe();
}

// Returns a copy, which keeps its handler and fields after a later SetDefault but still shares its
// level variable.
Logger Default() { return *Holder().load(); }
std::shared_ptr<const Logger> Current() { return Holder().load(); }

void SetDefault(Logger l) { Holder().store(std::make_shared<const Logger>(std::move(l))); }

// Acts on whichever logger is current at the moment of the call; one installed later brings its
// own level.
void SetLevel(LogLevel l) { Current()->SetLevel(l); }
bool IsLevelEnabled(LogLevel l) { return Current()->IsLevelEnabled(l); }
Logger WithContext(const Context& ctx) { return Current()->WithContext(ctx); }

Context NewModuleContext(const Context& ctx, std::string v) { return ctx.WithValue(common::CtxKey::Module, std::move(v)); }
Context NewGroupContext(const Context& ctx, std::string v) { return ctx.WithValue(common::CtxKey::Group, std::move(v)); }
Context NewExtraKeyContext(const Context& ctx, std::string v) { return ctx.WithValue(common::CtxKey::Extra, std::move(v)); }
Context NewProjectContext(const Context& ctx, std::string v) { return ctx.WithValue(common::CtxKey::Project, std::move(v)); }

// Falls back to the process logger's name, whereas Logger::GetFields uses that of the logger it is
// called on. A value present in the context is returned even when empty.
std::string FromServiceContext(const Context& ctx) {
  if (auto v = ctx.Value(common::CtxKey::Service)) return *v;
  return Current()->syslog().serviceName;
}
std::string FromProjectContext(const Context& ctx) {
  if (auto v = ctx.Value(common::CtxKey::Project)) return *v;
  return Current()->syslog().projectId;
}
// These getters have no fallback, so a missing value and an empty one look the same to the caller.
std::string FromModuleContext(const Context& ctx) { return ctx.Value(common::CtxKey::Module).value_or(""); }
std::string FromGroupContext(const Context& ctx) { return ctx.Value(common::CtxKey::Group).value_or(""); }
std::string FromExtraKeyContext(const Context& ctx) { return ctx.Value(common::CtxKey::Extra).value_or(""); }
std::string FromTraceIDContext(const Context& ctx) { return ctx.Value(common::CtxKey::TraceID).value_or(""); }
std::string FromUserIDContext(const Context& ctx) { return ctx.Value(common::CtxKey::UserID).value_or(""); }
std::string FromTagContext(const Context& ctx) { return ctx.Value(common::CtxKey::Tag).value_or(""); }
common::Error FromStackContext(const Context& ctx) { return ctx.Stack(); }

}  // namespace brisklet::logger
