// The structured logger every subsystem writes through.
//
// printf-style calls become records (JSON objects or key=value text lines) with the fields bound to
// the logger and the context fields of a Context. One process-wide Logger is set up from the "log"
// settings by InitLogger; before that a built-in text logger writes to standard error at info.
//
// Thread-safety: every operation may be called from any thread. Records are written with a single
// write under the handler's lock, so lines never interleave. The level lives in a shared atomic
// variable: SetLevel on the process logger is seen at once by every logger derived from it.
//
// Formatting is skipped entirely when the record's level is disabled, so debug lines on hot paths
// cost one atomic load when debug is off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/any.h"
#include "common/context.h"
#include "common/error.h"
#include "common/format.h"

namespace brisklet::logger {

using common::Any;
using common::Context;

// Level numbers of the settings: 0-2 error, 3 warning, 4 info, 5 debug, anything else info.
using LogLevel = uint32_t;
inline constexpr LogLevel kLevelError = 0;
inline constexpr LogLevel kLevelWarn = 3;
inline constexpr LogLevel kLevelInfo = 4;
inline constexpr LogLevel kLevelDebug = 5;

// Handler levels, ordered: a record is written when its level >= the current level.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

Level GetLevel(LogLevel l);
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Syslog {
  std::string serviceName;
  std::string projectId;
};

// Settings section "log".
struct Config {
  LogLevel level = kLevelInfo;
  std::string format = "json";
  std::string output = "stdout";
  std::string outputFile;
  int64_t maxAge = 0;         // days a rotated file is kept; 0 = no limit
  int64_t rotationTime = 0;   // accepted, unused: rotation is by size
  int64_t rotationSize = 0;   // megabytes; 0 = 100
  uint64_t rotationCount = 0; // rotated files kept; 0 = all
  Syslog syslog;
  // Repeat limiting of the data path's warnings (log_limit.h): lines of one cause written in full
  // per interval, and the interval in seconds; either 0 writes every line.
  uint64_t repeatBurst = 5;
  int64_t repeatInterval = 60;
};

class RepeatLimiter;

using Field = std::pair<std::string, Any>;
using Fields = std::vector<Field>;

// Where records go. Implementations format and write one record with one write.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(Level level, std::string_view msg, const Fields& bound, const Fields& extra) = 0;
};

// Sees the records one thread writes, beside their handler, while it is installed there: the data
// path keeps the lines one datagram caused with it this way. Called on the writing thread, before
// the handler, with what the handler gets; it must not log.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  virtual void Line(Level level, std::string_view msg, const Fields& bound, const Fields& extra) = 0;
};

// Installs `observer` for the calling thread (null: none) and returns the one it replaces.
LineObserver* SetThreadLineObserver(LineObserver* observer);

// Builds the handler of InitLogger from the settings (JSON or text; stdout, stderr or file).
std::shared_ptr<Handler> NewRecordHandler(const Config& cfg);

// A level variable holding GetLevel(l), to share between loggers.
std::shared_ptr<std::atomic<int>> NewLevelVar(LogLevel l);

class Logger {
 public:
  // A logger writing to `handler`, with the given identity and shared level variable.
  Logger(std::shared_ptr<Handler> handler, Syslog syslog, std::shared_ptr<std::atomic<int>> level);

  // Derived loggers: cheap values sharing handler and level.
  Logger WithField(std::string key, Any value) const;
  template <class V, class... Rest>
  Logger WithField(std::string key, V value, Rest&&... rest) const {
    Logger l = WithField(std::move(key), Any(std::move(value)));
    if constexpr (sizeof...(Rest) > 0) return l.WithField(std::forward<Rest>(rest)...);
    return l;
  }
  Logger NewData(Any data) const;
  Logger WithContext(const Context& ctx) const;
  // A logger whose printf-style lines at `from` and above (warnings and errors unless told) go
  // through `limiter` first (log_limit.h): repeats of one format, or of one text, beyond its burst
  // are counted instead of written.
  Logger WithRepeatLimit(std::shared_ptr<RepeatLimiter> limiter, Level from = Level::Warn) const;
  const std::shared_ptr<RepeatLimiter>& repeatLimiter() const { return limiter_; }

  void SetLevel(LogLevel l) const;
  bool IsLevelEnabled(LogLevel l) const { return Enabled(GetLevel(l)); }
  bool Enabled(Level l) const;

  template <class... A> void Debugf(std::string_view f, const A&... a) const { Logf(Level::Debug, f, a...); }
  template <class... A> void Infof(std::string_view f, const A&... a) const { Logf(Level::Info, f, a...); }
  template <class... A> void Warnf(std::string_view f, const A&... a) const { Logf(Level::Warn, f, a...); }
  template <class... A> void Errorf(std::string_view f, const A&... a) const { Logf(Level::Error, f, a...); }
  template <class... A> void Printf(std::string_view f, const A&... a) const { Logf(Level::Info, f, a...); }
  template <class... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Write(Level::Error, common::FormatBounded(kMaxLoggedValue, f, a...), nullptr);
    Exit();
  }

  template <class... A> void Debugln(const A&... a) const { Logln(Level::Debug, a...); }
  template <class... A> void Infoln(const A&... a) const { Logln(Level::Info, a...); }
  template <class... A> void Warnln(const A&... a) const { Logln(Level::Warn, a...); }
  template <class... A> void Errorln(const A&... a) const { Logln(Level::Error, a...); }
  template <class... A> void Println(const A&... a) const { Logln(Level::Info, a...); }
  template <class... A> [[noreturn]] void Fatalln(const A&... a) const {
    Write(Level::Error, common::JoinLine(a...), nullptr);
    Exit();
  }

  template <class... A> void DebugContext(const Context& c, std::string_view f, const A&... a) const { Ctxf(Level::Debug, c, f, a...); }
  template <class... A> void InfoContext(const Context& c, std::string_view f, const A&... a) const { Ctxf(Level::Info, c, f, a...); }
  template <class... A> void WarnContext(const Context& c, std::string_view f, const A&... a) const { Ctxf(Level::Warn, c, f, a...); }
  template <class... A> void ErrorContext(const Context& c, std::string_view f, const A&... a) const { Ctxf(Level::Error, c, f, a...); }

  // Writes one record (no level check beyond Enabled inside). `extra` may be null.
  void Write(Level level, std::string_view msg, const Fields* extra) const;
  // Writes one record whatever the level.
  void WriteUnfiltered(Level level, std::string_view msg, const Fields* extra) const;

  // The most bytes of one value a formatted log line shows (the rest is cut, its size noted).
  static constexpr size_t kMaxLoggedValue = 8192;

  const Syslog& syslog() const { return *syslog_; }
  bool HasLevelVar() const { return level_ != nullptr; }

 private:
  // The line to write, or nothing when the repeat limiter leaves it out. A line grouped by its
  // format is formatted only once the limiter has let it through.
  template <class... A>
  std::optional<std::string> Admit(Level l, std::string_view f, const A&... a) const {
    const bool limited = Limited(l);
    if (limited && !KeysByText() && !AllowedByLimiter(l, f, f)) return std::nullopt;
    std::string msg = common::FormatBounded(kMaxLoggedValue, f, a...);
    if (limited && KeysByText() && !AllowedByLimiter(l, msg, f)) return std::nullopt;
    return msg;
  }
  template <class... A>
  void Logf(Level l, std::string_view f, const A&... a) const {
    if (!Enabled(l)) return;
    if (auto msg = Admit(l, f, a...)) Write(l, *msg, nullptr);
  }
  template <class... A>
  void Logln(Level l, const A&... a) const {
    if (!Enabled(l)) return;
    Write(l, common::JoinLine(a...), nullptr);
  }
  template <class... A>
  void Ctxf(Level l, const Context& c, std::string_view f, const A&... a) const {
    if (!Enabled(l)) return;
    auto msg = Admit(l, f, a...);
    if (!msg) return;
    Fields extra = GetFields(c);
    Write(l, *msg, &extra);
  }
  [[noreturn]] static void Exit();
  // Whether lines at `l` go through the repeat limiter.
  bool Limited(Level l) const { return limiter_ != nullptr && l >= limitFrom_; }
  bool KeysByText() const { return limitByText_; }
  // False when the repeat limiter leaves this line (of group `key`, format `format`) out.
  bool AllowedByLimiter(Level l, std::string_view key, std::string_view format) const;

 public:
  // The context fields of `ctx`, in the documented order; uses this logger's Syslog fallback.
  Fields GetFields(const Context& ctx) const;

 private:
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const Fields> bound_;
  std::shared_ptr<const Syslog> syslog_;
  std::shared_ptr<std::atomic<int>> level_;  // null: fixed at info
  std::shared_ptr<RepeatLimiter> limiter_;    // null: every line is written
  Level limitFrom_ = Level::Warn;             // the lowest level the limiter sees
  bool limitByText_ = false;                  // the limiter groups by text: format before asking it
};

// Process-wide logger. Before InitLogger a built-in default writes text lines to standard error
// at info level; SetLevel before InitLogger changes that default's level. Process-wide because
// every thread and every library callback (the transports' threads, the gRPC link, the scripts'
// console) writes through it with no handle passed down; the one thing changed at run time, the
// level, sits in the logger's own level variable (SetLevel, from the start stream).
// Fails, and leaves the process logger as it was, when the log file of `cfg` cannot be opened.
common::Error InitLogger(const Config& cfg);
// Whether the log of `cfg` can be written: for a file, that the file may be appended to or, when it
// is missing, that the nearest folder above it that exists lets us create the rest. Changes
// nothing on disk, so `--check-config` may call it. The error names the setting and the path.
common::Error CheckOutput(const Config& cfg);
Logger Default();
// The process logger without copying it (what the functions below use).
std::shared_ptr<const Logger> Current();
// Replaces the process logger (tests capture records this way).
void SetDefault(Logger l);
void SetLevel(LogLevel l);
bool IsLevelEnabled(LogLevel l);
// Lines the program writes to standard output or error outside the log's records (the context
// store's creation line) stay as they are, unless the process log writes
// JSON records to the standard streams: there such a line would be the one line a JSON reader
// cannot read, so it is written as a record of its own (WriteStandardRecord): at info level for
// standard output and warning level for standard error, with the field "stream", whatever the log
// level, `msg` without a line break.
bool StandardStreamsCarryJson();
void WriteStandardRecord(bool toStderr, std::string_view msg);

// Opens the process logger's file again (SIGHUP after logrotate moved it). Returns the file's
// path, or empty when the log does not go to a file; the error when the file cannot be opened.
common::Result<std::string> ReopenOutput();
// A repeat limiter of the log settings: repeatBurst lines of one cause per repeatInterval. The
// entry point makes the data path's and hands it to those who log there (WithRepeatLimit). With
// `byText`, lines are grouped by their text rather than their format (log_limit.h): for lines off
// the data path whose values are what matters.
std::shared_ptr<RepeatLimiter> NewRepeatLimiter(const Config& cfg, bool byText = false);
Logger WithContext(const Context& ctx);

template <class... A> void Debugf(std::string_view f, const A&... a) { Current()->Debugf(f, a...); }
template <class... A> void Infof(std::string_view f, const A&... a) { Current()->Infof(f, a...); }
template <class... A> void Warnf(std::string_view f, const A&... a) { Current()->Warnf(f, a...); }
template <class... A> void Errorf(std::string_view f, const A&... a) { Current()->Errorf(f, a...); }
template <class... A> void Printf(std::string_view f, const A&... a) { Current()->Printf(f, a...); }
template <class... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) { Current()->Fatalf(f, a...); }
template <class... A> void Debugln(const A&... a) { Current()->Debugln(a...); }
template <class... A> void Infoln(const A&... a) { Current()->Infoln(a...); }
template <class... A> void Warnln(const A&... a) { Current()->Warnln(a...); }
template <class... A> void Errorln(const A&... a) { Current()->Errorln(a...); }
template <class... A> void Println(const A&... a) { Current()->Println(a...); }
template <class... A> [[noreturn]] void Fatalln(const A&... a) { Current()->Fatalln(a...); }
template <class... A> void DebugContext(const Context& c, std::string_view f, const A&... a) { Current()->DebugContext(c, f, a...); }
template <class... A> void InfoContext(const Context& c, std::string_view f, const A&... a) { Current()->InfoContext(c, f, a...); }
template <class... A> void WarnContext(const Context& c, std::string_view f, const A&... a) { Current()->WarnContext(c, f, a...); }
template <class... A> void ErrorContext(const Context& c, std::string_view f, const A&... a) { Current()->ErrorContext(c, f, a...); }

// Context helpers for the logging keys.
Context NewModuleContext(const Context& ctx, std::string module);
Context NewGroupContext(const Context& ctx, std::string group);
Context NewExtraKeyContext(const Context& ctx, std::string key);
Context NewProjectContext(const Context& ctx, std::string projectId);
std::string FromServiceContext(const Context& ctx);  // falls back to Syslog.ServiceName
std::string FromProjectContext(const Context& ctx);  // falls back to Syslog.ProjectId
std::string FromModuleContext(const Context& ctx);
std::string FromGroupContext(const Context& ctx);
std::string FromExtraKeyContext(const Context& ctx);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
common::Error FromStackContext(const Context& ctx);

}  // namespace brisklet::logger
