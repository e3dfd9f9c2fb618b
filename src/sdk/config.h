// The settings record, loaded once by the entry point (settings.h) and handed by const reference
// to whatever needs a setting. It is never changed after loading, so any thread reads it without
// locking. What changes at run time lives in holders of its own: the group id (group_id.h) and the
// log level (the process logger's level variable).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "mq/factory/factory.h"
#include "tls/config.h"

namespace brisklet::sdk {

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

// Settings section "server": the UDP server.
struct ServerConfig {
  // "port": the UDP port when the environment variable CONFIG_PORT names none. Converted when the
  // settings load, but a value that does not convert is reported only where the port is settled
  // (entry/listen_port.h): with CONFIG_PORT set the setting is never used, and must not stop a
  // start. Empty when the key is set nowhere.
  common::Result<std::optional<uint64_t>> Port = std::optional<uint64_t>();
  // "readBuffer": the receive buffer asked of the kernel, bytes; 0 keeps the kernel's default. The
  // default holds about a second of a busy stream while a new configuration is read.
  uint64_t ReadBuffer = uint64_t{4} << 20;
  // "batchWindow", ms: the most a datagram may wait on the script thread for the ones after it, so
  // that a round of several shares one wake-up and one write to the broker; 0: handled as it
  // comes (driver/script_thread.h).
  uint64_t BatchWindow = 2;
};

// script.memoryLimit, MiB. Loading refuses values below the minimum, since every VM needs a few MiB
// for its libraries.
inline constexpr uint64_t kDefaultScriptMemoryMiB = 256;
inline constexpr uint64_t kMinScriptMemoryMiB = 16;

// Settings section "script": the data-processing script and its engine.
struct ScriptConfig {
  // "timeout": longest a handler call may run, seconds; 0: no limit (a negative value is refused
  // when the settings load).
  int64_t Timeout = 0;
  // "memoryLimit", MiB: the most memory the scripts of one script thread may hold (at least
  // kMinScriptMemoryMiB).
  uint64_t MemoryLimit = kDefaultScriptMemoryMiB;
  // "maxRecords": most records one datagram's result may hold; 0: no limit.
  uint64_t MaxRecords = 0;
  // "modulePaths": the folders `require` may load modules from. When the setting is absent the
  // load fills in "node_modules" in the working folder and next to the settings folder.
  std::vector<std::string> ModulePaths;
};

// ScriptConfig::MemoryLimit in bytes (the MiB capped where the shift would overflow).
inline uint64_t ScriptMemoryLimitBytes(const ScriptConfig& s) {
  return std::min<uint64_t>(s.MemoryLimit, uint64_t{1} << 32) << 20;
}

// Settings section "store": the bounds of the scripts' shared context store, over all its
// contexts together.
struct StoreConfig {
  // "maxBytes": most bytes the entries may be accounted at (keys, values as put, bookkeeping);
  // 0: no limit.
  uint64_t MaxBytes = 0;
  // "maxEntries": most keys the contexts may hold together; 0: no limit.
  uint64_t MaxEntries = 0;
};

// Settings section "ops": the operations endpoints.
struct OpsConfig {
  // "listen": the metrics and health endpoint's address; empty: switched off.
  std::string Listen;
  // "pprofListen": the profiling endpoint's address, used when Config::Pprof turns it on.
  std::string PprofListen = "127.0.0.1:10062";
  // "debugToken": the bearer token the /debug/ routes want when Listen is not on loopback; empty:
  // those routes are off there. A secret.
  std::string DebugToken;
};

// Settings section "debug.capture": captures of received datagrams into pcap files, started on
// the operations endpoint (POST /debug/capture).
struct CaptureConfig {
  // "folder": where the capture files go; empty: captures are off.
  std::string Folder;
  // "fileBytes": a capture file's size at which the next one is begun.
  uint64_t FileBytes = 64u << 20;
  // "files": capture files the folder keeps; the oldest goes first.
  uint64_t Files = 10;
};

// Settings section "debug": what the device view and the live taps of the operations endpoint
// may hold, and its captures.
struct DebugConfig {
  // "viewBytes": most bytes the device view's kept details take.
  uint64_t ViewBytes = 4 << 20;
  // "maxTaps": live taps open at once.
  uint64_t MaxTaps = 4;
  CaptureConfig Capture;  // "capture"
};

// The members' own initial values are what a record nobody loaded (tests, tools) stands for; a
// load sets every field from the settings' sources and their built-in defaults.
struct Config {
  std::string ServiceID;  // "serviceId"
  std::string Project;    // "project"
  DriverConfig Driver;    // "driver"
  GrpcConfig DriverGrpc;  // "driverGrpc"
  logger::Config Log;     // "log"
  mq::Config MQ;          // "mq"
  ServerConfig Server;    // "server"
  ScriptConfig Script;    // "script"
  StoreConfig Store;      // "store"
  OpsConfig Ops;          // "ops"
  DebugConfig Debug;      // "debug"
  bool Pprof = false;     // "pprof": serve the profiling endpoint on Ops.PprofListen
};

// "%v"/"%+v" text of the record with the group id of the moment (Go's struct form, "%+v" with
// field names), as the debug line "配置: %+v" shows it; the passwords and the TLS keys'
// passphrases are masked, so the record can be logged as it is. The sections server, script and
// ops and the key pprof are not part of it.
struct ConfigDump {
  const Config& config;
  std::string group;
};
std::string FormatValue(const ConfigDump& d, bool plus);

}  // namespace brisklet::sdk
