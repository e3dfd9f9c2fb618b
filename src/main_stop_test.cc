// The brisklet executable runs until told to stop, then stops in order and exits 0. The queue is a
// Kafka mock cluster inside this test process, reached over loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/kafka_mock.h"
#include "support/process.h"

namespace brisklet {
namespace {

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsInOrderAndExitsZero) {
  testsupport::KafkaMock kafka(1);
  testsupport::TempDir dir;
  dir.Write("etc/config.yaml", "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n"
                               "log:\n  level: 5\n  format: text\n"
                               "mq:\n  type: kafka\n  kafka:\n    brokers: " + kafka.Bootstraps() + "\n");
  std::string exe = std::filesystem::absolute(testsupport::BuildDir() + "/src/brisklet").string();
  testsupport::Process p({{exe},
                          // The operations endpoint on a port of its own: tests run side by side.
                          {{"CONFIG_PORT", std::to_string(testsupport::FreeUdpPort())}, {"OPS_LISTEN", "127.0.0.1:0"}},
                          {"SERVER.PORT", "PPROF", "MQ.TYPE", "LOG.LEVEL"},
                          dir.path(),
                          true});
  ASSERT_TRUE(p.WaitForOutput("服务已启动, 等待停止信号", std::chrono::seconds(60))) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stop(GetParam(), std::chrono::seconds(60)), 0) << p.Stdout() << p.Stderr();
  std::string name = GetParam() == SIGTERM ? "SIGTERM" : "SIGINT";
  EXPECT_NE(p.Stdout().find("关闭服务, " + name), std::string::npos) << p.Stdout();
  // No gateway listens here: the platform link's own failure lines (its streams and health check
  // retrying, then ending at the stop) are expected; nothing else may fail.
  std::istringstream lines(p.Stdout());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("level=ERROR") == std::string::npos) continue;
    bool link = line.find("stream错误,") != std::string::npos || line.find("健康检查错误,") != std::string::npos;
    EXPECT_TRUE(link) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Brisklet, StopSignal, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

}  // namespace
}  // namespace brisklet
