/*
 * Checks the schema document in two ways: as text, for its framing, indentation and escaped
 * script, and as a program, by letting node evaluate it and run the default script it carries. The
 * node program kInspect prints one key=value line per fact, and the last test searches that output
 * for the lines it expects. The text checks need no outside program; the evaluation test skips
 * itself where node is not installed.
 */
#include "driver/schema.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/process.h"

namespace brisklet::driver {
namespace {

TEST(Schema, BuiltOnceAndStable) {
  // Comparing addresses shows that both calls return the same string object, not just equal text.
  EXPECT_EQ(&Schema(), &Schema());
  EXPECT_EQ(Schema(), Schema());
}

TEST(Schema, LayoutOfTheText) {
  const std::string& s = Schema();
  // rfind with position 0 can match only at the very start, so this is a prefix test that never
  // scans the rest of the document.
  EXPECT_EQ(s.rfind("({\n", 0), 0u);
  // Nothing may follow the closing parenthesis, not even a line end: kInspect strips the
  // parentheses with slice(1, -1) before it tries JSON.parse.
  EXPECT_EQ(s.substr(s.size() - 2), "})");
  std::istringstream lines(s);
  std::string line;
  while (std::getline(lines, line)) {
    // The empty() test comes first because line[0] is no real character on an empty line.
    EXPECT_TRUE(line.empty() || line[0] != ' ') << "indented with blanks: " << line;
  }
  // The one trailing comma: after driver -> properties -> tags.
  std::regex trailing(",\\s*[}\\]]");
  // In the embedded script a line end is the two characters backslash and n, which \s does not
  // match, so a comma that ends a script line is not counted here.
  auto n = std::distance(std::sregex_iterator(s.begin(), s.end(), trailing), std::sregex_iterator());
  EXPECT_EQ(n, 1);
  // The count does not say where the comma is. This text, reaching up to the "model" key, ties it
  // to the end of the driver section.
  EXPECT_NE(s.find("\t\t\t},\n\t\t}\n\t},\n\t\"model\""), std::string::npos);
  // The script as a JSON string: escaped line ends and tabs, Chinese kept.
  EXPECT_NE(s.find("\"defaultScript\": \"\\n/**\\n * 数据处理脚本, 解析从客户端接收到的数据并转换为平台规定的数据格式\\n"),
            std::string::npos);
  // The doubled backslashes are meant: the document holds a backslash and a letter here, not a
  // real line end or tab.
  EXPECT_NE(s.find("\\n\\t// 返回值说明:\\n"), std::string::npos);
  EXPECT_NE(s.find("\\\"id\\\": \\\"deviceId\\\""), std::string::npos);
}

TEST(Schema, DefaultScriptShape) {
  const std::string& js = ParseScript();
  EXPECT_EQ(js.front(), '\n');
  EXPECT_EQ(js.substr(js.size() - 2), "}\n");
  EXPECT_NE(js.find("function handler(client, data) {"), std::string::npos);
  EXPECT_NE(js.find("new Date().getTime()"), std::string::npos);
}

// Evaluates the document with node and reports what a platform form builder would read.
constexpr const char* kInspect = R"JS(
const fs = require('fs');
const vm = require('vm');
const text = fs.readFileSync(process.argv[1], 'utf8');
const doc = vm.runInNewContext(text);
const say = (k, v) => console.log(k + '=' + (typeof v === 'string' ? v : JSON.stringify(v)));
say('key', doc.key);
say('title', doc.title);
say('version', doc.version);
say('sdkVersion', doc.sdkVersion);
const settings = doc.driver.properties.settings;
const ph = settings.properties.parseHandler;
say('parseHandlerKeys', Object.keys(ph));
say('driverRequired', settings.required);
say('driverTags', Object.keys(doc.driver.properties.tags.items.properties));
say('modelTags', Object.keys(doc.model.properties.tags.items.properties));
say('deviceTags', Object.keys(doc.device.properties.tags.items.properties));
say('tagRequired', doc.device.properties.tags.items.required);
say('modelRequired', doc.model.properties.settings.required);
say('modelSettingsKeys', Object.keys(doc.model.properties.settings.properties));
say('sameNetwork', JSON.stringify(doc.model.properties.settings.properties.network) ===
                   JSON.stringify(settings.properties.network));
say('timeoutType', settings.properties.network.properties.timeout.type);
say('deviceSettings', doc.device.properties.settings);
let strict = true;
try { JSON.parse(text.slice(1, -1)); } catch (e) { strict = false; }
say('strictJson', strict);
const sandbox = {};
vm.runInNewContext(ph.defaultScript, sandbox, { filename: 'parser' });
say('handler', typeof sandbox.handler);
const records = sandbox.handler({ address: '127.0.0.1', port: 5000 }, Buffer.from([1, 2, 3]));
say('timeIsNow', typeof records[0].time === 'number' && Math.abs(records[0].time - Date.now()) < 60000);
delete records[0].time;
say('records', records);
)JS";

TEST(Schema, EvaluatesAsJavaScriptWithAWorkingDefaultScript) {
  // Without node there is nothing to evaluate with, so the test reports itself as skipped, not as
  // failed.
  if (testsupport::FindProgram({"node", "nodejs"}).empty()) GTEST_SKIP() << "node is not installed";
  testsupport::TempDir dir;
  std::string path = dir.Write("schema.js", Schema());
  // With -e there is no script file in node's argument list, so the path after kInspect arrives
  // there as process.argv[1].
  auto r = testsupport::Run({{"node", "-e", kInspect, path}, {}, {}, "", false});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  // Each wanted text ends in a line end, so a longer value cannot pass as a match. Object.keys
  // keeps insertion order, which makes the order of the form fields part of the check: deviceTags
  // starts with "name", driverTags with "id". The record appears without its time, which kInspect
  // checks separately and then deletes because it differs on each run.
  for (const char* want : {
           "key=brisklet\n",
           "title=Brisklet\n",
           "version=__version__\n",
           "sdkVersion=__sdk_version__\n",
           "parseHandlerKeys=[\"type\",\"title\",\"fieldType\",\"description\",\"defaultScript\"]\n",
           "driverRequired=[\"parseHandler\"]\n",
           "driverTags=[\"id\",\"name\",\"unit\"]\n",
           "modelTags=[\"id\",\"name\",\"unit\"]\n",
           "deviceTags=[\"name\",\"id\",\"unit\"]\n",
           "tagRequired=[\"id\",\"name\"]\n",
           "modelRequired=[\"parseHandler\"]\n",
           "modelSettingsKeys=[\"network\"]\n",
           "sameNetwork=true\n",
           "timeoutType=number\n",
           "deviceSettings={\"title\":\"设备配置\",\"type\":\"object\",\"properties\":{\"customID\":{\"type\":\"string\","
           "\"title\":\"设备标识\"}}}\n",
           "strictJson=false\n",
           "handler=function\n",
           "timeIsNow=true\n",
           "records=[{\"id\":\"deviceId\",\"table\":\"tableId\",\"values\":{\"tagId1\":123,\"tagId2\":\"abc\"}}]\n",
       }) {
    // EXPECT, not ASSERT, so that one run reports all the missing lines.
    EXPECT_NE(out.find(want), std::string::npos) << "missing " << want << "in:\n" << out;
  }
}

}  // namespace
}  // namespace brisklet::driver
