/*
 * Holds the program's settings as rows of constant data and works on them: it hands out the whole
 * table, finds a row by key, and tells whether a converted value is one the row allows. A row
 * joins a key to a Destination, whose kind says which member of Converted carries the value and
 * whose two functions write and show the field in LoadedSettings. CheckAllowed expects a value
 * already converted to that kind and stores nothing, while a row's set function looks at neither
 * range nor choices, so a load needs both calls to enforce a row. The rows are never modified, and
 * the pointers and spans handed out refer to them directly, without a copy.
 */
#include "sdk/settings_table.h"

#include "sdk/settings_convert.h"
#include "sdk/settings_defaults.h"

namespace brisklet::sdk::settings {

namespace {

// server.port keeps a value that does not convert for the place that settles the port: with
// CONFIG_PORT set the setting is never used, and must not stop a start.
constexpr Destination kServerPort{Kind::Uint,
                                  [](LoadedSettings& l, const Converted& v) -> std::string {
                                    // The error is tested before v.present, so a value that failed
                                    // to convert is kept as a failure and cannot pass for a
                                    // setting that is absent. The field thus has three states: an
                                    // error, no value, or a number.
                                    if (!v.error.empty()) {
                                      // The conversion error is stored in the field itself, so the
                                      // text is still there for the code that later needs the
                                      // port.
                                      l.config.Server.Port = common::Error::New(v.error);
                                    } else {
                                      // The explicit std::optional<uint64_t> gives both arms of
                                      // the conditional a common type; a bare v.u and std::nullopt
                                      // have none. The row carries no kPort range, so a number
                                      // such as 70000 is stored here as it was read.
                                      l.config.Server.Port = v.present ? std::optional<uint64_t>(v.u) : std::nullopt;
                                    }
                                    // Success is reported even when an error was stored, because a
                                    // text returned from a set function means that the value could
                                    // not be stored.
                                    return "";
                                  },
                                  [](const LoadedSettings& l, Style) -> std::string {
                                    // The style is ignored: the row has no dump name, so it is not
                                    // part of the debug dump, and the plain number serves for the
                                    // listing.
                                    const auto& p = l.config.Server.Port;
                                    // The result must be known to hold a value before the optional
                                    // inside it is read. A failed conversion shows as empty text,
                                    // the same as an absent port; the error text itself is not
                                    // shown here.
                                    if (!p.ok()) return "";
                                    // There are two layers to unwrap: the first star reaches the
                                    // optional, the second the number. has_value() has to come
                                    // first, since reading an empty optional is undefined
                                    // behaviour.
                                    return p->has_value() ? std::to_string(**p) : "";
                                  }};

// The choice arrays stand at namespace scope because Setting::choices is a span that points at
// them and copies nothing; an array with a shorter life would leave the row dangling. Their order
// is the order in which an error text lists them. The entries are in lower case, but a match in
// another case does not rewrite the value: CheckAllowed accepts "Kafka" for mq.type and leaves it
// as written.
constexpr const char* kTransports[] = {"mqtt", "rabbit", "kafka"};
// The row using these does not ask for AnyCase, so the comparison is exact: "json" is accepted and
// "JSON" is refused.
constexpr const char* kLogFormats[] = {"json", "text"};
constexpr const char* kLogOutputs[] = {"stdout", "stderr", "file"};
// Choices are text even for a numeric field, since CheckAllowed turns the converted number back
// into decimal text before comparing. A QoS of 2 becomes "2", matches neither entry and is
// refused.
constexpr const char* kQos[] = {"0", "1"};
constexpr const char* kMqttVersions[] = {"3", "4"};

// With an error text of its own, the range gives the same message at both ends: 0 and 70000 are
// both reported as not being a port. server.port does not use it, because its value is judged
// elsewhere.
constexpr Range kPort{1, 65535, "%d is not a port (1-65535)"};
// Only the lower end is set; the upper one stays at the largest int64_t. Zero passes and is stored
// as zero: the rows using this range document what 0 stands for (10, 3, 5 and 64), and nothing in
// the table makes that replacement. For an unsigned field a minimum of 0 tests nothing, as such a
// value cannot be below it.
constexpr Range kNotNegative{0};

// The seven keys of a "tls" section.
#define BRISKLET_TLS_ROWS(prefix, path, dump, peer)                                                              \
  Row(prefix ".enabled", BRISKLET_SETTING_FIELD(path.Enabled), "false",                                          \
      "connect to the " peer " over TLS (1.2 or later)")                                                         \
      .Dump(dump ".Enabled"),                                                                                    \
      Row(prefix ".caFile", BRISKLET_SETTING_FIELD(path.CAFile), "",                                             \
          "PEM file of the CAs that sign the " peer "'s certificate; empty: the system's CAs")                   \
          .Dump(dump ".CAFile"),                                                                                 \
      Row(prefix ".certFile", BRISKLET_SETTING_FIELD(path.CertFile), "",                                         \
          "this client's certificate (chain), PEM, for mutual TLS; with keyFile")                                \
          .Dump(dump ".CertFile"),                                                                               \
      Row(prefix ".keyFile", BRISKLET_SETTING_FIELD(path.KeyFile), "", "the private key of certFile, PEM")       \
          .Dump(dump ".KeyFile"),                                                                                \
      Row(prefix ".keyPassword", BRISKLET_SETTING_FIELD(path.KeyPassword), "", "passphrase of an encrypted key") \
          .Secret()                                                                                              \
          .Dump(dump ".KeyPassword"),                                                                            \
      Row(prefix ".serverName", BRISKLET_SETTING_FIELD(path.ServerName), "",                                     \
          "the name the " peer "'s certificate must carry (and the SNI sent); empty: the host dialled")          \
          .Dump(dump ".ServerName"),                                                                             \
      Row(prefix ".verify", BRISKLET_SETTING_FIELD(path.Verify), "true",                                         \
          "check the " peer "'s certificate (chain, dates, name); false: for tests only")                        \
          .Dump(dump ".Verify")

// A null default and an empty one differ: null means the row supplies no value at all, while "" is
// a value, the empty text. Each chained call returns a changed copy of the row, so the order of
// the calls does not matter, but a call left out leaves its flag off; a password row without
// Secret() would not be marked for hiding. A braced range is read by position as min, max, error,
// note, so a note without an error needs the nullptr before it. Keys must be unique regardless of
// case, since FindSetting stops at the first match.
const Setting kTable[] = {
    Row("serviceId", BRISKLET_SETTING_FIELD(config.ServiceID), nullptr, "service id; required (flag --serviceId)")
        .Dump("ServiceID"),
    Row("groupId", BRISKLET_SETTING_FIELD(groupId), nullptr,
        "group id; the platform may replace it at run time (flag --groupId)")
        .Dump("GroupID"),
    Row("project", BRISKLET_SETTING_FIELD(config.Project), nullptr,
        "project id, used in queue topics (flag --project, default \"default\")")
        .Dump("Project"),
    Row("driver.id", BRISKLET_SETTING_FIELD(config.Driver.ID), nullptr, "driver type id; required").Dump("Driver.ID"),
    Row("driver.name", BRISKLET_SETTING_FIELD(config.Driver.Name), nullptr, "driver display name; required")
        .Dump("Driver.Name"),
    Row("driver.timeout", BRISKLET_SETTING_FIELD(config.Driver.Timeout), "600",
        "seconds allowed for each gateway request (for a start request, from when it is applied)")
        .Dump("Driver.Timeout"),

    Row("driverGrpc.host", BRISKLET_SETTING_FIELD(config.DriverGrpc.Host), kDefaultGatewayHost, "driver gateway host")
        .Dump("DriverGrpc.Host"),
    Row("driverGrpc.port", BRISKLET_SETTING_FIELD(config.DriverGrpc.Port), "9224", "driver gateway port", kPort)
        .Dump("DriverGrpc.Port"),
    Row("driverGrpc.health.requestTime", BRISKLET_SETTING_FIELD(config.DriverGrpc.Health.RequestTime), "10",
        "seconds between health checks (0 means 10)", kNotNegative)
        .Dump("DriverGrpc.Health.RequestTime"),
    Row("driverGrpc.health.retry", BRISKLET_SETTING_FIELD(config.DriverGrpc.Health.Retry), "3",
        "failed health checks before the link restarts (0 means 3)", kNotNegative)
        .Dump("DriverGrpc.Health.Retry"),
    Row("driverGrpc.waitTime", BRISKLET_SETTING_FIELD(config.DriverGrpc.WaitTime), "5",
        "seconds between background loop cycles, and the least time between two restarts of the link (0 means 5)",
        kNotNegative)
        .Dump("DriverGrpc.WaitTime"),
    Row("driverGrpc.maxMessageSize", BRISKLET_SETTING_FIELD(config.DriverGrpc.MaxMessageSize), "64",
        "MiB: the largest request the driver handles from the gateway; larger ones are answered with an error (0 means "
        "64)",
        kNotNegative)
        .Dump("DriverGrpc.MaxMessageSize"),
    BRISKLET_TLS_ROWS("driverGrpc.tls", config.DriverGrpc.TLS, "DriverGrpc.TLS", "gateway"),

    Row("server.port", kServerPort, nullptr, "UDP port (1-65535) when the environment variable CONFIG_PORT gives none")
        .Deferred(),
    Row("server.readBuffer", BRISKLET_SETTING_FIELD(config.Server.ReadBuffer), "4194304",
        "UDP receive buffer asked of the kernel, bytes; 0: the kernel's default. What the kernel drops when it is "
        "full is logged at most every 10 s"),
    Row("server.batchWindow", BRISKLET_SETTING_FIELD(config.Server.BatchWindow), "2",
        "ms a datagram may wait for the ones after it, so that a steady stream is read and published in rounds "
        "of several (one wake-up, one write to the broker each); 0: each is handled as it comes",
        {0, 50, "%d ms is more than 50"}),
    Row("script.timeout", BRISKLET_SETTING_FIELD(config.Script.Timeout), "5",
        "seconds one run of the data-processing script may take; 0: no limit",
        {0, INT64_MAX, nullptr, " (0 means no limit)"}),
    Row("script.memoryLimit", BRISKLET_SETTING_FIELD(config.Script.MemoryLimit), "256",
        "MiB the scripts of the script thread may hold (objects, array elements, buffer contents, strings)",
        {int64_t{kMinScriptMemoryMiB}, INT64_MAX, nullptr, " (MiB)"}),
    Row("script.modulePaths", BRISKLET_SETTING_FIELD(config.Script.ModulePaths), nullptr,
        "folders require() may load modules from (a list, or one comma-separated text); unset: node_modules of the "
        "working folder and next to the settings folder"),
    Row("script.maxRecords", BRISKLET_SETTING_FIELD(config.Script.MaxRecords), "1000",
        "records one datagram's result may hold; 0: no limit"),
    Row("store.maxBytes", BRISKLET_SETTING_FIELD(config.Store.MaxBytes), "268435456",
        "bytes the context store's entries may take, all contexts together (keys, values as put, about 192 "
        "bytes of bookkeeping each); 0: no limit"),
    Row("store.maxEntries", BRISKLET_SETTING_FIELD(config.Store.MaxEntries), "1000000",
        "keys the context store may hold, all contexts together; 0: no limit"),
    Row("pprof", BRISKLET_SETTING_FIELD(config.Pprof), "false", "serve the profiling endpoint on ops.pprofListen"),
    Row("ops.listen", BRISKLET_SETTING_FIELD(config.Ops.Listen), "127.0.0.1:10063",
        "metrics and health endpoint, host:port; empty: off")
        .JoinsList(),
    Row("ops.pprofListen", BRISKLET_SETTING_FIELD(config.Ops.PprofListen), "127.0.0.1:10062",
        "where the profiling endpoint listens when pprof is true")
        .JoinsList(),
    Row("ops.debugToken", BRISKLET_SETTING_FIELD(config.Ops.DebugToken), nullptr,
        "bearer token of the /debug/ routes when ops.listen is not on loopback; unset: those routes are off there")
        .Secret(),
    Row("debug.viewBytes", BRISKLET_SETTING_FIELD(config.Debug.ViewBytes), "4194304",
        "bytes the device view (/debug/devices) may keep of recent datagrams; going over removes the oldest "
        "successes first, failures last",
        {4096, INT64_MAX, nullptr, " (bytes)"}),
    Row("debug.maxTaps", BRISKLET_SETTING_FIELD(config.Debug.MaxTaps), "4",
        "live taps (/debug/tap) open at once; one more is refused with 429",
        {1, 64, nullptr, ""}),
    Row("debug.capture.folder", BRISKLET_SETTING_FIELD(config.Debug.Capture.Folder), "",
        "folder the captures of POST /debug/capture write their pcap files into; empty: captures are off"),
    Row("debug.capture.fileBytes", BRISKLET_SETTING_FIELD(config.Debug.Capture.FileBytes), "67108864",
        "bytes a capture file grows to before the next one is begun", {4096, INT64_MAX, nullptr, " (bytes)"}),
    Row("debug.capture.files", BRISKLET_SETTING_FIELD(config.Debug.Capture.Files), "10",
        "capture files the capture folder keeps; the oldest goes first", {1, 100000, nullptr, ""}),

    Row("log.level", BRISKLET_SETTING_FIELD(config.Log.level), "4",
        "lines written: 0-2 error, 3 warning, 4 info, 5 debug",
        {0, 5, "%d is not a log level (0-2 error, 3 warning, 4 info, 5 debug)"})
        .Dump("Log.Level"),
    Row("log.format", BRISKLET_SETTING_FIELD(config.Log.format), "json", "the form of the log lines")
        .Choices(kLogFormats)
        .Dump("Log.Format"),
    Row("log.output", BRISKLET_SETTING_FIELD(config.Log.output), "stdout", "where the log lines go")
        .Choices(kLogOutputs)
        .Dump("Log.Output"),
    Row("log.outputFile", BRISKLET_SETTING_FIELD(config.Log.outputFile), nullptr,
        "log file when log.output is file; its folder must exist and be writable")
        .Dump("Log.OutputFile"),
    Row("log.rotationSize", BRISKLET_SETTING_FIELD(config.Log.rotationSize), "0",
        "megabytes before the log file rotates (0 means 100)")
        .Dump("Log.RotationSize"),
    Row("log.rotationCount", BRISKLET_SETTING_FIELD(config.Log.rotationCount), "0", "rotated log files kept; 0: all")
        .Dump("Log.RotationCount"),
    Row("log.maxAge", BRISKLET_SETTING_FIELD(config.Log.maxAge), "0", "days rotated log files are kept; 0: forever")
        .Dump("Log.MaxAge"),
    Row("log.rotationTime", BRISKLET_SETTING_FIELD(config.Log.rotationTime), "0", "accepted; rotation is by size")
        .Dump("Log.RotationTime"),
    Row("log.repeatBurst", BRISKLET_SETTING_FIELD(config.Log.repeatBurst), "5",
        "repeated warnings of one cause written in full per interval; 0: all")
        .Dump("Log.RepeatBurst"),
    Row("log.repeatInterval", BRISKLET_SETTING_FIELD(config.Log.repeatInterval), "60",
        "seconds of that interval; 0: every line is written")
        .Dump("Log.RepeatInterval"),
    Row("log.syslog.serviceName", BRISKLET_SETTING_FIELD(config.Log.syslog.serviceName), nullptr,
        "the log's service name: project, serviceId and driver.id joined with dashes")
        .Dump("Log.Syslog.ServiceName")
        .Derived("project, serviceId and driver.id"),
    Row("log.syslog.projectId", BRISKLET_SETTING_FIELD(config.Log.syslog.projectId), nullptr,
        "the log's project id, that of project")
        .Dump("Log.Syslog.ProjectId")
        .Derived("project"),

    Row("mq.type", BRISKLET_SETTING_FIELD(config.MQ.Type), "mqtt", "the message queue the points go to (any case)")
        .Choices(kTransports)
        .AnyCase()
        .Dump("MQ.Type"),
    Row("mq.maxMessageSize", BRISKLET_SETTING_FIELD(config.MQ.MaxMessageSize), "1048576",
        "largest point message published, bytes; 0: no limit")
        .Dump("MQ.MaxMessageSize"),
    Row("mq.buffer.messages", BRISKLET_SETTING_FIELD(config.MQ.Buffer.Messages), "200000",
        "points that may wait while the broker cannot take them; 0: no buffer")
        .Dump("MQ.Buffer.Messages"),
    Row("mq.buffer.bytes", BRISKLET_SETTING_FIELD(config.MQ.Buffer.Bytes), "33554432",
        "bytes those points may take; when full, the oldest are dropped")
        .Dump("MQ.Buffer.Bytes"),
    Row("mq.buffer.drainRate", BRISKLET_SETTING_FIELD(config.MQ.Buffer.DrainRate), "1000",
        "after an outage, the backlog leaves at this many points per second at the least, at three "
        "times the incoming rate when that is more; 0: unpaced")
        .Dump("MQ.Buffer.DrainRate"),
    Row("mq.buffer.path", BRISKLET_SETTING_FIELD(config.MQ.Buffer.Path), "",
        "folder where points wait on disk once the memory buffer is full, and across restarts; empty: "
        "memory only")
        .Dump("MQ.Buffer.Path"),
    Row("mq.buffer.maxDiskBytes", BRISKLET_SETTING_FIELD(config.MQ.Buffer.MaxDiskBytes), "1073741824",
        "bytes the points on disk may take; when full, the oldest segment is dropped")
        .Dump("MQ.Buffer.MaxDiskBytes"),
    Row("mq.buffer.sync", BRISKLET_SETTING_FIELD(config.MQ.Buffer.Sync), "1000",
        "when points on disk are synced: batch (every write), milliseconds between syncs, or never")
        .Dump("MQ.Buffer.Sync"),
    Row("mq.mqtt.host", BRISKLET_SETTING_FIELD(config.MQ.MQTT.Host), kDefaultMqttHost, "MQTT broker host")
        .Dump("MQ.MQTT.Host"),
    Row("mq.mqtt.port", BRISKLET_SETTING_FIELD(config.MQ.MQTT.Port), "1883",
        "MQTT broker port; 8883 with TLS when set nowhere", kPort)
        .Dump("MQ.MQTT.Port"),
    // The platform's brokers ship with these accounts; they stay overridable settings.
    Row("mq.mqtt.username", BRISKLET_SETTING_FIELD(config.MQ.MQTT.Username), "admin",
        "MQTT login; default: the platform broker's account")
        .Dump("MQ.MQTT.Username"),
    Row("mq.mqtt.password", BRISKLET_SETTING_FIELD(config.MQ.MQTT.Password), "qarvel",
        "MQTT password; default: that of the platform broker's account")
        .Secret()
        .Dump("MQ.MQTT.Password"),
    Row("mq.mqtt.keepAlive", BRISKLET_SETTING_FIELD(config.MQ.MQTT.KeepAlive), "60", "MQTT keep-alive, seconds")
        .Dump("MQ.MQTT.KeepAlive"),
    Row("mq.mqtt.connectTimeout", BRISKLET_SETTING_FIELD(config.MQ.MQTT.ConnectTimeout), "20",
        "MQTT connect timeout, seconds")
        .Dump("MQ.MQTT.ConnectTimeout"),
    Row("mq.mqtt.protocolVersion", BRISKLET_SETTING_FIELD(config.MQ.MQTT.ProtocolVersion), "4",
        "3 = MQTT 3.1, 4 = MQTT 3.1.1")
        .Choices(kMqttVersions)
        .Dump("MQ.MQTT.ProtocolVersion"),
    Row("mq.mqtt.qos", BRISKLET_SETTING_FIELD(config.MQ.MQTT.Qos), "0",
        "QoS of point messages, 0 or 1 (1: delivered at the broker's PUBACK, sent again after a reconnect)")
        .Choices(kQos)
        .Dump("MQ.MQTT.Qos"),
    BRISKLET_TLS_ROWS("mq.mqtt.tls", config.MQ.MQTT.TLS, "MQ.MQTT.TLS", "MQTT broker"),
    Row("mq.rabbit.host", BRISKLET_SETTING_FIELD(config.MQ.Rabbit.Host), kDefaultRabbitHost, "RabbitMQ broker host")
        .Dump("MQ.Rabbit.Host"),
    Row("mq.rabbit.port", BRISKLET_SETTING_FIELD(config.MQ.Rabbit.Port), "5672",
        "RabbitMQ broker port; 5671 with TLS when set nowhere", kPort)
        .Dump("MQ.Rabbit.Port"),
    Row("mq.rabbit.username", BRISKLET_SETTING_FIELD(config.MQ.Rabbit.Username), "admin",
        "RabbitMQ login; default: the platform broker's account")
        .Dump("MQ.Rabbit.Username"),
    Row("mq.rabbit.password", BRISKLET_SETTING_FIELD(config.MQ.Rabbit.Password), "qarvel",
        "RabbitMQ password; default: that of the platform broker's account")
        .Secret()
        .Dump("MQ.Rabbit.Password"),
    Row("mq.rabbit.vHost", BRISKLET_SETTING_FIELD(config.MQ.Rabbit.VHost), nullptr, "RabbitMQ virtual host")
        .Dump("MQ.Rabbit.VHost"),
    Row("mq.rabbit.exchange", BRISKLET_SETTING_FIELD(config.MQ.Rabbit.Exchange), nullptr, "RabbitMQ exchange")
        .Dump("MQ.Rabbit.Exchange"),
    Row("mq.rabbit.queue", BRISKLET_SETTING_FIELD(config.MQ.Rabbit.Queue), nullptr, "RabbitMQ queue")
        .Dump("MQ.Rabbit.Queue"),
    Row("mq.rabbit.confirm", BRISKLET_SETTING_FIELD(config.MQ.Rabbit.Confirm), "false",
        "publisher confirms: a point counts as delivered once RabbitMQ confirmed it")
        .Dump("MQ.Rabbit.Confirm"),
    BRISKLET_TLS_ROWS("mq.rabbit.tls", config.MQ.Rabbit.TLS, "MQ.Rabbit.TLS", "RabbitMQ broker"),
    Row("mq.kafka.brokers", BRISKLET_SETTING_FIELD(config.MQ.Kafka.Brokers), kDefaultKafkaBroker,
        "Kafka bootstrap brokers, host:port")
        .Dump("MQ.Kafka.Brokers"),
    Row("mq.kafka.version", BRISKLET_SETTING_FIELD(config.MQ.Kafka.Version), nullptr, "Kafka protocol version")
        .Dump("MQ.Kafka.Version"),
    Row("mq.kafka.groupID", BRISKLET_SETTING_FIELD(config.MQ.Kafka.GroupID), nullptr, "Kafka consumer group")
        .Dump("MQ.Kafka.GroupID"),
    Row("mq.kafka.clientID", BRISKLET_SETTING_FIELD(config.MQ.Kafka.ClientID), nullptr, "Kafka client id")
        .Dump("MQ.Kafka.ClientID"),
    Row("mq.kafka.maxOpenRequests", BRISKLET_SETTING_FIELD(config.MQ.Kafka.MaxOpenRequests), nullptr,
        "Kafka requests in flight per connection")
        .Dump("MQ.Kafka.MaxOpenRequests"),
    Row("mq.kafka.balancer", BRISKLET_SETTING_FIELD(config.MQ.Kafka.Balancer), nullptr, "Kafka partitioner")
        .Dump("MQ.Kafka.Balancer"),
    Row("mq.kafka.partition", BRISKLET_SETTING_FIELD(config.MQ.Kafka.Partition), nullptr,
        "Kafka partition; absent: chosen by the balancer")
        .Dump("MQ.Kafka.Partition"),
    Row("mq.kafka.autoCommit", BRISKLET_SETTING_FIELD(config.MQ.Kafka.AutoCommit), nullptr, "Kafka auto commit")
        .Dump("MQ.Kafka.AutoCommit"),
    BRISKLET_TLS_ROWS("mq.kafka.tls", config.MQ.Kafka.TLS, "MQ.Kafka.TLS", "Kafka broker"),
};

#undef BRISKLET_TLS_ROWS

}  // namespace

// The views returned point at string literals and stay valid for the whole run.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Text:
      return "text";
    case Kind::List:
      return "list";
    case Kind::Int:
    // An optional kind shares the name of its plain one, so the name does not tell that the value
    // may be absent.
    case Kind::OptInt:
      return "integer";
    case Kind::Uint:
      return "unsigned integer";
    case Kind::Bool:
    case Kind::OptBool:
      return "boolean";
  }
  // Reached only by a value outside the enumerators. As the switch has no default label, a
  // compiler can warn when a new Kind is added without a name.
  return "";
}

// The span views the table in place, in the order the rows are written, so a listing that walks it
// keeps the sections together.
std::span<const Setting> Table() { return kTable; }

// Compares whole keys, row by row, and returns a pointer into the table, or null when no row
// matches; callers must test for null. "MQ.MQTT.HOST" finds mq.mqtt.host, whereas the section name
// "mq.mqtt" and the underscore form "MQ_MQTT_HOST" find nothing.
const Setting* FindSetting(std::string_view key) {
  std::string lower = ToLower(key);
  for (const Setting& s : kTable) {
    // The row's key is lowered too, because the table keeps the documented spelling, such as
    // driverGrpc.maxMessageSize; comparing it unlowered would miss every key with a capital in it.
    if (ToLower(s.key) == lower) return &s;
  }
  return nullptr;
}

// Tests the range first and then the choices, and returns the first problem found, or empty text
// when the value is allowed. The row's kind decides which member of v is read, so v must have been
// converted for this same row: the members of other kinds may still hold their zeros.
std::string CheckAllowed(const Setting& s, const Converted& v) {
  // An absent value has zeros and empty text in its members. Without this return, a range starting
  // at 1 or a list of choices would refuse a setting that nobody gave.
  if (!v.present) return "";
  const Range& r = s.range;
  // An optional integer is tested like a plain one, since the absent case has already returned.
  const bool isInt = s.to.kind == Kind::Int || s.to.kind == Kind::OptInt;
  // Text, lists and booleans skip the range altogether, so a Range on such a row would have no
  // effect.
  if (isInt || s.to.kind == Kind::Uint) {
    // A signed minimum must be positive before it is cast to unsigned. The default minimum would
    // become 9223372036854775808 and make every ordinary value look too small. With debug.maxTaps
    // the minimum is 1, so a value of 0 is below it.
    const bool below = isInt ? v.i < r.min : (r.min > 0 && v.u < static_cast<uint64_t>(r.min));
    // The same guard serves the upper end, where a negative maximum would turn into a huge number.
    // The default maximum still counts for unsigned fields: a value of 9223372036854775808 is
    // refused even when the row names no range, because it is one more than the largest int64_t.
    const bool above = isInt ? v.i > r.max : (r.max >= 0 && v.u > static_cast<uint64_t>(r.max));
    if (below || above) {
      // The number is printed from the member it was tested in. An unsigned value above the signed
      // range would come out wrong if it went through v.i.
      std::string value = isInt ? std::to_string(v.i) : std::to_string(v.u);
      // The row's own text replaces the generic ones for both ends, but the note is still
      // appended. For log.level, 7 gives "7 is not a log level" and the list of levels.
      if (r.error) return common::Format(r.error, value) + r.note;
      // For debug.maxTaps, 65 gives "65 is above the largest value, 64". Once this test is past,
      // the value can only be below the minimum.
      if (above) return common::Format("%s is above the largest value, %d", value, r.max) + r.note;
      // Only signed fields get here with a minimum of 0, since the unsigned test requires a
      // minimum greater than 0. For them, below 0 simply means negative, which reads better than
      // naming a limit of 0.
      if (r.min == 0) return value + " is negative" + r.note;
      // The note supplies the unit: for debug.viewBytes, 1000 gives "1000 is below the smallest
      // limit, 4096 (bytes)".
      return common::Format("%s is below the smallest limit, %d", value, r.min) + r.note;
    }
  }
  if (s.choices.empty()) return "";
  // A number is compared in the decimal form of its converted value, not as it was written in the
  // source; other kinds are compared by v.text.
  std::string text = isInt ? std::to_string(v.i) : s.to.kind == Kind::Uint ? std::to_string(v.u) : v.text;
  std::string list;
  for (const char* c : s.choices) {
    // Both sides are lowered just for the comparison, so that text keeps its original case for the
    // error below. The choice is a C string, but comparing it with a std::string compares the
    // characters, not the pointers.
    if (s.choicesAnyCase ? ToLower(text) == ToLower(c) : text == c) return "";
    // The list for the message grows during the same pass that looks for a match. A match returns
    // early and drops it, so it is complete exactly when it is needed, after the last choice has
    // failed.
    list += (list.empty() ? "" : ", ") + std::string(c);
  }
  // For mq.type, "nats" gives "nats" in quotes followed by: is not one of mqtt, rabbit, kafka. The
  // quotes keep an empty value visible. The range's note is not added here.
  return common::Format("\"%s\" is not one of %s", text, list);
}

}  // namespace brisklet::sdk::settings
