/*
 * Runs DecodeDriverInstance over JSON literals and checks the DriverInstance it returns, down to
 * the models, devices, tags and command ops, or the error text. The parameterized suite holds
 * documents with wrongly typed values, and each of them must fail the decode with one exact
 * message. The last test needs no written expectations: it decodes each document a second way, by
 * parsing the whole text first, and requires the same outcome from both. The tests share no state,
 * so they can run alone or in any order.
 */
#include "driver/instance_config.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_value.h"
#include "support/deep_json.h"

namespace brisklet::driver {
namespace {

// Gives every nesting level a distinct value, so a field read from the wrong level shows up.
// Nothing below reads "debug", "groupId" or the table's "anything" setting; they only have to
// leave the decode successful.
TEST(InstanceConfigDecoding, ReadsTheWholeDocument) {
  auto inst = DecodeDriverInstance(R"({
    "id": "inst-1", "name": "UDP 接入", "driverType": "udp", "debug": true, "groupId": "g1",
    "device": {"settings": {"parseHandler": "function handler(c, d) { return [] }"}},
    "tables": [{
      "id": "t1", "project": "p1",
      "device": {
        "tags": [{"id": "temp", "name": "温度", "fixed": 1, "unit": "℃"}],
        "commands": [{"id": "c1", "name": "reset", "params": {"a": 1},
                      "ops": [{"index": 2, "offset": 4, "area": "hr", "dataType": "int16", "single": true,
                               "param": "x", "Value": 5}]}],
        "settings": {"anything": [1, 2]}
      },
      "devices": [{"id": "d1", "project": "p-own", "modelId": "m-own",
                   "device": {"tags": [{"id": "hum"}], "settings": {"customID": "cid-1"}}}]
    }]
  })");
  // The assertion ends the test on a failed decode, before the lines below reach through inst for
  // a value it would not hold.
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  EXPECT_EQ(inst->ID, "inst-1");
  EXPECT_EQ(inst->Name, "UDP 接入");
  EXPECT_EQ(inst->DriverType, "udp");
  EXPECT_EQ(inst->Config.Settings.ParseScript, "function handler(c, d) { return [] }");
  ASSERT_EQ(inst->Models.size(), 1u);
  const Model& t = inst->Models[0];
  EXPECT_EQ(t.Id, "t1");
  EXPECT_EQ(t.ProjectId, "p1");
  ASSERT_EQ(t.Config.Tags.size(), 1u);
  EXPECT_EQ(t.Config.Tags[0].ID, "temp");
  EXPECT_EQ(t.Config.Tags[0].Name, "温度");
  EXPECT_EQ(t.Config.Tags[0].Fixed, 1);
  ASSERT_EQ(t.Config.Commands.size(), 1u);
  const Command& c = t.Config.Commands[0];
  EXPECT_EQ(c.Id, "c1");
  // Params and the op's Value are untyped, so their JSON numbers arrive as doubles: 1 must equal
  // Any(1.0) and 5 must equal Any(5.0). Index and Offset are typed fields and compare as integers.
  EXPECT_EQ(c.Params, common::Any(common::Any::Map{{"a", common::Any(1.0)}}));
  ASSERT_EQ(c.Ops.size(), 1u);
  EXPECT_EQ(c.Ops[0].Index, 2);
  EXPECT_EQ(c.Ops[0].Offset, 4);
  EXPECT_EQ(c.Ops[0].Area, "hr");
  EXPECT_EQ(c.Ops[0].DataType, "int16");
  EXPECT_TRUE(c.Ops[0].Single);
  EXPECT_EQ(c.Ops[0].Param, "x");
  EXPECT_EQ(c.Ops[0].Value, common::Any(5.0));
  ASSERT_EQ(t.Devices.size(), 1u);
  const Device& d = t.Devices[0];
  EXPECT_EQ(d.Id, "d1");
  // Decoding keeps the device's own project and model, although the table around it says "p1" and
  // "t1". Replacing them is left to MergeConfig, so a decoder that already merged would fail here.
  EXPECT_EQ(d.ProjectId, "p-own");
  EXPECT_EQ(d.ModelId, "m-own");
  ASSERT_EQ(d.Config.Tags.size(), 1u);
  EXPECT_EQ(d.Config.Tags[0].ID, "hum");
  EXPECT_EQ(d.Config.Settings.CustomId, "cid-1");
}

TEST(InstanceConfigDecoding, KeysMatchInAnyLetterCaseExactFirst) {
  // The first device has only keys in other letter cases, so the folded match must find them. The
  // second has both spellings of the same key, with the exact one first in the text, so taking the
  // last match regardless of case would give "folded" and "folded-cid".
  auto inst = DecodeDriverInstance(R"({
    "Tables": [{"ID": "t1", "Devices": [
      {"Id": "d1", "DEVICE": {"Settings": {"customid": "c1"}}},
      {"id": "exact", "ID": "folded", "device": {"settings": {"customID": "exact-cid", "CUSTOMID": "folded-cid"}}}
    ]}]
  })");
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  ASSERT_EQ(inst->Models.size(), 1u);
  EXPECT_EQ(inst->Models[0].Id, "t1");
  ASSERT_EQ(inst->Models[0].Devices.size(), 2u);
  EXPECT_EQ(inst->Models[0].Devices[0].Id, "d1");
  EXPECT_EQ(inst->Models[0].Devices[0].Config.Settings.CustomId, "c1");
  EXPECT_EQ(inst->Models[0].Devices[1].Id, "exact");
  EXPECT_EQ(inst->Models[0].Devices[1].Config.Settings.CustomId, "exact-cid");
}

TEST(InstanceConfigDecoding, NullAndAbsentLeaveFieldsEmpty) {
  // Places null at each kind of position: a string, an object, an array, an array element and an
  // untyped value. None of them counts as a type error.
  auto inst = DecodeDriverInstance(R"({"id": null, "device": null, "tables": [null, {"id": "t2", "devices": null,
    "device": {"tags": null, "commands": [{"params": null, "ops": [null]}]}}]})");
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  EXPECT_EQ(inst->ID, "");
  EXPECT_EQ(inst->Config.Settings.ParseScript, "");
  // A null element still produces a default Model. Dropping it would shift "t2" to index 0 and
  // make positions differ from those in the document.
  ASSERT_EQ(inst->Models.size(), 2u);
  EXPECT_EQ(inst->Models[0].Id, "");
  EXPECT_EQ(inst->Models[1].Id, "t2");
  EXPECT_TRUE(inst->Models[1].Devices.empty());
  EXPECT_TRUE(inst->Models[1].Config.Tags.empty());
  ASSERT_EQ(inst->Models[1].Config.Commands.size(), 1u);
  EXPECT_TRUE(inst->Models[1].Config.Commands[0].Params.IsNull());
  ASSERT_EQ(inst->Models[1].Config.Commands[0].Ops.size(), 1u);
  // Index is optional, so an op without one stays distinguishable from an op whose index is 0. The
  // null op itself still takes its place in Ops, as the null table does in Models.
  EXPECT_FALSE(inst->Models[1].Config.Commands[0].Ops[0].Index.has_value());

  // A bare null document is an empty instance, whereas an empty array fails (the DocumentArray
  // case below).
  auto empty = DecodeDriverInstance("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Models.empty());
}

// One row of the type error suite. The name becomes part of the generated test's name, so gtest
// requires it to be unique and made of letters, digits or underscores.
struct BadDocument {
  std::string name;
  std::string json;
  std::string error;  // the whole error text
};

class InstanceConfigTypeErrors : public testing::TestWithParam<BadDocument> {};

// Comparing the whole text pins down three things at once: the kind of value found, the path to it
// and the type expected there. Changing the wording of a decode error therefore means changing
// these rows too.
TEST_P(InstanceConfigTypeErrors, FailTheWholeDecode) {
  auto inst = DecodeDriverInstance(GetParam().json);
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error().Text(), GetParam().error);
}

// Paths join keys and zero-based array positions with dots, so tables.0.devices.1 is the second
// device of the first table. Numbers are quoted in the message, other kinds are only named, and an
// error at the root has no path. With two errors in one table, its own "device" is reported before
// its "devices", even when "devices" comes first in the text (TableSettingsBeforeItsDevices).
INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceConfigTypeErrors,
    testing::Values(
        BadDocument{"CustomIdNumber",
                    R"({"tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2","device":{"settings":{"customID":5}}}]}]})",
                    "json: cannot unmarshal number 5 into field tables.0.devices.1.device.settings.customID of type "
                    "string"},
        BadDocument{"TablesObject", R"({"tables":{"id":"t1"}})",
                    "json: cannot unmarshal object into field tables of type array"},
        BadDocument{"TagsString", R"({"tables":[{"device":{"tags":"temp"}}]})",
                    "json: cannot unmarshal string into field tables.0.device.tags of type array"},
        BadDocument{"TagIdNumber", R"({"tables":[{"devices":[{"device":{"tags":[{"id":1}]}}]}]})",
                    "json: cannot unmarshal number 1 into field tables.0.devices.0.device.tags.0.id of type string"},
        BadDocument{"TagFixedFractional", R"({"tables":[{"device":{"tags":[{"id":"a","fixed":1.5}]}}]})",
                    "json: cannot unmarshal number 1.5 into field tables.0.device.tags.0.fixed of type int32"},
        BadDocument{"SettingsString", R"({"tables":[{"device":{"settings":"x"}}]})",
                    "json: cannot unmarshal string into field tables.0.device.settings of type object"},
        BadDocument{"ParseHandlerNumber", R"({"device":{"settings":{"parseHandler":1}}})",
                    "json: cannot unmarshal number 1 into field device.settings.parseHandler of type string"},
        BadDocument{"ParamsArray", R"({"tables":[{"device":{"commands":[{"params":[1]}]}}]})",
                    "json: cannot unmarshal array into field tables.0.device.commands.0.params of type object"},
        BadDocument{"OpOffsetString", R"({"tables":[{"device":{"commands":[{"ops":[{"offset":"4"}]}]}}]})",
                    "json: cannot unmarshal string into field tables.0.device.commands.0.ops.0.offset of type int64"},
        BadDocument{"DeviceNumber", R"({"tables":[{"devices":[7]}]})",
                    "json: cannot unmarshal number 7 into field tables.0.devices.0 of type object"},
        BadDocument{"ModelIdBool", R"({"tables":[{"devices":[{"modelId":true}]}]})",
                    "json: cannot unmarshal bool into field tables.0.devices.0.modelId of type string"},
        BadDocument{"DevicesString", R"({"tables":[{"id":"t","devices":"x"}]})",
                    "json: cannot unmarshal string into field tables.0.devices of type array"},
        BadDocument{"TablesNumber", R"({"tables":[{"id":"t"},4]})",
                    "json: cannot unmarshal number 4 into field tables.1 of type object"},
        BadDocument{"LaterTableLaterDevice",
                    R"({"tables":[{"id":"a","devices":[{"id":"d"}]},{"id":"b","devices":[{"id":"d1"},{"project":3}]}]})",
                    "json: cannot unmarshal number 3 into field tables.1.devices.1.project of type string"},
        BadDocument{"TableSettingsBeforeItsDevices",
                    R"({"tables":[{"devices":[{"project":3}],"device":{"tags":"x"}}]})",
                    "json: cannot unmarshal string into field tables.0.device.tags of type array"},
        BadDocument{"DocumentArray", R"([])", "json: cannot unmarshal array into value of type object"}),
    [](const testing::TestParamInfo<BadDocument>& i) { return i.param.name; });

TEST(InstanceConfigDecoding, NestingTooDeepFailsWithAClearError) {
  for (const std::string& text : {testsupport::NestedArrays(), testsupport::InstanceWithNesting()}) {
    auto inst = DecodeDriverInstance(text);
    ASSERT_FALSE(inst.ok());
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // offset that follows depends on the text and is left out of the comparison.
    EXPECT_EQ(inst.error().Text().rfind("json: nesting deeper than 1000 levels at offset ", 0), 0u)
        << inst.error().Text();
  }
}

TEST(InstanceConfigDecoding, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The bytes are written as escapes in ordinary literals, since a raw string would not interpret
  // them. A hex escape takes in every hex digit after it, so each one here is followed by a
  // backslash.
  auto inst = DecodeDriverInstance("{\"tables\":[{\"id\":\"t\xff\",\"devices\":[{\"id\":\"d1\",\"device\":"
                                   "{\"settings\":{\"customID\":\"\xe6\xb8\xa9\xe5\xba\"}}}]}]}");
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  ASSERT_EQ(inst->Models.size(), 1u);
  // The byte ff can't occur in UTF-8. It alone is replaced, by U+FFFD (EF BF BD), and the "t"
  // before it is kept.
  EXPECT_EQ(inst->Models[0].Id, "t\xEF\xBF\xBD");
  // A valid character, then a truncated one (two bytes: two replacement characters).
  EXPECT_EQ(inst->Models[0].Devices[0].Config.Settings.CustomId, "\xe6\xb8\xa9\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(InstanceConfigDecoding, MalformedTextFails) {
  // The text ends inside the "tables" array. Only the presence of a message is checked, so the
  // parser's wording may change without breaking this test.
  auto inst = DecodeDriverInstance(R"({"tables": [)");
  ASSERT_FALSE(inst.ok());
  EXPECT_NE(inst.error().Text(), "");
}

}  // namespace
}  // namespace brisklet::driver

namespace brisklet::driver {
namespace {

// The devices are decoded while the text is parsed; what comes out must be what reading the whole
// parsed document gives, errors included.
TEST(InstanceConfigDecoding, ReadsAsTheWholeParsedDocumentWould) {
  // The reference route: parse everything, then read the finished document. Because parsing comes
  // first, a syntax error at the end of the text wins over a type error in an earlier device. The
  // decoder collects type errors itself, so d.error() has to be checked after ReadValue.
  auto whole = [](std::string_view text) -> common::Result<DriverInstance> {
    auto doc = json::Parse(text);
    if (!doc) return doc.error();
    DriverInstance out;
    json::Decoder d;
    json::ReadValue(d, *doc, out);
    if (d.error()) return d.error();
    return out;
  };
  // Flattens a result into one string, so that two results can be compared and a mismatch printed.
  // The first document below gives "|| [t1  0:" followed by its device and "]", the empty parts
  // being id, name, script and project. Table tags appear only as a count and commands not at all,
  // so differences there would go unnoticed.
  auto text = [](const common::Result<DriverInstance>& r) {
    if (!r.ok()) return "error: " + r.error().Text();
    std::string out = r->ID + "|" + r->Name + "|" + r->Config.Settings.ParseScript;
    for (const Model& m : r->Models) {
      out += " [" + m.Id + " " + m.ProjectId + " " + std::to_string(m.Config.Tags.size()) + ":";
      for (const Device& d : m.Devices) out += " " + FormatValue(d, true);
      out += "]";
    }
    return out;
  };
  // Inputs for which decoding devices during the parse could differ from reading them afterwards:
  // "tables" or "devices" given twice or in two letter cases, wrong types at either level, two
  // errors competing to be reported, keys that follow the tables, and text that breaks off after a
  // complete device.
  for (std::string_view doc : {
           R"({"tables":[{"id":"t1","devices":[{"id":"d1","device":{"tags":[{"id":"x"}],"settings":{"customID":"c"}}}]}]})",
           R"({"Tables":[{"ID":"a","Devices":[{"iD":"d"}]}],"tables":[{"id":"b","devices":[{"id":"e"}]}]})",
           R"({"TABLES":[{"id":"a","devices":[{"id":"d"}],"DEVICES":[{"id":"f"}]}]})",
           R"({"tables":[{"id":"t","devices":[{"id":"d1"}],"devices":[{"id":"d2"}]}]})",
           R"({"tables":[{"id":"t","devices":[{"id":"d1"}],"devices":"x"}]})",
           R"({"tables":[{"id":"t","devices":{"id":"d"}}]})",
           R"({"tables":{"devices":[{"id":"d"}]}})",
           R"({"tables":[[{"devices":[{"id":"d"}]}]]})",
           R"({"tables":[{"id":"t","devices":[null,{"id":"d"},[1]]}]})",
           R"({"tables":[{"id":"t","devices":[{"id":"d"},{"id":5}]},{"id":"u","devices":[{"id":6}]}]})",
           R"({"tables":[{"devices":[{"id":5}],"device":{"tags":"x"}}]})",
           R"({"tables":[{"devices":[{"id":5}]}],"device":{"settings":{"parseHandler":1}}})",
           R"({"tables":[{"devices":[{"id":"d"}]}],"name":"n","id":"i","device":{"settings":{"parseHandler":"s"}}})",
           R"({"tables":[{"devices":[{"id":"d"}]}],)",
           R"({"tables":[{"devices":[{"id":"d","id":"e"}]},null,{"devices":null}]})",
           R"([{"devices":[{"id":"d"}]}])",
           "null",
       }) {
    // Only agreement is checked, so a change in both routes alike passes here and has to be caught
    // by the tests above.
    EXPECT_EQ(text(DecodeDriverInstance(doc)), text(whole(doc))) << doc;
  }
}

}  // namespace
}  // namespace brisklet::driver
