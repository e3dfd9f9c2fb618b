// What the gateway may send that the link must survive, over real gRPC against the simulator:
// documents nested too deeply to walk, start configurations larger than gRPC's default message
// limit, and text that is not UTF-8.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "support/deep_json.h"

namespace brisklet::linktest {
namespace {

constexpr const char* kTooDeep = "json: nesting deeper than 1000 levels at offset ";

TEST_F(LinkTest, DeeplyNestedRequestsAreAnsweredWithAnError) {
  StartSim(SimOptions(""));
  StartClient();
  ASSERT_TRUE(WaitAllStreams());
  struct Case {
    const char* what;
    std::function<common::Result<std::string>()> send;
  };
  const Case cases[] = {
      {"start, nested arrays", [&] { return sim->RequestStart(testsupport::NestedArrays()); }},
      {"start, deep inside an instance", [&] { return sim->RequestStart(testsupport::InstanceWithNesting()); }},
      {"http proxy headers", [&] { return sim->RequestHttpProxy("GET", testsupport::NestedArrays(), ""); }},
  };
  for (const Case& c : cases) {
    auto answer = Answer(c.send());
    EXPECT_EQ(answer["code"], 400) << c.what;
    EXPECT_NE(answer["error"].get<std::string>().find(kTooDeep), std::string::npos) << c.what << ": " << answer;
  }
  EXPECT_EQ(driver.Count("start"), 0u);
  // The link goes on: a good configuration applies.
  EXPECT_EQ(Answer(sim->RequestStart(kInstance))["code"], 200);
  EXPECT_EQ(cache->TableOf("d1"), "A");
}

// An instance of `bytes` bytes or a little more: one table of numbered devices.
std::string InstanceOfSize(size_t bytes) {
  std::string out = R"({"id":"inst-big","tables":[{"id":"A","devices":[)";
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":"device-)" + std::to_string(i) + R"(","device":{"settings":{"customID":"sensor-)" +
           std::to_string(i) + R"("}}})";
  }
  return out + "]}]}";
}

struct SizeCase {
  std::string name;
  int64_t maxMessageSizeMiB;  // 0: the built-in default (64)
  size_t bytes;
  int code;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class LinkSizeTest : public LinkTest, public ::testing::WithParamInterface<SizeCase> {};

// gRPC's own limit (4 MB) used to cancel the stream under such a request: never answered, sent
// again on every reopened stream.
TEST_P(LinkSizeTest, LargeStartConfigurationsAreAnsweredEitherWay) {
  const SizeCase& c = GetParam();
  config.DriverGrpc.MaxMessageSize = c.maxMessageSizeMiB;
  const std::string config = InstanceOfSize(c.bytes);
  StartSim(SimOptions(config));
  StartClient();
  auto answer = FirstAnswer("start");
  EXPECT_EQ(answer["code"], c.code);
  if (c.code == 200) {
    ASSERT_EQ(driver.Configs().size(), 1u);
    EXPECT_EQ(driver.Configs()[0], config);
    EXPECT_EQ(cache->TableOf("device-0"), "A");
  } else {
    // The size is the whole request's: the configuration and the request id around it.
    std::string error = answer["error"].get<std::string>();
    const std::string tail = " 字节, 超过 driverGrpc.maxMessageSize (1 MiB)";
    EXPECT_EQ(error.rfind("请求过大: " + std::to_string(config.size() / 1000), 0), 0u) << error;
    ASSERT_GT(error.size(), tail.size());
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    EXPECT_EQ(driver.Count("start"), 0u);
    auto logged = logs.FindPrefix("驱动管理的请求 start-");
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->level, logger::Level::Error);
    EXPECT_EQ(logged->Field("module"), "启动驱动");
  }
}

INSTANTIATE_TEST_SUITE_P(Link, LinkSizeTest,
                         ::testing::Values(SizeCase{"SevenAndAHalfMegabytesUnderTheDefault", 0, 7'500'000, 200},
                                           SizeCase{"TwoMegabytesOverOneMebibyte", 1, 2'000'000, 400}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LinkTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string config = "{\"id\":\"inst-\xff\",\"tables\":[{\"id\":\"A\xc3\",\"devices\":[{\"id\":\"d\xe2\x82\"}]}]}";
  StartSim(SimOptions(config));
  StartClient();
  EXPECT_EQ(FirstAnswer("start")["code"], 200);
  // The driver gets the bytes as sent; the link read them as the platform's decoder does.
  ASSERT_EQ(driver.Configs().size(), 1u);
  EXPECT_EQ(driver.Configs()[0], config);
  EXPECT_EQ(cache->TableOf("d\xEF\xBF\xBD\xEF\xBF\xBD"), "A\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brisklet::linktest
