// ScriptTester: runs datagrams through a data-processing script the way the driver does, without a
// socket, a gateway or a broker.
//
// It builds what a start request builds (the device registry of the instance configuration, the
// compiled script, a UDP server that is never started) and, per datagram, does what the server's
// datagram loop does: the handler in a pooled VM, the records mapped to points, each point through
// the application's real WritePoints onto a queue that only keeps the messages. Every log record
// written meanwhile is collected with the datagram. Datagrams go through one after another in the
// same VM, so a script that keeps state between datagrams behaves as it would in the driver.
//
// The tester replaces the process logger for its lifetime; one tester at a time per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "driver/datagram_json.h"
#include "driver/instance_config.h"
#include "driver/parse_result.h"
#include "driver/udp_addr.h"
#include "mq/mq.h"
#include "script_tester/log_collector.h"
#include "sdk/entity/entities.h"

namespace brisklet::scripttester {

struct Setup {
  std::string script;                             // the script's source
  std::optional<driver::DriverInstance> instance; // nullopt: no devices are configured
  std::string project = "default";                // the "project" setting, a topic segment
  std::string group;                              // the "groupId" setting, shown in log records
  std::chrono::seconds timeout{5};                // script.timeout; 0: no limit
  size_t maxRecords = 1000;                       // script.maxRecords; 0: no limit
  logger::LogLevel logLevel = 4;                  // the log.level numbers: 5 adds debug lines
};

using Published = driver::PublishedMessage;

struct DatagramReport {
  driver::UdpAddr sender;
  std::vector<uint8_t> data;
  std::vector<driver::ParseResult> records;  // as the handler returned them (decoded)
  std::vector<entity::Point> points;         // what the records became
  std::vector<Published> published;          // one per point WritePoints accepted
  std::vector<LogLine> log;                  // every record logged meanwhile, in order
  std::string error;                         // what dropped the datagram, or empty
  size_t failedWrites = 0;                   // points WritePoints refused
};

class ScriptTester {
 public:
  // Compiles the script and builds the registry. The error is the driver's own for a start
  // request with this script ("数据处理脚本不能为空", "编译数据处理脚本失败, %+v").
  static common::Result<std::unique_ptr<ScriptTester>> New(Setup setup);
  ~ScriptTester();
  ScriptTester(const ScriptTester&) = delete;
  ScriptTester& operator=(const ScriptTester&) = delete;

  // The records logged while the configuration was read (duplicate custom ids, empty tables).
  std::vector<LogLine> TakeSetupLog();
  // Number of devices the registry holds, over all tables.
  size_t DeviceCount() const;
  bool HasInstance() const;

  // One datagram, as the server's loop handles it.
  DatagramReport Run(const driver::UdpAddr& sender, std::span<const uint8_t> data);

  // From the next datagram on, the scripts see `unixMillis` as the current time and points
  // without a time of their own are published with it; nullopt: the system clock again.
  void SetClock(std::optional<int64_t> unixMillis);
  // Drops the VMs and the context store: the next datagram meets the script as a newly started
  // driver would, with nothing kept from earlier ones.
  void Fresh();

 private:
  struct Parts;
  explicit ScriptTester(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace brisklet::scripttester
