// A broker name with several addresses: each is dialled in turn, at the start and on every
// reconnect, within one connect time-out. The names are looked up by a resolver of the test's
// own, so nothing depends on the machine's hosts file, except the one test of "localhost".
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mq/mqtt/mqtt.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/mqtt_settings.h"
#include "support/process.h"

namespace brisklet::mq::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;

constexpr auto kWait = 30s;  // generous: only a broken transport gets near it

// Connection events, waited for by count.
class Events : public mq::Callback {
 public:
  common::Error Connect(MQ&) override { return Note(connects_); }
  common::Error Lost(MQ&) override { return Note(losts_); }
  bool WaitFor(const int& counter, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return counter >= n; });
  }
  int connects_ = 0, losts_ = 0;

 private:
  common::Error Note(int& counter) {
    std::lock_guard lk(mu_);
    ++counter;
    cv_.notify_all();
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

// A resolver that answers every name with the same addresses and counts the look-ups.
struct FixedResolver {
  std::vector<std::string> addresses;
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
  Resolver Get() const {
    return [addresses = addresses, lookups = lookups](const std::string&, std::string&) {
      ++*lookups;
      return addresses;
    };
  }
};

// Accepts TCP connections on address:port (the kernel does, from the backlog) and never answers.
class MuteListener {
 public:
  MuteListener(const std::string& address, int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
  }
  ~MuteListener() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

class MqttDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Mosquitto::Program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    broker_.Start();
  }
  MQTTConfig Settings(int port) const {
    MQTTConfig cfg = testsupport::MqttSettings(port).MQTT;
    cfg.Host = "broker.test";  // a name, so that it is looked up
    return cfg;
  }
  Mosquitto broker_;  // listens on 127.0.0.1 only
};

// The broker listens on 127.0.0.1 only; the name's first address has nothing on that port.
TEST_F(MqttDialTest, ConnectsThroughALaterAddressAtTheStartAndAfterABrokerRestart) {
  for (const std::string first : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(first);
    FixedResolver resolver{{first, "127.0.0.1"}};
    auto c = Client::Connect(Settings(broker_.port()), {}, nullptr, resolver.Get());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto events = std::make_shared<Events>();
    (*c)->Callback(events);

    broker_.Stop();
    ASSERT_TRUE(events->WaitFor(events->losts_, 1));
    broker_.Start();
    ASSERT_TRUE(events->WaitFor(events->connects_, 1)) << "no reconnect; broker output: " << broker_.Output();
    EXPECT_GE(resolver.lookups->load(), 2);  // looked up again for the reconnect
    EXPECT_FALSE((*c)->Publish(common::Context::Background(), {"after", "restart"},
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
  }
}

TEST_F(MqttDialTest, FailingOnEveryAddressGivesTheLastReasonThenEachAddresssOwn) {
  const int nothing = testsupport::FreeTcpPort();
  const std::string p = std::to_string(nothing);
  MuteListener mute("127.0.0.2", broker_.port());
  ASSERT_TRUE(mute.ok());
  MQTTConfig quick = Settings(broker_.port());
  quick.ConnectTimeout = 1;
  const std::string b = std::to_string(broker_.port());
  struct Case {
    std::string name;
    MQTTConfig cfg;
    std::vector<std::string> addresses;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all refuse", Settings(nothing), {"127.0.0.2", "127.0.0.3"},
       "tcp://broker.test:" + p + ": Connection refused (127.0.0.2:" + p + ": Connection refused; 127.0.0.3:" + p +
           ": Connection refused)"},
      // One time-out for the whole attempt: an address that never answers uses it up, and the
      // broker behind it is not reached.
      {"the time-out is the attempt's", quick, {"127.0.0.2", "127.0.0.1"},
       "tcp://broker.test:" + b + ": connect timed out after 1 s (127.0.0.2:" + b + ": connect timed out after 1 s)"},
      {"a single address keeps the plain text", Settings(nothing), {"127.0.0.2"},
       "tcp://broker.test:" + p + ": Connection refused"},
  };
  for (const auto& c : cases) {
    auto r = Client::Connect(c.cfg, {}, nullptr, FixedResolver{c.addresses}.Get());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

// While the broker is away, a reconnect fails on every address: said once, naming each, for as
// long as the failures stay the same.
TEST_F(MqttDialTest, AReconnectFailingOnEveryAddressIsLoggedOnceWithEachAddresssReason) {
  FixedResolver resolver{{"127.0.0.2", "127.0.0.1"}};
  auto c = Client::Connect(Settings(broker_.port()), {}, nullptr, resolver.Get());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto events = std::make_shared<Events>();
  (*c)->Callback(events);
  testsupport::LogCapture log;

  broker_.Stop();
  ASSERT_TRUE(events->WaitFor(events->losts_, 1));
  const std::string b = std::to_string(broker_.port());
  const std::string line = "MQTT 重连失败: Connection refused (127.0.0.2:" + b + ": Connection refused; 127.0.0.1:" + b +
                           ": Connection refused)";
  ASSERT_TRUE(log.WaitFor(line, kWait));
  const int seen = resolver.lookups->load();
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (resolver.lookups->load() < seen + 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(resolver.lookups->load(), seen) << "no further attempt";
  std::this_thread::sleep_for(200ms);  // that attempt's addresses have refused by now
  EXPECT_EQ(log.Count(line), 1u);

  broker_.Start();
  ASSERT_TRUE(events->WaitFor(events->connects_, 1)) << "no reconnect; broker output: " << broker_.Output();
}

// Through the system's resolver, where the hosts file names localhost both ::1 and 127.0.0.1.
TEST_F(MqttDialTest, ConnectsToLocalhostWhateverItsFirstAddress) {
  std::string error;
  const auto addresses = ResolveAll("localhost", error);
  if (addresses.size() < 2) GTEST_SKIP() << "localhost has only one address here";
  MQTTConfig cfg = Settings(broker_.port());
  cfg.Host = "localhost";
  auto c = Client::Connect(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
}

}  // namespace
}  // namespace brisklet::mq::mqtt
