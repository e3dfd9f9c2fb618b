#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/brisklet_driver.h"
#include "driver/shared_store/store.h"
#include "driver/script_thread.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_app.h"
#include "support/udp_client.h"

namespace brisklet::driver {
namespace {

using namespace std::chrono_literals;

std::string Instance(const std::string& script) {
  std::string quoted;
  for (char c : script) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n' || c == '\t') {
      quoted += c == '\n' ? "\\n" : "\\t";
      continue;
    }
    quoted += c;
  }
  return R"({"id": "i1", "device": {"settings": {"parseHandler": ")" + quoted + R"("}},
    "tables": [{"id": "sensors", "device": {"tags": [{"id": "t"}]},
                "devices": [{"id": "dev-1", "modelId": "sensors", "device": {"settings": {"customID": "s1"}}}]}]})";
}

constexpr const char* kScript = "function handler(c, d) { return [{id: 's1', values: {t: d[0]}}]; }";

entity::Bytes Bytes(const std::string& s) { return entity::Bytes(s.begin(), s.end()); }

class DriverStart : public testing::Test {
 protected:
  void TearDown() override { driver_.Stop(common::Context::Background(), app_); }

  // Sends one byte and waits for its point.
  bool Delivers(uint8_t value) {
    size_t before = app_.Points().size();
    if (!client_.Send(port_, std::vector<uint8_t>{value})) return false;
    if (!app_.WaitForPoints(before + 1, 20s)) return false;
    return app_.Points().back().Fields.at(0).Value.AsFloat64() == value;
  }

  testsupport::LogCapture log_{5};
  testsupport::RecordingApp app_;
  testsupport::UdpClient client_;
  int port_ = testsupport::FreeUdpPort();
  std::shared_ptr<shared_store::Store> contexts_ = shared_store::New();
  const sdk::Config config_{};
  const sdk::GroupId group_;
  ScriptThread thread_;
  BriskletDriver driver_{config_, group_, thread_.loop(), port_, contexts_};
};

TEST_F(DriverStart, ConfigurationFailuresLeaveTheDriverIdle) {
  struct Case {
    std::string name, config, wantPrefix;
  };
  const std::vector<Case> cases{
      {"not JSON", "{", "解析驱动配置失败, "},
      {"wrong type", R"({"tables": 5})", "解析驱动配置失败, "},
      {"blank script", Instance(" \n\t "), "数据处理脚本不能为空"},
      {"syntax error", Instance("function handler( {"), "编译数据处理脚本失败, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(driver_.Start(common::Context::Background(), app_, Bytes(Instance(kScript))));
    ASSERT_TRUE(Delivers(1));
    common::Error err = driver_.Start(common::Context::Background(), app_, Bytes(c.config));
    EXPECT_EQ(err.Text().rfind(c.wantPrefix, 0), 0u) << err.Text();
    // The running server was stopped first: its port is free again.
    auto again = std::make_unique<BriskletDriver>(config_, group_, thread_.loop(), port_, contexts_);
    EXPECT_FALSE(again->Start(common::Context::Background(), app_, Bytes(Instance(kScript))));
    again->Stop(common::Context::Background(), app_);
  }
}

TEST_F(DriverStart, RestartReplacesTheServerAndEmptiesDeviceContexts) {
  ASSERT_FALSE(driver_.Start(common::Context::Background(), app_, Bytes(Instance(kScript))));
  ASSERT_TRUE(Delivers(7));
  contexts_->GetContext("named");
  contexts_->GetDeviceContext("s1");
  ASSERT_EQ(contexts_->GetDeviceContextIds().size(), 1u);

  // Same port: the first socket is closed before the second binds it.
  ASSERT_FALSE(driver_.Start(common::Context::Background(), app_,
                             Bytes(Instance("function handler(c, d) { return [{id: 's1', values: {t: d[0] * 2}}]; }"))));
  EXPECT_TRUE(contexts_->GetDeviceContextIds().empty());
  EXPECT_EQ(contexts_->GetContextIds(), std::vector<std::string>{"named"});
  size_t before = app_.Points().size();
  ASSERT_TRUE(client_.Send(port_, std::vector<uint8_t>{4}));
  ASSERT_TRUE(app_.WaitForPoints(before + 1, 20s));
  EXPECT_EQ(app_.Points().back().Fields.at(0).Value.AsFloat64(), 8);
  EXPECT_EQ(log_.CountPrefix("开始接收数据"), 2u);

  driver_.Stop(common::Context::Background(), app_);
  driver_.Stop(common::Context::Background(), app_);  // idle: nothing happens
}

// A new configuration takes over the running server's socket: a steady stream of datagrams loses
// none of them over 20 reconfigurations, and each is handled once.
TEST_F(DriverStart, ReconfigurationsUnderAStreamLoseNoDatagram) {
  const char* script = "function handler(c, d) { return [{id: 's1', values: {t: d.readUInt32BE(0)}}]; }";
  ASSERT_FALSE(driver_.Start(common::Context::Background(), app_, Bytes(Instance(script))));
  // The stream lasts as long as the reconfigurations do (a slow build, e.g. under a sanitizer,
  // must not see them end after the stream did), and at least kLeast datagrams. It keeps at most
  // kAhead datagrams ahead of what came out, so a slow build (ThreadSanitizer handles a tenth of
  // the rate) does not overflow the socket's buffer: what the kernel drops there is not what this
  // test is about.
  constexpr uint32_t kLeast = 6000;
  constexpr uint32_t kAhead = 2000;
  constexpr int kRestarts = 12;
  std::atomic<bool> restarting{true};
  uint32_t total = 0;
  std::thread sender([&] {
    for (uint32_t i = 0; restarting || i < kLeast; ++i) {
      std::vector<uint8_t> d{static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                             static_cast<uint8_t>(i)};
      (void)client_.Send(port_, d);
      total = i + 1;
      if (i % 5 == 0) std::this_thread::sleep_for(1ms);  // about 5,000 a second
      if (i + 1 > kAhead) (void)app_.WaitForPoints(i + 1 - kAhead, 30s);
    }
  });
  for (int i = 0; i < kRestarts; ++i) {
    EXPECT_FALSE(driver_.Start(common::Context::Background(), app_, Bytes(Instance(script))));
    std::this_thread::sleep_for(50ms);
  }
  restarting = false;
  sender.join();
  ASSERT_TRUE(app_.WaitForPoints(total, 30s)) << app_.Points().size() << " of " << total;
  std::vector<int> seen(total, 0);
  for (const entity::Point& p : app_.Points()) ++seen.at(static_cast<size_t>(p.Fields.at(0).Value.AsFloat64()));
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(seen[i], 1) << "datagram " << i;
  EXPECT_GE(log_.CountPrefix("开始接收数据"), static_cast<size_t>(kRestarts + 1));
}

TEST_F(DriverStart, ScriptValuesSurviveARestart) {
  // A value stored by the first server's VM is read by the second server's VM.
  const char* store = "function handler(c, d) { c.getContext('keep').put('n', {v: d[0]}); return [{id: 's1', values: {t: d[0]}}]; }";
  const char* read = "function handler(c, d) { var o = c.getContext('keep').get('n'); return [{id: 's1', values: {t: o.v + 100}}]; }";
  ASSERT_FALSE(driver_.Start(common::Context::Background(), app_, Bytes(Instance(store))));
  ASSERT_TRUE(Delivers(5));
  ASSERT_FALSE(driver_.Start(common::Context::Background(), app_, Bytes(Instance(read))));
  size_t before = app_.Points().size();
  ASSERT_TRUE(client_.Send(port_, std::vector<uint8_t>{1}));
  ASSERT_TRUE(app_.WaitForPoints(before + 1, 20s));
  EXPECT_EQ(app_.Points().back().Fields.at(0).Value.AsFloat64(), 105);
}

TEST_F(DriverStart, ScriptWithoutHandlerStartsAndFailsPerDatagram) {
  ASSERT_FALSE(driver_.Start(common::Context::Background(), app_, Bytes(Instance("var x = 1;"))));
  ASSERT_TRUE(client_.Send(port_, std::vector<uint8_t>{1}));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!log_.FindPrefix("解析数据失败") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto line = log_.FindPrefix("解析数据失败");
  ASSERT_TRUE(line);
  EXPECT_NE(line->message.find("未找到 handler 函数"), std::string::npos) << line->message;
}

}  // namespace
}  // namespace brisklet::driver
