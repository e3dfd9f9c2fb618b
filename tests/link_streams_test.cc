// The request streams over real gRPC against the gateway simulator.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "sdk/entity/entity_json.h"
#include "sdk/link/metadata.h"

namespace brisklet::linktest {
namespace {

// Lets the simulator send requests down the link's streams and checks the JSON answers together
// with their effects on the driver, the device cache, the group id and the log level. A test
// starts the simulator and then the client; FirstAnswer reads the answer on a named stream, while
// Answer follows one request the test sent itself. Tests that send their own requests first wait
// for the streams or for an earlier answer. The last tests cover the identity metadata and its hex
// encoding.
TEST_F(LinkTest, SchemaIsAnsweredWithTheDocumentAsOneJsonString) {
  StartSim();
  StartClient();
  auto answer = FirstAnswer("schema");
  EXPECT_EQ(answer["code"], 200);
  EXPECT_EQ(answer["error"], "");
  ASSERT_TRUE(answer["result"].is_string()) << answer.dump();
  EXPECT_EQ(answer["result"].get<std::string>(), driver.schema);
  // Keys in the envelope's fixed order.
  auto raw = sim->Results().front().payload;
  // Order is checked on the raw payload because a parsed nlohmann::json object sorts its keys and
  // would hide a wrong order.
  EXPECT_LT(raw.find("\"code\""), raw.find("\"error\""));
  EXPECT_LT(raw.find("\"error\""), raw.find("\"result\""));
}

TEST_F(LinkTest, StartAppliesTheInstanceAndADeviceInTwoTablesKeepsBoth) {
  StartSim();
  StartClient();
  auto answer = FirstAnswer("start");
  EXPECT_EQ(answer, nlohmann::json::parse(R"({"code":200,"error":"","result":null})"));
  ASSERT_EQ(driver.Configs().size(), 1u);
  EXPECT_EQ(driver.Configs()[0], kInstance);  // the whole document, unchanged

  EXPECT_EQ(cache->TableOf("d1"), "A");
  EXPECT_EQ(cache->TableOf("d2"), "B");  // listed last
  // A device may be listed in several tables. TableOf gives a single one, the last listed, while
  // TablesOf keeps the whole set, so d2 yields B from the first and A and B from the second.
  EXPECT_EQ(cache->TablesOf("d2"), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(cache->TablesOf("d1"), (std::set<std::string>{"A"}));
  EXPECT_FALSE(cache->TableOf("d3"));
}

TEST_F(LinkTest, ABadConfigurationIsRefusedAndChangesNothing) {
  StartSim();
  StartClient();
  ASSERT_EQ(FirstAnswer("start")["code"], 200);
  // A marker value: if the refused configuration touched the settings, this group id would be gone
  // afterwards.
  group.Set("g-before");

  const std::string bad = "this is not json";
  auto answer = Answer(sim->RequestStart(bad));
  EXPECT_EQ(answer["code"], 400);
  // The decoder's own text must reach the gateway unchanged, so it is produced here from the same
  // input.
  EXPECT_EQ(answer["error"], entity::FromJson<entity::Instance>(bad).error().Text());
  EXPECT_TRUE(answer["result"].is_null());

  // The driver was not started again and the caches and settings are as they were.
  EXPECT_EQ(driver.Count("start"), 1u);
  EXPECT_EQ(cache->TableOf("d2"), "B");
  EXPECT_EQ(cache->TablesOf("d2").size(), 2u);
  EXPECT_EQ(group.Get(), "g-before");

  // The stream stays usable: the next good configuration applies.
  auto next = Answer(sim->RequestStart(R"({"tables":[{"id":"C","devices":[{"id":"d9"}]}]})"));
  EXPECT_EQ(next["code"], 200);
  EXPECT_EQ(cache->TableOf("d9"), "C");
  // A start replaces the cached tables and does not merge them: d1 came from the first
  // configuration and is missing from this one.
  EXPECT_FALSE(cache->TableOf("d1"));
}

// The order of the steps matters. Debug starts enabled and is switched off first, so the second
// request, which has no "debug" key, can show that absence keeps the current value and does not
// restore the earlier one. The last request then switches it on again.
TEST_F(LinkTest, StartSwitchesLogLevelAndGroupOnlyWhenTheInstanceSaysSo) {
  StartSim(SimOptions(""));
  StartClient();
  ASSERT_TRUE(WaitAllStreams());
  ASSERT_TRUE(logger::IsLevelEnabled(logger::kLevelDebug));

  EXPECT_EQ(Answer(sim->RequestStart(R"({"debug":false,"groupId":"g7"})"))["code"], 200);
  EXPECT_FALSE(logger::IsLevelEnabled(logger::kLevelDebug));
  EXPECT_EQ(group.Get(), "g7");

  // Absent "debug" and empty "groupId" leave both alone; an instance without tables empties the cache.
  EXPECT_EQ(Answer(sim->RequestStart(R"({"id":"x"})"))["code"], 200);
  EXPECT_FALSE(logger::IsLevelEnabled(logger::kLevelDebug));
  EXPECT_EQ(group.Get(), "g7");
  EXPECT_FALSE(cache->TableOf("d1"));

  EXPECT_EQ(Answer(sim->RequestStart(R"({"debug":true})"))["code"], 200);
  EXPECT_TRUE(logger::IsLevelEnabled(logger::kLevelDebug));
}

TEST_F(LinkTest, DriverCallsCarryTheTimeoutDeadline) {
  // With a timeout of 0 the deadline has already passed when the driver is called. The start is
  // still answered 200, so the deadline is handed to the driver and does not by itself turn the
  // driver's success into an error.
  config.Driver.Timeout = 0;
  StartSim();
  StartClient();
  ASSERT_EQ(FirstAnswer("start")["code"], 200);
  EXPECT_TRUE(driver.LastStartExpired());
  EXPECT_TRUE(driver.LastStartDeadline().has_value());
}

// One request the driver does not support: the stream its answer must come back on, how to send
// it, and the error text expected.
struct Unsupported {
  const char* stream;
  std::function<common::Result<std::string>(gatewaysim::GatewaySim&)> request;
  const char* text;
};

TEST_F(LinkTest, TheFiveUnsupportedRequestsAreAnswered400WithTheirTexts) {
  StartSim();
  StartClient();
  ASSERT_TRUE(WaitAllStreams());
  const std::vector<Unsupported> cases = {
      {"run", [](auto& s) { return s.RequestRun("A", "d1", "sn-1", R"({"cmd":1})"); }, "不支持发送指令功能"},
      {"writeTag", [](auto& s) { return s.RequestWriteTag("A", "d1", "sn-2", R"({"t":1})"); }, "不支持数据点写入"},
      {"batchRun", [](auto& s) { return s.RequestBatchRun("A", {"d1", "d2"}, "sn-3", "{}"); }, "不支持批量写入指令"},
      {"debug", [](auto& s) { return s.RequestDebug("ping"); }, "不支持 debug"},
      {"httpProxy", [](auto& s) { return s.RequestHttpProxy("GET", R"({"Accept":["*/*"]})", ""); },
       "不支持 Http Proxy 功能"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    // Kept in a variable because it holds the request id, which is needed twice: for the answer,
    // and for the result record that names the stream it arrived on.
    auto request = c.request(*sim);
    auto answer = Answer(request);
    EXPECT_EQ(answer["code"], 400);
    EXPECT_EQ(answer["error"], c.text);
    EXPECT_TRUE(answer["result"].is_null());
    auto r = sim->WaitResult(request.value(), kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stream, c.stream);
  }
  // Unlike the malformed headers in the next test, these reached the driver, decoded into a list
  // of values per name. The 400 for this request therefore follows a driver call.
  EXPECT_EQ(driver.LastHeader(), (entity::HttpHeader{{"Accept", {"*/*"}}}));
}

TEST_F(LinkTest, BadProxyHeadersAreRefusedWithoutCallingTheDriver) {
  StartSim();
  StartClient();
  ASSERT_TRUE(WaitAllStreams());
  // Four ways to miss the expected shape, an object of string lists: an array at the top, a bare
  // string as value, a number inside the list, and JSON that ends early.
  for (const std::string headers : {R"(["a"])", R"({"Accept":"text"})", R"({"Accept":[1]})", "{"}) {
    SCOPED_TRACE(headers);
    auto answer = Answer(sim->RequestHttpProxy("GET", headers, "body"));
    EXPECT_EQ(answer["code"], 400);
    ASSERT_TRUE(answer["error"].is_string());
    EXPECT_EQ(answer["error"].get<std::string>().rfind("http proxy stream err, ", 0), 0u) << answer.dump();
    // The prefix alone is not enough; a reason must follow it.
    EXPECT_GT(answer["error"].get<std::string>().size(), std::string("http proxy stream err, ").size());
  }
  EXPECT_EQ(driver.Count("httpProxy:GET"), 0u);
}

TEST_F(LinkTest, EveryStreamCarriesTheIdentityHexEncoded) {
  StartSim();
  StartClient();
  ASSERT_TRUE(WaitAllStreams());
  auto opens = sim->Opens();
  std::set<std::string> streams;
  for (const auto& o : opens) {
    streams.insert(o.stream);
    SCOPED_TRACE(o.stream);
    // "svc-1" byte by byte: s is 73, v is 76, c is 63, the hyphen is 2d and 1 is 31.
    EXPECT_EQ(o.rawMetadata.at("serviceid"), "7376632d31");
    EXPECT_EQ(o.rawMetadata.at("projectid"), platform::HexEncode("proj-1"));
    EXPECT_EQ(o.rawMetadata.at("driverid"), platform::HexEncode("drv-1"));
    // "UDP" and two three-byte characters: 3*2 + 2*6 hex digits, lowercase.
    EXPECT_EQ(o.rawMetadata.at("drivername"), "554450e9a9b1e58aa8");
    EXPECT_EQ(o.metadata.at("drivername"), "UDP驱动");
  }
  // Names are collected in a set, so a stream that was opened more than once still counts once.
  EXPECT_EQ(streams.size(), 7u);
}

TEST(HexEncodeTest, TwoLowercaseDigitsPerUtf8Byte) {
  // The explicit length keeps the zero byte, which would otherwise end the string. The ff byte
  // would show a sign-extension mistake where char is signed, as it must give two digits like the
  // others.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"abc", "616263"}, {"驱", "e9a9b1"}, {std::string("\x00\xff", 2), "00ff"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::HexEncode(in), want);
}

}  // namespace
}  // namespace brisklet::linktest
