// docs/SCRIPTS.md, the script author's reference, names every global a script VM defines and
// every member of its host objects. The names are read from real VMs: what a VM of the driver
// has beyond the standard JavaScript built-ins (those of a bare engine VM). Run from the
// repository's root, as ctest does.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "script/engine/test_vm.h"
#include "script/factory.h"
#include "script/log.h"

namespace brisklet::script {
namespace {

std::set<std::string> Names(engine::Vm& vm, const std::string& expression) {
  auto r = vm.Eval("(" + expression + ").join('\\n')");
  EXPECT_TRUE(r.ok()) << expression << ": " << r.error().Text();
  std::set<std::string> out;
  if (!r.ok()) return out;
  std::stringstream lines(*vm.ToString(*r));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// Whether the reference names `name`: in a heading, or as a backticked name (a call form such
// as `crc.checksum16(data, polynomial)` counts).
bool Documented(const std::string& doc, const std::string& name) {
  const std::string quoted = std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  const std::regex named("`(new )?" + quoted + "([`(\\[ ]|\\.\\.\\.)|^#+ .*\\b" + quoted + "\\b",
                         std::regex::multiline);
  return std::regex_search(doc, named);
}

TEST(ScriptsReference, NamesEveryGlobalAndHostObjectMember) {
  std::ifstream in("docs/SCRIPTS.md");
  ASSERT_TRUE(in) << "docs/SCRIPTS.md not found (run from the repository's root)";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string doc = ss.str();

  auto bare = engine::test_support::NewVm();
  auto vm = NewVmWith([](engine::Vm& v) { return SetVM(v, SetGroup("g"), SetModule("数据处理脚本")); });
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  const std::string globals = "Object.getOwnPropertyNames(globalThis)";
  const std::set<std::string> builtins = Names(*bare, globals);

  std::vector<std::string> missing;
  for (const std::string& name : Names(**vm, globals)) {
    if (!builtins.count(name) && !Documented(doc, name)) missing.push_back(name);
  }
  // The host objects' members, and Buffer's own (beyond those every function has).
  const char* objects[] = {"crc", "bcd", "logger", "apilib", "console", "crypto"};
  for (const char* object : objects) {
    for (const std::string& member : Names(**vm, std::string("Object.keys(") + object + ")")) {
      const std::string name = std::string(object) + "." + member;
      if (!Documented(doc, name)) missing.push_back(name);
    }
  }
  const std::set<std::string> functionOwn = Names(**vm, "Object.getOwnPropertyNames(function () {})");
  for (const std::string& member : Names(**vm, "Object.getOwnPropertyNames(Buffer)")) {
    if (!functionOwn.count(member) && !Documented(doc, "Buffer." + member)) missing.push_back("Buffer." + member);
  }
  std::string list;
  for (const std::string& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << "docs/SCRIPTS.md does not document:" << list;
}

}  // namespace
}  // namespace brisklet::script
