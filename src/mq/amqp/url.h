// The broker address of the AMQP transport, read from the "amqp://user:password@host:port/vhost"
// form that RabbitMQConfig::URL() builds ("amqps://" with TLS, port 5671 when none is given).
//
// The reading follows the usual AMQP URI rules: user name and password end at the last '@' of the
// authority, each part is percent-decoded, and an empty path or "/" names the default virtual
// host "/". The URL carries the password, so only Redacted() may reach a log line or an error.
#pragma once

#include <string>

#include "common/error.h"
#include "tls/config.h"

namespace brisklet::mq::amqp {

struct Endpoint {
  std::string host;
  int port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
  // Enabled for "amqps://"; the adapter fills in the rest from RabbitMQConfig::TLS.
  tls::Config tls;
};

common::Result<Endpoint> ParseURL(const std::string& url);

// The URL with user name and password replaced by "***" (its scheme kept).
std::string Redacted(const Endpoint& ep);

}  // namespace brisklet::mq::amqp
