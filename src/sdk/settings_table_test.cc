// The documents that describe the settings agree with the settings table: the README's table is
// the one the table makes, and the sample settings file holds every key with its default.
#include "sdk/settings_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "sdk/settings_convert.h"
#include "sdk/settings_file.h"
#include "sdk/settings_manual.h"
#include "support/process.h"

namespace brisklet::sdk::settings {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SettingsDocuments, ReadmeHoldsTheTableMadeFromTheSettings) {
  const std::string readme = ReadText(testsupport::SourceDir() + "/README.md");
  ASSERT_FALSE(readme.empty());
  const std::string table = MarkdownTable();
  EXPECT_NE(readme.find("\n" + table + "\n"), std::string::npos) << "README.md's settings table should be:\n" << table;
}

// The dotted keys of a YAML file written with two spaces per level, those commented out
// ("# username: admin") included.
std::set<std::string> KeysOf(const std::string& yaml) {
  std::set<std::string> keys;
  std::vector<std::pair<size_t, std::string>> stack;  // indentation, name
  static const std::regex key(R"(^( *)(# +)?([A-Za-z][A-Za-z0-9]*):( |$))");
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, key)) continue;
    size_t indent = m[1].length() + (m[2].matched ? m[2].length() - 2 : 0);
    while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
    std::string path;
    for (const auto& [_, name] : stack) path += name + ".";
    path += m[3].str();
    keys.insert(ToLower(path));
    stack.emplace_back(indent, m[3].str());
  }
  return keys;
}

TEST(SettingsDocuments, SampleFileHasEveryKeyWithItsDefault) {
  const std::string dir = testsupport::SourceDir() + "/etc";
  const std::set<std::string> written = KeysOf(ReadText(dir + "/config.yaml"));
  auto file = ReadSettingsFile(dir);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  // The sample is set up for a local run: brokers and gateway on 127.0.0.1, and a log for people.
  const std::set<std::string> hosts = {"drivergrpc.host", "mq.mqtt.host", "mq.rabbit.host", "mq.kafka.brokers",
                                       "log.format"};
  for (const Setting& s : Table()) {
    const std::string key = ToLower(s.key);
    EXPECT_TRUE(written.count(key)) << s.key << " is not in etc/config.yaml";
    auto v = file->values.find(key);
    if (v == file->values.end() || s.defaultValue == nullptr || hosts.count(key)) continue;
    std::string given = v->second.text;
    if (v->second.kind == Value::Kind::List) {
      given.clear();
      for (size_t i = 0; i < v->second.items.size(); ++i) given += (i ? "," : "") + v->second.items[i];
    }
    EXPECT_EQ(given, s.defaultValue) << s.key << " in etc/config.yaml is not its default";
  }
  for (const std::string& key : written) {
    if (FindSetting(key) == nullptr && !std::any_of(Table().begin(), Table().end(), [&](const Setting& s) {
          return ToLower(s.key).rfind(key + ".", 0) == 0;
        })) {
      ADD_FAILURE() << key << " in etc/config.yaml is no setting";
    }
  }
}

}  // namespace
}  // namespace brisklet::sdk::settings
