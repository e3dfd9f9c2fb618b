// Point publishing through the in-memory queue: texts, derived keys and the exact JSON message.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "common/logger.h"
#include "common/process_metrics.h"
#include "mq/memory/memory_queue.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/entity/entity_json.h"

namespace brisklet::sdk {
namespace {

using common::Any;
using common::Bytes;
using entity::Field;
using entity::Point;
using entity::Tag;
using std::nullopt;

// One captured log line. Field looks a value up by key and gives "" when the key is absent, so an
// expectation fails cleanly on a missing field. The first match counts, and Handle puts the bound
// fields ahead of the line's own, so a bound field hides a later one of the same key.
struct Record {
  logger::Level level;
  std::string msg;
  logger::Fields fields;
  std::string Field(const std::string& k) const {
    for (const auto& [key, v] : fields)
      if (key == k) return FormatValue(v, false);
    return "";
  }
};

// Keeps the records that reach the default logger. Handle and WritePointsTest::Records both take
// mu, and Records hands out a copy that later lines do not change.
class CapturingHandler : public logger::Handler {
 public:
  void Handle(logger::Level level, std::string_view msg, const logger::Fields& bound,
              const logger::Fields& extra) override {
    std::lock_guard lk(mu);
    // msg is only a view and the field lists are references, so the record copies them to stay
    // readable after the call.
    Record r{level, std::string(msg), bound};
    r.fields.insert(r.fields.end(), extra.begin(), extra.end());
    records.push_back(std::move(r));
  }
  std::mutex mu;
  std::vector<Record> records;
};

Tag T(std::string id) {
  Tag t;
  t.ID = std::move(id);
  return t;
}

Field F(Tag tag, Any value) { return Field{std::move(tag), std::move(value)}; }

// The defaults match those of Message: device d1, a CID of "c-" plus the id, and the same fixed
// time. Changing one side alone breaks the exact comparisons.
Point P(std::vector<Field> fields, std::string table = "t1", std::string id = "d1") {
  Point p;
  p.Table = std::move(table);
  p.ID = std::move(id);
  p.CID = "c-" + p.ID;
  p.Fields = std::move(fields);
  p.UnixTime = 1700000000123;
  return p;
}

// Takes the raw limits first, while entity::TagValue is filled with the value limits first;
// passing the arguments straight through would swap the two scales. Scaled("adc", 0, 4095, 0, 100)
// maps raw 0 to 4095 onto 0 to 100.
Tag Scaled(std::string id, double minRaw, double maxRaw, double minValue, double maxValue) {
  Tag t = T(std::move(id));
  t.TagValue = entity::TagValue{minValue, maxValue, minRaw, maxRaw};
  return t;
}

Tag WithRange(Tag t, entity::Range r) {
  t.Range = std::move(r);
  return t;
}

// Sets no Method and no Conditions, only the two limits; `active` names what happens to a value
// outside them, such as "boundary" or "discard".
entity::Range SimpleRange(double min, double max, std::string active) {
  entity::Range r;
  r.MinValue = min;
  r.MaxValue = max;
  r.Active = std::move(active);
  return r;
}

// With Method "valid" the conditions describe the good values, and `active` decides what replaces
// a value that misses them. The "invalid" rule built by hand further down lists the bad values
// instead.
entity::Range ValidList(std::vector<entity::RangeCondition> conds, std::string active, std::string invalidAction = "") {
  entity::Range r;
  r.Method = "valid";
  r.Conditions = std::move(conds);
  r.Active = std::move(active);
  r.InvalidAction = std::move(invalidAction);
  return r;
}

// What the message looks like around its fields: {"id":"d1","cid":"c-d1","source":"device",...}.
std::string Message(const std::string& fields, int64_t time = 1700000000123, const std::string& fieldTypes = "null",
                    const std::string& id = "d1") {
  // Both `fields` and `fieldTypes` go in as raw JSON, so a caller passes them already sorted and
  // escaped, exactly as the publisher should write them.
  return "{\"id\":\"" + id + "\",\"cid\":\"c-" + id + "\",\"source\":\"device\",\"fields\":" + fields +
         ",\"time\":" + std::to_string(time) + ",\"fieldTypes\":" + fieldTypes + "}";
}

// Runs an Application over an in-memory queue with the default logger captured. config_ and group_
// are declared before app_ and so are destroyed after it, because the publisher keeps references
// to both. Those references are also why a group set after SetUp still appears in the log lines.
class WritePointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logger::Default();
    handler_ = std::make_shared<CapturingHandler>();
    // Level 4 lets warnings and errors through but not the debug line for each saved point; a test
    // that wants that line lowers the level through this shared variable.
    level_ = logger::NewLevelVar(4);
    logger::SetDefault(logger::Logger(handler_, {}, level_));
    config_.Project = "p1";
    queue_ = std::make_shared<mq::MemoryQueue>();
    app_ = std::make_unique<Application>(config_, group_, queue_);
  }
  // The default logger belongs to the whole process: without this, later tests would keep logging
  // into this fixture's handler.
  void TearDown() override { logger::SetDefault(saved_); }
  std::vector<Record> Records() {
    std::lock_guard lk(handler_->mu);
    return handler_->records;
  }
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
  // hence the separate check before back(), which must not be called on an empty list. The message
  // stays in the queue, so a test that publishes again calls Take first.
  std::string OnlyPayload() {
    EXPECT_EQ(queue_->Messages().size(), 1u);
    return queue_->Messages().empty() ? "" : queue_->Messages().back().payload;
  }

  Config config_;
  GroupId group_;
  logger::Logger saved_ = logger::Default();
  std::shared_ptr<CapturingHandler> handler_;
  std::shared_ptr<std::atomic<int>> level_;
  std::shared_ptr<mq::MemoryQueue> queue_;
  std::unique_ptr<Application> app_;
};

TEST_F(WritePointsTest, FailuresReturnTheirTextAndPublishNothing) {
  // One device under two tables leaves the choice of table open, which must be an error and not a
  // pick of the first.
  app_->instanceCache().Add("twice", "tA");
  app_->instanceCache().Add("twice", "tB");
  Tag huge = T("h");
  huge.Mod = 10;
  struct Case {
    std::string name;
    Point point;
    std::string err;
    std::string log;  // the message logged for the dropped field, if any
  };
  // The size rows differ in when the limit is noticed. 600 << 10 quotes are 614400 bytes, under
  // the limit, but escaping makes them 1228800, and 99 bytes of surrounding JSON give 1228899. The
  // same count of raw bytes is known in advance to need two hex digits each plus the "hex__"
  // prefix. Of the three 409600-byte texts, two together still fit and the third goes over.
  const std::vector<Case> cases = {
      {"empty table, unknown device", P({F(T("a"), Any(1.0))}, "", "nobody"), "传入表id为空且未在配置中找到", ""},
      {"empty table, device under two tables", P({F(T("a"), Any(1.0))}, "", "twice"),
       "传入表id为空且在配置中找到多个表id", ""},
      {"empty device id", P({F(T("a"), Any(1.0))}, "t1", ""), "记录id为空", ""},
      {"no fields", P({}), "采集数据有空值", ""},
      {"only an absent value", P({F(T("a"), Any())}), "数据点为空值", "设备数据点值为空,表:**t1**,设备:**d1**"},
      {"only a blank tag id", P({F(T(" \t"), Any(1.0))}), "数据点为空值", "设备数据点标识为空,表:**t1**,设备:**d1**"},
      {"only an ideographic-space tag id", P({F(T("\u3000"), Any(1.0))}), "数据点为空值",
       "设备数据点标识为空,表:**t1**,设备:**d1**"},
      {"only a discarded value", P({F(WithRange(T("a"), SimpleRange(0, 100, "discard")), Any(120.0))}), "数据点为空值",
       ""},
      {"only an unconvertible value", P({F(T("a"), Any(Any::List{Any(1.0)}))}), "数据点为空值",
       "设备数据点转类型失败,表:**t1**,设备:**d1**,数据点:**a**,错误: " +
           std::string("数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
                       "float64, string, bool")},
      {"only a NaN", P({F(T("a"), Any(std::numeric_limits<double>::quiet_NaN()))}), "数据点为空值",
       "设备数据点转类型失败,表:**t1**,设备:**d1**,数据点:**a**,错误: 数值 NaN 不是有限数,无法换算"},
      {"only an infinite float32", P({F(T("a"), Any(-std::numeric_limits<float>::infinity()))}), "数据点为空值",
       "设备数据点转类型失败,表:**t1**,设备:**d1**,数据点:**a**,错误: 数值 -Inf 不是有限数,无法换算"},
      {"infinite after scaling", P({F(T("ok"), Any(1.0)), F(huge, Any(1e308))}), "json: unsupported value: +Inf", ""},
      // Known to be too large only once written: the escapes double the text.
      {"a message over mq.maxMessageSize", P({F(T("a"), Any(std::string(600 << 10, '"')))}),
       "点消息过大, 1228899 字节超过上限 1048576 字节 (mq.maxMessageSize)", ""},
      // Known before the value is converted or copied.
      {"a text over mq.maxMessageSize", P({F(T("a"), Any(std::string(2 << 20, 'x')))}),
       "点消息过大, 至少 2097159 字节超过上限 1048576 字节 (mq.maxMessageSize)", ""},
      {"bytes over mq.maxMessageSize", P({F(T("a"), Any(common::Bytes(600 << 10, 0xab)))}),
       "点消息过大, 至少 1228812 字节超过上限 1048576 字节 (mq.maxMessageSize)", ""},
      {"texts over mq.maxMessageSize together",
       P({F(T("a"), Any(std::string(400 << 10, 'x'))), F(T("b"), Any(std::string(400 << 10, 'x'))),
          F(T("c"), Any(std::string(400 << 10, 'x')))}),
       "点消息过大, 至少 1228809 字节超过上限 1048576 字节 (mq.maxMessageSize)", ""},
  };
  for (const auto& c : cases) {
    // Records pile up in the handler, so each case starts empty and the size checks below count
    // its lines alone.
    handler_->records.clear();
    Error err = app_->WritePoints(c.point);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.err) << c.name;
    // Matters most for the row with a good field next to one that scales to infinity: 1e308 times
    // 10 fails the whole message, and the good field is not sent by itself.
    EXPECT_TRUE(queue_->Messages().empty()) << c.name;
    auto recs = Records();
    if (c.log.empty()) {
      EXPECT_TRUE(recs.empty()) << c.name << ": " << (recs.empty() ? "" : recs[0].msg);
    } else {
      ASSERT_EQ(recs.size(), 1u) << c.name;
      EXPECT_EQ(recs[0].msg, c.log) << c.name;
      // The expected level follows from the text: an absent value is a warning, while a blank tag
      // id or a failed conversion is an error.
      EXPECT_EQ(recs[0].level, c.log.find("值为空") != std::string::npos ? logger::Level::Warn : logger::Level::Error);
    }
  }
}

// The queue's own error text must come back unchanged, with nothing put around it.
TEST_F(WritePointsTest, PublishFailureIsReturned) {
  queue_->FailWith(Error::New("MQTT error [-3]: Disconnected"));
  Error err = app_->WritePoints(P({F(T("a"), Any(1.0))}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "MQTT error [-3]: Disconnected");
}

// A queue that accepts every message and keeps its completion for the test to answer.
class AnsweringLater : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const mq::Segments&, int, mq::Handler) override { return {}; }
  Error UnSubscription(const Context&, const mq::Segments&) override { return {}; }
  using mq::MQ::Publish;
  // Success here means accepted, not delivered. Moving `done` into `held` leaves the answer open
  // until the test invokes it.
  Error Publish(const Context&, const mq::Segments&, std::span<const uint8_t>, mq::Completion done) override {
    held.push_back(std::move(done));
    return {};
  }
  std::vector<mq::Completion> held;
};

// A point the queue fails after accepting it reaches the writer's completion with the queue's
// error and counts as a failed publish, as a refused one does; a delivered one counts nothing more.
TEST_F(WritePointsTest, AFailureToldLaterReachesTheWriterAndIsCounted) {
  auto later = std::make_shared<AnsweringLater>();
  Application app(config_, group_, later);
  // The publisher picks its counter by the configured transport and not by the class of the queue,
  // so the label is derived from the same setting.
  metrics::Counter& failures = metrics::PublishFailures(metrics::TransportLabel(config_.MQ.Type));
  std::vector<std::string> told;
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(app.WritePoints(P({F(T("a"), Any(1.0))}), mq::Completion([&told](const Error& e) {
                                   told.push_back(e ? e.Text() : "delivered");
                                 })));
  }
  ASSERT_EQ(later->held.size(), 2u);
  // Taken after both points were accepted, so the difference covers the completions alone. The
  // counter is shared by the process and may already hold failures of other tests, so only its
  // growth is compared.
  const uint64_t before = failures.Value();
  later->held[0](Error::New("发送消息错误:Broker: Topic authorization failed"));
  later->held[1].Delivered();
  EXPECT_EQ(told, (std::vector<std::string>{"发送消息错误:Broker: Topic authorization failed", "delivered"}));
  EXPECT_EQ(failures.Value(), before + 1);
}

TEST_F(WritePointsTest, PublishesTheExactMessage) {
  Tag boolScaled = T("flag");
  boolScaled.Mod = 10;  // booleans, text and references skip scaling
  Tag adc = Scaled("adc", 0, 4095, 0, 100);
  Tag adc2 = Scaled("adc2", 0, 4095, 0, 100);
  adc2.Fixed = 2;
  struct Case {
    std::string name;
    std::vector<Field> fields;
    std::string want;  // the "fields" object
  };
  // Traced values: 2048 of 4095 on a scale of 0 to 100 is 50.01221001221001, and Fixed = 2 rounds
  // it to 50.01. The flag keeps 2.5 although its Mod is 10, because a reference is not scaled. The
  // largest unsigned 64-bit number has all bits set and so reads as -1 when signed. A tag id of
  // blanks alone is dropped, while blanks around a name stay in the key.
  const std::vector<Case> cases = {
      {"bytes as hex", {F(T("raw"), Any(Bytes{0x01, 0xAB})), F(T("none"), Any(Bytes{}))},
       R"({"none":"hex__","raw":"hex__01ab"})"},
      {"text, booleans and references unscaled",
       {F(T("s"), Any("on")), F(boolScaled, Any(true)), F(T("off"), Any(false)),
        F(boolScaled, Any::Ref(Any(2.5)))},  // the later field of a tag id wins
       R"({"flag":2.5,"off":0,"s":"on"})"},
      {"scaling and rounding", {F(adc, Any(int16_t{2048})), F(adc2, Any(2048.0))},
       R"({"adc":50.01221001221001,"adc2":50.01})"},
      {"float32 enters as its shortest decimal", {F(T("f"), Any(0.1f))}, R"({"f":0.1})"},
      {"unsigned 64-bit keeps its bits", {F(T("u"), Any(uint64_t{18446744073709551615ull}))}, R"({"u":-1})"},
      {"white space in tag ids is kept", {F(T(" t1 "), Any(int8_t{3})), F(T("  "), Any(1.0))}, R"({" t1 ":3})"},
      {"keys sorted, escaped, numbers shortest",
       {F(T("b"), Any(1e21)), F(T("a<&>"), Any(1e-7)), F(T("A"), Any(-0.0)), F(T("c"), Any(123456789.125))},
       R"({"A":0,"a\u003c\u0026\u003e":1e-7,"b":1e+21,"c":123456789.125})"},
      {"boundary of a simple range", {F(WithRange(T("r"), SimpleRange(0, 100, "boundary")), Any(120))},
       R"({"r":100})"},
  };
  for (const auto& c : cases) {
    (void)queue_->Take();
    ASSERT_FALSE(app_->WritePoints(P(c.fields))) << c.name;
    ASSERT_EQ(queue_->Messages().size(), 1u) << c.name;
    EXPECT_EQ(queue_->Messages()[0].payload, Message(c.want)) << c.name;
    EXPECT_EQ(queue_->Messages()[0].segments, (mq::Segments{"data", "p1", "t1", "d1"})) << c.name;
  }
}

TEST_F(WritePointsTest, InvalidValuesAddTheirDerivedKeysAndTheirPreviousValue) {
  const Tag latest = WithRange(T("v"), ValidList({{"number", "range", 0, 100, nullopt, false, ""}}, "latest", "save"));
  entity::Range invalid;
  invalid.Method = "invalid";
  invalid.Conditions = {{"number", "greater", nullopt, nullopt, 1000, false, "L"}};
  invalid.Active = "fixed";
  invalid.FixedValue = 0;
  const Tag labelled = WithRange(T("w"), invalid);

  // 42 lies inside 0 to 100 and passes untouched. 1500 exceeds 1000, so w becomes the fixed 0 and
  // the condition's label L goes out under w__invalid__type. The cache keeps the published 0, not
  // the 1500 that came in.
  ASSERT_FALSE(app_->WritePoints(P({F(latest, Any(42.0)), F(labelled, Any(1500))})));
  EXPECT_EQ(OnlyPayload(), Message(R"({"v":42,"w":0,"w__invalid__type":"L"})"));
  EXPECT_EQ(app_->cacheValue().Get("t1__d1__v"), 42.0);
  EXPECT_EQ(app_->cacheValue().Get("t1__d1__w"), 0.0);

  (void)queue_->Take();
  // 150 misses the range: "latest" publishes the cached 42 and "save" adds the 150 as v__invalid.
  // The cache must still hold 42 afterwards, or the next bad value would be replaced by this one.
  ASSERT_FALSE(app_->WritePoints(P({F(latest, Any(150.0))})));
  EXPECT_EQ(OnlyPayload(), Message(R"({"v":42,"v__invalid":150})"));
  EXPECT_EQ(app_->cacheValue().Get("t1__d1__v"), 42.0);

  // A rate rule against the stored previous value, per table and device.
  const Tag rate =
      WithRange(T("v"), ValidList({{"rate", "less", nullopt, nullopt, 20, true, ""}}, "boundary"));
  app_->cacheValue().Set("t1__d2__v", 100);
  (void)queue_->Take();
  // From the stored 100, a rise of 30 is not less than 20, so "boundary" cuts it to 100 + 20 =
  // 120, which is then stored for the next comparison. Device d1 holds 42 for the same tag; using
  // that by mistake would give 62.
  ASSERT_FALSE(app_->WritePoints(P({F(rate, Any(130))}, "t1", "d2")));
  EXPECT_EQ(OnlyPayload(), Message(R"({"v":120})", 1700000000123, "null", "d2"));
  EXPECT_EQ(app_->cacheValue().Get("t1__d2__v"), 120.0);

  // A simple range never stores a previous value.
  (void)queue_->Take();
  ASSERT_FALSE(app_->WritePoints(P({F(WithRange(T("s"), SimpleRange(0, 10, "boundary")), Any(5))})));
  EXPECT_FALSE(app_->cacheValue().Get("t1__d1__s").has_value());
}

TEST_F(WritePointsTest, TableFromTheInstanceCacheAndTimeAndFieldTypes) {
  app_->instanceCache().Add("d9", "t9");
  Point p = P({F(T("a"), Any(1.0))}, "", "d9");
  // A time of 0 makes the publisher stamp the message with the current time, which the test
  // brackets between two clock readings.
  p.UnixTime = 0;
  p.FieldTypes = std::map<std::string, std::string>{{"a", "float"}, {"<b>", "string"}};
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(app_->WritePoints(p));
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(queue_->Messages().size(), 1u);
  const mq::MemoryQueue::Message got = queue_->Messages()[0];
  EXPECT_EQ(got.segments, (mq::Segments{"data", "p1", "t9", "d9"}));
  const std::string& json = got.payload;
  const size_t at = json.find("\"time\":");
  ASSERT_NE(at, std::string::npos);
  // The offset 7 skips the text "time": with its quotes and colon; stoll then stops at the comma
  // after the digits.
  const int64_t time = std::stoll(json.substr(at + 7));
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  // The parsed time is put back into the expected text, so the rest of the message is still
  // compared exactly. The escaped <b> sorts before a because the order is that of the raw keys.
  EXPECT_EQ(json, Message(R"({"a":1})", time, R"({"\u003cb\u003e":"string","a":"float"})", "d9"));

  (void)queue_->Take();
  // An empty map is written as {}, unlike a point without field types, which gives null.
  p.FieldTypes = std::map<std::string, std::string>{};
  p.UnixTime = 5;
  ASSERT_FALSE(app_->WritePoints(p));
  EXPECT_EQ(OnlyPayload(), Message(R"({"a":1})", 5, "{}", "d9"));
}

// The hand-written message and the entity's JSON form must never drift apart.
TEST_F(WritePointsTest, MessageMatchesTheWritePointJsonForm) {
  // Values where two writers could easily differ: a double that needs 17 digits, a character of
  // several bytes, a quote and a line break to escape, and raw bytes, which the entity below holds
  // already as hex text.
  Point p = P({F(T("x"), Any(0.30000000000000004)), F(T("s"), Any("é\"\n")), F(T("h"), Any(Bytes{0xff}))});
  p.FieldTypes = std::map<std::string, std::string>{{"x", "float"}};
  ASSERT_FALSE(app_->WritePoints(p));
  entity::WritePoint wp;
  wp.ID = p.ID;
  wp.CID = p.CID;
  wp.Source = "device";
  wp.Fields = {{"x", Any(0.30000000000000004)}, {"s", Any("é\"\n")}, {"h", Any("hex__ff")}};
  wp.UnixTime = p.UnixTime;
  wp.FieldTypes = p.FieldTypes;
  auto want = entity::ToJson(wp);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(OnlyPayload(), *want);
}

TEST_F(WritePointsTest, LogLinesCarryModuleTableAndGroup) {
  group_.Set("g7");
  level_->store(static_cast<int>(logger::Level::Debug));
  // Dropping the absent value does not stop the point: the warning for a comes first, then the
  // debug line with the message that carries b alone.
  ASSERT_FALSE(app_->WritePoints(P({F(T("a"), Any()), F(T("b"), Any(2))})));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].msg, "设备数据点值为空,表:**t1**,设备:**d1**");
  EXPECT_EQ(recs[1].msg, "保存数据," + Message(R"({"b":2})"));
  EXPECT_EQ(recs[1].level, logger::Level::Debug);
  for (const Record& r : recs) {
    EXPECT_EQ(r.Field("module"), "写数据点值");
    EXPECT_EQ(r.Field("key"), "t1");
    EXPECT_EQ(r.Field("group"), "g7");
  }
  // The queue receives the same table and module through the context, so its own log lines can
  // carry them too.
  EXPECT_EQ(queue_->Messages()[0].ctx.Value(common::CtxKey::Extra), "t1");
  EXPECT_EQ(queue_->Messages()[0].ctx.Value(common::CtxKey::Module), "写数据点值");
}

}  // namespace
}  // namespace brisklet::sdk
