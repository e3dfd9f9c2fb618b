/*
 * Checks the path from a table's configuration to the device registry. MergeConfig gives each
 * device its table's ids and effective tags, AddDevices files the devices, and GetDevice then
 * finds them by custom id across tables, while GetDeviceWithTable needs both table and custom id.
 * The small builders at the top make the input, and a MemoryLog, created before the calls under
 * test, captures the lines that some tests compare word for word. Later tests hand unmerged tables
 * straight to AddDevices and compare tag list addresses to see which devices share a list.
 */
#include "driver/device_mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logger.h"
#include "driver/merge_config.h"
#include "support/memory_log.h"

namespace brisklet::driver {
namespace {

// The id is what merging matches on; the name matters only to tests that must tell two tags with
// the same id apart.
entity::Tag T(std::string id, std::string name = "") {
  entity::Tag t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  return t;
}

// ProjectId and ModelId stay empty here, so a test that depends on them sets them itself. An empty
// customId stands for a device configured without one.
Device Dev(std::string id, std::string customId = "", std::vector<entity::Tag> tags = {}) {
  Device d;
  d.Id = std::move(id);
  d.Config.Settings.CustomId = std::move(customId);
  d.Config.Tags = std::move(tags);
  return d;
}

Model Table(std::string id, std::vector<entity::Tag> tags, std::vector<Device> devices, std::string project = "p1") {
  Model m;
  m.Id = std::move(id);
  m.ProjectId = std::move(project);
  m.Config.Tags = std::move(tags);
  m.Devices = std::move(devices);
  return m;
}

// Keeps order and duplicates, so comparing the result with a list checks both.
std::vector<std::string> Ids(const std::vector<entity::Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID);
  return out;
}

struct CustomIdCase {
  std::string name;
  std::string customId;
  std::vector<entity::Tag> tableTags;
  // Serves both as the lookup key and as the CustomId expected on the registered device.
  std::string registeredAs;
};

class CustomIdSettling : public testing::TestWithParam<CustomIdCase> {};

TEST_P(CustomIdSettling, RegistersUnderTheSettledId) {
  const CustomIdCase& c = GetParam();
  DeviceMgr mgr;
  mgr.AddDevices(common::Context::Background(), MergeConfig(Table("t1", c.tableTags, {Dev("dev-1", c.customId)})));
  const RegisteredDevice* d = mgr.GetDeviceWithTable("t1", c.registeredAs);
  // ASSERT rather than EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Id, "dev-1");
  EXPECT_EQ(d->CustomId, c.registeredAs);
  EXPECT_EQ(mgr.size(), 1u);
}

// Tables without table-level data points get the same custom id rules: otherwise their devices
// would sit under an untrimmed or empty id that no script result can name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomIdSettling,
    testing::Values(CustomIdCase{"Missing", "", {T("a")}, "dev-1"},
                    CustomIdCase{"Blank", " \t ", {T("a")}, "dev-1"},
                    CustomIdCase{"Padded", "  meter-7 \n", {T("a")}, "meter-7"},
                    CustomIdCase{"NoBreakSpaces", "\u00a0meter-7\u3000", {T("a")}, "meter-7"},
                    CustomIdCase{"InnerSpaceKept", " meter 7 ", {T("a")}, "meter 7"},
                    CustomIdCase{"MissingWithoutTableTags", "", {}, "dev-1"},
                    CustomIdCase{"PaddedWithoutTableTags", " meter-7 ", {}, "meter-7"}),
    [](const testing::TestParamInfo<CustomIdCase>& i) { return i.param.name; });

// The expected result holds ids only, so these cases settle order and duplicates; which of two
// tags with the same id survives is tested separately by name.
struct TagMergeCase {
  std::string name;
  std::vector<entity::Tag> deviceTags;
  std::vector<entity::Tag> tableTags;
  std::vector<std::string> effective;
};

class TagMerging : public testing::TestWithParam<TagMergeCase> {};

TEST_P(TagMerging, GivesTheEffectiveDataPoints) {
  const TagMergeCase& c = GetParam();
  Model merged = MergeConfig(Table("t1", c.tableTags, {Dev("d1", "", c.deviceTags)}));
  EXPECT_EQ(Ids(merged.Devices[0].Config.Tags), c.effective);
}

// With device tags A, B and table tags B, C, C, the device's come first, B is skipped as already
// present, the first C is added and the second is then a duplicate: A, B, C. Duplicates go only
// when table tags are appended to a non-empty device list. An empty device list takes B, C, C
// unchanged, and a device's own repeated A stays twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagMerging,
    testing::Values(
        TagMergeCase{"DeviceFirstThenNewTableTagsOnce", {T("A"), T("B")}, {T("B"), T("C"), T("C")}, {"A", "B", "C"}},
        TagMergeCase{"NoDeviceTagsTakesTableTagsAsTheyAre", {}, {T("B"), T("C"), T("C")}, {"B", "C", "C"}},
        TagMergeCase{"DuplicateDeviceTagsKept", {T("A"), T("A")}, {T("A"), T("B")}, {"A", "A", "B"}},
        TagMergeCase{"NoTableTagsKeepsOwnTags", {T("X"), T("Y")}, {}, {"X", "Y"}},
        TagMergeCase{"NeitherHasTags", {}, {}, {}}),
    [](const testing::TestParamInfo<TagMergeCase>& i) { return i.param.name; });

// Both sides define B under different names, so the name on the surviving entry shows which one
// was kept. C exists only in the table and comes through with the table's name.
TEST(MergeConfig, DeviceTagWinsOverTableTagWithTheSameId) {
  Model merged = MergeConfig(Table("t1", {T("B", "table-B"), T("C", "table-C")}, {Dev("d1", "", {T("B", "device-B")})}));
  const auto& tags = merged.Devices[0].Config.Tags;
  ASSERT_EQ(Ids(tags), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(tags[0].Name, "device-B");
  EXPECT_EQ(tags[1].Name, "table-C");
}

TEST(MergeConfig, DeviceTakesTheTablesIdAndProjectAndKeepsItsCommands) {
  // Runs once with table tags and once without, since the ids must be taken over and the commands
  // kept even when there are no tags to merge.
  for (std::vector<entity::Tag> tableTags : {std::vector<entity::Tag>{T("a")}, std::vector<entity::Tag>{}}) {
    Device d = Dev("d1", "c1");
    d.ProjectId = "other-project";
    d.ModelId = "other-table";
    Command cmd;
    cmd.Id = "cmd-1";
    d.Config.Commands.push_back(cmd);
    Model t = Table("t1", tableTags, {d}, "p1");
    // The table gets a command of its own, so the device's count of 1 below shows that table
    // commands are not appended to the device's.
    t.Config.Commands.push_back(Command{});
    Model merged = MergeConfig(t);
    EXPECT_EQ(merged.Id, "t1");
    EXPECT_EQ(merged.ProjectId, "p1");
    EXPECT_EQ(merged.Config.Tags, tableTags);
    EXPECT_EQ(merged.Config.Commands.size(), 1u);
    const Device& e = merged.Devices[0];
    EXPECT_EQ(e.ModelId, "t1");
    EXPECT_EQ(e.ProjectId, "p1");
    ASSERT_EQ(e.Config.Commands.size(), 1u);
    EXPECT_EQ(e.Config.Commands[0].Id, "cmd-1");
  }
}

// The padded " meter-7 " of d2 settles to "meter-7" and so collides with d1. Comparing raw ids
// would miss this. d3 comes after the refused device and must still be registered.
TEST(DeviceMgr, DuplicateCustomIdInOneTableKeepsTheFirstAndWarnsThroughTheRequestContext) {
  testsupport::MemoryLog log;
  DeviceMgr mgr;
  // The module set on this context must show up in the warning's record, which proves that
  // AddDevices logs through the context it is given.
  common::Context ctx = logger::NewModuleContext(common::Context::Background(), "启动驱动");
  mgr.AddDevices(ctx, MergeConfig(Table("t1", {T("a")}, {Dev("d1", "meter-7"), Dev("d2", " meter-7 "), Dev("d3", "x")})));

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].msg, "表 **t1** 内设备 **d2** 与 **d1** 的自定义标识相同 **meter-7**");
  EXPECT_EQ(lines[0].record.value("module", ""), "启动驱动");

  // A size of 1 shows that d2 was left out of the cross-table lookup too, not just out of the
  // lookup by table.
  ASSERT_EQ(mgr.GetDevice("meter-7").size(), 1u);
  EXPECT_EQ(mgr.GetDevice("meter-7")[0]->Id, "d1");
  EXPECT_EQ(mgr.GetDeviceWithTable("t1", "meter-7")->Id, "d1");
  EXPECT_EQ(mgr.GetDeviceWithTable("t1", "x")->Id, "d3");
}

// Each device falls back to its own id, d1 and d2. Were the empty ids kept, both would claim the
// same name in one table and the second would be refused with a warning. The last check confirms
// that nothing is filed under the empty id.
TEST(DeviceMgr, DevicesWithoutCustomIdsInATableWithoutTagsDoNotCollide) {
  testsupport::MemoryLog log;
  DeviceMgr mgr;
  mgr.AddDevices(common::Context::Background(), MergeConfig(Table("t1", {}, {Dev("d1"), Dev("d2")})));
  EXPECT_TRUE(log.Messages("WARN").empty()) << log.Text();
  EXPECT_EQ(mgr.GetDeviceWithTable("t1", "d1")->Id, "d1");
  EXPECT_EQ(mgr.GetDeviceWithTable("t1", "d2")->Id, "d2");
  EXPECT_TRUE(mgr.GetDevice("").empty());
}

// Custom ids need to be unique only within a table, so the same one in t1 and t2 gives no warning
// and both devices stay reachable.
TEST(DeviceMgr, SameCustomIdInTwoTables) {
  testsupport::MemoryLog log;
  DeviceMgr mgr;
  mgr.AddDevices(common::Context::Background(), MergeConfig(Table("t1", {T("a")}, {Dev("d1", "meter-7")})));
  mgr.AddDevices(common::Context::Background(), MergeConfig(Table("t2", {T("a")}, {Dev("d2", "meter-7")})));
  EXPECT_TRUE(log.Messages("WARN").empty()) << log.Text();

  auto both = mgr.GetDevice("meter-7");
  ASSERT_EQ(both.size(), 2u);
  // several() is true for these two matches. It is false for an id with no match, as on the next
  // line, and for a single match, as LookupsCompareExactly checks.
  EXPECT_TRUE(both.several());
  EXPECT_FALSE(mgr.GetDevice("meter-8").several());
  // Matches come in the order their tables were added, t1 before t2.
  EXPECT_EQ(both[0]->Id, "d1");
  EXPECT_EQ(both[1]->Id, "d2");
  EXPECT_EQ(mgr.GetDeviceWithTable("t1", "meter-7")->Id, "d1");
  EXPECT_EQ(mgr.GetDeviceWithTable("t2", "meter-7")->Id, "d2");
  EXPECT_EQ(mgr.GetDeviceWithTable("t3", "meter-7"), nullptr);
  EXPECT_EQ(mgr.GetDeviceWithTable("t1", "meter-8"), nullptr);
  EXPECT_TRUE(mgr.GetDevice("meter-8").empty());
}

// Trimming applies to configured ids, not to lookup keys: a key with a leading space or another
// letter case finds nothing, and the table id is compared just as strictly.
TEST(DeviceMgr, LookupsCompareExactly) {
  DeviceMgr mgr;
  mgr.AddDevices(common::Context::Background(), MergeConfig(Table("t1", {T("a")}, {Dev("d1", "Meter-7")})));
  EXPECT_TRUE(mgr.GetDevice("meter-7").empty());
  EXPECT_TRUE(mgr.GetDevice(" Meter-7").empty());
  EXPECT_EQ(mgr.GetDeviceWithTable("T1", "Meter-7"), nullptr);
  EXPECT_EQ(mgr.GetDevice("Meter-7").size(), 1u);
  EXPECT_FALSE(mgr.GetDevice("Meter-7").several());
}

// The table that lists the device decides where it is filed. The device's own ModelId is
// overridden, so looking it up under that id must fail.
TEST(DeviceMgr, DeviceModelIdDifferingFromItsTableIsPublishedUnderTheTable) {
  Device d = Dev("d1", "c1", {T("a")});
  d.ModelId = "some-other-table";
  DeviceMgr mgr;
  mgr.AddDevices(common::Context::Background(), MergeConfig(Table("t1", {T("b")}, {d})));
  EXPECT_EQ(mgr.GetDeviceWithTable("some-other-table", "c1"), nullptr);
  const RegisteredDevice* e = mgr.GetDeviceWithTable("t1", "c1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ModelId(), "t1");
}

// Every table reuses the custom ids c0 to c249, while device ids such as "t3-d5" are unique, so a
// lookup that mixed up tables would return a visibly wrong Id.
TEST(DeviceMgr, ManyDevicesAcrossTablesStayFindable) {
  DeviceMgr mgr;
  for (int t = 0; t < 20; ++t) {
    std::vector<Device> devs;
    for (int i = 0; i < 250; ++i) devs.push_back(Dev("t" + std::to_string(t) + "-d" + std::to_string(i), "c" + std::to_string(i)));
    mgr.AddDevices(common::Context::Background(), MergeConfig(Table("t" + std::to_string(t), {T("a")}, std::move(devs))));
  }
  // 20 tables of 250 devices make 5000 devices, yet the size is 250: size() counts distinct custom
  // ids, not devices.
  EXPECT_EQ(mgr.size(), 250u);
  // Samples tables 0, 7 and 14 and, in each, the nine devices 0, 31, up to 248, which makes 27
  // lookups.
  for (int t = 0; t < 20; t += 7) {
    for (int i = 0; i < 250; i += 31) {
      const RegisteredDevice* d = mgr.GetDeviceWithTable("t" + std::to_string(t), "c" + std::to_string(i));
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Id, "t" + std::to_string(t) + "-d" + std::to_string(i));
    }
  }
  EXPECT_EQ(mgr.GetDevice("c5").size(), 20u);
}

// The models go in unmerged: BuildDeviceMgr has to trim " c1 " and append the table's tags to x by
// itself.
TEST(BuildDeviceMgr, MergesAndRegistersEveryTableAndLogsTablesWithoutDevices) {
  testsupport::MemoryLog log;
  common::Context ctx = logger::NewModuleContext(common::Context::Background(), "启动驱动");
  std::vector<Model> models;
  models.push_back(Table("t1", {T("a"), T("b")}, {Dev("d1", " c1 ", {T("x")})}));
  models.push_back(Table("empty", {T("a")}, {}));
  models.push_back(Table("t2", {}, {Dev("d2")}));
  std::shared_ptr<DeviceMgr> mgr = BuildDeviceMgr(ctx, std::move(models));

  auto lines = log.Lines();
  // Exactly one line is expected, so the two tables with devices must register silently.
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].msg, "启动驱动: 表 **empty** 内没有设备");
  EXPECT_EQ(lines[0].record.value("module", ""), "启动驱动");

  const RegisteredDevice* d1 = mgr->GetDeviceWithTable("t1", "c1");
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(Ids(d1->Tags()), (std::vector<std::string>{"x", "a", "b"}));
  ASSERT_NE(mgr->GetDeviceWithTable("t2", "d2"), nullptr);
  // Three models went in, but the one without devices is logged and does not count as a table of
  // the registry.
  EXPECT_EQ(mgr->tables().size(), 2u);
}

}  // namespace
}  // namespace brisklet::driver

namespace brisklet::driver {
namespace {

// The table is passed without MergeConfig, so AddDevices does the merging. Addresses are compared,
// not contents: equal but separate lists would fail. d3 owns a and gains b, which gives a, b, the
// same as the table's list.
TEST(DeviceMgr, DevicesWithoutTagsOfTheirOwnShareTheirTablesList) {
  DeviceMgr mgr;
  mgr.AddDevices(common::Context::Background(),
                 Table("t1", {T("a"), T("b")}, {Dev("d1", "c1"), Dev("d2", "c2"), Dev("d3", "c3", {T("a")})}));
  const RegisteredDevice* d1 = mgr.GetDeviceWithTable("t1", "c1");
  const RegisteredDevice* d2 = mgr.GetDeviceWithTable("t1", "c2");
  const RegisteredDevice* d3 = mgr.GetDeviceWithTable("t1", "c3");
  ASSERT_TRUE(d1 && d2 && d3);
  EXPECT_EQ(&d1->Tags(), &d2->Tags());
  // Own tags that merge to exactly the table's list share it too; a merged table comes in that way.
  EXPECT_EQ(&d1->Tags(), &d3->Tags());
  EXPECT_EQ(Ids(d1->Tags()), (std::vector<std::string>{"a", "b"}));
}

// d1 and d2 both own x and end with one shared list x, a, b. d3 also owns an x, but under another
// name, so sharing must compare whole tags and not just ids. d4's own b replaces the table's and
// moves to the front: b, a.
TEST(DeviceMgr, DevicesWithTheSameTagsOfTheirOwnShareOneMergedList) {
  DeviceMgr mgr;
  mgr.AddDevices(common::Context::Background(),
                 Table("t1", {T("a"), T("b")},
                       {Dev("d1", "c1", {T("x")}), Dev("d2", "c2", {T("x")}), Dev("d3", "c3", {T("x", "other")}),
                        Dev("d4", "c4", {T("b", "own-b")})}));
  // The same own tag x in a table with a shorter list must give x, a. Reusing t1's merged list
  // here would wrongly add b.
  mgr.AddDevices(common::Context::Background(), Table("t2", {T("a")}, {Dev("d5", "c5", {T("x")})}));
  const RegisteredDevice* d1 = mgr.GetDeviceWithTable("t1", "c1");
  const RegisteredDevice* d2 = mgr.GetDeviceWithTable("t1", "c2");
  const RegisteredDevice* d3 = mgr.GetDeviceWithTable("t1", "c3");
  const RegisteredDevice* d4 = mgr.GetDeviceWithTable("t1", "c4");
  const RegisteredDevice* d5 = mgr.GetDeviceWithTable("t2", "c5");
  ASSERT_TRUE(d1 && d2 && d3 && d4 && d5);
  EXPECT_EQ(&d1->Tags(), &d2->Tags());
  EXPECT_NE(&d1->Tags(), &d3->Tags());
  EXPECT_EQ(Ids(d1->Tags()), (std::vector<std::string>{"x", "a", "b"}));
  EXPECT_EQ(d3->Tags()[0].Name, "other");
  EXPECT_EQ(Ids(d4->Tags()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(d4->Tags()[0].Name, "own-b");
  EXPECT_EQ(Ids(d5->Tags()), (std::vector<std::string>{"x", "a"}));
}

// The second t1 batch arrives after t2, so the duplicate check has to remember devices from
// earlier calls and not only those of the current one. d3 loses to d1, while d4 from the same
// batch is still added.
TEST(DeviceMgr, ATableIdListedTwiceStillRefusesItsDuplicateCustomIds) {
  testsupport::MemoryLog log;
  DeviceMgr mgr;
  mgr.AddDevices(common::Context::Background(), Table("t1", {T("a")}, {Dev("d1", "meter-7")}));
  mgr.AddDevices(common::Context::Background(), Table("t2", {T("a")}, {Dev("d2", "meter-7")}));
  mgr.AddDevices(common::Context::Background(), Table("t1", {T("a")}, {Dev("d3", "meter-7"), Dev("d4", "meter-8")}));
  EXPECT_EQ(log.Messages("WARN"), (std::vector<std::string>{"表 **t1** 内设备 **d3** 与 **d1** 的自定义标识相同 **meter-7**"}));
  auto found = mgr.GetDevice("meter-7");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->Id, "d1");
  EXPECT_EQ(found[1]->Id, "d2");
  EXPECT_EQ(mgr.GetDeviceWithTable("t1", "meter-8")->Id, "d4");
}

TEST(DeviceMgr, TheRegistryKeepsWhatItNeedsOnceTheTableIsGone) {
  DeviceMgr mgr;
  {
    // The strings are long enough to live on the heap in common std::string implementations. A
    // registry that kept views into the table would then read freed memory after this scope, where
    // short strings might hide the mistake.
    Model t = Table("t1", {T("a", std::string(64, 'n'))}, {Dev(std::string(40, 'i'), std::string(40, 'c'), {T("x")})});
    mgr.AddDevices(common::Context::Background(), t);
  }
  const RegisteredDevice* d = mgr.GetDeviceWithTable("t1", std::string(40, 'c'));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Id, std::string(40, 'i'));
  EXPECT_EQ(d->ProjectId(), "p1");
  ASSERT_EQ(d->Tags().size(), 2u);
  // Index 1 is the table's tag a, since the device's own x comes first.
  EXPECT_EQ(d->Tags()[1].Name, std::string(64, 'n'));
}

}  // namespace
}  // namespace brisklet::driver
