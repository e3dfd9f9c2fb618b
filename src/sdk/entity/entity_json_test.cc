#include "sdk/entity/entity_json.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>

#include "common/json_copy.h"

namespace brisklet::entity {
namespace {

using common::Any;

// Failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value. Execution then goes on, so the result is dereferenced only when it is ok, and an empty
// string makes the caller's comparison fail as well.
template <class T>
std::string Json(const T& v) {
  auto r = ToJson(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

// One key is enough to read a Range: optionals stay empty and strings and lists stay at their
// defaults. Writing it again yields all seven keys, so output is fuller than the input was.
TEST(EntityJson, RangeWithOnlyMethod) {
  auto r = FromJson<Range>(R"({"method":"valid"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Method, "valid");
  EXPECT_FALSE(r->MinValue);
  EXPECT_FALSE(r->MaxValue);
  EXPECT_FALSE(r->FixedValue);
  EXPECT_TRUE(r->Conditions.empty());
  EXPECT_EQ(r->Active, "");
  EXPECT_EQ(r->InvalidAction, "");
  EXPECT_EQ(Json(*r),
            R"({"method":"valid","minValue":null,"maxValue":null,"conditions":[],"active":"",)"
            R"("fixedValue":null,"invalidAction":""})");
}

// Zero is a real setting, so it must survive as an engaged optional, while a missing key and an
// explicit null both give an empty one.
TEST(EntityJson, FixedZeroDiffersFromAbsent) {
  auto zero = FromJson<Tag>(R"({"id":"t","fixed":0})");
  auto absent = FromJson<Tag>(R"({"id":"t"})");
  auto null = FromJson<Tag>(R"({"id":"t","fixed":null})");
  ASSERT_TRUE(zero.ok() && absent.ok() && null.ok());
  EXPECT_EQ(zero->Fixed, std::optional<int32_t>(0));
  EXPECT_FALSE(absent->Fixed.has_value());
  EXPECT_FALSE(null->Fixed.has_value());
  EXPECT_NE(*zero, *absent);
  EXPECT_EQ(Json(*zero), R"({"id":"t","name":"","tagValue":null,"fixed":0,"mod":null,"range":null})");
  EXPECT_EQ(Json(*absent), R"({"id":"t","name":"","tagValue":null,"fixed":null,"mod":null,"range":null})");
}

TEST(EntityJson, WritePointFieldTypesEmptyMapVersusAbsent) {
  WritePoint p;
  p.ID = "d1";
  p.Source = "device";
  p.UnixTime = 1700000000000;
  p.Fields = {{"b", Any(int16_t{7})}, {"a", Any(0.1f)}, {"a__invalid", Any(1.5)}, {"z<", Any("x&y")}};
  p.FieldTypes = std::map<std::string, std::string>{};
  EXPECT_EQ(Json(p), R"({"id":"d1","cid":"","source":"device","fields":{"a":0.1,"a__invalid":1.5,"b":7,)"
                     R"("z\u003c":"x\u0026y"},"time":1700000000000,"fieldTypes":{}})");
  // The same record with the map absent instead of empty: fieldTypes turns from {} into null,
  // whereas fields, which is not optional, stays {} when cleared.
  p.FieldTypes.reset();
  p.Fields.clear();
  EXPECT_EQ(Json(p), R"({"id":"d1","cid":"","source":"device","fields":{},"time":1700000000000,"fieldTypes":null})");
}

TEST(EntityJson, GrpcResultSuccessHasAllThreeKeys) {
  EXPECT_EQ(Json(GrpcResult{200, "", Any("schema text")}), R"({"code":200,"error":"","result":"schema text"})");
  // An empty Any is written as null, so the result key is present on success and on failure alike.
  EXPECT_EQ(Json(GrpcResult{200, "", Any()}), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(Json(GrpcResult{400, "not supported", Any()}), R"({"code":400,"error":"not supported","result":null})");
}

TEST(EntityJson, TagWithEveryField) {
  Tag t;
  t.ID = "temp";
  t.Name = "温度";
  // Mixes present and absent limits in one record; whole doubles print without a fraction, so
  // 100.0 is expected as 100, and MaxRaw as null.
  t.TagValue = TagValue{0.0, 100.0, 4.0, std::nullopt};
  t.Fixed = -1;
  t.Mod = 0.5;
  Range r;
  r.Method = "invalid";
  r.Conditions = {RangeCondition{"number", "range", 1.0, 2.0, std::nullopt, true, "过高"},
                  RangeCondition{"delta", "greater", std::nullopt, std::nullopt, 3.0, false, ""}};
  r.Active = "boundary";
  r.FixedValue = 0.0;
  r.InvalidAction = "save";
  t.Range = r;
  const std::string want =
      R"({"id":"temp","name":"温度","tagValue":{"minValue":0,"maxValue":100,"minRaw":4,"maxRaw":null},)"
      R"("fixed":-1,"mod":0.5,"range":{"method":"invalid","minValue":null,"maxValue":null,"conditions":[)"
      R"({"mode":"number","condition":"range","minValue":1,"maxValue":2,"value":null,"defaultCondition":true,"invalidType":"过高"},)"
      R"({"mode":"delta","condition":"greater","minValue":null,"maxValue":null,"value":3,"defaultCondition":false,"invalidType":""}],)"
      R"("active":"boundary","fixedValue":0,"invalidAction":"save"}})";
  EXPECT_EQ(Json(t), want);
  // Reading the expected text back must give an equal record, which shows that writer and reader
  // agree on every key of Tag, Range, RangeCondition and TagValue.
  auto back = FromJson<Tag>(want);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, t);
}

TEST(EntityJson, PointAndItsFields) {
  Tag tag;
  tag.ID = "a";
  // The uint8_t must print as the number 200, not as a character, and the bytes 01 02 as Base64
  // "AQI=".
  Point p{"tbl", "dev", "", {Field{tag, Any(uint8_t{200})}, Field{tag, Any(common::Bytes{0x01, 0x02})}}, 0,
          std::map<std::string, std::string>{{"a", "int"}}};
  EXPECT_EQ(Json(p), R"({"table":"tbl","id":"dev","cid":"","fields":[)"
                     R"({"tag":{"id":"a","name":"","tagValue":null,"fixed":null,"mod":null,"range":null},"value":200},)"
                     R"({"tag":{"id":"a","name":"","tagValue":null,"fixed":null,"mod":null,"range":null},"value":"AQI="}],)"
                     R"("time":0,"fieldTypes":{"a":"int"}})");
  auto back = FromJson<Point>(Json(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Fields.at(0).Value, Any(200.0));  // numbers read into values are doubles
  EXPECT_EQ(back->FieldTypes, p.FieldTypes);
}

TEST(EntityJson, OtherRecords) {
  EXPECT_EQ(Json(Event{"t", "d", "e1", 5, Any(Any::Map{{"k", Any(true)}})}),
            R"({"table":"t","id":"d","eventId":"e1","time":5,"data":{"k":true}})");
  EXPECT_EQ(Json(Log{"sn", "ok", 6, "done"}), R"({"serialNo":"sn","status":"ok","time":6,"desc":"done"})");
  // The rows are given as b, a and expected as a, b; the empty value under b is written as null,
  // not dropped.
  EXPECT_EQ(Json(TableData{"t", "d", {{"b", Any()}, {"a", Any(int64_t{1})}}}),
            R"({"table":"t","id":"d","data":{"a":1,"b":null}})");
  // The bytes 7B 7D split into the 6-bit groups 30, 55 and 52, which are e, 3 and 0 in Base64,
  // plus one = for padding.
  EXPECT_EQ(Json(Command{"t", "d", "sn", common::Bytes{'{', '}'}}),
            R"({"table":"t","id":"d","serialNo":"sn","command":"e30="})");
  // Empty bytes give an empty string, not null.
  EXPECT_EQ(Json(BatchCommand{"t", {"d1", "d2"}, "sn", {}}),
            R"({"table":"t","ids":["d1","d2"],"serialNo":"sn","command":""})");
  Instance in{"i", true, "g", {InstanceTable{"t", {InstanceDevice{"d"}}}}};
  EXPECT_EQ(Json(in), R"({"id":"i","debug":true,"groupId":"g","tables":[{"id":"t","devices":[{"id":"d"}]}]})");

  // Table, ID and serialno differ from the declared keys only in letter case and must still be
  // matched.
  auto cmd = FromJson<Command>(R"({"Table":"t","ID":"d","serialno":"sn","command":"e30="})");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->Id, "d");
  EXPECT_EQ(cmd->SerialNo, "sn");
  EXPECT_EQ(cmd->Command, (common::Bytes{'{', '}'}));
  auto res = FromJson<GrpcResult>(R"({"code":400,"error":"x","result":[1]})");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Code, 400);
  EXPECT_EQ(res->Result, Any(Any::List{Any(1.0)}));
}

TEST(EntityJson, InstanceReading) {
  // Covers lenient reading at several depths: odd letter case, extra keys such as name, unknown
  // and script, a null list element and a table without devices.
  auto in = FromJson<Instance>(
      R"({"ID":"inst","Debug":false,"groupid":"g1","tables":[{"id":"t1","devices":[{"id":"d1"},{"Id":"d2","name":"x"}]},)"
      R"(null,{"id":"t2"}],"unknown":{"deep":[1,2]},"script":"function handler(){}"})");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  EXPECT_EQ(in->ID, "inst");
  EXPECT_EQ(in->Debug, std::optional<bool>(false));
  EXPECT_EQ(in->GroupId, "g1");
  // The null in the middle counts as an element: it becomes a default table with an empty Id, and
  // t2 stays at index 2.
  ASSERT_EQ(in->Tables.size(), 3u);
  ASSERT_EQ(in->Tables[0].Devices.size(), 2u);
  EXPECT_EQ(in->Tables[0].Devices[1].Id, "d2");
  EXPECT_EQ(in->Tables[1].Id, "");
  EXPECT_EQ(in->Tables[2].Id, "t2");
  auto noDebug = FromJson<Instance>(R"({"id":"i"})");
  ASSERT_TRUE(noDebug.ok());
  EXPECT_FALSE(noDebug->Debug.has_value());
}

// The instance is built from its ids alone; what it reads must be what the whole document gives.
TEST(EntityJson, InstanceReadsAsTheWholeDocumentWould) {
  auto whole = [](std::string_view text) -> common::Result<Instance> {
    auto doc = json::Parse(text);
    if (!doc) return doc.error();
    Instance out{};
    json::Decoder d;
    json::ReadValue(d, *doc, out);
    if (d.error()) return d.error();
    return out;
  };
  auto text = [](const common::Result<Instance>& r) {
    if (!r.ok()) return "error: " + r.error().Text();
    std::string out = r->ID + "|" + r->GroupId + "|" + (r->Debug ? (*r->Debug ? "1" : "0") : "-");
    for (const InstanceTable& t : r->Tables) {
      out += " [" + t.Id + ":";
      for (const InstanceDevice& d : t.Devices) out += " " + d.Id;
      out += "]";
    }
    return out;
  };
  for (std::string_view doc : {
           R"({"tables":[{"id":"t1","devices":[{"id":"d1","device":{"tags":[{"id":"x"}]}}]}]})",
           R"({"ID":"i","GROUPID":"g","Debug":true,"Tables":[{"Id":"t","DEVICES":[{"iD":"d"}]}]})",
           R"({"Tables":[{"ID":"a","Devices":[{"iD":"d"}]}],"tables":[{"id":"b"}],"TABLES":[]})",
           R"({"tables":[{"id":"t","id":"t2","devices":[{"id":"d1","id":"d2"}]}],"id":"i","id":"j"})",
           R"({"tables":[{"id":"t","devices":{"id":"d"}}]})",
           R"({"tables":[{"id":"t","devices":[5,null,{"id":7}]}]})",
           R"({"tables":[{"devices":[{"id":"d","device":{"settings":{"customID":5}}}]}],"debug":"yes"})",
           R"({"tables":[null,"x"],"groupId":"g","debug":true})",
           R"({"unknown":{"tables":[{"id":"deep"}]},"tables":[{"id":"t","x":[{"id":1}]}]})",
           "{\"id\":\"bad \xff utf8\",\"tables\":[{\"id\":\"\xc3\"}]}",
           R"({"tables":[{"id":"t","devices":[{"id":"d"}]}],)",
           R"([{"id":"not an object"}])",
           R"("just a string")",
           "null",
           "",
       }) {
    EXPECT_EQ(text(FromJson<Instance>(doc)), text(whole(doc))) << doc;
  }
}

TEST(EntityJson, ExactKeyWinsOverOtherLetterCase) {
  // ID comes first in the text, yet the exact id must win; NAME has no exact rival and is
  // accepted.
  auto t = FromJson<Tag>(R"({"ID":"upper","id":"exact","NAME":"n"})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->ID, "exact");
  EXPECT_EQ(t->Name, "n");
}

// One failing decode: `name` labels the test, `read` runs the decode when called, and `want` is
// the full error text.
struct BadCase {
  const char* name;
  std::function<common::Error()> read;
  std::string want;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class EntityTypeErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(EntityTypeErrorTest, WrongJsonTypeFailsTheDecode) { EXPECT_EQ(GetParam().read().Text(), GetParam().want); }

// Captures the text by value because the returned function runs after this call has ended.
// Decoding thus happens inside the test body, not while the suite is being registered.
template <class T>
std::function<common::Error()> Read(std::string text) {
  return [text] { return FromJson<T>(text).error(); };
}

// List elements appear in paths by index, as in tables.0.devices.0.id. A wrong type at the top has
// no path and reads "into value", and malformed text fails in Parse, before any record is read.
// The case name becomes part of the test name, so it must be unique and limited to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Readers, EntityTypeErrorTest,
    ::testing::Values(
        BadCase{"fixedFraction", Read<Tag>(R"({"fixed":1.5})"),
                "json: cannot unmarshal number 1.5 into field fixed of type int32"},
        BadCase{"fixedText", Read<Tag>(R"({"fixed":"1"})"), "json: cannot unmarshal string into field fixed of type int32"},
        BadCase{"tagValueNested", Read<Tag>(R"({"tagValue":{"minValue":"0"}})"),
                "json: cannot unmarshal string into field tagValue.minValue of type float64"},
        BadCase{"rangeNotObject", Read<Tag>(R"({"range":[]})"),
                "json: cannot unmarshal array into field range of type object"},
        BadCase{"conditionsNotList", Read<Range>(R"({"conditions":{}})"),
                "json: cannot unmarshal object into field conditions of type array"},
        BadCase{"conditionField", Read<Range>(R"({"conditions":[{"defaultCondition":1}]})"),
                "json: cannot unmarshal number 1 into field conditions.0.defaultCondition of type bool"},
        BadCase{"instanceDebug", Read<Instance>(R"({"debug":"true"})"),
                "json: cannot unmarshal string into field debug of type bool"},
        BadCase{"instanceDeviceId", Read<Instance>(R"({"tables":[{"devices":[{"id":5}]}]})"),
                "json: cannot unmarshal number 5 into field tables.0.devices.0.id of type string"},
        BadCase{"tagValueMaxRaw", Read<TagValue>(R"({"maxRaw":true})"),
                "json: cannot unmarshal bool into field maxRaw of type float64"},
        BadCase{"notAnObject", Read<Tag>("[1]"), "json: cannot unmarshal array into value of type object"},
        BadCase{"commandBase64", Read<Command>(R"({"command":"%%"})"), "illegal base64 data"},
        BadCase{"malformed", Read<Tag>("{"),
                "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
                "expected string literal"}),
    [](const auto& info) { return std::string(info.param.name); });

// A bare null is accepted at the top level too, unlike the array in the notAnObject case.
TEST(EntityJson, NullDocumentGivesAnEmptyRecord) {
  auto t = FromJson<Tag>("null");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, Tag{});
}

TEST(EntityJson, CopyByJsonIntoTags) {
  Any src(Any::List{Any(Any::Map{{"ID", Any("a")}, {"Fixed", Any(2.0)}, {"range", Any(Any::Map{{"method", Any("valid")}})}})});
  std::vector<Tag> tags;
  // The destination comes first, and the returned error is false on success. The double 2.0 must
  // fit the int32 Fixed, and the keys ID and Fixed match despite their capitals.
  ASSERT_FALSE(json::CopyByJson(&tags, &src));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].ID, "a");
  EXPECT_EQ(tags[0].Fixed, std::optional<int32_t>(2));
  ASSERT_TRUE(tags[0].Range);
  EXPECT_EQ(tags[0].Range->Method, "valid");
}

TEST(EntityText, GoLikeRecordForms) {
  Tag t;
  t.ID = "a";
  t.Name = "温度";
  t.TagValue = TagValue{0.0, 100.0, std::nullopt, std::nullopt};
  t.Fixed = 2;
  EXPECT_EQ(common::Format("%+v", t),
            "{ID:a Name:温度 TagValue:&{MinValue:0 MaxValue:100 MinRaw:<nil> MaxRaw:<nil>} Fixed:2 Mod:<nil> Range:<nil>}");
  // Without names, the two trailing <nil> are Mod and Range, recognisable only by position.
  EXPECT_EQ(common::Format("%v", t), "{a 温度 &{0 100 <nil> <nil>} 2 <nil> <nil>}");

  Tag bare;
  bare.ID = "b";
  bare.Range = Range{"valid", 1.0, 2.0, {RangeCondition{"number", "less", {}, {}, 5.0, false, ""}}, "discard", {}, ""};
  EXPECT_EQ(common::Format("%+v", bare),
            "{ID:b Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:&{Method:valid MinValue:1 MaxValue:2 "
            "Conditions:[{Mode:number Condition:less MinValue:<nil> MaxValue:<nil> Value:5 DefaultCondition:false "
            "InvalidType:}] Active:discard FixedValue:<nil> InvalidAction:}}");

  Point p{"tbl", "dev", "", {Field{bare, Any(1.5)}}, 0, std::map<std::string, std::string>{}};
  // Clears the range in the copy of `bare` held by the point, which keeps the expected text short.
  p.Fields[0].Tag.Range.reset();
  EXPECT_EQ(common::Format("%+v", p),
            "{Table:tbl ID:dev CID: Fields:[{Tag:{ID:b Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} "
            "Value:1.5}] UnixTime:0 FieldTypes:map[]}");
  p.FieldTypes = std::map<std::string, std::string>{{"b", "float"}, {"a", "int"}};
  p.Fields.clear();
  // The two spaces after dev surround the empty CID, which still takes its place; map entries
  // print by key, a before b, although b was inserted first.
  EXPECT_EQ(common::Format("%v", p), "{tbl dev  [] 0 map[a:int b:float]}");
}

}  // namespace
}  // namespace brisklet::entity
