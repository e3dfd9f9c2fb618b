// The built brisklet-script-tester on the examples, as the README shows it, and on scripts that
// go wrong: what it prints, the point messages it shows and its exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/json_reader.h"
#include "support/deep_json.h"
#include "support/process.h"

namespace brisklet {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Appends the caller's arguments after the program path, runs the tool to its end and hands back
// its exit status and its two output streams. Each call is a new process, so script state carries
// over only between datagrams given in the same call.
testsupport::RunResult Tester(std::vector<std::string> args) {
  testsupport::Process::Options o;
  // The path is made absolute here, against the test's own working directory. A relative build
  // directory would no longer lead to the program once the child runs in the source directory.
  o.argv = {std::filesystem::absolute(testsupport::BuildDir() + "/tools/brisklet-script-tester").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The tests name their inputs as examples/..., which resolves only from the source directory.
  o.cwd = testsupport::SourceDir();
  return testsupport::Run(o);
}

// What the driver publishes for the three frames of examples/frames.txt, up to the time stamp.
const char* const kExampleMessages[] = {
    R"(data/default/sensors/dev-001
    {"id":"dev-001","cid":"","source":"device","fields":{"humidity":48,"temperature":21.5},"time":)",
    R"(data/default/sensors/dev-002
    {"id":"dev-002","cid":"","source":"device","fields":{"humidity":81.3,"temperature":-3.2},"time":)",
    R"(data/default/sensors/dev-001
    {"id":"dev-001","cid":"","source":"device","fields":{"humidity":47.5,"temperature":22},"time":)",
};

// brisklet-script-tester(1) is made from its options; groff reads it without a warning.
TEST(ScriptTester, ManPageNamesItsOptions) {
  auto r = Tester({"--man-page"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The page writes each hyphen as \-, and the C++ literal doubles the backslash, so these strings
  // look for the escaped form.
  EXPECT_THAT(r.out, HasSubstr(".TH BRISKLET\\-SCRIPT\\-TESTER 1 "));
  EXPECT_THAT(r.out, HasSubstr("\\fB\\-\\-script\\fR \\fIFILE\\fR"));
  EXPECT_THAT(r.out, HasSubstr("\\fB\\-\\-log\\-level\\fR \\fIN\\fR"));
  // The option that prints the page is left out of the page itself. The check uses the escaped
  // spelling, as a plain "man-page" would not match even if the option were listed.
  EXPECT_THAT(r.out, Not(HasSubstr("man\\-page")));
  EXPECT_EQ(testsupport::ManPageWarnings(r.out), "");
}

TEST(ScriptTester, ExampleInstanceAndFramesPublishEveryPoint) {
  // The instance's own parseHandler (written as lines), and the same script from its own file.
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--script", "examples/parser.js"}}) {
    std::vector<std::string> args = {"--instance", "examples/instance.json", "--frames", "examples/frames.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Tester(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Each search starts just past the start of the previous match, so the messages must appear in
    // frame order and not merely somewhere in the output.
    size_t at = 0;
    for (const char* m : kExampleMessages) {
      size_t found = r.out.find(m, at);
      // This has to be an ASSERT: npos + 1 wraps to 0, and the next search would start again from
      // the top of the output.
      ASSERT_NE(found, std::string::npos) << m << "\nin\n" << r.out;
      at = found + 1;
    }
    // The example's records carry time 0, which stands for the current time. That is why
    // kExampleMessages stops before the time stamp.
    EXPECT_THAT(r.out, HasSubstr("device dev-002, table sensors, time 0 (now): temperature=-3.2 humidity=81.3"));
    EXPECT_THAT(r.out, HasSubstr("3 datagrams: 3 ok, 0 not"));
    EXPECT_THAT(r.out, Not(HasSubstr("WARN")));
  }
}

TEST(ScriptTester, JsonReportCarriesTheMessagesAndKeepsScriptOutputOffIt) {
  testsupport::TempDir dir;
  // Byte 02 gives the ids sensor-2, which belongs to dev-002, and sensor-9, which no device has.
  // The fixed time lets the whole published message be compared, stamp included.
  std::string script = dir.Write("talk.js", R"JS(
    function handler(client, data) {
      console.log('from', client.remoteAddr);
      logger.Info('sensor', data[0]);
      return [{id: 'sensor-' + data[0], time: 1700000000000, values: {temperature: 150, humidity: 50}},
              {id: 'sensor-9', values: {temperature: 1}}];
    })JS");
  auto r = Tester({"--instance", "examples/instance.json", "--script", script, "--hex", "02", "--from",
                   "192.0.2.7:5000", "--json"});
  // The warning about sensor-9 does not fail the run, since the other record was published and
  // --strict is not given.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // All of standard output has to parse as one document, so a stray line printed by the script
  // would break it.
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  const json::Doc& d = (*doc)["datagrams"][0];
  EXPECT_EQ(d["sender"], "192.0.2.7:5000");
  // The records are what the script returned, before devices are looked up, so sensor-9 counts
  // here but not among the published messages.
  EXPECT_EQ(d["records"].size(), 2u);
  ASSERT_EQ(d["published"].size(), 1u);
  EXPECT_EQ(d["published"][0]["topic"], "data/default/sensors/dev-002");
  // 150 is beyond the data point's boundary of 85: the real range rules ran.
  EXPECT_EQ(d["published"][0]["message"].dump(),
            R"({"id":"dev-002","cid":"","source":"device","fields":{"humidity":50,"temperature":85},)"
            R"("time":1700000000000,"fieldTypes":{}})");
  std::vector<std::string> log;
  for (const auto& l : d["log"]) log.push_back(l["level"].get<std::string>() + " " + l["msg"].get<std::string>());
  // console.log is a log record like logger.Info: in the document's log, not loose on a stream.
  EXPECT_THAT(log, ::testing::ElementsAre("INFO from 192.0.2.7:5000", "INFO sensor 2",
                                          "WARN 解析脚本处理结果, 根据自定义标识 sensor-9 未找到设备"));
  EXPECT_EQ((*doc)["ok"], true);
  EXPECT_THAT(r.err, Not(HasSubstr("from 192.0.2.7:5000")));
}

TEST(ScriptTester, StateCarriesOverAndAnOverrunIsStopped) {
  testsupport::TempDir dir;
  // n is raised before the endless loop, so the three datagrams see 1, 2 and 3. A temperature of 3
  // at the end shows that the script's globals survive the aborted call; a reloaded script would
  // publish 1 again.
  std::string script = dir.Write("count.js", R"JS(
    var n = 0;
    function handler(client, data) {
      n++;
      if (n === 2) { for (;;) {} }
      return [{id: 'sensor-1', values: {temperature: n, humidity: 1}}];
    })JS");
  auto r = Tester({"--instance", "examples/instance.json", "--script", script, "--hex", "01", "--hex", "01", "--hex",
                   "01", "--timeout", "1"});
  // One failed datagram is enough for status 1, although the datagrams after it are still handled.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("数据处理脚本执行超过 1 秒, 已被中止 (script.timeout)"));
  EXPECT_THAT(r.out, HasSubstr(R"("fields":{"humidity":1,"temperature":1})"));
  EXPECT_THAT(r.out, HasSubstr(R"("fields":{"humidity":1,"temperature":3})"));
  EXPECT_THAT(r.out, HasSubstr("3 datagrams: 2 ok, 1 not"));
}

// The tester goes the data path's way with an async handler: what it settles to is published, a
// rejection and a Promise that never settles are the datagram's handler errors.
TEST(ScriptTester, AsyncHandlerIsAwaited) {
  testsupport::TempDir dir;
  // The first byte picks the outcome: 1 publishes 1 * 10 = 10 after a real await, 2 rejects, and 3
  // waits on a Promise that nothing can resolve.
  std::string script = dir.Write("async.js", R"JS(
    async function reading(n) { await null; return {temperature: n * 10, humidity: 40}; }
    async function handler(client, data) {
      if (data[0] === 2) throw new Error('sensor 2 is broken');
      if (data[0] === 3) await new Promise(() => {});
      return [{id: 'sensor-1', values: await reading(data[0])}];
    })JS");
  auto r = Tester({"--instance", "examples/instance.json", "--script", script, "--hex", "01", "--hex", "02", "--hex",
                   "03"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("fields":{"humidity":40,"temperature":10})"));
  EXPECT_THAT(r.out, HasSubstr("Error: sensor 2 is broken at "));
  EXPECT_THAT(r.out, HasSubstr("the returned Promise never settled"));
  EXPECT_THAT(r.out, HasSubstr("3 datagrams: 1 ok, 2 not"));
}

TEST(ScriptTester, DeeplyNestedInstanceIsRefusedClearly) {
  testsupport::TempDir dir;
  for (const std::string& text : {testsupport::NestedArrays(), testsupport::InstanceWithNesting()}) {
    std::string instance = dir.Write("deep.json", text);
    auto r = Tester({"--instance", instance, "--script", "examples/parser.js", "--hex", "01"});
    // Status 2 means the input was refused, unlike status 1 for a datagram or script that failed.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(instance + ": json: nesting deeper than 1000 levels at offset "));
  }
}

// One run of the tool and what it must give. Status 0 is success, 1 a script, datagram or strict
// failure, and 2 bad arguments or unreadable input.
struct StatusCase {
  std::string name;
  std::string script;  // written to a file and given with --script when not empty
  std::vector<std::string> args;
  int status;
  std::string text;  // in standard output or standard error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusCase. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ScriptTesterStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ScriptTesterStatus, ExitsAndSays) {
  const StatusCase& c = GetParam();
  // Declared outside the if, so that it is still alive when the tool reads the script from it.
  testsupport::TempDir dir;
  std::vector<std::string> args = c.args;
  // With an empty script no --script is added here, so the row runs the instance's own
  // parseHandler, a --script among its args, or no script at all.
  if (!c.script.empty()) {
    args.push_back("--script");
    args.push_back(dir.Write("s.js", c.script));
  }
  auto r = Tester(args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // The streams are joined so that a row need not say which one carries its text.
  EXPECT_THAT(r.out + r.err, HasSubstr(c.text));
}

// The second id is only blanks, which counts as empty: that record is skipped with a warning while
// the first is published. The same script therefore exits 0 normally and 1 under --strict.
const char kSkipsOne[] = R"JS(function handler(c, d) {
  return [{id: 'sensor-1', values: {temperature: 1, humidity: 2}}, {id: '  ', values: {a: 1}}];
})JS";

// One large typed array as the value of many records: each record would copy it again.
const char kSharesAHugeArray[] = R"JS(function handler(c, d) {
  var b = new Uint8Array(32 * 1024 * 1024), r = [];
  for (var i = 0; i < 12; i++) r.push({id: 'sensor-1', values: {temperature: b}});
  return r;
})JS";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptTesterStatus,
    ::testing::Values(
        StatusCase{"NoInstanceShowsRecords", "", {"--script", "examples/parser.js", "--hex", "01 00d7 01e0"}, 0,
                   R"({"id":"sensor-1","table":"","time":0,"values":{"humidity":48,"temperature":21.5}})"},
        StatusCase{"NoInstanceSaysSo", "", {"--script", "examples/parser.js", "--hex", "01 00d7 01e0"}, 0,
                   "no devices are configured"},
        StatusCase{"ShortDatagramPublishesNothing", "", {"--instance", "examples/instance.json", "--hex", "0102"}, 1,
                   "ignoring a datagram of 2 bytes from 127.0.0.1:50000"},
        StatusCase{"UnknownDevice", "function handler(c, d) { return [{id: 'x', values: {a: 1}}]; }",
                   {"--instance", "examples/instance.json", "--hex", "01"}, 1,
                   "解析脚本处理结果, 根据自定义标识 x 未找到设备"},
        StatusCase{"BadRecordWarnsButOthersPublish", kSkipsOne, {"--instance", "examples/instance.json", "--hex", "01"},
                   0, "解析脚本处理结果, id 字段为空"},
        StatusCase{"StrictFailsOnAWarning", kSkipsOne,
                   {"--instance", "examples/instance.json", "--hex", "01", "--strict"}, 1,
                   "warnings or errors were logged"},
        StatusCase{"NotAnArray", "function handler(c, d) { return {id: 'sensor-1'}; }",
                   {"--instance", "examples/instance.json", "--hex", "01"}, 1, "数据处理脚本返回结果不正确"},
        StatusCase{"RecordsSharingAHugeValue", kSharesAHugeArray,
                   {"--instance", "examples/instance.json", "--hex", "01"}, 1,
                   "数据处理脚本返回结果不正确, cannot export the value: larger than 16777216 bytes"},
        StatusCase{"NoHandler", "function other() {}", {"--hex", "01"}, 1, "未找到 handler 函数"},
        StatusCase{"DoesNotCompile", "function handler(c, d) {", {"--hex", "01"}, 1, "编译数据处理脚本失败"},
        StatusCase{"NoDatagram", "", {"--instance", "examples/instance.json"}, 2, "no datagram"},
        StatusCase{"NoScript", "", {"--hex", "01"}, 2, "no script"},
        StatusCase{"BadHex", "", {"--instance", "examples/instance.json", "--hex", "0g"}, 2, "not a hex digit"},
        StatusCase{"MissingFile", "", {"--instance", "examples/instance.json", "--file", "no/such.bin"}, 2,
                   "no/such.bin"},
        StatusCase{"MalformedInstance", "", {"--instance", "examples/frames.txt", "--hex", "01"}, 2,
                   "examples/frames.txt"},
        StatusCase{"BadSender", "", {"--instance", "examples/instance.json", "--hex", "01", "--from", "here"}, 2,
                   "not a sender address"},
        StatusCase{"UnknownFlag", "", {"--bogus"}, 2, "--bogus"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brisklet
