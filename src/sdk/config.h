// The process-wide settings record `Cfg`, loaded once before anything else runs.
//
// After loading, Cfg is only read, without locking, with one exception: the group id, which the
// start stream replaces at run time. It is therefore kept behind GroupID()/SetGroupID(), which swap
// it atomically so readers see the old or the new value whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "mq/factory/factory.h"
#include "tls/config.h"

namespace sdk {

// Settings section "driverGrpc": the link to the driver gateway.
struct GrpcHealth {
  int64_t RequestTime = 0;  // "requestTime", seconds
  int64_t Retry = 0;        // "retry"
};
struct GrpcConfig {
  std::string Host;      // "host"
  int64_t Port = 0;      // "port"
  GrpcHealth Health;     // "health"
  int64_t WaitTime = 0;  // "waitTime", seconds
  // "maxMessageSize", MiB: the largest request the driver handles from the gateway; 0 means
  // kDefaultMaxMessageSizeMiB. Larger requests are answered with an error.
  int64_t MaxMessageSize = 0;
  tls::Config TLS{};  // "tls": the link over TLS (gRPC SSL credentials)
};

inline constexpr int64_t kDefaultMaxMessageSizeMiB = 64;

// GrpcConfig::MaxMessageSize in bytes, the default applied; at most 1 GiB, where gRPC's own
// message sizes end.
inline int64_t MaxMessageBytes(const GrpcConfig& g) {
  const int64_t mib = g.MaxMessageSize > 0 ? g.MaxMessageSize : kDefaultMaxMessageSizeMiB;
  return (mib > 1024 ? 1024 : mib) << 20;
}

struct DriverConfig {
  std::string ID;        // "driver.id"
  std::string Name;      // "driver.name"
  uint64_t Timeout = 0;  // "driver.timeout", seconds
};

struct Config {
  std::string ServiceID;  // "serviceId"
  std::string Project;    // "project"
  DriverConfig Driver;    // "driver"
  GrpcConfig DriverGrpc;  // "driverGrpc"
  logger::Config Log;     // "log"
  mq::Config MQ;          // "mq"

  // "groupId": replaced at run time by the start stream; read and written atomically.
  std::string GroupID() const;
  void SetGroupID(std::string group);

 private:
  std::atomic<std::shared_ptr<const std::string>> groupId_{std::make_shared<const std::string>()};
};

// The process-wide record.
extern Config Cfg;

// "%v"/"%+v" text of the record (Go's struct form, "%+v" with field names); the passwords and
// the TLS keys' passphrases are masked, so the record can be logged as it is.
std::string FormatValue(const Config& c, bool plus);

}  // namespace sdk
