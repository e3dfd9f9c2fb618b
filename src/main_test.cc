// The brisklet executable as a user runs it: settings failures, the port rules and start-up up to
// the application object, each in a child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/settings.h"
#include "sdk/settings_table.h"
#include "support/process.h"

namespace brisklet {
namespace {

using testsupport::RunResult;
using testsupport::TempDir;

// Variables that would change the outcome if the machine happened to set them.
const std::vector<std::string> kCleared = {
    "CONFIG_PORT", "SERVER.PORT", "PPROF",      "PROJECT",   "SERVICEID",   "DRIVER.ID",  "DRIVER.NAME",
    "LOG.LEVEL",   "MQ.TYPE",     "LOG.OUTPUT", "LOG.FORMAT", "SERVER_PORT", "DRIVER_ID", "DRIVER_NAME",
    "LOG_LEVEL",   "MQ_TYPE",     "LOG_OUTPUT", "LOG_FORMAT", "OPS_LISTEN",  "OPS.LISTEN"};

// The queue type no transport knows: start-up then always stops at the queue, after NewApp's
// identity checks, whatever transports the build has.
constexpr const char* kReachesQueue =
    "serviceId: s1\ndriver:\n  id: d1\n  name: n1\nmq:\n  type: kafka\n  kafka:\n    brokers: []\nlog:\n  format: text\n";
// A queue that cannot be made, found once the start is past the settings and the identity.
constexpr const char* kQueueFailure = "初始化消息队列错误,kafka地址为空";

RunResult RunBrisklet(const std::map<std::string, std::string>& files, const std::map<std::string, std::string>& env,
                      std::vector<std::string> args = {}) {
  TempDir dir;
  for (const auto& [name, content] : files) dir.Write("etc/" + name, content);
  std::vector<std::string> argv = {std::filesystem::absolute(testsupport::BuildDir() + "/src/brisklet").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> unset;
  for (const auto& v : kCleared) {
    if (!env.count(v)) unset.push_back(v);
  }
  // The operations endpoint on a port of its own: tests run side by side.
  std::map<std::string, std::string> withOps = env;
  withOps.emplace("OPS_LISTEN", "127.0.0.1:0");
  // An empty stand-in for /etc/brisklet/: the machine may have the package and its settings.
  withOps.emplace(sdk::kSystemSettingsFolderVariable, dir.path() + "/system/");
  return testsupport::Run({argv, withOps, unset, dir.path(), true}, std::chrono::seconds(60));
}

// Counts newline characters, so a last line without one is not counted.
size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// ---- loading the settings ----

struct LoadCase {
  std::string name;
  std::map<std::string, std::string> files;
  std::vector<std::string> args;
  // 1 for settings that cannot be loaded, 2 for a wrong command line, 0 for help and the version.
  int status;
  std::string stderrLine;  // regex of the one stderr line (exit 1)
  // Read for every status but 1, so the help and version cases use it too.
  std::string stdoutHas;   // for exit 2
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadingFailure : public testing::TestWithParam<LoadCase> {};

// The two streams are exclusive: status 1 puts one stamped line on standard error and nothing on
// standard output, while the other statuses write to standard output only.
TEST_P(LoadingFailure, ExitStatusAndMessage) {
  const auto& c = GetParam();
  RunResult r = RunBrisklet(c.files, {}, c.args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (c.status != 1) {
    EXPECT_NE(r.out.find(c.stdoutHas), std::string::npos) << r.out;
    // The flag list is printed for help and for a wrong command line, but not for the version;
    // --serviceId serves as the sign that it is there.
    if (c.args != std::vector<std::string>{"--version"}) {
      EXPECT_NE(r.out.find("--serviceId"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err, "");
    return;
  }
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  // The pattern is tied to the start of the text but not to its end, so stderrLine needs only the
  // beginning of the message: "While parsing config" is enough, whatever detail the parser adds.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + c.stderrLine)))
      << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Brisklet, LoadingFailure,
    testing::Values(
        LoadCase{"NoSettingsFile", {}, {}, 1, "读取配置错误, Config File \"config\" Not Found", ""},
        LoadCase{"NotYaml", {{"config.yaml", "serviceId: [oops\n"}}, {}, 1, "读取配置错误, While parsing config", ""},
        LoadCase{"BinaryGarbage", {{"config.yaml", std::string("\x01\x02\xff\xfe{{", 6)}}, {}, 1, "读取配置错误, ",
                 ""},
        LoadCase{"PortNotANumber", {{"config.yaml", "serviceId: s1\nmq:\n  mqtt:\n    port: twelve\n"}}, {}, 1,
                 "配置解析错误:  'mq.mqtt.port'", ""},
        LoadCase{"LogLevelNotANumber", {{"config.yaml", "log:\n  level: debug\n"}}, {}, 1,
                 "配置解析错误:  'log.level'", ""},
        // The start refuses what --check-config refuses, before the log is set up.
        LoadCase{"LinkPortAboveRange", {{"config.yaml", std::string(kReachesQueue) + "driverGrpc:\n  port: 70000\n"}}, {},
                 1, "配置解析错误:  'driverGrpc.port': 70000 is not a port \\(1-65535\\)", ""},
        LoadCase{"LogFileCannotBeCreated",
                 {{"config.yaml", std::string(kReachesQueue) + "  output: file\n  outputFile: /proc/b.log\n"}}, {}, 1,
                 "配置解析错误:  'log.outputFile': /proc/b.log: cannot create it in folder /proc", ""},
        LoadCase{"UnknownFlag", {{"config.yaml", kReachesQueue}}, {"--nope"}, 2, "", "--nope"},
        LoadCase{"FlagWithoutValue", {{"config.yaml", kReachesQueue}}, {"--config"}, 2, "", "--config"},
        // Asked for, help and the version are no failures: exit status 0.
        LoadCase{"Help", {{"config.yaml", kReachesQueue}}, {"--help"}, 0, "", "项目id"},
        LoadCase{"Version", {{"config.yaml", kReachesQueue}}, {"--version"}, 0, "", "brisklet v"},
        LoadCase{"VersionWithoutSettings", {}, {"--version"}, 0, "", "brisklet v"}),
    [](const auto& info) { return info.param.name; });

// A log file that cannot be opened ends the start before anything else, and says so where the
// operator looks when the log is missing: standard error. The start's settings check finds it
// first, naming the key and where its value came from; InitLogger refuses it too, should the
// folder change in between (log_output_test.cc).
TEST(Brisklet, AnUnusableLogFileEndsTheStartOnStandardError) {
  // The settings file is a file, so no folder can be made under it.
  RunResult r = RunBrisklet({{"config.yaml", std::string(kReachesQueue) + "  output: file\n  outputFile: etc/config.yaml/x.log\n"}},
                            {{"CONFIG_PORT", "1234"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 配置解析错误:  'log.outputFile': etc/config.yaml/x.log: "
                        "etc/config.yaml is not a folder \\(settings file ./etc/config.yaml\\)")))
      << r.err;
  EXPECT_EQ(r.out, "");
}

// etc/ gets no file here, so reaching the queue proves that the settings came from the flag's
// folder. It also covers the .yml ending and the --config=value form.
TEST(Brisklet, ConfigFlagPointsAtAnotherFolder) {
  TempDir other;
  other.Write("config.yml", kReachesQueue);
  RunResult r = RunBrisklet({}, {{"CONFIG_PORT", "9000"}}, {"--config=" + other.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find(kQueueFailure), std::string::npos) << r.out << r.err;
}

// ---- the port rules ----

struct PortCase {
  std::string name;
  // No value leaves the variable unset, which is not the same as setting it to an empty string:
  // with server.port given, the first goes on with the setting and the second ends start-up.
  std::optional<std::string> configPort;
  // Appended to kReachesQueue, so it has to begin with a top-level key.
  std::string extraSettings;
  std::string want;  // text in the output
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortRules : public testing::TestWithParam<PortCase> {};

// The exit status is 1 in every case, since an accepted port still runs into the unknown queue
// type. Only the text tells a refused port from an accepted one.
TEST_P(PortRules, ExitOrGoOn) {
  const auto& c = GetParam();
  std::map<std::string, std::string> env;
  if (c.configPort) env["CONFIG_PORT"] = *c.configPort;
  RunResult r = RunBrisklet({{"config.yaml", std::string(kReachesQueue) + c.extraSettings}}, env);
  std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 1) << all;
  EXPECT_NE(all.find(c.want), std::string::npos) << all;
  // A refused port must end start-up before the queue is tried, so the queue's failure may not
  // appear as well.
  if (c.want != kQueueFailure) {
    EXPECT_EQ(all.find(kQueueFailure), std::string::npos) << all;
  }
}

// Text that is no number ends start-up even when server.port is set, as EmptyVariable shows with
// 9001. Spaces around a number are accepted. Zero or a negative number counts as not given: with
// server.port 9001 start-up goes on, and without it the port is reported as missing.
INSTANTIATE_TEST_SUITE_P(
    Brisklet, PortRules,
    testing::Values(
        // As the configured text records show the line: its quotes escaped.
        PortCase{"EmptyVariable", "", "server:\n  port: 9001\n",
                 "解析环境变量监听端口 [CONFIG_PORT=] 失败, parsing \\\"\\\": invalid syntax"},
        PortCase{"Letters", "abc", "", "解析环境变量监听端口 [CONFIG_PORT=abc] 失败, parsing \\\"abc\\\": invalid syntax"},
        PortCase{"SpacesAround", " 9000 ", "", kQueueFailure},
        PortCase{"ZeroUsesSetting", "0", "server:\n  port: 9001\n", kQueueFailure},
        PortCase{"NegativeUsesSetting", "-1", "server:\n  port: 9001\n", kQueueFailure},
        PortCase{"ZeroWithoutSetting", "0", "", "未找到驱动监听端口配置"},
        PortCase{"NeitherGiven", std::nullopt, "", "未找到驱动监听端口配置"},
        PortCase{"SettingOnly", std::nullopt, "server:\n  port: 9001\n", kQueueFailure}),
    [](const auto& info) { return info.param.name; });

// The value is logged as it was read, although it is accepted as a number: the second space after
// the colon and the one before the closing quote belong to " 9000 ".
TEST(Brisklet, LogsTheReadPortRaw) {
  RunResult r = RunBrisklet({{"config.yaml", kReachesQueue}}, {{"CONFIG_PORT", " 9000 "}});
  // In the configured log (text records on standard output).
  EXPECT_NE(r.out.find("msg=\"从环境变量读取到监听端口:  9000 \""), std::string::npos) << r.out;
}

// ---- start-up as a new user runs it ----

TEST(Brisklet, IdentityOnlySettingsLogVersionAndReachTheApplication) {
  int closed = testsupport::FreeTcpPort();
  RunResult r = RunBrisklet({{"config.yaml", "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n"}},
                            {{"CONFIG_PORT", "9000"},
                             // where no broker listens, so the queue fails fast once transports exist
                             {"MQ.MQTT.HOST", "127.0.0.1"},
                             {"MQ.MQTT.PORT", std::to_string(closed)},
                             {"MQ.MQTT.CONNECTTIMEOUT", "2"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The configured log (JSON on standard output) from its first line on, and nothing but JSON.
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that is not JSON gives a discarded value. That is no
    // object, so the check below fails and shows the line instead of the parser throwing.
    records.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_TRUE(records.back().is_object()) << "not a JSON record: " << line;
  }
  // front() on an empty vector is undefined, so the test must end here if nothing was logged.
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(std::regex_match(records.front().value("msg", ""), std::regex("版本: v\\S+"))) << r.out;
  EXPECT_EQ(records.front().value("module", ""), "启动驱动");
  // The settings give s1 and d1 but no first part, so "default" fills it.
  EXPECT_EQ(records.front().value("service", ""), "default-s1-d1");
  EXPECT_NE(r.out.find("初始化消息队列错误,"), std::string::npos) << r.out << r.err;
}

// Variables in the form a systemd unit accepts, for keys the settings file does not have.
TEST(Brisklet, UnderscoreVariablesSetKeysTheFileLacks) {
  RunResult r = RunBrisklet({{"config.yaml", "serviceId: s1\nmq:\n  type: kafka\n  kafka:\n    brokers: []\nlog:\n  format: text\n"}},
                            {{"CONFIG_PORT", "9000"}, {"DRIVER_ID", "d1"}, {"DRIVER_NAME", "n1"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(kQueueFailure), std::string::npos) << r.out << r.err;  // past the identity checks
}

// The key is added without indentation after the log block, so it is a top-level one. The warning
// names the file by its relative path, as it was found from the working directory.
TEST(Brisklet, UnknownKeysOfTheFileAreReported) {
  RunResult r = RunBrisklet({{"config.yaml", std::string(kReachesQueue) + "mq_rabbit_exchange: ex1\n"}},
                            {{"CONFIG_PORT", "9000"}});
  EXPECT_NE(r.out.find("level=WARN msg=\"配置文件 ./etc/config.yaml 中的配置项 mq_rabbit_exchange 不是已知的配置项, 已忽略\""),
            std::string::npos)
      << r.out;
}

// ---- where the settings are looked for ----

TEST(Brisklet, WithoutConfigFlagBothFoldersAreSearched) {
  RunResult r = RunBrisklet({}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("读取配置错误, Config File \"config\" Not Found in \"\\[/\\S+/etc/ "
                                                  "/\\S+/system/\\]\"")))
      << r.err;
}

TEST(Brisklet, AnExplicitFolderIsTheOnlyOne) {
  TempDir empty;
  // ./etc/ has a usable file, but the folder asked for has none: that is the error, not a fallback.
  RunResult r = RunBrisklet({{"config.yaml", kReachesQueue}}, {{"CONFIG_PORT", "9000"}}, {"--config", empty.path()});
  EXPECT_EQ(r.status, 1);
  // The brackets hold the given folder alone, which shows that neither default folder was
  // searched. A plain find is used, so characters of the path need no escaping.
  EXPECT_NE(r.err.find("读取配置错误, Config File \"config\" Not Found in \"[" + empty.path() + "]\""),
            std::string::npos)
      << r.err;
}

// ---- --check-config ----

struct CheckCase {
  std::string name;
  // Empty means that no file is written, not that an empty one is.
  std::string settings;
  std::map<std::string, std::string> env;
  int status;
  // Compared together with the newline after it, so the text must run to the end of its line.
  std::string stdoutHas;  // a line of standard output
  std::string errorLine;  // regex of the error after the time stamp (status 1)
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckConfig : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckConfig, ExitStatusAndOutput) {
  const auto& c = GetParam();
  std::map<std::string, std::string> files;
  if (!c.settings.empty()) files["config.yaml"] = c.settings;
  RunResult r = RunBrisklet(files, c.env, {"--check-config"});
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (!c.stdoutHas.empty()) {
    EXPECT_NE(r.out.find(c.stdoutHas + "\n"), std::string::npos) << r.out;
  }
  // Tells something only for the cases that set a password, Usable and PortFromVariable; both use
  // this text as its value.
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  // It checks; it starts nothing (no log records).
  EXPECT_EQ(r.out.find("版本:"), std::string::npos) << r.out;
  if (c.status == 0) {
    EXPECT_NE(r.out.find("settings OK\n"), std::string::npos) << r.out;
  } else {
    // Other lines may come before the error, but it must be the last one on standard error.
    // errorLine is a pattern, hence the escaped brackets in BadPortVariable; its quotes are plain
    // because this is no log record, unlike in PortRules.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + c.errorLine + "\n$")))
        << r.err;
  }
}

// Enough to pass the identity checks, but without a port: NoPort uses it alone and fails, and
// ShowsThePort adds server.port and passes.
constexpr const char* kIdentity = "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n";

INSTANTIATE_TEST_SUITE_P(
    Brisklet, CheckConfig,
    testing::Values(
        CheckCase{"Usable", std::string(kIdentity) + "mq:\n  mqtt:\n    password: s3cret\n", {{"CONFIG_PORT", "9000"}},
                  0, "mq.mqtt.password = ******  (settings file ./etc/config.yaml)", ""},
        CheckCase{"PortFromVariable", kIdentity, {{"CONFIG_PORT", "9000"}, {"MQ_RABBIT_PASSWORD", "s3cret"}}, 0,
                  "mq.rabbit.password = ******  (environment variable MQ_RABBIT_PASSWORD)", ""},
        CheckCase{"ShowsThePort", std::string(kIdentity) + "server:\n  port: 9100\n", {}, 0, "udp port: 9100", ""},
        CheckCase{"NoServiceId", "driver:\n  id: d1\n  name: n1\n", {{"CONFIG_PORT", "9000"}}, 1, "", "服务id不能为空"},
        CheckCase{"NoDriverName", "serviceId: s1\ndriver:\n  id: d1\n", {{"CONFIG_PORT", "9000"}}, 1, "",
                  "驱动id或name不能为空"},
        // The port's errors end with where it is set (listen_port_test.cc has the whole hint).
        CheckCase{"NoPort", kIdentity, {}, 1, "", "未找到驱动监听端口配置 \\(set the UDP port.*CONFIG_PORT.*\\)"},
        CheckCase{"BadPortVariable", kIdentity, {{"CONFIG_PORT", "abc"}}, 1, "",
                  "解析环境变量监听端口 \\[CONFIG_PORT=abc\\] 失败, parsing \"abc\": invalid syntax \\(set the UDP "
                  "port.*\\)"},
        CheckCase{"BadOpsAddress", kIdentity, {{"CONFIG_PORT", "9000"}, {"OPS_LISTEN", "localhost"}}, 1, "",
                  "配置解析错误:  'ops.listen': invalid listen address \"localhost\": want host:port"},
        CheckCase{"BadValue", "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n  timeout: soon\n", {{"CONFIG_PORT", "9000"}}, 1, "",
                  "配置解析错误:  'driver.timeout'.*"},
        CheckCase{"NoFile", "", {}, 1, "", "读取配置错误, Config File \"config\" Not Found.*"},
        // What a start refuses, refused with the key and where its value came from.
        CheckCase{"UnknownQueue", std::string(kIdentity) + "mq:\n  type: bogus\n", {{"CONFIG_PORT", "9000"}}, 1, "",
                  "配置解析错误:  'mq.type': \"bogus\" is not one of mqtt, rabbit, kafka \\(settings file "
                  "./etc/config.yaml\\)"},
        CheckCase{"PortVariableAboveRange", kIdentity, {{"CONFIG_PORT", "70000"}}, 1, "",
                  "解析环境变量监听端口 \\[CONFIG_PORT=70000\\] 失败, 70000 不是有效端口 \\(set the UDP port.*\\)"},
        CheckCase{"LinkPortAboveRange", std::string(kIdentity) + "driverGrpc:\n  port: 70000\n", {{"CONFIG_PORT", "9000"}},
                  1, "",
                  "配置解析错误:  'driverGrpc.port': 70000 is not a port \\(1-65535\\) \\(settings file "
                  "./etc/config.yaml\\)"},
        CheckCase{"LogFolderUnderAFile", kIdentity,
                  {{"CONFIG_PORT", "9000"}, {"LOG_OUTPUT", "file"}, {"LOG_OUTPUTFILE", "etc/config.yaml/logs/b.log"}}, 1,
                  "",
                  "配置解析错误:  'log.outputFile': etc/config.yaml/logs/b.log: etc/config.yaml is not a folder "
                  "\\(environment variable LOG_OUTPUTFILE\\)"},
        CheckCase{"LogFileCannotBeCreated", std::string(kIdentity) + "log:\n  output: file\n  outputFile: /proc/b.log\n",
                  {{"CONFIG_PORT", "9000"}}, 1, "",
                  "配置解析错误:  'log.outputFile': /proc/b.log: cannot create it in folder /proc: .* \\(settings file "
                  "./etc/config.yaml\\)"},
        CheckCase{"BufferFolderUnderAFile", std::string(kIdentity) + "mq:\n  buffer:\n    path: etc/config.yaml/buffer\n",
                  {{"CONFIG_PORT", "9000"}}, 1, "",
                  "配置解析错误:  'mq.buffer.path': etc/config.yaml is not a folder \\(settings file "
                  "./etc/config.yaml\\)"},
        CheckCase{"BufferSyncNotAForm", std::string(kIdentity) + "mq:\n  buffer:\n    sync: sometimes\n",
                  {{"CONFIG_PORT", "9000"}}, 1, "",
                  "配置解析错误:  'mq.buffer.sync': 'sometimes' is not batch, never, or milliseconds between syncs "
                  "\\(1-86400000\\) \\(settings file ./etc/config.yaml\\)"},
        CheckCase{"CaFileMissing",
                  std::string(kIdentity) + "mq:\n  mqtt:\n    tls:\n      enabled: true\n      caFile: /nonexistent/ca.pem\n",
                  {{"CONFIG_PORT", "9000"}}, 1, "",
                  "配置解析错误:  'mq.mqtt.tls.caFile': .*/nonexistent/ca.pem.* \\(settings file ./etc/config.yaml\\)"},
        CheckCase{"CaFileNotPem", std::string(kIdentity) + "driverGrpc:\n  tls:\n    enabled: true\n",
                  {{"CONFIG_PORT", "9000"}, {"DRIVERGRPC_TLS_CAFILE", "etc/config.yaml"}}, 1, "",
                  "配置解析错误:  'driverGrpc.tls.caFile': .* \\(environment variable DRIVERGRPC_TLS_CAFILE\\)"},
        // The values in effect, after the floors and the TLS port.
        CheckCase{"ListsTheFloor", std::string(kIdentity) + "driverGrpc:\n  waitTime: 0\n", {{"CONFIG_PORT", "9000"}}, 0,
                  "driverGrpc.waitTime = 5  (settings file ./etc/config.yaml says 0)", ""},
        CheckCase{"ListsTheTlsPort", std::string(kIdentity) + "mq:\n  mqtt:\n    tls:\n      enabled: true\n",
                  {{"CONFIG_PORT", "9000"}}, 0, "mq.mqtt.port = 8883  (built-in default says 1883)", ""}),
    [](const auto& info) { return info.param.name; });

// The log file is tried, not kept: a check leaves no file behind, and one that was there as it was.
TEST(Brisklet, CheckConfigLeavesNoLogFile) {
  TempDir logs;
  const std::string path = logs.path() + "/brisklet.log";
  RunResult r = RunBrisklet({{"config.yaml", kIdentity}},
                            {{"CONFIG_PORT", "9000"}, {"LOG_OUTPUT", "file"}, {"LOG_OUTPUTFILE", path}},
                            {"--check-config"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(path));
  // Folders the log writer would make are not made either.
  r = RunBrisklet({{"config.yaml", kIdentity}},
                  {{"CONFIG_PORT", "9000"}, {"LOG_OUTPUT", "file"}, {"LOG_OUTPUTFILE", logs.path() + "/a/b/brisklet.log"}},
                  {"--check-config"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(logs.path() + "/a"));
  logs.Write("brisklet.log", "kept\n");
  r = RunBrisklet({{"config.yaml", kIdentity}}, {{"CONFIG_PORT", "9000"}, {"LOG_OUTPUT", "file"}, {"LOG_OUTPUTFILE", path}},
                  {"--check-config"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
}

// brisklet(8) is made from the flags and the settings table: it names each, keeps the built-in
// passwords and the hidden flag out, and groff reads it without a warning.
TEST(Brisklet, ManPageNamesEveryFlagAndSetting) {
  RunResult r = RunBrisklet({}, {}, {"--man-page"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* flag : {"project", "serviceId", "groupId", "config", "check\\-config", "version", "help"}) {
    EXPECT_NE(r.out.find(std::string("\\fB\\-\\-") + flag + "\\fR"), std::string::npos) << flag;
  }
  for (const sdk::settings::Setting& s : sdk::settings::Table()) {
    EXPECT_NE(r.out.find("\n.B " + std::string(s.key) + "\n"), std::string::npos) << s.key;
  }
  for (const char* section : {"SYNOPSIS", "OPTIONS", "SETTINGS", "ENVIRONMENT", "FILES", "SIGNALS"}) {
    EXPECT_NE(r.out.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
  }
  EXPECT_EQ(r.out.find("man\\-page"), std::string::npos);
  EXPECT_EQ(r.out.find("qarvel"), std::string::npos);
  EXPECT_EQ(testsupport::ManPageWarnings(r.out), "");
}

// The indented level line continues the log block, which therefore has to stay last in
// kReachesQueue. Both passwords contain s3cret, so one search finds either of them in the output.
TEST(Brisklet, DebugDumpMasksBothPasswords) {
  RunResult r = RunBrisklet({{"config.yaml", std::string(kReachesQueue) +
                                                 "  level: 5\n"
                                                 "mqPasswords: x\n"}},
                            {{"CONFIG_PORT", "9000"}, {"MQ.MQTT.PASSWORD", "mqtt-s3cret"},
                             {"MQ.RABBIT.PASSWORD", "rabbit-s3cret"}});
  std::string all = r.out + r.err;
  EXPECT_NE(all.find("配置: {ServiceID:s1 "), std::string::npos) << all;
  EXPECT_NE(all.find("Password:******"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("qarvel"), std::string::npos) << all;
  EXPECT_NE(all.find("service=default-s1-d1"), std::string::npos) << all;
}

// ---- the profiling endpoint ----

TEST(Brisklet, ProfilingPortTakenIsLoggedAndStartUpGoesOn) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(10062);
  // If another program already holds the port, the test cannot set up its condition and is skipped
  // rather than failed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    GTEST_SKIP() << "port 10062 is in use on this machine";
  }
  // The socket has to stay open until the child has ended; closed earlier, it would leave the port
  // free for the child.
  RunResult r = RunBrisklet({{"config.yaml", std::string(kReachesQueue) + "pprof: true\n"}}, {{"CONFIG_PORT", "9000"}});
  close(fd);
  std::string all = r.out + r.err;
  // On loopback by default (ops.pprofListen).
  EXPECT_TRUE(std::regex_search(all, std::regex("level=ERROR msg=\"pprof 服务启动失败, listen tcp 127.0.0.1:10062: .+\"")))
      << all;
  EXPECT_NE(all.find(kQueueFailure), std::string::npos) << all;
}

}  // namespace
}  // namespace brisklet
