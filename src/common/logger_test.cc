/*
 * Checks the logger from configuration to finished output: level mapping and filtering, the JSON
 * and text layouts, the choice of writer, and how loggers share state. Most tests build a Capture,
 * which sends a real Logger's records to memory, and then inspect them as raw text or through
 * Object and Keys after parsing. Other tests write to a temporary file, read it back and parse its
 * lines. Tests that replace the process-wide logger save Default() first and put it back before
 * any fatal assertion can end them, because later tests in the same process would otherwise log
 * through the replacement.
 */
#include "common/logger.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/json_reader.h"
#include "common/log_rotate.h"
#include "common/log_writer.h"
#include "support/process.h"

namespace brisklet::logger {
namespace {

// Captures records of a logger built as InitLogger builds it.
struct Capture {
  // Must be declared before `log`: members are initialized in declaration order, and the
  // constructor passes `out` to NewLogger. Sharing the pointer lets a test read what the logger
  // wrote.
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  Logger log;
  explicit Capture(Config cfg) : log(NewLogger(cfg, out)) {}
  // Expects exactly one record so far. The check is non-fatal, so with no record it returns an
  // empty string and with several the last one, and the test goes on.
  std::string Line() const {
    auto lines = out->Lines();
    EXPECT_EQ(lines.size(), 1u) << out->Text();
    return lines.empty() ? "" : lines.back();
  }
};

// Carries a service and a project, so records logged with a context gain the logType, service and
// projectId fields unless a test clears `syslog`.
Config JsonConfig(LogLevel level = kLevelInfo) {
  Config c;
  c.level = level;
  c.format = "json";
  c.syslog = {"proj-svc-drv", "proj"};
  return c;
}

Config TextConfig() {
  Config c = JsonConfig();
  c.format = "text";
  return c;
}

// Returns the top-level keys in the order the parsed document yields them, so comparing with a
// vector checks field order as well as presence. An unparsable line fails the test and gives an
// empty list.
std::vector<std::string> Keys(const std::string& line) {
  auto doc = json::Parse(line);
  EXPECT_TRUE(doc.ok()) << line;
  std::vector<std::string> keys;
  if (doc.ok()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  }
  return keys;
}

// Falls back to an empty document on a parse error, after recording the failure, so that callers
// don't dereference a failed result.
json::Doc Object(const std::string& line) {
  auto doc = json::Parse(line);
  EXPECT_TRUE(doc.ok()) << line;
  return doc.ok() ? *doc : json::Doc();
}

// One configured number, the Level it must map to, and which of the four severities must then get
// through.
struct LevelCase {
  LogLevel level;
  Level want;
  bool debug, info, warn, error;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so a
// failing case shows its configured number.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.level; }

class LevelMappingTest : public ::testing::TestWithParam<LevelCase> {};

// Checks filtering twice, through IsLevelEnabled and through what is really written. Each severity
// logs its own initial, so the joined messages show which got through: level 3 maps to Warn and
// must give "we".
TEST_P(LevelMappingTest, MapsAndFilters) {
  const LevelCase& c = GetParam();
  EXPECT_EQ(GetLevel(c.level), c.want);
  Capture cap(JsonConfig(c.level));
  EXPECT_EQ(cap.log.IsLevelEnabled(kLevelDebug), c.debug);
  EXPECT_EQ(cap.log.IsLevelEnabled(kLevelInfo), c.info);
  EXPECT_EQ(cap.log.IsLevelEnabled(kLevelWarn), c.warn);
  EXPECT_EQ(cap.log.IsLevelEnabled(kLevelError), c.error);
  cap.log.Debugf("d");
  cap.log.Infof("i");
  cap.log.Warnf("w");
  cap.log.Errorf("e");
  std::string written;
  for (const auto& l : cap.out->Lines()) written += Object(l)["msg"].get<std::string>();
  std::string want = std::string(c.debug ? "d" : "") + (c.info ? "i" : "") + (c.warn ? "w" : "") + (c.error ? "e" : "");
  EXPECT_EQ(written, want);
}

// The scale is not open-ended: 0 to 2 all mean Error, 5 is the most verbose, and larger numbers
// fall back to Info rather than Debug. 4294967295 is the largest 32-bit unsigned value; read as
// signed it would be -1 and could wrongly join the low numbers.
INSTANTIATE_TEST_SUITE_P(Levels, LevelMappingTest,
                         ::testing::Values(LevelCase{0, Level::Error, false, false, false, true},
                                           LevelCase{1, Level::Error, false, false, false, true},
                                           LevelCase{2, Level::Error, false, false, false, true},
                                           LevelCase{3, Level::Warn, false, false, true, true},
                                           LevelCase{4, Level::Info, false, true, true, true},
                                           LevelCase{5, Level::Debug, true, true, true, true},
                                           LevelCase{6, Level::Info, false, true, true, true},
                                           LevelCase{4294967295u, Level::Info, false, true, true, true}));

TEST(LevelNames, AsWritten) {
  EXPECT_EQ(LevelName(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelName(Level::Info), "INFO");
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
  EXPECT_EQ(LevelName(Level::Error), "ERROR");
}

// JSON times may have no fraction or one of up to nine digits, whereas text times must have
// exactly three.
const std::regex kJsonTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
const std::regex kTextTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");

TEST(JsonRecord, PlainRecordHasOnlyTimeLevelMessage) {
  Capture cap(JsonConfig());
  cap.log.Infof("hello %s <b>&", "world");
  std::string line = cap.Line();
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"time", "level", "msg"}));
  json::Doc o = Object(line);
  EXPECT_TRUE(std::regex_match(o["time"].get<std::string>(), kJsonTime)) << line;
  EXPECT_EQ(o["level"], "INFO");
  EXPECT_EQ(o["msg"], "hello world <b>&");
  EXPECT_NE(line.find("<b>&"), std::string::npos) << "log records keep <, > and & readable: " << line;
}

// Bytes that are not UTF-8 (a configuration or a datagram logged as text) stay visible, as in the
// text records, and the record stays valid JSON.
TEST(JsonRecord, BytesThatAreNotTextAreShown) {
  Capture cap(JsonConfig());
  // 0xC3 opens a two-byte UTF-8 sequence, but the "y" after it can't continue one, so only 0xC3 is
  // escaped and "y" survives. 0x01 is valid UTF-8, so it comes back from the parser as the control
  // character itself, not as a visible \x01.
  cap.log.WithField("data", std::string("\xfe\x01")).Infof("name = x%sy", std::string("\xff\xc3"));
  std::string line = cap.Line();
  json::Doc o = Object(line);
  EXPECT_EQ(o["msg"], "name = x\\xff\\xc3y") << line;
  EXPECT_EQ(o["data"], "\\xfe\u0001") << line;
}

TEST(JsonRecord, ContextFieldsFollowInTheirOrder) {
  Capture cap(JsonConfig());
  auto ctx = NewModuleContext(common::Context::Background(), "健康检查");
  cap.log.WithContext(ctx).Warnf("x");
  std::string line = cap.Line();
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"time", "level", "msg", "logType", "service", "module", "projectId"}));
  json::Doc o = Object(line);
  EXPECT_EQ(o["level"], "WARN");
  EXPECT_EQ(o["logType"], "__syslog__");
  EXPECT_EQ(o["service"], "proj-svc-drv");
  EXPECT_EQ(o["module"], "健康检查");
  EXPECT_EQ(o["projectId"], "proj");
}

TEST(JsonRecord, EveryContextField) {
  Capture cap(JsonConfig());
  common::TraceSpan span;
  // Sets the last byte of one id and the first of the other, so the expected hex strings pin down
  // byte order and zero padding: "ab" ends the trace id and "01" starts the span id.
  span.traceId[15] = 0xab;
  span.spanId[0] = 0x01;
  auto ctx = common::Context::Background()
                 .WithValue(common::CtxKey::TraceID, "t-1")
                 .WithValue(common::CtxKey::UserID, "u-1")
                 .WithValue(common::CtxKey::Tag, "tag-1")
                 .WithStack(common::Error::New("boom"))
                 .WithSpan(span)
                 .WithValue(common::CtxKey::Service, "other-svc");
  // The project and service stored in the context must win over the configured "proj" and
  // "proj-svc-drv".
  ctx = NewGroupContext(NewExtraKeyContext(NewProjectContext(NewModuleContext(ctx, "m"), "p2"), "k"), "g");
  // Fields bound to the logger come before those taken from the context, hence "bound" directly
  // after "msg".
  cap.log.WithField("bound", 1).InfoContext(ctx, "n=%d", 3);
  std::string line = cap.Line();
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"time", "level", "msg", "bound", "trace_id", "user_id", "tag", "stack",
                                                  "traceId", "spanId", "logType", "service", "module", "projectId",
                                                  "key", "group"}));
  json::Doc o = Object(line);
  EXPECT_EQ(o["msg"], "n=3");
  EXPECT_EQ(o["bound"], 1);
  EXPECT_EQ(o["stack"], "boom");
  EXPECT_EQ(o["traceId"], "000000000000000000000000000000ab");
  EXPECT_EQ(o["spanId"], "0100000000000000");
  EXPECT_EQ(o["service"], "other-svc");
  EXPECT_EQ(o["projectId"], "p2");
  EXPECT_EQ(o["key"], "k");
  EXPECT_EQ(o["group"], "g");
}

TEST(JsonRecord, NoServiceNoSyslogFields) {
  Config cfg = JsonConfig();
  // With no service configured, logType, service and projectId all disappear, even though the
  // record has a context; the group is still written.
  cfg.syslog = {};
  Capture cap(cfg);
  common::TraceSpan zero;  // all-zero ids are not written
  cap.log.WithContext(NewGroupContext(common::Context::Background().WithSpan(zero), "g")).Infof("x");
  EXPECT_EQ(Keys(cap.Line()), (std::vector<std::string>{"time", "level", "msg", "group"}));
}

TEST(JsonRecord, FieldsKeepBindingOrderAndKinds) {
  Capture cap(JsonConfig());
  // "b" is bound before "a" to show that fields aren't sorted. NewData binds its value under the
  // key "data".
  cap.log.WithField("b", "x", "a", int16_t{2}).NewData(common::Any(common::Any::Map{{"k", common::Any(1.5)}}))
      .WithField("nan", std::numeric_limits<double>::quiet_NaN())
      .Errorf("m");
  std::string line = cap.Line();
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"time", "level", "msg", "b", "a", "data", "nan"}));
  json::Doc o = Object(line);
  EXPECT_EQ(o["a"], 2);
  EXPECT_EQ(o["data"]["k"], 1.5);
  // JSON has no NaN, so the value becomes an error string and the rest of the record stays
  // parsable.
  EXPECT_EQ(o["nan"], "!ERROR:json: unsupported value: NaN");
}

TEST(JsonRecord, InfolnWithoutArgumentsWritesAnEmptyMessage) {
  Capture cap(JsonConfig());
  cap.log.Infoln();
  EXPECT_EQ(Object(cap.Line())["msg"], "");
  // Line() expects a single record, so the first one has to go before the next is checked.
  cap.out->Clear();
  cap.log.Println("a", 1, 2.5);
  EXPECT_EQ(Object(cap.Line())["msg"], "a 1 2.5");
}

TEST(TextRecord, Layout) {
  Capture cap(TextConfig());
  auto ctx = NewModuleContext(common::Context::Background(), "数据处理");
  cap.log.WithContext(ctx).Infof("hello world");
  std::string line = cap.Line();
  std::smatch m;
  // Splits off the time, which varies, so the rest can be compared exactly. The assertion is fatal
  // because the groups read below are only filled by a match.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(time=(\S+) (.*))"))) << line;
  EXPECT_TRUE(std::regex_match(m[1].str(), kTextTime)) << line;
  EXPECT_EQ(m[2].str(),
            "level=INFO msg=\"hello world\" logType=__syslog__ service=proj-svc-drv module=数据处理 projectId=proj");
}

TEST(TextRecord, PlainRecordHasNoContextFields) {
  Capture cap(TextConfig());
  cap.log.Debugf("hidden");
  cap.log.Warnf("plain");
  std::string line = cap.Line();
  EXPECT_NE(line.find(" level=WARN msg=plain"), std::string::npos) << line;
  // A configured service alone adds nothing: this logger was never given a context, so the syslog
  // fields stay out.
  EXPECT_EQ(line.find("service="), std::string::npos) << line;
}

struct QuoteCase {
  std::string value;
  std::string want;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.want; }

class TextQuotingTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(TextQuotingTest, QuotesWhenNeeded) {
  Capture cap(TextConfig());
  cap.log.WithField("v", GetParam().value).Infof("m");
  std::string line = cap.Line();
  // The bound field comes last in the record, so all that follows " v=" is its value, including
  // spaces inside quotes.
  std::string tail = line.substr(line.find(" v=") + 3);
  EXPECT_EQ(tail, GetParam().want);
}

// Quotes are needed for an empty value, a space, "=", a double quote, control characters and
// invalid UTF-8. A lone backslash or Chinese text passes unchanged, but the ideographic space
// U+3000 is both quoted and written as an escape.
INSTANTIATE_TEST_SUITE_P(Values, TextQuotingTest,
                         ::testing::Values(QuoteCase{"plain", "plain"}, QuoteCase{"", R"("")"},
                                           QuoteCase{"a b", R"("a b")"}, QuoteCase{"a=b", R"("a=b")"},
                                           QuoteCase{"say \"hi\"", R"("say \"hi\"")"},
                                           QuoteCase{"back\\slash", R"(back\slash)"},
                                           QuoteCase{"tab\there", R"("tab\there")"},
                                           QuoteCase{"line\nbreak", R"("line\nbreak")"},
                                           QuoteCase{"温度", "温度"}, QuoteCase{"全角\u3000空格", "\"全角\\u3000空格\""},
                                           QuoteCase{"bad\xff", R"("bad\xff")"}, QuoteCase{"<&>", "<&>"}));

TEST(RecordHandler, FormatChoiceIsExact) {
  // Only the exact lower-case "json" selects JSON; other spellings, unknown names and an empty
  // format give text records.
  for (std::string format : {"JSON", "Json", "text", "", "logfmt"}) {
    Config cfg = JsonConfig();
    cfg.format = format;
    Capture cap(cfg);
    cap.log.Infof("m");
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(cap.Line().rfind("time=", 0), 0u) << format;
  }
  Capture cap(JsonConfig());
  cap.log.Infof("m");
  EXPECT_EQ(cap.Line().rfind("{\"time\":", 0), 0u);
}

TEST(RecordHandler, OutputChoice) {
  struct Case {
    std::string output, file;
    std::shared_ptr<Writer> want;  // null: a file writer
  };
  testsupport::TempDir dir;
  // "file" without a path falls back to stdout, as do an empty and a wrongly cased name, while
  // "stderr" ignores a given path.
  const std::vector<Case> cases = {
      {"stdout", "", StdoutWriter()},
      {"", "", StdoutWriter()},
      {"file", "", StdoutWriter()},
      {"STDERR", "", StdoutWriter()},
      {"stderr", "", StderrWriter()},
      {"stderr", dir.path() + "/x.log", StderrWriter()},
      {"file", dir.path() + "/x.log", nullptr},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.output = c.output;
    cfg.outputFile = c.file;
    auto w = NewRecordWriter(cfg);
    if (c.want) {
      // Compares pointers, so StdoutWriter() and StderrWriter() must hand out the same object on
      // each call.
      EXPECT_EQ(w, c.want) << c.output << " " << c.file;
    } else {
      EXPECT_NE(dynamic_cast<RotatingFileWriter*>(w.get()), nullptr) << c.output;
    }
  }
}

TEST(SetLevel, SeenByLoggersDerivedEarlier) {
  Capture cap(JsonConfig(4));
  // All three derived loggers exist before the level changes. They must follow it, which works
  // only if they share one level setting instead of copying its value.
  Logger withField = cap.log.WithField("a", 1);
  Logger withCtx = cap.log.WithContext(NewModuleContext(common::Context::Background(), "m"));
  Logger withData = cap.log.NewData(common::Any("d"));
  withField.Debugf("before");
  EXPECT_TRUE(cap.out->Lines().empty());
  cap.log.SetLevel(kLevelDebug);
  withField.Debugf("1");
  withCtx.Debugf("2");
  withData.Debugf("3");
  EXPECT_EQ(cap.out->Lines().size(), 3u);
  withCtx.SetLevel(kLevelError);  // any of them changes it for all
  cap.log.Warnf("hidden");
  EXPECT_EQ(cap.out->Lines().size(), 3u);
}

TEST(SetLevel, ProcessLoggerAndItsDerivedLoggers) {
  Logger saved = Default();
  Capture cap(JsonConfig(4));
  SetDefault(cap.log);
  Logger derived = WithContext(NewGroupContext(common::Context::Background(), "g"));
  Debugf("hidden");
  EXPECT_FALSE(IsLevelEnabled(kLevelDebug));
  SetLevel(kLevelDebug);
  EXPECT_TRUE(IsLevelEnabled(kLevelDebug));
  derived.Debugf("seen");
  Debugln("seen", "too");
  // Restored before the fatal size check, which could otherwise leave the test with the captured
  // logger still installed.
  SetDefault(saved);
  auto lines = cap.out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Object(lines[0])["group"], "g");
  EXPECT_EQ(Object(lines[1])["msg"], "seen too");
}

// A log argument that counts how often it is formatted; the logger picks up the FormatValue
// overload below for it.
struct CountingArg {
  int* calls;
};
std::string FormatValue(const CountingArg& a, bool) {
  ++*a.calls;
  return "x";
}

TEST(Logger, DisabledLevelsSkipFormatting) {
  Capture cap(JsonConfig(4));
  int calls = 0;
  cap.log.Debugf("%v", CountingArg{&calls});
  cap.log.DebugContext(common::Context::Background(), "%v", CountingArg{&calls});
  cap.log.Debugln(CountingArg{&calls});
  // Three disabled calls, in the plain, context and "ln" forms, must leave the count at 0; the
  // enabled Infof then raises it to exactly 1.
  EXPECT_EQ(calls, 0);
  cap.log.Infof("%v", CountingArg{&calls});
  EXPECT_EQ(calls, 1);
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  testsupport::TempDir dir;
  Config cfg = JsonConfig();
  cfg.output = "file";
  cfg.outputFile = dir.path() + "/c.log";
  Logger log(NewRecordHandler(cfg), cfg.syslog, NewLevelVar(4));
  std::vector<std::thread> threads;
  // The padding makes records long, so a record written in pieces would be likely to mix with
  // another thread's and fail to parse.
  const std::string payload(300, 'p');
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.WithField("t", t).Infof("%d %s", i, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(cfg.outputFile);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(json::Parse(line).ok()) << line;
    ++n;
  }
  // 4 threads times 200 records; a lost or split record would change the count.
  EXPECT_EQ(n, 800);
}

TEST(Logger, FatalWritesThenExitsWithStatusOne) {
  // The "threadsafe" style runs the death test in a freshly started copy of the test program
  // instead of a bare fork. The empty pattern below accepts any stderr output, so only the exit
  // status counts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Capture cap(JsonConfig());
  EXPECT_EXIT(cap.log.Fatalf("fatal %d", 1), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(cap.log.Fatalln("x"), ::testing::ExitedWithCode(1), "");
}

TEST(InitLogger, FileOutputCreatesTheFolderAndWritesJson) {
  testsupport::TempDir dir;
  Logger saved = Default();
  Config cfg = JsonConfig(5);
  cfg.output = "file";
  cfg.outputFile = dir.path() + "/logs/sub/app.log";
  InitLogger(cfg);
  Debugf("to file %d", 7);
  // InitLogger also sets process-wide defaults, so a context that stores no service or project
  // reports the configured ones.
  EXPECT_EQ(FromServiceContext(common::Context::Background()), "proj-svc-drv");
  EXPECT_EQ(FromProjectContext(common::Context::Background()), "proj");
  // An empty project that was stored on purpose counts as set and is not replaced by the
  // configured "proj".
  EXPECT_EQ(FromProjectContext(NewProjectContext(common::Context::Background(), "")), "");
  SetDefault(saved);
  std::ifstream in(cfg.outputFile);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  json::Doc o = Object(line);
  EXPECT_EQ(o["level"], "DEBUG");
  EXPECT_EQ(o["msg"], "to file 7");
}

TEST(BuiltinDefault, GoLogLineFormat) {
  auto out = std::make_shared<MemoryWriter>();
  Logger log(NewDefaultTextHandler(out), Syslog{}, NewLevelVar(4));
  log.WithField("k", "a b").Warnf("plain <msg>");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Unlike the text records, this layout writes the message unquoted even with a space in it,
  // while the field value "a b" is still quoted.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN plain <msg> k="a b")")))
      << lines[0];
}

TEST(ContextHelpers, ReadBackWhatWasStored) {
  auto ctx = common::Context::Background();
  // Reading a value that was never stored gives an empty string, or for the stack an error that
  // tests false.
  EXPECT_EQ(FromModuleContext(ctx), "");
  EXPECT_FALSE(FromStackContext(ctx));
  ctx = NewExtraKeyContext(NewGroupContext(NewModuleContext(ctx, "m"), "g"), "k");
  // WithValue and WithStack return a new context, so the result has to be assigned back.
  ctx = ctx.WithValue(common::CtxKey::TraceID, "t").WithValue(common::CtxKey::UserID, "u")
            .WithValue(common::CtxKey::Tag, "tg").WithStack(common::Error::New("s"));
  EXPECT_EQ(FromModuleContext(ctx), "m");
  EXPECT_EQ(FromGroupContext(ctx), "g");
  EXPECT_EQ(FromExtraKeyContext(ctx), "k");
  EXPECT_EQ(FromTraceIDContext(ctx), "t");
  EXPECT_EQ(FromUserIDContext(ctx), "u");
  EXPECT_EQ(FromTagContext(ctx), "tg");
  EXPECT_EQ(FromStackContext(ctx).Text(), "s");
  EXPECT_EQ(FromServiceContext(ctx.WithValue(common::CtxKey::Service, "svc")), "svc");
}

}  // namespace
}  // namespace brisklet::logger
