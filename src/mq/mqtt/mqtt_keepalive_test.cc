// Keep-alive against a broker of the test's own: it accepts the CONNECT, answers CONNACK and then
// never answers a PINGREQ.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "mq/mqtt/mqtt.h"
#include "support/mqtt_settings.h"

namespace brisklet::mq::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One connection: what the CONNECT carried and when the client gave the connection up.
class SilentBroker {
 public:
  SilentBroker() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentBroker() {
    Wait();
    close(listener_);
  }
  // Until the client closed the connection (or 40 s went by).
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

  std::optional<int> keepAlive;             // from the CONNECT's variable header
  std::optional<Clock::time_point> ping;    // the first PINGREQ arrived
  std::optional<Clock::time_point> closed;  // the client closed the connection

 private:
  // Reads exactly n bytes, waiting at most 30 s in all.
  bool Read(int fd, uint8_t* out, size_t n, Clock::time_point until) {
    for (size_t got = 0; got < n;) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // A packet's fixed header: its type byte and the remaining length.
  bool Header(int fd, uint8_t& type, size_t& remaining, Clock::time_point until) {
    if (!Read(fd, &type, 1, until)) return false;
    remaining = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      uint8_t b;
      if (!Read(fd, &b, 1, until)) return false;
      remaining |= static_cast<size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  void Serve() {
    const auto until = Clock::now() + 40s;
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return;
    const int fd = accept(listener_, nullptr, nullptr);
    uint8_t type;
    size_t remaining;
    std::vector<uint8_t> body;
    if (Header(fd, type, remaining, until) && type == 0x10) {
      body.resize(remaining);
      // Protocol name (2 + 4 bytes "MQTT", or 2 + 6 "MQIsdp"), level, flags, keep-alive.
      if (Read(fd, body.data(), remaining, until) && remaining >= 10) {
        const size_t at = 2 + ((body[0] << 8) | body[1]) + 2;
        keepAlive = (body[at] << 8) | body[at + 1];
        const uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
        (void)send(fd, connack, sizeof connack, MSG_NOSIGNAL);
        while (Header(fd, type, remaining, until)) {
          body.resize(remaining);
          if (remaining && !Read(fd, body.data(), remaining, until)) break;
          if (type == 0xC0 && !ping) ping = Clock::now();
        }
        closed = Clock::now();
      }
    }
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct KeepAliveCase {
  uint64_t configured;
  int sent;  // in the CONNECT
};
void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << "keepAlive " << c.configured; }

class MqttKeepAlive : public testing::TestWithParam<KeepAliveCase> {};

// Whatever the keep-alive, an unanswered ping gives the broker 10 s before the connection counts
// as lost.
TEST_P(MqttKeepAlive, AnUnansweredPingIsLostTenSecondsLater) {
  const KeepAliveCase& c = GetParam();
  SilentBroker broker;
  mq::Config cfg = testsupport::MqttSettings(broker.port());
  cfg.MQTT.KeepAlive = c.configured;
  cfg.Buffer.Messages = 0;
  auto r = NewMQ(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  broker.Wait();
  r->reset();
  ASSERT_TRUE(broker.keepAlive);
  EXPECT_EQ(*broker.keepAlive, c.sent);
  ASSERT_TRUE(broker.ping) << "no PINGREQ";
  ASSERT_TRUE(broker.closed);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(*broker.closed - *broker.ping);
  // The lower bound is the rule; the upper one only allows for the once-a-second check.
  EXPECT_GE(waited, 10s - 100ms);
  EXPECT_LE(waited, 13s);
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttKeepAlive,
                         testing::Values(KeepAliveCase{2, 5}, KeepAliveCase{7, 7}),
                         [](const testing::TestParamInfo<KeepAliveCase>& i) {
                           return "KeepAlive" + std::to_string(i.param.configured);
                         });

}  // namespace
}  // namespace brisklet::mq::mqtt
