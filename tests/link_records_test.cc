// Platform record calls over real gRPC against the gateway simulator.
#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "link_fixture.h"

namespace brisklet::linktest {
namespace {

// Calls the client's record operations and checks both ends: what the simulator recorded, and the
// Error or decoded value the caller got back. SetUp starts the simulator, then the client, and
// waits until the streams are open, so a test body starts with a live channel. SetRecordAnswer has
// to come before the call it should affect. An Error converts to true on failure, which is why
// ASSERT_FALSE on a call means that it succeeded.
class RecordsTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    StartSim();
    StartClient();
    ASSERT_TRUE(WaitAllStreams());  // the channel is up
  }
  common::Context ctx = common::Context::Background();
};

struct Refusal {
  const char* name;
  std::function<common::Error(platform::Client&, const common::Context&)> call;
  const char* text;
};

// Each case leaves one required id empty and fills the others, so the expected text can come from
// that id alone. FindDevice is tried without an id but not without a table, because an empty table
// is accepted there.
TEST_F(RecordsTest, IncompleteRecordsAreRefusedLocally) {
  common::Any out;
  const std::vector<Refusal> cases = {
      {"event without event id", [](auto& c, auto& x) { return c.WriteEvent(x, {"t1", "d1", "", 1, {}}); },
       "表、设备或事件ID为空"},
      {"event without table", [](auto& c, auto& x) { return c.WriteEvent(x, {"", "d1", "e1", 1, {}}); },
       "表、设备或事件ID为空"},
      {"event without device", [](auto& c, auto& x) { return c.WriteEvent(x, {"t1", "", "e1", 1, {}}); },
       "表、设备或事件ID为空"},
      {"log without serial", [](auto& c, auto& x) { return c.RunLog(x, {"", "ok", 1, "d"}); }, "流水号为空"},
      {"update without table",
       [&](auto& c, auto& x) { return c.UpdateTableData(x, {"", "r1", {}}, out); }, "表或记录id为空"},
      {"update without id", [&](auto& c, auto& x) { return c.UpdateTableData(x, {"t1", "", {}}, out); },
       "表或记录id为空"},
      {"find without id", [&](auto& c, auto& x) { return c.FindDevice(x, "t1", "", out); }, "设备ID为空"},
  };
  for (const auto& c : cases) {
    Error err = c.call(*client, ctx);
    EXPECT_EQ(err.Text(), c.text) << c.name;
    EXPECT_TRUE(err) << c.name;
  }
  // Nothing was recorded after the refused calls, so the checks run before a request leaves the
  // client.
  EXPECT_TRUE(sim->Records().empty());
}

TEST_F(RecordsTest, RecordsTravelAsJsonInTheRequestWithTheProject) {
  entity::Event ev{"t1", "d1", "overheat", 1700000000123, common::Any(common::Any::Map{{"temp", 91.5}})};
  ASSERT_FALSE(client->WriteEvent(ctx, ev));
  ASSERT_FALSE(client->RunLog(ctx, {"sn-7", "success", 1700000000456, "done"}));
  common::Any answer;
  ASSERT_FALSE(client->UpdateTableData(ctx, {"t1", "r1", {{"name", "pump"}}}, answer));

  auto recs = sim->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].method, "Event");
  EXPECT_EQ(recs[0].project, "proj-1");
  // Compared as text, not as parsed JSON: this pins the key order and shows that the millisecond
  // time stays a plain integer.
  EXPECT_EQ(recs[0].data, R"({"table":"t1","id":"d1","eventId":"overheat","time":1700000000123,"data":{"temp":91.5}})");
  EXPECT_EQ(recs[1].method, "CommandLog");
  EXPECT_EQ(recs[1].data, R"({"serialNo":"sn-7","status":"success","time":1700000000456,"desc":"done"})");
  EXPECT_EQ(recs[2].method, "UpdateTableData");
  EXPECT_EQ(recs[2].data, R"({"table":"t1","id":"r1","data":{"name":"pump"}})");
}

TEST_F(RecordsTest, FindDeviceAsksWithTheServiceAndDecodesTheAnswer) {
  sim->SetRecordAnswer({true, "", R"({"id":"d1","name":"pump","props":{"rated":2.5}})"});
  common::Any ret;
  ASSERT_FALSE(client->FindDevice(ctx, "", "d1", ret));
  auto recs = sim->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].method, "FindTableData");
  EXPECT_EQ(recs[0].service, "svc-1");
  // The empty table is passed on as it is; the device is looked up by id, together with the
  // service id from the settings.
  EXPECT_EQ(recs[0].tableId, "");
  EXPECT_EQ(recs[0].tableDataId, "d1");
  ASSERT_TRUE(ret.IsMap());
  EXPECT_EQ(*ret.Find("name"), common::Any("pump"));
}

TEST_F(RecordsTest, GatewayRefusalsAndUndecodableAnswers) {
  common::Any out;
  sim->SetRecordAnswer({false, "quota 100% used", ""});
  EXPECT_EQ(client->WriteEvent(ctx, {"t", "d", "e", 0, {}}).Text(), "quota 100% used");
  sim->SetRecordAnswer({false, "", ""});
  // A refusal without text is still an error: the Error is true while Text() is empty. Callers
  // must test the Error itself, not its text.
  Error empty = client->RunLog(ctx, {"sn", "", 0, ""});
  EXPECT_TRUE(empty);
  EXPECT_EQ(empty.Text(), "");

  sim->SetRecordAnswer({true, "", "not json"});
  // The expected text comes from the same parser, so a change in its wording does not break the
  // test. UpdateTableData returns that text bare, while FindDevice puts its own prefix before it.
  std::string decoderText = json::Parse("not json").error().Text();
  EXPECT_EQ(client->UpdateTableData(ctx, {"t", "r", {}}, out).Text(), decoderText);
  EXPECT_EQ(client->FindDevice(ctx, "t", "d", out).Text(), "解析请求结果错误, " + decoderText);
}

TEST_F(RecordsTest, ACallWhileTheGatewayIsDownFailsInsteadOfWaiting) {
  sim->Stop();
  // The deadline is there to tell two outcomes apart: a call that waited for the gateway would run
  // into it after 30 seconds and report the deadline, not Unavailable.
  auto [dl, cancel] = common::Context::Background().WithTimeout(30s);
  Error err = client->WriteEvent(dl, {"t", "d", "e", 0, {}});
  cancel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("rpc error: code = Unavailable", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace brisklet::linktest
