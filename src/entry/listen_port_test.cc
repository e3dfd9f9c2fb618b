/*
 * Checks the parsing of CONFIG_PORT by itself, then the choice of port from the variable and a
 * settings file together. The first suite compares the value or the exact error text. The second
 * writes each row's file to a temporary directory, loads it, hands the result to SettleListenPort
 * and collects the error lines through a logger handler, since the reason for a refusal shows only
 * in the log.
 */
#include "entry/listen_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/settings.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brisklet::entry {
namespace {

struct ParseCase {
  std::string raw;
  bool ok;
  int64_t want;
  std::string error;
};
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "raw=[";
  // Tabs and newlines are escaped, so rows that differ only in white space can be told apart in
  // the test output.
  for (char ch : c.raw) *os << (ch == '\t' ? "\\t" : ch == '\n' ? "\\n" : std::string(1, ch));
  *os << "]";
}

class EnvPortParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(EnvPortParsing, SignedDecimalAfterTrimming) {
  auto r = ParseEnvPort(GetParam().raw);
  ASSERT_EQ(r.ok(), GetParam().ok) << "[" << GetParam().raw << "] " << r.error().Text();
  if (r.ok()) {
    EXPECT_EQ(*r, GetParam().want);
  } else {
    EXPECT_EQ(r.error().Text(), GetParam().error);
  }
}

// 70000 parses because the upper bound belongs to SettleListenPort. "0x10" is read as 0 up to the
// x and fails on the rest; twenty nines exceed int64_t, which ends near 9.2e18.
INSTANTIATE_TEST_SUITE_P(
    Entry, EnvPortParsing,
    testing::Values(ParseCase{"9000", true, 9000, ""}, ParseCase{" 9000 ", true, 9000, ""},
                    ParseCase{"\t9000\n", true, 9000, ""}, ParseCase{"+9000", true, 9000, ""},
                    ParseCase{"-5", true, -5, ""}, ParseCase{"0", true, 0, ""},
                    ParseCase{"70000", true, 70000, ""},
                    ParseCase{"", false, 0, "parsing \"\": invalid syntax"},
                    ParseCase{"   ", false, 0, "parsing \"\": invalid syntax"},
                    ParseCase{"abc", false, 0, "parsing \"abc\": invalid syntax"},
                    ParseCase{"90 00", false, 0, "parsing \"90 00\": invalid syntax"},
                    ParseCase{"0x10", false, 0, "parsing \"0x10\": invalid syntax"},
                    ParseCase{"+-1", false, 0, "parsing \"+-1\": invalid syntax"},
                    ParseCase{"99999999999999999999", false, 0, "parsing \"99999999999999999999\": value out of range"}));

// The port the entry point settles on, from CONFIG_PORT and the settings file.
struct SettleCase {
  std::string name;
  std::optional<std::string> configPort;  // nullopt: variable absent
  std::string file;
  std::optional<int64_t> want;            // nullopt: the process must exit 1
};
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class Settle : public testing::TestWithParam<SettleCase> {};

class ErrorLines : public logger::Handler {
 public:
  // The Info line that reports CONFIG_PORT is dropped here; kept, it would break the count of one
  // error in PortRules.
  void Handle(logger::Level level, std::string_view msg, const logger::Fields&, const logger::Fields&) override {
    if (level >= logger::Level::Error) errors.emplace_back(msg);
  }
  std::vector<std::string> errors;
};

TEST_P(Settle, PortRules) {
  const auto& c = GetParam();
  testsupport::ScopedEnv env;
  env.Unset("SERVER.PORT");
  if (c.configPort) {
    env.Set("CONFIG_PORT", *c.configPort);
  } else {
    // A CONFIG_PORT inherited from the calling shell would otherwise win over the file.
    env.Unset("CONFIG_PORT");
  }
  testsupport::TempDir dir;
  dir.Write("config.yaml", c.file);
  sdk::LoadedSettings settings;
  // Loading must succeed even for "port: abc": the bad value travels on as a failed Server.Port,
  // and SettleListenPort refuses it.
  ASSERT_FALSE(sdk::LoadSettings({"--config", dir.path()}, settings));
  auto lines = std::make_shared<ErrorLines>();
  EXPECT_EQ(SettleListenPort(settings.config.Server, logger::Logger(lines, {}, logger::NewLevelVar(5))), c.want);
  if (c.want) {
    EXPECT_TRUE(lines->errors.empty()) << lines->errors.front();
    return;
  }
  // Each refusal keeps its text and then says where the port is set.
  ASSERT_EQ(lines->errors.size(), 1u);
  // Spelled out again because kPortHint is local to listen_port.cc; a change of wording there has
  // to be made here too.
  const std::string hint =
      " (set the UDP port, 1 to 65535, in the environment variable CONFIG_PORT, or server.port in the settings file "
      "or its variable SERVER_PORT; there is no flag)";
  const std::string& line = lines->errors.front();
  // Has to end the test: on a shorter line the subtraction below would wrap and substr would
  // throw.
  ASSERT_GT(line.size(), hint.size()) << line;
  EXPECT_EQ(line.substr(line.size() - hint.size()), hint) << line;
  EXPECT_NE(line.find("监听端口"), std::string::npos) << line;
}

// 0 and -7 fall through to 9001, while 70000, "abc" and an empty variable are refused although the
// file holds a good port. The row names become part of the test names, so they must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Entry, Settle,
    testing::Values(SettleCase{"VariableWins", "9000", "server:\n  port: 9001\n", 9000},
                    SettleCase{"VariableTrimmed", " 9000 ", "", 9000},
                    SettleCase{"ZeroFallsBack", "0", "server:\n  port: 9001\n", 9001},
                    SettleCase{"NegativeFallsBack", "-7", "server:\n  port: 9001\n", 9001},
                    SettleCase{"NoVariable", std::nullopt, "server:\n  port: 9001\n", 9001},
                    SettleCase{"LastPortFromVariable", "65535", "", 65535},
                    SettleCase{"AboveRangeFromVariableRefused", "70000", "server:\n  port: 9001\n", std::nullopt},
                    SettleCase{"EmptyVariable", "", "server:\n  port: 9001\n", std::nullopt},
                    SettleCase{"Letters", "abc", "server:\n  port: 9001\n", std::nullopt},
                    SettleCase{"ZeroWithoutSetting", "0", "", std::nullopt},
                    SettleCase{"Neither", std::nullopt, "", std::nullopt},
                    SettleCase{"SettingNotANumber", std::nullopt, "server:\n  port: abc\n", std::nullopt},
                    SettleCase{"SettingAboveRange", std::nullopt, "server:\n  port: 70000\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brisklet::entry
