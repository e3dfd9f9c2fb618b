#include "mq/amqp/url.h"

#include <gtest/gtest.h>

#include "mq/amqp/settings.h"

namespace brisklet::mq::amqp {
namespace {

struct UrlCase {
  RabbitMQConfig cfg;
  std::string host;
  int port;
  std::string user;
  std::string password;
  std::string vhost;
};

class UrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTest, ReadsWhatDnsBuilds) {
  const UrlCase& c = GetParam();
  auto ep = ParseURL(c.cfg.URL());
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->host, c.host);
  EXPECT_EQ(ep->port, c.port);
  EXPECT_EQ(ep->user, c.user);
  EXPECT_EQ(ep->password, c.password);
  EXPECT_EQ(ep->vhost, c.vhost);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlTest,
    testing::Values(
        // Empty VHost: the URL ends in "/", which names the default virtual host.
        UrlCase{{"mq.local", 5672, "admin", "qarvel", "", "", ""}, "mq.local", 5672, "admin", "qarvel", "/"},
        UrlCase{{"10.0.0.5", 5673, "u", "p", "prod", "", ""}, "10.0.0.5", 5673, "u", "p", "prod"},
        // "/" as VHost gives the path "//": still the default virtual host.
        UrlCase{{"h", 1, "u", "p", "/", "", ""}, "h", 1, "u", "p", "/"},
        // Escaped vhost, as AMQP URIs write "/" inside a name.
        UrlCase{{"h", 1, "u", "p", "%2fprod", "", ""}, "h", 1, "u", "p", "/prod"},
        // Values go in unescaped: '@' and ':' in a password, a stray '%'.
        UrlCase{{"h", 1, "u", "p@ss:w%rd", "v", "", ""}, "h", 1, "u", "p@ss:w%rd", "v"}),
    [](const testing::TestParamInfo<UrlCase>& i) { return "case" + std::to_string(i.index); });

TEST(UrlTest, RedactedHidesUserAndPassword) {
  auto ep = ParseURL(RabbitMQConfig{"h", 5672, "admin", "s3cret", "prod", "", ""}.URL());
  ASSERT_TRUE(ep);
  std::string r = Redacted(*ep);
  EXPECT_EQ(r, "amqp://***:***@h:5672/prod");
  EXPECT_EQ(r.find("admin"), std::string::npos);
  EXPECT_EQ(r.find("s3cret"), std::string::npos);
}

TEST(UrlTest, AmqpsIsTlsOn5671UnlessAPortIsGiven) {
  auto given = ParseURL("amqps://u:p@h:6000/v");
  ASSERT_TRUE(given);
  EXPECT_TRUE(given->tls.Enabled);
  EXPECT_EQ(given->port, 6000);
  EXPECT_EQ(Redacted(*given), "amqps://***:***@h:6000/v");
  auto defaulted = ParseURL("amqps://u:p@h/v");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->port, 5671);
  auto plain = ParseURL("amqp://u:p@h/v");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls.Enabled);
  EXPECT_EQ(plain->port, 5672);
}

TEST(UrlTest, RejectsWhatIsNoAmqpUrl) {
  EXPECT_FALSE(ParseURL("tcp://h:1"));
  EXPECT_FALSE(ParseURL("amqp://u:p@h:notaport/"));
}

}  // namespace
}  // namespace brisklet::mq::amqp
