/*
 * Checks MapResults against a small fixed registry, comparing points, error text and the exact
 * warnings. One parameterised test runs a table of cases and reduces each point to a brief; the
 * separate tests look at what the briefs leave out, such as whole tags, field values, log
 * attributes and the records handed back. The fixture rebuilds the registry for each test, and
 * each test creates its capturing log before it maps anything, so that the lines written during
 * the call can be read afterwards.
 */
#include "driver/result_mapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logger.h"
#include "driver/merge_config.h"
#include "support/memory_log.h"

namespace brisklet::driver {
namespace {

using common::Any;
using M = Any::Map;
using L = Any::List;

// The name is derived from the id, so a test can rebuild the tag it expects: T("temp") equals the
// registered tag in both ID and Name.
entity::Tag T(std::string id) {
  entity::Tag t;
  t.ID = std::move(id);
  t.Name = "名称-" + t.ID;
  return t;
}

// Sets only the two identifiers. ModelId, ProjectId and the tags are not given here; the tests see
// them on the registered devices once the table has gone through MergeConfig.
Device Dev(std::string id, std::string customId) {
  Device d;
  d.Id = std::move(id);
  d.Config.Settings.CustomId = std::move(customId);
  return d;
}

// Tags belong to the table rather than to its devices, so all devices in one call share the same
// data points after merging.
Model Table(std::string id, std::string project, std::vector<entity::Tag> tags, std::vector<Device> devices) {
  Model m;
  m.Id = std::move(id);
  m.ProjectId = std::move(project);
  m.Config.Tags = std::move(tags);
  m.Devices = std::move(devices);
  return m;
}

// Builds one record as the engine would export it, with keys spelled exactly as given; a case
// wraps records in an L to form the array that MapResults expects.
Any Rec(std::initializer_list<std::pair<const std::string, Any>> kv) { return Any(M(kv)); }

// What a point should be, in brief.
struct PointBrief {
  std::string table;
  std::string id;
  std::vector<std::string> fields;
  // Stays 0 for a record without "time", which is what MapResults passes on; the mapper does not
  // fill in a clock value.
  int64_t time = 0;
  // Compares every member, with the field ids in order, so {"b", "a"} does not match {"a", "b"}.
  bool operator==(const PointBrief&) const = default;
};

// Lets gtest print a readable mismatch, for example t2/d4@7 [a b ].
std::ostream& operator<<(std::ostream& os, const PointBrief& p) {
  os << p.table << "/" << p.id << "@" << p.time << " [";
  for (const auto& f : p.fields) os << f << " ";
  return os << "]";
}

// One row of the table: an exported value and everything observable that mapping it should give. A
// case may expect both warnings and points, because skipping one record does not stop the others.
struct MapCase {
  // Used as the parameter part of the gtest name, so it must be unique and made of letters, digits
  // or underscores.
  std::string name;
  Any result;
  std::string error;                  // empty: success
  std::vector<std::string> warnings;  // every warning, in order
  std::vector<PointBrief> points;
};

// Registry used by every case:
//   table t1 (project p1), data points temp, hum, volt: d1 "meter-1", d2 "shared"
//   table t2 (project p2), data points a, b:            d3 "shared",  d4 "abc"
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// Owns the registry and the datagram bytes, which MapResults only borrows, so both outlive every
// call made through Map.
class MapResultsTest : public testing::TestWithParam<MapCase> {
 protected:
  // "shared" is registered under both tables on purpose, to make a lookup without a table
  // ambiguous; "meter-1" and "abc" each exist in one table only and resolve without it.
  void SetUp() override {
    devices_.AddDevices(common::Context::Background(),
                        MergeConfig(Table("t1", "p1", {T("temp"), T("hum"), T("volt")},
                                          {Dev("d1", "meter-1"), Dev("d2", "shared")})));
    devices_.AddDevices(common::Context::Background(),
                        MergeConfig(Table("t2", "p2", {T("a"), T("b")}, {Dev("d3", "shared"), Dev("d4", "abc")})));
  }

  // Calls MapResults with a logger whose context carries a module and a group. The last test but
  // one relies on those attributes to tell pipeline lines from process logger lines.
  common::Result<std::vector<entity::Point>> Map(const Any& result, std::vector<ParseResult>* records = nullptr) {
    common::Context ctx =
        logger::NewGroupContext(logger::NewModuleContext(common::Context::Background(), "数据处理"), "g1");
    return MapResults(result, devices_, DatagramInfo{"127.0.0.1:5000", data_}, logger::WithContext(ctx), records);
  }

  DeviceMgr devices_;
  // The two bytes appear as 6869 in the warnings and as hi in the error for a datagram whose
  // records were all skipped.
  const std::vector<uint8_t> data_{'h', 'i'};
};

TEST_P(MapResultsTest, PointsErrorsAndWarnings) {
  const MapCase& c = GetParam();
  // Must exist before Map runs, since it captures what the loggers write during that call.
  testsupport::MemoryLog log(4);
  auto points = Map(c.result);
  // Read on success too, where the text has to be empty, so one comparison covers both outcomes.
  EXPECT_EQ(points.error().Text(), c.error);
  // The whole list is compared, so a missing, extra, reworded or reordered warning fails the case.
  EXPECT_EQ(log.Messages("WARN"), c.warnings);
  std::vector<PointBrief> got;
  // On an error got stays empty, which matches the error cases, as they list no points.
  if (points.ok()) {
    for (const entity::Point& p : *points) {
      // Values, CID and FieldTypes are dropped here;
      // PointCarriesTheWholeDataPointAndTheValueAsCopied checks them.
      PointBrief b{p.Table, p.ID, {}, p.UnixTime};
      for (const entity::Field& f : p.Fields) b.fields.push_back(f.Tag.ID);
      got.push_back(b);
    }
  }
  EXPECT_EQ(got, c.points);
}

// The devices must be listed in this order, which is also the order in which SetUp adds their
// tables.
const std::string kShared =
    "解析脚本处理结果, 根据自定义标识 **shared** 找到多个设备, "
    "[{Id:d2 ModelId:t1 ProjectId:p1 CustomId:shared} {Id:d3 ModelId:t2 ProjectId:p2 CustomId:shared}]";

// The cases separate failures of the whole datagram from failures of one record. A time of 1.5 or
// a numeric id in the second record rejects the array, so the valid first record gives no point
// either, and the message names the place as 1.time or 1.id, counting from 0. A blank id, empty
// values or an unknown device drops only its own record. In EmptyOrMissingValuesSkipped the third
// record has b but not a, so it warns once and still gives a point with b alone. A null array
// element decodes to a record with an empty id and is skipped for that.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapResultsTest,
    testing::Values(
        MapCase{"TwoRecordsTwoPointsInOrder",
                Any(L{Rec({{"id", "abc"}, {"values", M{{"b", 2.0}, {"a", 1.0}}}, {"time", 1765880000000.0}}),
                      Rec({{"id", "meter-1"}, {"values", M{{"temp", 1.0}, {"hum", 2.0}, {"volt", 3.0}}}})}),
                "",
                {},
                {{"t2", "d4", {"a", "b"}, 1765880000000}, {"t1", "d1", {"temp", "hum", "volt"}, 0}}},
        MapCase{"ResultIsAnObject",
                Rec({{"id", "abc"}, {"values", M{{"a", 1.0}}}}),
                "数据处理脚本返回结果不正确, unable to unmarshal into dst: json: cannot unmarshal object into value of "
                "type array",
                {"解析数据脚本返回结果失败, remoteAddr = 127.0.0.1:5000, data = 6869, result = map[id:abc values:map[a:1]], "
                 "unable to unmarshal into dst: json: cannot unmarshal object into value of type array"},
                {}},
        MapCase{"ResultIsANumber",
                Any(42.0),
                "数据处理脚本返回结果不正确, unable to unmarshal into dst: json: cannot unmarshal number 42 into value "
                "of type array",
                {"解析数据脚本返回结果失败, remoteAddr = 127.0.0.1:5000, data = 6869, result = 42, unable to unmarshal "
                 "into dst: json: cannot unmarshal number 42 into value of type array"},
                {}},
        MapCase{"EmptyArray",
                Any(L{}),
                "",
                {"数据处理脚本返回结果为空, remoteAddr = 127.0.0.1:5000, data = 6869, result = []"},
                {}},
        MapCase{"FractionalTimeFailsTheWholeDatagram",
                Any(L{Rec({{"id", "abc"}, {"values", M{{"a", 1.0}}}}),
                      Rec({{"id", "meter-1"}, {"values", M{{"temp", 1.0}}}, {"time", 1.5}})}),
                "数据处理脚本返回结果不正确, unable to unmarshal into dst: json: cannot unmarshal number 1.5 into "
                "field 1.time of type int64",
                {"解析数据脚本返回结果失败, remoteAddr = 127.0.0.1:5000, data = 6869, result = [map[id:abc "
                 "values:map[a:1]] map[id:meter-1 time:1.5 values:map[temp:1]]], unable to unmarshal into dst: json: "
                 "cannot unmarshal number 1.5 into field 1.time of type int64"},
                {}},
        MapCase{"NumericIdFailsTheWholeDatagram",
                Any(L{Rec({{"id", "abc"}, {"values", M{{"a", 1.0}}}}), Rec({{"id", 12.0}, {"values", M{{"a", 1.0}}}})}),
                "数据处理脚本返回结果不正确, unable to unmarshal into dst: json: cannot unmarshal number 12 into field "
                "1.id of type string",
                {"解析数据脚本返回结果失败, remoteAddr = 127.0.0.1:5000, data = 6869, result = [map[id:abc "
                 "values:map[a:1]] map[id:12 values:map[a:1]]], unable to unmarshal into dst: json: cannot unmarshal "
                 "number 12 into field 1.id of type string"},
                {}},
        MapCase{"UpperCaseIdAccepted",
                Any(L{Rec({{"ID", "abc"}, {"Values", M{{"a", 1.0}, {"b", 2.0}}}, {"TIME", 7.0}, {"Table", "t2"}})}),
                "",
                {},
                {{"t2", "d4", {"a", "b"}, 7}}},
        MapCase{"BlankIdSkippedOthersKept",
                Any(L{Rec({{"id", "  "}, {"values", M{{"a", 1.0}}}}),
                      Rec({{"id", "abc"}, {"values", M{{"a", 1.0}, {"b", 2.0}}}})}),
                "",
                {"解析脚本处理结果, id 字段为空, remoteAddr = 127.0.0.1:5000, result = {ID:   Table: Time:0 "
                 "Values:map[a:1]}"},
                {{"t2", "d4", {"a", "b"}, 0}}},
        MapCase{"EmptyOrMissingValuesSkipped",
                Any(L{Rec({{"id", " abc "}, {"values", M{}}}), Rec({{"id", "meter-1"}}),
                      Rec({{"id", "abc"}, {"values", M{{"b", 1.0}}}})}),
                "",
                {"解析脚本处理结果, values 为空, remoteAddr = 127.0.0.1:5000, customId = abc",
                 "解析脚本处理结果, values 为空, remoteAddr = 127.0.0.1:5000, customId = meter-1",
                 "未找设备 **d4** 中数据点 **a** 的值"},
                {{"t2", "d4", {"b"}, 0}}},
        MapCase{"UnknownCustomIdSkipped",
                Any(L{Rec({{"id", "nope"}, {"values", M{{"a", 1.0}}}}), Rec({{"id", "abc"}, {"values", M{{"a", 1.0}, {"b", 2.0}}}})}),
                "",
                {"解析脚本处理结果, 根据自定义标识 nope 未找到设备"},
                {{"t2", "d4", {"a", "b"}, 0}}},
        MapCase{"CustomIdInTwoTablesWithoutTable",
                Any(L{Rec({{"id", "shared"}, {"values", M{{"a", 1.0}}}}), Rec({{"id", "abc"}, {"values", M{{"a", 1.0}, {"b", 2.0}}}})}),
                "",
                {kShared},
                {{"t2", "d4", {"a", "b"}, 0}}},
        MapCase{"CustomIdInTwoTablesWithTable",
                Any(L{Rec({{"id", "shared"}, {"table", " t2 "}, {"values", M{{"a", 1.0}, {"b", 2.0}}}}),
                      Rec({{"id", "shared"}, {"table", "t1"}, {"values", M{{"temp", 1.0}, {"hum", 2.0}, {"volt", 3.0}}}})}),
                "",
                {},
                {{"t2", "d3", {"a", "b"}, 0}, {"t1", "d2", {"temp", "hum", "volt"}, 0}}},
        MapCase{"TableWithoutThatCustomId",
                Any(L{Rec({{"id", "meter-1"}, {"table", "t2"}, {"values", M{{"a", 1.0}}}}),
                      Rec({{"id", "abc"}, {"values", M{{"a", 1.0}, {"b", 2.0}}}})}),
                "",
                {"解析脚本处理结果, 未在表 **t2** 中找到自定义标识为 meter-1 的设备"},
                {{"t2", "d4", {"a", "b"}, 0}}},
        MapCase{"ValuesMatchingSomeDataPoints",
                Any(L{Rec({{"id", "meter-1"}, {"values", M{{"temp", 1.0}, {"x", 2.0}}}})}),
                "",
                {"未找设备 **d1** 中数据点 **hum** 的值", "未找设备 **d1** 中数据点 **volt** 的值"},
                {{"t1", "d1", {"temp"}, 0}}},
        MapCase{"AllRecordsSkipped",
                Any(L{Rec({{"id", ""}, {"values", M{{"a", 1.0}}}}), Rec({{"id", "abc"}, {"values", M{{"x", 1.0}}}})}),
                "返回结果全部解析失败, data = hi, results = [{ID: Table: Time:0 Values:map[a:1]} {ID:abc Table: "
                "Time:0 Values:map[x:1]}]",
                {"解析脚本处理结果, id 字段为空, remoteAddr = 127.0.0.1:5000, result = {ID: Table: Time:0 "
                 "Values:map[a:1]}",
                 "未找设备 **d4** 中数据点 **a** 的值", "未找设备 **d4** 中数据点 **b** 的值",
                 "未从 values 字段中解析出有效数据, deviceId = d4, customId = abc, data = {ID:abc Table: Time:0 "
                 "Values:map[x:1]} , <nil>"},
                {}},
        MapCase{"NullRecordSkippedAsBlankId",
                Any(L{Any(), Rec({{"id", "abc"}, {"values", M{{"a", 1.0}, {"b", 2.0}}}})}),
                "",
                {"解析脚本处理结果, id 字段为空, remoteAddr = 127.0.0.1:5000, result = {ID: Table: Time:0 "
                 "Values:map[]}"},
                {{"t2", "d4", {"a", "b"}, 0}}}),
    [](const testing::TestParamInfo<MapCase>& i) { return i.param.name; });

// Covers what a brief omits: the complete tag, the copied value and the remaining members of the
// point.
TEST_F(MapResultsTest, PointCarriesTheWholeDataPointAndTheValueAsCopied) {
  testsupport::MemoryLog log(4);
  // Each key tests something different: a number, a null, a nested list of mixed kinds, and a key
  // that no tag of d1 names.
  Any values(M{{"temp", 21.5}, {"hum", Any()}, {"volt", Any(L{1.0, "x"})}, {"extra", true}});
  // The time is a double in the exported value; it is whole and below 2^53, so it reaches the
  // int64 exactly.
  auto points = Map(Any(L{Rec({{"id", "meter-1"}, {"values", values}, {"time", 1765880000123.0}})}));
  ASSERT_TRUE(points.ok()) << points.error().Text();
  // Guards the element access below, as an ASSERT ends the test where an EXPECT would go on.
  ASSERT_EQ(points->size(), 1u);
  const entity::Point& p = (*points)[0];
  EXPECT_EQ(p.Table, "t1");
  EXPECT_EQ(p.ID, "d1");
  EXPECT_EQ(p.CID, "");
  EXPECT_EQ(p.UnixTime, 1765880000123);
  // The optional must be set and its map empty; an unset optional would be a different result.
  ASSERT_TRUE(p.FieldTypes.has_value());
  EXPECT_TRUE(p.FieldTypes->empty());
  ASSERT_EQ(p.Fields.size(), 3u);
  EXPECT_EQ(p.Fields[0].Tag, T("temp"));
  EXPECT_EQ(p.Fields[0].Value, Any(21.5));
  EXPECT_EQ(p.Fields[1].Tag, T("hum"));
  EXPECT_TRUE(p.Fields[1].Value.IsNull());  // a null value is still a field
  EXPECT_EQ(p.Fields[2].Value, Any(L{1.0, "x"}));
  // "extra" is passed over without a warning: only a tag lacking a value is reported, not a value
  // lacking a tag.
  EXPECT_TRUE(log.Messages("WARN").empty()) << log.Text();
}

// Decoding copies values as a trip through JSON would, so a field may hold another kind than the
// script exported.
TEST_F(MapResultsTest, ValuesKeepTheKindsTheCopyGives) {
  testsupport::MemoryLog log(4);
  // An int32 and a byte string go in; neither kind comes out.
  auto points = Map(Any(L{Rec({{"id", "abc"}, {"values", M{{"a", int32_t{7}}, {"b", common::Bytes{0xff}}}}})}));
  ASSERT_TRUE(points.ok()) << points.error().Text();
  const entity::Point& p = (*points)[0];
  ASSERT_EQ(p.Fields.size(), 2u);
  // The kind is checked apart from the value, so the change from int32 to Float64 is asserted
  // explicitly.
  EXPECT_EQ(p.Fields[0].Value.kind(), Any::Kind::Float64);
  EXPECT_EQ(p.Fields[0].Value, Any(7.0));
  // Base64 of the single byte 0xff: its bits split into 111111 and 11 padded to 110000, that is 63
  // and 48, which are '/' and 'w', followed by two padding signs.
  EXPECT_EQ(p.Fields[1].Value, Any("/w=="));
}

// Tells the two loggers apart by their attributes: the warning about an unknown device carries the
// module and group, while the lines written once the device is known do not carry the module.
TEST_F(MapResultsTest, PipelineLinesCarryModuleAndGroupDeviceLinesGoThroughTheProcessLogger) {
  // The argument is higher than in the other tests, and here a DEBUG line is expected among those
  // captured.
  testsupport::MemoryLog log(5);
  // Four lines follow: one warning for "nope", then for meter-1 the debug line and a warning each
  // for hum and volt. It has temp, so it still yields a point and the call succeeds.
  auto points = Map(Any(L{Rec({{"id", "nope"}, {"values", M{{"a", 1.0}}}}),
                          Rec({{"id", "meter-1"}, {"values", M{{"temp", 1.0}}}})}));
  ASSERT_TRUE(points.ok());
  auto lines = log.Lines();
  // Exact count, checked before the lines are indexed; the full log is printed if it differs.
  ASSERT_EQ(lines.size(), 4u) << log.Text();
  EXPECT_EQ(lines[0].msg, "解析脚本处理结果, 根据自定义标识 nope 未找到设备");
  EXPECT_EQ(lines[0].record.value("module", ""), "数据处理");
  EXPECT_EQ(lines[0].record.value("group", ""), "g1");
  // The debug line precedes the tag warnings because it is written before the loop over the tags.
  EXPECT_EQ(lines[1].level, "DEBUG");
  EXPECT_EQ(lines[1].msg,
            "解析数据, deviceId = d1, customId = meter-1, tags = [{ID:temp Name:名称-temp TagValue:<nil> Fixed:<nil> "
            "Mod:<nil> Range:<nil>} {ID:hum Name:名称-hum TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} {ID:volt "
            "Name:名称-volt TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>}], result = {ID:meter-1 Table: Time:0 "
            "Values:map[temp:1]}");
  EXPECT_FALSE(lines[1].record.contains("module"));
  EXPECT_EQ(lines[2].msg, "未找设备 **d1** 中数据点 **hum** 的值");
  EXPECT_FALSE(lines[2].record.contains("module"));
  EXPECT_EQ(lines[3].msg, "未找设备 **d1** 中数据点 **volt** 的值");
}

// The decoded records reach the caller even when the call returns an error.
TEST_F(MapResultsTest, HandsBackTheDecodedRecords) {
  testsupport::MemoryLog log(4);
  std::vector<ParseResult> records;
  // d4 has no tag zz, so the only record is skipped and the call fails, though decoding itself
  // worked.
  auto points = Map(Any(L{Rec({{"id", "abc"}, {"values", M{{"zz", 1.0}}}})}), &records);
  EXPECT_FALSE(points.ok());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ID, "abc");

  // Reuses the filled vector: a result that cannot be decoded must leave it empty, so records of
  // an earlier datagram are not taken for this one's.
  Map(Any(42.0), &records);
  EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace brisklet::driver
