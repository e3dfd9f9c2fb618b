/*
 * Checks how settings are loaded from command-line flags, environment variables, a settings file
 * and built-in defaults. A case describes its inputs in a Setup; SettingsLoad turns that into
 * variables and a temporary folder, calls LoadSettings once and keeps the result for the test to
 * read. Tables of named cases drive the parameterised suites for precedence, file search, failures
 * and warnings, while single tests cover conversion, derived values, listings and dumps. Tests
 * look at failure() before they read the loaded record, and the variables in kTouchedVariables are
 * cleared before a case sets its own.
 */
#include "sdk/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sdk/config.h"
#include "sdk/settings_file.h"
#include "support/deep_json.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brisklet::sdk {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Variables a case may set; all are cleared first so the machine's environment cannot leak in.
const std::vector<std::string> kTouchedVariables = {
    "PROJECT",          "SERVICEID",        "GROUPID",          "DRIVER.ID",         "DRIVER.NAME",
    "DRIVER.TIMEOUT",   "DRIVERGRPC.PORT",  "MQ.KAFKA.BROKERS", "MQ.MQTT.HOST",      "LOG.LEVEL",
    "SERVER.PORT",      "PPROF",            "SCRIPT.TIMEOUT",   "SERVER.READBUFFER", "MQ.KAFKA.AUTOCOMMIT",
    "MQ.KAFKA.PARTITION", "LOG.FORMAT",     "DRIVERGRPC.HEALTH.RETRY", "SCRIPT.MEMORYLIMIT",
    "SCRIPT.MODULEPATHS", "DRIVERGRPC.MAXMESSAGESIZE", "MQ.RABBIT.EXCHANGE", "MQ_RABBIT_EXCHANGE", "MQ_MQTT_HOST",
    "LOG_OUTPUTFILE",   "LOG.OUTPUTFILE",   "LOG_OUTPUT",       "LOG.OUTPUT",        "DRIVER_ID",
    "DRIVERGRPC_HEALTH_REQUESTTIME", "SERVER_PORT", "LOG_LEVEL", "MQ.MQTT.PASSWORD", "MQ_MQTT_PASSWORD",
    "SCRIPT_TIMEOUT",   "LOG_FORMAT",       "MQ.MQTT.TLS.ENABLED", "DRIVERGRPC.TLS.KEYPASSWORD",
    "MQ_MQTT_TLS_ENABLED", "DRIVERGRPC_TLS_KEYPASSWORD"};

// The input of one load. An empty files map leaves the settings folder without any file, which is
// how the NoFile case gets its "Not Found" error; a map entry with empty content is a file that
// exists and holds no keys.
struct Setup {
  std::map<std::string, std::string> files;  // name -> content, in the settings folder
  std::map<std::string, std::string> env;
  // Because --config follows these, a flag left without its value is not the last word on the
  // command line. In the FlagWithoutValue case the loader sees --serviceId, --config and the
  // folder, and must still end with exit code 2.
  std::vector<std::string> args;             // before --config <dir>
};

// Runs one load in its constructor and keeps the variables, the folder and the outcome together
// for as long as the object lives. The accessors return references into the object, so they must
// not outlive it. Give each load in a test its own object, and its own scope where one load should
// be over before the next begins.
class SettingsLoad {
 public:
  // The constructor reports nothing itself, since googletest's fatal assertions cannot be used in
  // a constructor. A test therefore has to check failure() before it trusts config() or loaded().
  explicit SettingsLoad(const Setup& s) {
    // Clearing comes before setting. In the opposite order a case's own PROJECT or DRIVER.ID would
    // be removed again, and the test would see the value from the file or the default.
    for (const auto& v : kTouchedVariables) env_.Unset(v);
    for (const auto& [k, v] : s.env) env_.Set(k, v);
    // The name may hold a slash: "config.json/keep" makes config.json a folder, which the
    // FolderNamedLikeFileSkipped case needs.
    for (const auto& [name, content] : s.files) dir_.Write("etc/" + name, content);
    std::vector<std::string> args = s.args;
    // Added for every case, so the load reads this temporary folder and not the folders searched
    // when --config is absent.
    args.push_back("--config");
    args.push_back(dir_.path() + "/etc");
    failure_ = LoadSettings(args, loaded_);
  }
  // Empty means that the settings loaded. A value does not always mean an error: --help also ends
  // the load through here, with exit code 0 and its text in usage.
  const std::optional<LoadFailure>& failure() const { return failure_; }
  // Holds what Config does not: the group id and the warnings. EffectiveSettings also takes this
  // whole record.
  const LoadedSettings& loaded() const { return loaded_; }
  const Config& config() const { return loaded_.config; }

 private:
  // Declared first and so destroyed last, after the folder and the loaded settings are gone.
  ScopedEnv env_;
  TempDir dir_;
  std::optional<LoadFailure> failure_;
  // Belongs to this object alone, so a value found here after a second load can only come from
  // that load.
  LoadedSettings loaded_;
};

// The smallest file that names the service and the driver. It ends in a newline with the driver
// block open: text appended to it must start at the left margin with another section, because an
// indented line would become a further key of driver. Wrap it in std::string before using + with a
// literal, as two character pointers cannot be added.
constexpr const char* kIdentity = "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n";

// ---- precedence: flag > environment variable > file > default ----

struct PrecedenceCase {
  // Becomes part of the test's name through the lambda at the end of the instantiation, so it must
  // be unique within that table and hold only letters, digits and underscores.
  std::string name;
  Setup setup;
  // Turns the one value under test into text, which lets a single table compare strings, numbers
  // and whole TLS sections.
  std::function<std::string(const LoadedSettings&)> read;
  // Compared as exact text, so a number is written the way std::to_string prints it: "45", without
  // the blanks the variable had around it.
  std::string want;
};
// googletest finds this by argument-dependent lookup and prints the case's name on failure.
// Without it the message would show the raw bytes of the struct, so it must stay in the same
// namespace as the type.
void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.name; }

// The readers from here on match the signature of PrecedenceCase::read. Each picks one value, so a
// case fails only for the key it is about.
std::string Project(const LoadedSettings& s) { return s.config.Project; }
std::string DriverId(const LoadedSettings& s) { return s.config.Driver.ID; }
std::string Timeout(const LoadedSettings& s) { return std::to_string(s.config.Driver.Timeout); }
std::string ServiceId(const LoadedSettings& s) { return s.config.ServiceID; }
// The group id is kept beside the Config record, not in it, which is why the readers take
// LoadedSettings.
std::string Group(const LoadedSettings& s) { return s.groupId; }
std::string MqttHost(const LoadedSettings& s) { return s.config.MQ.MQTT.Host; }
std::string RabbitExchange(const LoadedSettings& s) { return s.config.MQ.Rabbit.Exchange; }
std::string LogOutputFile(const LoadedSettings& s) { return s.config.Log.outputFile; }
std::string HealthRequestTime(const LoadedSettings& s) {
  return std::to_string(s.config.DriverGrpc.Health.RequestTime);
}

// Needs no state of its own, as each test builds a SettingsLoad from its parameter. Two tables
// feed it, one under the prefix Settings and one under Tls; the prefixes keep their test names
// apart.
class Precedence : public testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, HighestSourceWins) {
  SettingsLoad load(GetParam().setup);
  // Stops the test here on a failed load; reading on would compare a record that was not
  // completely loaded and hide the real message.
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  EXPECT_EQ(GetParam().read(load.loaded()), GetParam().want);
}

// Give each source a different value, so that the result tells which one won. In the first case
// the file says p1, the variable p3 and the flag p2; p2 must come out. Without the flag p3 wins,
// and with PROJECT set to nothing p1 does, as an empty variable counts as unset. Where both
// spellings of a variable are set, the dotted one wins over the underscore one. A flag given twice
// keeps its last value, so a followed by b yields b.
INSTANTIATE_TEST_SUITE_P(
    Settings, Precedence,
    testing::Values(
        PrecedenceCase{"FlagBeatsVariableAndFile",
                       {{{"config.yaml", "project: p1\n"}}, {{"PROJECT", "p3"}}, {"--project", "p2"}}, Project, "p2"},
        PrecedenceCase{"FlagWithEqualsForm",
                       {{{"config.yaml", "project: p1\n"}}, {{"PROJECT", "p3"}}, {"--project=p2"}}, Project, "p2"},
        PrecedenceCase{"VariableBeatsFile", {{{"config.yaml", "project: p1\n"}}, {{"PROJECT", "p3"}}, {}}, Project,
                       "p3"},
        PrecedenceCase{"EmptyVariableCountsAsUnset",
                       {{{"config.yaml", "project: p1\n"}}, {{"PROJECT", ""}}, {}}, Project, "p1"},
        PrecedenceCase{"FileBeatsFlagDefault", {{{"config.yaml", "project: p1\n"}}, {}, {}}, Project, "p1"},
        PrecedenceCase{"FlagDefaultLast", {{{"config.yaml", kIdentity}}, {}, {}}, Project, "default"},
        PrecedenceCase{"FileBeatsDefault", {{{"config.yaml", "driver:\n  timeout: 30\n"}}, {}, {}}, Timeout, "30"},
        PrecedenceCase{"DefaultWhenUnset", {{{"config.yaml", kIdentity}}, {}, {}}, Timeout, "600"},
        PrecedenceCase{"VariableOfKeyWithDefault",
                       {{{"config.yaml", kIdentity}}, {{"DRIVER.TIMEOUT", " 45 "}}, {}}, Timeout, "45"},
        PrecedenceCase{"VariableOfDefaultedHost",
                       {{{"config.yaml", kIdentity}}, {{"MQ.MQTT.HOST", "broker.local"}}, {}}, MqttHost,
                       "broker.local"},
        // Every key brisklet reads takes its variable, whether or not the file has the key.
        PrecedenceCase{"VariableOfKeyAbsentFromFile",
                       {{{"config.yaml", "serviceId: s1\n"}}, {{"DRIVER.ID", "d9"}}, {}}, DriverId, "d9"},
        PrecedenceCase{"VariableOfExchangeAbsentFromFile",
                       {{{"config.yaml", kIdentity}}, {{"MQ.RABBIT.EXCHANGE", "ex1"}}, {}}, RabbitExchange, "ex1"},
        PrecedenceCase{"VariableOfLogFileAbsentFromFile",
                       {{{"config.yaml", kIdentity}}, {{"LOG.OUTPUTFILE", "/var/log/b.log"}}, {}}, LogOutputFile,
                       "/var/log/b.log"},
        // The form shells and systemd units accept: upper case, "_" for ".".
        PrecedenceCase{"UnderscoreVariable",
                       {{{"config.yaml", kIdentity}}, {{"MQ_RABBIT_EXCHANGE", "ex2"}}, {}}, RabbitExchange, "ex2"},
        PrecedenceCase{"UnderscoreVariableOfCamelCaseKey",
                       {{{"config.yaml", kIdentity}}, {{"DRIVERGRPC_HEALTH_REQUESTTIME", "7"}}, {}}, HealthRequestTime,
                       "7"},
        PrecedenceCase{"UnderscoreVariableBeatsFile",
                       {{{"config.yaml", std::string(kIdentity) + "mq:\n  mqtt:\n    host: h1\n"}},
                        {{"MQ_MQTT_HOST", "h2"}},
                        {}},
                       MqttHost, "h2"},
        PrecedenceCase{"DottedVariableBeforeUnderscore",
                       {{{"config.yaml", kIdentity}}, {{"MQ.MQTT.HOST", "dotted"}, {"MQ_MQTT_HOST", "underscore"}}, {}},
                       MqttHost, "dotted"},
        PrecedenceCase{"VariableOfKeyInFileWins",
                       {{{"config.yaml", kIdentity}}, {{"DRIVER.ID", "d9"}}, {}}, DriverId, "d9"},
        PrecedenceCase{"VariableOfFlagKey", {{{"config.yaml", ""}}, {{"SERVICEID", "s7"}}, {}}, ServiceId, "s7"},
        PrecedenceCase{"GroupFlag", {{{"config.yaml", "groupId: g1\n"}}, {}, {"--groupId", "g2"}}, Group, "g2"},
        PrecedenceCase{"CaseInsensitiveKeys",
                       {{{"config.yaml", "SERVICEID: s5\nDriver:\n  ID: d5\n"}}, {}, {}}, DriverId, "d5"},
        PrecedenceCase{"DottedKeyInFile", {{{"config.yaml", "driver.id: d6\n"}}, {}, {}}, DriverId, "d6"},
        PrecedenceCase{"LastFlagWins",
                       {{{"config.yaml", ""}}, {}, {"--serviceId", "a", "--serviceId=b"}}, ServiceId, "b"}),
    [](const auto& info) { return info.param.name; });

// ---- lenient conversion ----

TEST(SettingsConversion, NumbersBooleansAndListsWrittenAsText) {
  // Every number and boolean here but keepAlive is quoted, so YAML hands over text and the loader
  // has to convert it. The single quotes around 7 keep its blanks, which shows that the conversion
  // trims them.
  SettingsLoad load({{{"config.yaml",
                       "serviceId: s1\n"
                       "driverGrpc:\n  port: \"9300\"\n  health:\n    retry: ' 7 '\n"
                       "log:\n  level: \"5\"\n"
                       "mq:\n  kafka:\n    autoCommit: \"true\"\n    partition: \"-2\"\n"
                       "    brokers: \"k1:9092, k2:9092\"\n"
                       "  mqtt:\n    keepAlive: 0x1e\n"}},
                     {},
                     {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  EXPECT_EQ(load.config().DriverGrpc.Port, 9300);
  EXPECT_EQ(load.config().DriverGrpc.Health.Retry, 7);
  EXPECT_EQ(load.config().Log.level, 5u);
  // The comparison is with an optional: an unset autoCommit is a third state beside true and
  // false, and a plain comparison of values would not show which state was meant.
  EXPECT_EQ(load.config().MQ.Kafka.AutoCommit, std::optional<bool>(true));
  EXPECT_EQ(load.config().MQ.Kafka.Partition, std::optional<int32_t>(-2));
  // The blank after the comma must not end up in the second broker's name.
  EXPECT_EQ(load.config().MQ.Kafka.Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
  // Hexadecimal is accepted: 0x1e is 1 * 16 + 14 = 30.
  EXPECT_EQ(load.config().MQ.MQTT.KeepAlive, 30u);
}

TEST(SettingsConversion, BrokerListFromVariableSplitsAtCommas) {
  // A variable can hold only text, so a list arrives as one string and is cut at its commas. This
  // file has no mq section, which means the variable alone creates the list.
  SettingsLoad load({{{"config.yaml", kIdentity}}, {{"MQ.KAFKA.BROKERS", "a:9092,b:9093"}}, {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  EXPECT_EQ(load.config().MQ.Kafka.Brokers, (std::vector<std::string>{"a:9092", "b:9093"}));
}

TEST(SettingsConversion, YamlListAndDefaults) {
  SettingsLoad load({{{"config.yaml", "mq:\n  kafka:\n    brokers:\n      - x:1\n      - y:2\n"}}, {}, {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  // Each YAML item stays one broker. The colon in x:1 has no blank after it, so YAML reads the
  // item as text and not as a nested key.
  EXPECT_EQ(load.config().MQ.Kafka.Brokers, (std::vector<std::string>{"x:1", "y:2"}));
  // Unset must stay distinguishable from a given value: 0 is a valid Kafka partition, so falling
  // back to 0 would silently choose one.
  EXPECT_FALSE(load.config().MQ.Kafka.AutoCommit.has_value());
  EXPECT_FALSE(load.config().MQ.Kafka.Partition.has_value());
}

TEST(SettingsConversion, IdentityOnlyFileGetsTheDefaults) {
  // Pins the built-in defaults. A change to a default in the settings table has to be made here
  // too, and the service then behaves differently for every installation that leaves the key out.
  SettingsLoad load({{{"config.yaml", kIdentity}}, {}, {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  EXPECT_EQ(load.config().ServiceID, "s1");
  EXPECT_EQ(load.config().Driver.ID, "d1");
  EXPECT_EQ(load.config().Driver.Name, "n1");
  EXPECT_EQ(load.config().Project, "default");
  EXPECT_EQ(load.config().Driver.Timeout, 600u);
  EXPECT_EQ(load.config().DriverGrpc.Port, 9224);
  EXPECT_EQ(load.config().DriverGrpc.Health.RequestTime, 10);
  EXPECT_EQ(load.config().DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(load.config().DriverGrpc.WaitTime, 5);
  EXPECT_EQ(load.config().MQ.Type, "mqtt");
  // A file with nothing but the identity must load without a notice; otherwise the smallest
  // sensible setup would warn at each start.
  EXPECT_TRUE(load.loaded().warnings.empty()) << testing::PrintToString(load.loaded().warnings);
  EXPECT_EQ(load.config().MQ.MQTT.Port, 1883);
  EXPECT_EQ(load.config().MQ.MQTT.Username, "admin");
  EXPECT_EQ(load.config().MQ.MQTT.Password, "qarvel");
  EXPECT_EQ(load.config().MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(load.config().MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(load.config().MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(load.config().MQ.Rabbit.Port, 5672);
  EXPECT_EQ(load.config().MQ.Rabbit.Password, "qarvel");
  EXPECT_EQ(load.config().MQ.Kafka.Brokers.size(), 1u);
  EXPECT_EQ(load.config().Log.level, 4u);
  EXPECT_EQ(load.config().Log.format, "json");
  EXPECT_EQ(load.config().Log.output, "stdout");
  // Only the presence of the hosts is checked here. The exact MQTT host is fixed by the
  // PlainByDefault case, through the URL built from it.
  EXPECT_FALSE(load.config().DriverGrpc.Host.empty());
  EXPECT_FALSE(load.config().MQ.MQTT.Host.empty());
  EXPECT_FALSE(load.config().MQ.Rabbit.Host.empty());
}

// What the load derives (ApplyDerivedSettings): link timings that must not be zero, and the log's
// service identity.
TEST(SettingsConversion, ZeroLinkTimesGetDefaultsAndSyslogNamesAreDerived) {
  // Sets both link times to 0 but retry to 7, so the test shows that only the zero times are
  // replaced and a value given next to them is left alone.
  SettingsLoad load({{{"config.yaml", std::string(kIdentity) +
                                          "project: p1\ndriverGrpc:\n  waitTime: 0\n  health:\n    retry: 7\n"
                                          "    requestTime: 0\nlog:\n  syslog:\n    serviceName: from-file\n"}},
                     {},
                     {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  // From here the three link values are 10, 7 and 5: the file's 0 for requestTime and waitTime
  // gives way to the default, while its 7 for retry stays.
  EXPECT_EQ(load.config().DriverGrpc.Health.RequestTime, 10);
  EXPECT_EQ(load.config().DriverGrpc.Health.Retry, 7);
  EXPECT_EQ(load.config().DriverGrpc.WaitTime, 5);
  // The derived name replaces the one in the file. Project p1, service s1 and driver d1 are joined
  // with hyphens to p1-s1-d1, and from-file is dropped.
  EXPECT_EQ(load.config().Log.syslog.serviceName, "p1-s1-d1");
  EXPECT_EQ(load.config().Log.syslog.projectId, "p1");
  // The listing shows the values in effect, and what the source said where that differs.
  const std::string listing = EffectiveSettings(load.loaded());
  // A regular expression, because the path of the settings file lies in a temporary folder and
  // differs from run to run. The newlines at both ends make it match one whole line.
  EXPECT_TRUE(std::regex_search(listing, std::regex("\ndriverGrpc.waitTime = 5  \\(settings file \\S+ says 0\\)\n")))
      << listing;
  // The origin names the keys the value was built from, not the file that also held a serviceName,
  // so a reader of the listing looks in the right place.
  EXPECT_NE(listing.find("log.syslog.serviceName = p1-s1-d1  (derived from project, serviceId and driver.id)\n"),
            std::string::npos)
      << listing;
}

// server.port converts as the settings load, but a value that does not is reported where the port
// is settled: a port in CONFIG_PORT leaves the setting unused.
TEST(SettingsByName, ServerPortThatDoesNotConvertIsKeptForItsUse) {
  // A list where a single number is expected cannot convert. For most keys that ends the load, as
  // the LoadFailures cases show; for this key the load goes on and the error is stored in the
  // field.
  SettingsLoad load({{{"config.yaml", std::string(kIdentity) + "server:\n  port: [1, 2]\n"}}, {}, {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  // Server.Port holds either an optional number or an error. Ask ok() first: the number may be
  // read only when it is true, the error only when it is false.
  ASSERT_FALSE(load.config().Server.Port.ok());
  const std::string text = load.config().Server.Port.error().Text();
  // rfind with position 0 matches only at the start of the text, so this is a prefix check. The
  // rest of the message is a temporary path and is left out.
  EXPECT_EQ(text.rfind("'server.port': expected a single value, got a list (settings file ", 0), 0u) << text;
}

// The endpoint addresses are texts as written; a list becomes one text, which the endpoint then
// refuses (entry/ops_server.h) without stopping the start.
TEST(SettingsByName, EndpointAddressesAreTexts) {
  SettingsLoad load(
      {{{"config.yaml", std::string(kIdentity) + "ops:\n  listen: [a, b]\n  pprofListen: ''\n"}}, {}, {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  // The items are joined by a comma without a blank: [a, b] becomes a,b. Compare serviceId, where
  // a list makes the load fail.
  EXPECT_EQ(load.config().Ops.Listen, "a,b");
  // An empty text in the file is a value and overrides the non-empty default. An empty environment
  // variable, in contrast, counts as unset.
  EXPECT_EQ(load.config().Ops.PprofListen, "");
}

TEST(SettingsConversion, RabbitConfirmIsABooleanOffByDefault) {
  {
    // Confirm is a plain bool, so an absent key reads as false and cannot be told from a false
    // that was written down.
    SettingsLoad load({{{"config.yaml", kIdentity}}, {}, {}});
    ASSERT_FALSE(load.failure()) << load.failure()->message;
    EXPECT_FALSE(load.config().MQ.Rabbit.Confirm);
  }
  {
    // The quoted "true" must count as the boolean, as it does for autoCommit.
    SettingsLoad load({{{"config.yaml", "mq:\n  rabbit:\n    confirm: \"true\"\n"}}, {}, {}});
    ASSERT_FALSE(load.failure()) << load.failure()->message;
    EXPECT_TRUE(load.config().MQ.Rabbit.Confirm);
  }
  {
    // Unlike a bad server.port, a bad boolean ends the load. The message quotes the text as given,
    // so that the user can find it.
    SettingsLoad load({{{"config.yaml", kIdentity}}, {{"MQ.RABBIT.CONFIRM", "maybe"}}, {}});
    ASSERT_TRUE(load.failure());
    EXPECT_NE(load.failure()->message.find("'mq.rabbit.confirm': \"maybe\" is not a boolean"), std::string::npos)
        << load.failure()->message;
  }
}

TEST(SettingsConversion, ReloadForgetsEarlierValues) {
  {
    // Runs in a block of its own: its variables and folder are gone before the second load starts.
    // Each key set here has a counterpart checked below, so a value kept in static state by the
    // loader would show up.
    SettingsLoad first({{{"config.yaml", "serviceId: s1\ngroupId: g1\nmq:\n  kafka:\n    partition: 3\n"}}, {}, {}});
    ASSERT_FALSE(first.failure());
  }
  SettingsLoad second({{{"config.yaml", ""}}, {}, {}});
  ASSERT_FALSE(second.failure());
  // Also shows that an empty file loads: a missing service id is left empty and is no failure of
  // the load itself.
  EXPECT_EQ(second.config().ServiceID, "");
  EXPECT_EQ(second.loaded().groupId, "");
  EXPECT_FALSE(second.config().MQ.Kafka.Partition.has_value());
}

// ---- the keys of the data path, the endpoints and the script engine ----

// The record's value of server.port, 0 when unset or when it did not convert.
uint64_t ServerPort(const Config& c) { return c.Server.Port.ok() ? c.Server.Port->value_or(0) : 0; }

// Mixes the sources in one load: pprof and the port come from the file, the script timeout from a
// variable, and the remaining values from the defaults. Taking one key from the file must not cost
// its neighbours their defaults.
TEST(SettingsByName, SeeDefaultsFileAndEveryVariable) {
  SettingsLoad load({{{"config.yaml", "pprof: yes\nserver:\n  port: 9001\n"}}, {{"SCRIPT.TIMEOUT", "9"}}, {}});
  ASSERT_FALSE(load.failure());
  // An unquoted yes counts as true.
  EXPECT_TRUE(load.config().Pprof);
  EXPECT_EQ(ServerPort(load.config()), 9001u);
  EXPECT_EQ(load.config().Script.Timeout, 9);
  // 4194304 is 4 * 1024 * 1024, so 4 MiB; readBuffer stays at its default although the same server
  // section sets a port.
  EXPECT_EQ(load.config().Server.ReadBuffer, 4194304u);
  EXPECT_EQ(load.config().Script.MaxRecords, 1000u);
  EXPECT_EQ(load.config().MQ.MaxMessageSize, 1048576u);
  EXPECT_EQ(load.config().MQ.Type, "mqtt");
  EXPECT_EQ(load.config().Ops.Listen, "127.0.0.1:10063");
  EXPECT_EQ(load.config().Ops.PprofListen, "127.0.0.1:10062");
}

TEST(SettingsByName, VariableSeenWithoutFileKey) {
  // The file has neither a server section nor pprof, so both keys must be looked up in the
  // environment by name and not only where the file mentions them.
  SettingsLoad load({{{"config.yaml", kIdentity}}, {{"SERVER.PORT", "9100"}, {"PPROF", "true"}}, {}});
  ASSERT_FALSE(load.failure());
  EXPECT_EQ(ServerPort(load.config()), 9100u);
  EXPECT_TRUE(load.config().Pprof);
  EXPECT_EQ(load.config().Script.Timeout, 5);
}

TEST(SettingsByName, StoreBounds) {
  SettingsLoad defaults({{{"config.yaml", kIdentity}}, {}, {}});
  ASSERT_FALSE(defaults.failure());
  // 256 shifted left by 20 is 268435456 bytes, or 256 MiB. The uint64_t keeps the arithmetic in
  // the field's own width.
  EXPECT_EQ(defaults.config().Store.MaxBytes, uint64_t{256} << 20);
  EXPECT_EQ(defaults.config().Store.MaxEntries, 1000000u);
  SettingsLoad set({{{"config.yaml", "store:\n  maxBytes: 0\n"}}, {{"STORE.MAXENTRIES", "5"}}, {}});
  ASSERT_FALSE(set.failure());
  // A 0 from the file is kept and not taken for unset; the default of 256 MiB must not return
  // here. Only some keys, such as the link times, have their zero replaced.
  EXPECT_EQ(set.config().Store.MaxBytes, 0u);
  EXPECT_EQ(set.config().Store.MaxEntries, 5u);
  // A Config built directly skips the table of defaults, so its limit is 0 and not the 1000000 a
  // load gives.
  EXPECT_EQ(Config().Store.MaxEntries, 0u);
}

// A record nobody loaded (tests, tools) stands for the data path's behaviour without settings.
TEST(SettingsByName, RecordNobodyLoaded) {
  // Two kinds of fields show here. Most are zero or empty without a load, while the read buffer
  // and the largest message keep their loaded defaults of 4 MiB and 1 MiB, because code that uses
  // an unloaded record still needs workable sizes.
  Config c;
  EXPECT_EQ(ServerPort(c), 0u);
  EXPECT_FALSE(c.Pprof);
  EXPECT_EQ(c.Script.Timeout, 0);
  EXPECT_EQ(c.Script.MaxRecords, 0u);
  EXPECT_EQ(c.Server.ReadBuffer, uint64_t{4} << 20);
  EXPECT_EQ(c.MQ.MaxMessageSize, uint64_t{1} << 20);
  // The helper answers 256 MiB for a record without a load, so callers should ask it and not read
  // the field directly.
  EXPECT_EQ(ScriptMemoryLimitBytes(c.Script), uint64_t{256} << 20);
  EXPECT_EQ(c.Ops.Listen, "");
}

TEST(SettingsByName, ScriptMemoryLimitAndModuleFolders) {
  {
    SettingsLoad load({{{"config.yaml", std::string(kIdentity) + "script:\n  memoryLimit: 64\n  modulePaths: [/opt/m, lib]\n"}},
                       {},
                       {}});
    ASSERT_FALSE(load.failure()) << load.failure()->message;
    // The setting counts MiB and the helper returns bytes: 64 shifted left by 20 is 67108864.
    EXPECT_EQ(ScriptMemoryLimitBytes(load.config().Script), uint64_t{64} << 20);
    // A relative folder such as lib is kept as written; the load does not join it to the settings
    // folder.
    EXPECT_EQ(load.config().Script.ModulePaths, (std::vector<std::string>{"/opt/m", "lib"}));
  }
  {
    SettingsLoad load({{{"config.yaml", kIdentity}}, {{"SCRIPT.MODULEPATHS", "/a, /b"}}, {}});
    ASSERT_FALSE(load.failure());
    EXPECT_EQ(ScriptMemoryLimitBytes(load.config().Script), uint64_t{256} << 20);
    EXPECT_EQ(load.config().Script.ModulePaths, (std::vector<std::string>{"/a", "/b"}));
  }
  // Built by hand and not through SettingsLoad, since the expected value contains the temporary
  // folder's path and the --config argument has to end in a slash.
  ScopedEnv env;
  for (const auto& v : kTouchedVariables) env.Unset(v);
  TempDir dir;
  dir.Write("etc/config.yaml", kIdentity);
  LoadedSettings loaded;
  // The trailing slash is the point of this case: the parent of etc/ must still come out as the
  // temporary folder, not as etc itself. LoadSettings returns an empty optional on success, hence
  // ASSERT_FALSE.
  ASSERT_FALSE(LoadSettings({"--config", dir.path() + "/etc/"}, loaded));
  // With no modulePaths set there are two folders, in this order: node_modules relative to the
  // working directory, then the one next to the settings folder.
  EXPECT_EQ(loaded.config.Script.ModulePaths, (std::vector<std::string>{"node_modules", dir.path() + "/node_modules"}));
}

TEST(SettingsByName, BadValueIsAnErrorNamingItsSource) {
  SettingsLoad load({{{"config.yaml", kIdentity}}, {{"SERVER.PORT", "abc"}}, {}});
  // The load succeeds even though the port is unusable; the error waits in the field for the code
  // that needs the port.
  ASSERT_FALSE(load.failure());
  const auto& port = load.config().Server.Port;
  ASSERT_FALSE(port.ok());
  // The message must name the variable, because the settings file has no port and a user would
  // otherwise search it in vain.
  EXPECT_NE(port.error().Text().find("SERVER.PORT"), std::string::npos) << port.error().Text();
}

// ---- file search order ----

struct SearchCase {
  std::string name;
  // Name to content, like Setup::files. Every candidate that holds a serviceId gives a different
  // one, so the id that is loaded tells which file was read.
  std::map<std::string, std::string> files;
  std::string wantService;
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class FileSearch : public testing::TestWithParam<SearchCase> {};

// Passes neither variables nor flags, so the service id can come only from the chosen file. A case
// that offers two files also shows that they are not merged, as far as this key goes.
TEST_P(FileSearch, FirstExtensionInOrderParsedAsYaml) {
  SettingsLoad load({GetParam().files, {}, {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  EXPECT_EQ(load.config().ServiceID, GetParam().wantService);
}

// Together the cases fix parts of the order: json and toml come before yaml, yaml before yml, env
// before ini, and ini before the bare name. The extension decides only the order; the content is
// read as YAML, which also takes the JSON text. A folder called config.json is passed over and the
// search goes on to config.yaml.
INSTANTIATE_TEST_SUITE_P(
    Settings, FileSearch,
    testing::Values(
        SearchCase{"YmlAlone", {{"config.yml", "serviceId: from-yml\n"}}, "from-yml"},
        SearchCase{"JsonBeforeYaml",
                   {{"config.json", "{\"serviceId\": \"from-json\"}"}, {"config.yaml", "serviceId: from-yaml\n"}},
                   "from-json"},
        SearchCase{"JsonHoldingYaml", {{"config.json", "serviceId: yaml-in-json\n"}}, "yaml-in-json"},
        SearchCase{"TomlBeforeYaml",
                   {{"config.toml", "serviceId: from-toml\n"}, {"config.yaml", "serviceId: from-yaml\n"}},
                   "from-toml"},
        SearchCase{"YamlBeforeYml",
                   {{"config.yml", "serviceId: from-yml\n"}, {"config.yaml", "serviceId: from-yaml\n"}},
                   "from-yaml"},
        SearchCase{"IniBeforeBareName",
                   {{"config", "serviceId: bare\n"}, {"config.ini", "serviceId: from-ini\n"}}, "from-ini"},
        SearchCase{"EnvBeforeIni",
                   {{"config.env", "serviceId: from-env\n"}, {"config.ini", "serviceId: from-ini\n"}}, "from-env"},
        SearchCase{"BareName", {{"config", "serviceId: bare\n"}}, "bare"},
        SearchCase{"FolderNamedLikeFileSkipped",
                   {{"config.json/keep", ""}, {"config.yaml", "serviceId: from-yaml\n"}}, "from-yaml"}),
    [](const auto& info) { return info.param.name; });

// ---- loading failures ----

// Anchors naming anchors, `width` aliases a level: the last key stands for width^levels values.
// With `leaf` a long text, each of them is that long.
std::string AliasBomb(int levels, int width, const std::string& leaf = "x") {
  // The leaf goes between double quotes without escaping, so it must not hold a quote or a
  // backslash.
  std::string doc = "l0: &l0 \"" + leaf + "\"\n";
  // Each level aliases only the one before it. AliasBomb(2, 3) writes l1 as three times *l0 and l2
  // as three times *l1, so l2 stands for 3 * 3 = 9 leaves while the file grows by one short line
  // per level.
  for (int i = 1; i <= levels; ++i) {
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // The comma goes before each alias but the first, which keeps the list free of an empty item
    // at either end.
    for (int j = 0; j < width; ++j) doc += (j ? ", *l" : "*l") + std::to_string(i - 1);
    doc += "]\n";
  }
  return doc;
}

// A file `size` bytes long holding the identity and a comment.
std::string PaddedFile(size_t size) {
  // The padding is a comment, so the file's size changes while its settings stay those of
  // kIdentity.
  std::string doc = std::string(kIdentity) + "# ";
  // The 1 leaves room for the closing newline. The identity and "# " take 44 bytes; for a size of
  // 1048576 that means 1048531 times x, and 44 + 1048531 + 1 is the size asked for. The size must
  // be at least 45, since a smaller one would wrap around in this unsigned subtraction.
  doc.append(size - doc.size() - 1, 'x');
  return doc + "\n";
}

// A file of `n` keys nothing reads.
std::string UnknownKeys(int n) {
  // The identity comes first, so the stray keys are the only thing a load could warn about.
  std::string doc = kIdentity;
  for (int i = 0; i < n; ++i) doc += "stray" + std::to_string(i) + ": 1\n";
  return doc;
}

// One load that must end without usable settings. The exit code decides which text is checked: the
// message for 1, the usage text for the others.
struct FailureCase {
  std::string name;
  Setup setup;
  // 1 for settings that cannot be read or converted, 2 for a wrong command line, 0 when help was
  // asked for.
  int exitCode;
  // Tells the two stages apart: one prefix for a file that could not be read or parsed, another
  // for values that did not convert. Left empty where the exit code is not 1, as it is not looked
  // at there.
  std::string prefix;    // of LoadFailure::message (exit 1)
  std::string mentions;  // in the message, or in the usage for exit 2
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LoadFailures : public testing::TestWithParam<FailureCase> {};

// Shared by the Settings and Tls tables. For exit code 1 the message must start with the prefix
// and contain the mentioned text; otherwise only the usage text is searched.
TEST_P(LoadFailures, ClearErrorAndExitCode) {
  const auto& c = GetParam();
  SettingsLoad load(c.setup);
  ASSERT_TRUE(load.failure());
  EXPECT_EQ(load.failure()->exitCode, c.exitCode);
  if (c.exitCode != 1) {
    EXPECT_NE(load.failure()->usage.find(c.mentions), std::string::npos) << load.failure()->usage;
    // Besides the text about the mistake, the flags themselves must be listed; --project stands
    // for that list.
    EXPECT_NE(load.failure()->usage.find("--project"), std::string::npos) << load.failure()->usage;
    return;
  }
  const std::string& m = load.failure()->message;
  // Checked as a prefix and not merely as contained text, so nothing may be printed ahead of it.
  EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m;
  EXPECT_NE(m.find(c.mentions), std::string::npos) << m;
}

// The numbers sit just past a limit where that matters: partition 4294967296 is 2 to the 32nd and
// does not fit an int32_t, batchWindow is 51 against 50, and nesting is 1001 against 1000. The
// alias cases aim at one limit each. With 9 levels of 9, the seventh level already stands for
// 4782969 values, above 1000000. With leaves of 1000 bytes, 16778 copies pass 16777216 bytes while
// their number is still far below the limit for values.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoadFailures,
    testing::Values(
        FailureCase{"NoFile", {{}, {}, {}}, 1, "读取配置错误, ", "Not Found"},
        FailureCase{"NotYaml", {{{"config.yaml", "serviceId: [unclosed\n"}}, {}, {}}, 1, "读取配置错误, ",
                    "While parsing config"},
        FailureCase{"NotAMapping", {{{"config.yaml", "- a\n- b\n"}}, {}, {}}, 1, "读取配置错误, ", "mapping"},
        FailureCase{"PropertiesSyntax", {{{"config.properties", "serviceId=s1\n"}}, {}, {}}, 1, "读取配置错误, ",
                    "config.properties"},
        FailureCase{"NonNumericPort", {{{"config.yaml", "driverGrpc:\n  port: abc\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'driverGrpc.port'"},
        FailureCase{"NonNumericLogLevel", {{{"config.yaml", "log:\n  level: debug\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'log.level'"},
        FailureCase{"NegativeUnsigned", {{{"config.yaml", "driver:\n  timeout: -1\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'driver.timeout'"},
        FailureCase{"FractionalInteger", {{{"config.yaml", "mq:\n  mqtt:\n    port: 1883.5\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'mq.mqtt.port'"},
        FailureCase{"PartitionOutOfRange", {{{"config.yaml", "mq:\n  kafka:\n    partition: 4294967296\n"}}, {}, {}},
                    1, "配置解析错误:  ", "out of range"},
        FailureCase{"BadVariableNamesIt", {{{"config.yaml", kIdentity}}, {{"DRIVERGRPC.PORT", "x"}}, {}}, 1,
                    "配置解析错误:  ", "environment variable DRIVERGRPC.PORT"},
        FailureCase{"TextWhereSectionExpected", {{{"config.yaml", "mq: mqtt\n"}}, {}, {}}, 1, "配置解析错误:  ",
                    "'mq'"},
        FailureCase{"ListWhereTextExpected", {{{"config.yaml", "serviceId: [a, b]\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'serviceId'"},
        // Values that convert but used to be dropped or taken silently where they are used.
        FailureCase{"ScriptTimeoutNotANumber", {{{"config.yaml", kIdentity}}, {{"SCRIPT.TIMEOUT", "abc"}}, {}}, 1,
                    "配置解析错误:  ", "'script.timeout': \"abc\" is not an integer (environment variable SCRIPT.TIMEOUT)"},
        FailureCase{"ScriptTimeoutNegative", {{{"config.yaml", "script:\n  timeout: -1\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'script.timeout': -1 is negative (0 means no limit)"},
        FailureCase{"LogFormatXml", {{{"config.yaml", kIdentity}}, {{"LOG.FORMAT", "xml"}}, {}}, 1, "配置解析错误:  ",
                    "'log.format': \"xml\" is not one of json, text (environment variable LOG.FORMAT)"},
        FailureCase{"LogLevel99", {{{"config.yaml", kIdentity}}, {{"LOG.LEVEL", "99"}}, {}}, 1, "配置解析错误:  ",
                    "'log.level': 99 is not a log level (0-2 error, 3 warning, 4 info, 5 debug)"},
        FailureCase{"HealthRetryNegative", {{{"config.yaml", kIdentity}}, {{"DRIVERGRPC.HEALTH.RETRY", "-1"}}, {}}, 1,
                    "配置解析错误:  ", "'driverGrpc.health.retry': -1 is negative"},
        FailureCase{"WaitTimeNegative", {{{"config.yaml", "driverGrpc:\n  waitTime: -5\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'driverGrpc.waitTime': -5 is negative"},
        FailureCase{"MaxMessageSizeNegative", {{{"config.yaml", "driverGrpc:\n  maxMessageSize: -1\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'driverGrpc.maxMessageSize': -1 is negative"},
        FailureCase{"ReadBufferNegative", {{{"config.yaml", "server:\n  readBuffer: -1\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'server.readBuffer': \"-1\" is negative"},
        FailureCase{"BatchWindowOverMax", {{{"config.yaml", "server:\n  batchWindow: 51\n"}}, {}, {}}, 1,
                    "配置解析错误:  ", "'server.batchWindow': 51 ms is more than 50"},
        FailureCase{"PprofMaybe", {{{"config.yaml", "pprof: maybe\n"}}, {}, {}}, 1, "配置解析错误:  ",
                    "'pprof': \"maybe\" is not a boolean"},
        FailureCase{"MemoryLimitTooSmall", {{{"config.yaml", kIdentity}}, {{"SCRIPT.MEMORYLIMIT", "8"}}, {}}, 1,
                    "配置解析错误:  ", "'script.memoryLimit': 8 is below the smallest limit, 16 (MiB)"},
        FailureCase{"NestedTooDeeply", {{{"config.yaml", "serviceId: " + testsupport::NestedArrays() + "\n"}}, {}, {}},
                    1, "读取配置错误, ", "While parsing config: nesting deeper than 1000 levels"},
        FailureCase{"NestedJustBeyondTheLimit",
                    {{{"config.yaml", "serviceId: " + testsupport::NestedArrays(1001) + "\n"}}, {}, {}}, 1,
                    "读取配置错误, ", "While parsing config: nesting deeper than 1000 levels"},
        // A few hundred bytes that expand to billions of values, or to gigabytes of text.
        FailureCase{"AliasesExpandToTooManyValues", {{{"config.yaml", AliasBomb(9, 9)}}, {}, {}}, 1,
                    "读取配置错误, ", "While parsing config: the settings expand to more than 1000000 values"},
        FailureCase{"AliasesExpandToTooManyBytes", {{{"config.yaml", AliasBomb(6, 10, std::string(1000, 'x'))}}, {}, {}},
                    1, "读取配置错误, ", "While parsing config: the settings expand to more than 16777216 bytes"},
        FailureCase{"AliasErrorNamesTheFile", {{{"config.yaml", AliasBomb(9, 9)}}, {}, {}}, 1, "读取配置错误, ",
                    "config.yaml)"},
        FailureCase{"FileOverTheSizeLimit", {{{"config.yaml", PaddedFile(settings::kMaxSettingsFileBytes + 1)}}, {}, {}},
                    1, "读取配置错误, ", "config.yaml is larger than 1048576 bytes"},
        FailureCase{"UnknownFlag", {{{"config.yaml", ""}}, {}, {"--nope"}}, 2, "", "--nope"},
        FailureCase{"FlagWithoutValue", {{{"config.yaml", ""}}, {}, {"--serviceId"}}, 2, "", "serviceId"},
        FailureCase{"SingleDashFlag", {{{"config.yaml", ""}}, {}, {"-project", "p"}}, 2, "", "-project"},
        // Asked for, help is no failure: exit status 0.
        FailureCase{"Help", {{{"config.yaml", ""}}, {}, {"--help"}}, 0, "", "配置文件"},
        FailureCase{"HelpNamesTheNewFlags", {{{"config.yaml", ""}}, {}, {"--help"}}, 0, "", "--check-config"}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsFlags, VersionAndCheckConfig) {
  // The version text comes from the caller through this optional argument, so the expected output
  // does not depend on how the binary was built.
  Invocation inv;
  inv.version = "v9.8.7";
  LoadedSettings loaded;
  // No folder is given, so the version has to be answered before any settings are needed. Like
  // help, it comes back in the optional although nothing failed, with exit code 0.
  auto version = LoadSettings({"--version"}, loaded, &inv);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->exitCode, 0);
  EXPECT_EQ(version->usage, "brisklet v9.8.7\n");

  // --check-config alone does not end the load: the settings are loaded as usual, and what follows
  // from the flag is left to the caller.
  SettingsLoad check({{{"config.yaml", kIdentity}}, {}, {"--check-config"}});
  ASSERT_FALSE(check.failure()) << check.failure()->message;
}

// ---- what a load notices without failing ----

struct WarningCase {
  std::string name;
  Setup setup;
  // An empty list demands that there be no warning at all, since the test compares the counts as
  // well.
  std::vector<std::string> want;  // texts of the warnings, in order (each a part of one warning)
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class LoadWarning : public testing::TestWithParam<WarningCase> {};

// A warning never stops the load, so failure() must be empty even where something is noticed.
TEST_P(LoadWarning, Noticed) {
  SettingsLoad load(GetParam().setup);
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  std::vector<std::string> got = load.loaded().warnings;
  // Has to be fatal: the loop below indexes both lists with the same counter and would run past
  // the shorter one.
  ASSERT_EQ(got.size(), GetParam().want.size()) << testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(GetParam().want[i]), std::string::npos) << got[i];
}

// Unknown keys are reported in lower case and in text order, which is why stray10 and stray100
// come before stray2. After five keys the rest is only counted: 1000 keys give five names and one
// line for the other 995, six warnings in all. The file of exactly the largest size must load
// quietly, the counterpart of the failure case one byte above it. The log cases warn when only one
// half of the pair output and outputFile is set.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoadWarning,
    testing::Values(
        WarningCase{"None", {{{"config.yaml", kIdentity}}, {}, {}}, {}},
        WarningCase{"MisspeltKeys",
                    {{{"config.yaml", std::string(kIdentity) + "mq:\n  mqtt:\n    hots: x\nsevriceId: y\n"}}, {}, {}},
                    {"配置项 mq.mqtt.hots 不是已知的配置项, 已忽略", "配置项 sevriceid 不是已知的配置项"}},
        WarningCase{"ManyUnknownKeysCounted",
                    {{{"config.yaml", UnknownKeys(1000)}}, {}, {}},
                    {"配置项 stray0 不是已知的配置项", "配置项 stray1 不是已知的配置项", "配置项 stray10 不是已知的配置项",
                     "配置项 stray100 不是已知的配置项", "配置项 stray101 不是已知的配置项", "... and 995 more unknown keys in "}},
        WarningCase{"FileAtTheSizeLimit", {{{"config.yaml", PaddedFile(settings::kMaxSettingsFileBytes)}}, {}, {}}, {}},
        WarningCase{"AliasesWithinBounds",
                    {{{"config.yaml", std::string(kIdentity) + AliasBomb(2, 3) + "mq:\n  kafka:\n    brokers: *l1\n"}},
                     {},
                     {}},
                    {"配置项 l0 不是已知的配置项", "配置项 l1 不是已知的配置项", "配置项 l2 不是已知的配置项"}},
        WarningCase{"LogFileWithoutFileOutput",
                    {{{"config.yaml", kIdentity}}, {{"LOG_OUTPUTFILE", "/tmp/b.log"}}, {}},
                    {"log.outputFile 为 /tmp/b.log (environment variable LOG_OUTPUTFILE), 但 log.output 为 \"stdout\" "
                     "(built-in default): 日志不写入该文件"}},
        WarningCase{"FileOutputWithoutFile",
                    {{{"config.yaml", std::string(kIdentity) + "log:\n  output: file\n"}}, {}, {}},
                    {"log.output 为 file (settings file "}},
        WarningCase{"FileOutputWithFile",
                    {{{"config.yaml", kIdentity}}, {{"LOG_OUTPUT", "file"}, {"LOG_OUTPUTFILE", "/tmp/b.log"}}, {}},
                    {}}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsEffective, EveryKeyWithItsOriginSecretsMasked) {
  // Both passwords contain the word "secret", one from the file and one from a variable, so the
  // single search below covers both sources.
  SettingsLoad load({{{"config.yaml", std::string(kIdentity) + "mq:\n  rabbit:\n    password: rabbit-secret\n"}},
                     {{"MQ_MQTT_PASSWORD", "mqtt-secret"}, {"MQ_RABBIT_EXCHANGE", "ex1"}},
                     {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  std::string text = EffectiveSettings(load.loaded());
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // Each expected line includes its newline, so nothing may follow the origin. The unset vHost has
  // three blanks after the equals sign: one before the empty value and two before the bracket.
  for (const char* line : {"mq.mqtt.password = ******  (environment variable MQ_MQTT_PASSWORD)\n",
                           "mq.rabbit.exchange = ex1  (environment variable MQ_RABBIT_EXCHANGE)\n",
                           "driver.timeout = 600  (built-in default)\n", "project = default  (default of flag --project)\n",
                           "mq.rabbit.vHost =   (unset)\n", "ops.listen = 127.0.0.1:10063  (built-in default)\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Only the start of the origin is compared, because the temporary path follows.
  EXPECT_NE(text.find("serviceId = s1  (settings file "), std::string::npos) << text;
}

TEST(SettingsDump, PasswordsMasked) {
  SettingsLoad load({{{"config.yaml", std::string(kIdentity) +
                                          "mq:\n  mqtt:\n    password: mqtt-secret\n  rabbit:\n    password: "
                                          "rabbit-secret\n"}},
                     {},
                     {}});
  ASSERT_FALSE(load.failure());
  // %+v prints the field names along with the values. The dump is wrapped in ConfigDump together
  // with the group id, which is not part of Config.
  std::string dump = common::Format("%+v", ConfigDump{load.config(), load.loaded().groupId});
  EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Password:******"), std::string::npos) << dump;
  EXPECT_NE(dump.find("ServiceID:s1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Driver:{ID:d1 Name:n1 Timeout:600}"), std::string::npos) << dump;
  // An unset optional prints as <nil>, so the dump does not suggest that partition 0 was chosen.
  EXPECT_NE(dump.find("Partition:<nil>"), std::string::npos) << dump;
  // The form without field names must mask as well; a check of %+v alone would not notice a
  // password printed by %v.
  EXPECT_EQ(common::Format("%v", ConfigDump{load.config(), ""}).find("secret"), std::string::npos);
}

// The dump holds the fields of the delivery and log limits too, as loaded.
TEST(SettingsDump, HoldsQueueDeliveryAndLogLimits) {
  // Sets only some keys of each section, so the expected dump mixes given values with defaults
  // from the same section.
  SettingsLoad load({{{"config.yaml", std::string(kIdentity) +
                                          "mq:\n  mqtt:\n    qos: 1\n  rabbit:\n    confirm: true\n  buffer:\n"
                                          "    messages: 7\n    drainRate: 500\nlog:\n  repeatBurst: 9\n"}},
                     {},
                     {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  std::string dump = common::Format("%+v", ConfigDump{load.config(), load.loaded().groupId});
  // The Buffer part is compared as a whole, so a field added, renamed or moved there has to be
  // changed here. Messages 7 and DrainRate 500 come from the file; 33554432 bytes (32 MiB) and
  // 1073741824 bytes (1 GiB) are defaults.
  for (const char* part : {"Qos:1", "Buffer:{Messages:7 Bytes:33554432 DrainRate:500 Path: MaxDiskBytes:1073741824 Sync:1000}", "Confirm:true", "RepeatBurst:9",
                           "RepeatInterval:60"}) {
    EXPECT_NE(dump.find(part), std::string::npos) << part << "\n" << dump;
  }
}

// ---- TLS settings ----

std::string TlsText(const tls::Config& t) {
  // Prints the whole section, the passphrase unmasked, so one comparison covers all seven fields
  // and a value that lands in the wrong one shows up.
  return common::Format("enabled=%v ca=%s cert=%s key=%s pass=%s name=%s verify=%v", t.Enabled, t.CAFile, t.CertFile,
                        t.KeyFile, t.KeyPassword, t.ServerName, t.Verify);
}
// Reads the URL and not the fields, because scheme and port must change together when TLS is
// switched on.
std::string MqttUrl(const LoadedSettings& s) { return s.config.MQ.MQTT.URL(); }
// Port and TLS switch in one text, such as "5671 true", so a case cannot pass with the right port
// on a plain connection.
std::string RabbitEndpoint(const LoadedSettings& s) {
  return common::Format("%d %v", s.config.MQ.Rabbit.Port, s.config.MQ.Rabbit.TLS.Enabled);
}
std::string LinkTls(const LoadedSettings& s) { return TlsText(s.config.DriverGrpc.TLS); }
std::string KafkaTls(const LoadedSettings& s) { return TlsText(s.config.MQ.Kafka.TLS); }

// Sets every key of the section to something other than its default; verify is quoted on purpose,
// so it must convert from text to false. It starts at the left margin and ends in a newline, which
// lets it be joined to kIdentity and to further sections.
constexpr const char* kLinkTls =
    "driverGrpc:\n  tls:\n    enabled: true\n    caFile: /etc/pki/ca.pem\n    certFile: /etc/pki/c.pem\n"
    "    keyFile: /etc/pki/c.key\n    keyPassword: s3cret\n    serverName: gw.plant.local\n    verify: \"false\"\n";

// TLS moves the port only when none was set: MQTT goes from 1883 to 8883, RabbitMQ from 5672 to
// 5671. A port written in the file stays, even if it equals the plain default, so the loader has
// to know whether 1883 was given or assumed; comparing the number would not be enough. The switch
// may come from a variable in either spelling.
INSTANTIATE_TEST_SUITE_P(
    Tls, Precedence,
    testing::Values(
        PrecedenceCase{"PlainByDefault", {{{"config.yaml", kIdentity}}, {}, {}}, MqttUrl, "tcp://mqtt:1883"},
        PrecedenceCase{"LinkPlainByDefault", {{{"config.yaml", kIdentity}}, {}, {}}, LinkTls,
                       "enabled=false ca= cert= key= pass= name= verify=true"},
        PrecedenceCase{"MqttOverTlsOn8883", {{{"config.yaml", "mq:\n  mqtt:\n    tls:\n      enabled: true\n"}}, {}, {}},
                       MqttUrl, "ssl://mqtt:8883"},
        PrecedenceCase{"MqttOverTlsKeepsAPortSet",
                       {{{"config.yaml", "mq:\n  mqtt:\n    port: 1883\n    tls:\n      enabled: true\n"}}, {}, {}},
                       MqttUrl, "ssl://mqtt:1883"},
        PrecedenceCase{"MqttOverTlsFromTheEnvironment",
                       {{{"config.yaml", kIdentity}}, {{"MQ.MQTT.TLS.ENABLED", "true"}}, {}}, MqttUrl,
                       "ssl://mqtt:8883"},
        PrecedenceCase{"MqttOverTlsFromAnUnderscoreVariable",
                       {{{"config.yaml", kIdentity}}, {{"MQ_MQTT_TLS_ENABLED", "true"}}, {}}, MqttUrl,
                       "ssl://mqtt:8883"},
        PrecedenceCase{"AmqpsOn5671", {{{"config.yaml", "mq:\n  rabbit:\n    tls:\n      enabled: true\n"}}, {}, {}},
                       RabbitEndpoint, "5671 true"},
        PrecedenceCase{"EveryLinkKey", {{{"config.yaml", kLinkTls}}, {}, {}}, LinkTls,
                       "enabled=true ca=/etc/pki/ca.pem cert=/etc/pki/c.pem key=/etc/pki/c.key pass=s3cret "
                       "name=gw.plant.local verify=false"},
        PrecedenceCase{"PassphraseFromTheEnvironment",
                       {{{"config.yaml", kLinkTls}}, {{"DRIVERGRPC.TLS.KEYPASSWORD", "from-env"}}, {}}, LinkTls,
                       "enabled=true ca=/etc/pki/ca.pem cert=/etc/pki/c.pem key=/etc/pki/c.key pass=from-env "
                       "name=gw.plant.local verify=false"},
        PrecedenceCase{"KafkaSection",
                       {{{"config.yaml", "mq:\n  kafka:\n    tls:\n      enabled: true\n      caFile: ca.pem\n"}}, {}, {}},
                       KafkaTls, "enabled=true ca=ca.pem cert= key= pass= name= verify=true"}),
    [](const auto& info) { return info.param.name; });

// Runs the same test as the Settings table under another prefix. The second case puts a value
// where a section is expected, and the error must name the section's own key, as no key below it
// exists.
INSTANTIATE_TEST_SUITE_P(
    Tls, LoadFailures,
    testing::Values(FailureCase{"NotABoolean", {{{"config.yaml", "mq:\n  mqtt:\n    tls:\n      enabled: maybe\n"}}, {}, {}},
                                1, "配置解析错误:  ", "'mq.mqtt.tls.enabled'"},
                    FailureCase{"ValueInsteadOfSection", {{{"config.yaml", "driverGrpc:\n  tls: true\n"}}, {}, {}}, 1,
                                "配置解析错误:  ", "'driverGrpc.tls'"}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsDump, TlsPassphrasesMasked) {
  // One passphrase sits in the link's section and one in the MQTT section, so masking that covers
  // only a single place would fail.
  SettingsLoad load({{{"config.yaml", std::string(kIdentity) + kLinkTls +
                                          "mq:\n  mqtt:\n    tls:\n      keyPassword: mqtt-phrase\n"}},
                     {},
                     {}});
  ASSERT_FALSE(load.failure()) << load.failure()->message;
  std::string dump = common::Format("%+v", ConfigDump{load.config(), load.loaded().groupId});
  EXPECT_EQ(dump.find("s3cret"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("mqtt-phrase"), std::string::npos) << dump;
  // The other fields must stay readable: only the passphrase is replaced, while file paths, server
  // name and verify are printed as loaded.
  EXPECT_NE(dump.find("TLS:{Enabled:true CAFile:/etc/pki/ca.pem CertFile:/etc/pki/c.pem KeyFile:/etc/pki/c.key "
                      "KeyPassword:****** ServerName:gw.plant.local Verify:false}"),
            std::string::npos)
      << dump;
  EXPECT_EQ(common::Format("%v", ConfigDump{load.config(), ""}).find("s3cret"), std::string::npos);
  // --check-config's listing: the tls keys are known ones (no warnings), their passphrases masked.
  EXPECT_TRUE(load.loaded().warnings.empty()) << testing::PrintToString(load.loaded().warnings);
  std::string listing = EffectiveSettings(load.loaded());
  EXPECT_EQ(listing.find("s3cret"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("mqtt-phrase"), std::string::npos) << listing;
  // A masked value keeps its origin, so one can still see where the passphrase was set.
  EXPECT_NE(listing.find("driverGrpc.tls.keyPassword = ******  (settings file "), std::string::npos) << listing;
  // Keys of a section the file never mentions are listed too, with their defaults.
  EXPECT_NE(listing.find("mq.kafka.tls.verify = true  (built-in default)"), std::string::npos) << listing;
}

// ---- end TLS settings ----

}  // namespace
}  // namespace brisklet::sdk

namespace brisklet::sdk {
namespace {

// The sample settings shipped in etc/ load as they are and say what they document.
// Without --config the service looks in ./etc/ and then /etc/brisklet/; a test may put a folder of
// its own in place of the second, never in place of ./etc/.
TEST(SettingsSearch, SystemFolderUnlessAStandInIsGiven) {
  struct Case {
    // Unset and empty are different inputs, hence the optional; both must lead to the system
    // folder.
    std::optional<std::string> variable;
    // In search order, each with its closing slash, since the comparison is with the exact texts.
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {std::nullopt, {"./etc/", "/etc/brisklet/"}},
      {"", {"./etc/", "/etc/brisklet/"}},
      {"/tmp/stand-in/", {"./etc/", "/tmp/stand-in/"}},
  };
  for (const Case& c : cases) {
    // Made anew in each round, so that no case inherits the variable from the one before.
    ScopedEnv env;
    if (c.variable) {
      env.Set(kSystemSettingsFolderVariable, *c.variable);
    } else {
      // Needed even though no case sets it earlier: the machine running the tests may have the
      // variable set.
      env.Unset(kSystemSettingsFolderVariable);
    }
    EXPECT_EQ(SettingsSearchFolders(), c.folders) << c.variable.value_or("(unset)");
  }
}

TEST(SampleSettings, LoadWithoutErrors) {
  // The sample is read from the source tree, so no temporary folder is involved, but the variables
  // still have to be cleared: a LOG.LEVEL or SERVER.PORT on the machine would override the
  // sample's value.
  testsupport::ScopedEnv env;
  for (const auto& v : kTouchedVariables) env.Unset(v);
  LoadedSettings loaded;
  auto failure = LoadSettings({"--config", testsupport::SourceDir() + "/etc"}, loaded);
  ASSERT_FALSE(failure) << failure->message;
  const Config& c = loaded.config;
  // The identity only has to be present; its wording in the sample may change freely.
  EXPECT_FALSE(c.ServiceID.empty());
  EXPECT_FALSE(c.Driver.ID.empty());
  EXPECT_FALSE(c.Driver.Name.empty());
  EXPECT_EQ(c.MQ.MQTT.Host, "127.0.0.1");
  EXPECT_EQ(c.MQ.MQTT.Password, "qarvel");  // the built-in account applies
  // The sample sets a port, whereas the helper returns 0 for an unset one and also for one that
  // did not convert.
  EXPECT_EQ(ServerPort(c), 9000u);
  EXPECT_EQ(c.Script.Timeout, 5);
  EXPECT_EQ(c.Server.ReadBuffer, 4194304u);
  EXPECT_FALSE(c.Pprof);
  // Its TLS sections document the keys and keep every connection plain, on the plain ports.
  for (const tls::Config* t : {&c.MQ.MQTT.TLS, &c.MQ.Rabbit.TLS, &c.MQ.Kafka.TLS, &c.DriverGrpc.TLS}) {
    // Guards against a sample that switches TLS on, which would also move the ports checked below.
    // Verify must stay true, so that a user who only sets enabled gets certificate checks.
    EXPECT_FALSE(t->Enabled);
    EXPECT_TRUE(t->Verify);
  }
  // No warning means that the sample holds no unknown key and no log file setting at odds with the
  // log output.
  EXPECT_TRUE(loaded.warnings.empty()) << testing::PrintToString(loaded.warnings);
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
}

}  // namespace
}  // namespace brisklet::sdk
