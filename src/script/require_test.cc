// require: file modules with the CommonJS lookup, module caches per VM, compiled once per process.
#include <gtest/gtest.h>

#include <filesystem>

#include "script/require.h"

#include "script/factory.h"
#include "support/process.h"
#include "script/test_vm.h"

namespace brisklet::script {
namespace {

using test_support::Eval;

// The fixture gives each test a small application under app/ in a temporary folder, plus one
// package a level above it. The registry is process-wide and outlives a test, so SetUp points its
// module folders at this tree and TearDown puts {"node_modules"} back for whatever runs next.
class RequireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    // The entry module uses three forms of name at once: a relative path without extension, a bare
    // package name and a JSON file with its extension. It hands all the results back so that one
    // require can check them together.
    dir.Write("app/main.js",
              "var helper = require('./lib/helper');\n"
              "var pkg = require('sensor-codec');\n"
              "var data = require('./data.json');\n"
              "module.exports = { helper: helper, pkg: pkg, data: data, file: __filename, dir: __dirname };\n");
    // The helper counts its own runs in a global: the first run in a VM gives loads = 1, and a
    // second run in the same VM would give 2.
    dir.Write("app/lib/helper.js", "exports.twice = function (x) { return 2 * x; }; exports.loads = (globalThis.loads || 0) + 1; globalThis.loads = exports.loads;\n");
    dir.Write("app/data.json", "{ \"unit\": \"°C\", \"scale\": [1, 10] }\n");
    // "main" leaves out the extension, so the lookup has to turn src/codec into src/codec.js.
    dir.Write("app/node_modules/sensor-codec/package.json", "{ \"name\": \"sensor-codec\", \"main\": \"src/codec\" }");
    dir.Write("app/node_modules/sensor-codec/src/codec.js",
              "var dep = require('tiny-dep'); module.exports = { name: 'codec', dep: dep.name };\n");
    // This package sits beside app/, not in app/node_modules, so the codec's require of it
    // succeeds only if the lookup climbs through the parent folders.
    dir.Write("node_modules/tiny-dep/index.js", "module.exports = { name: 'tiny' };\n");
    // The order in this line matters: early is set before the other module is required, because
    // that module reads it while this one is still half run.
    dir.Write("app/cycle_a.js", "exports.early = 'a'; var b = require('./cycle_b'); exports.seen = b.sawA;\n");
    dir.Write("app/cycle_b.js", "var a = require('./cycle_a'); exports.sawA = a.early;\n");
    // The throw stands on the second line so that the test can tell a position inside the module
    // from one in the calling script.
    dir.Write("app/broken.js", "var x = 1;\nthrow new Error('module failed');\n");
    // Modules come from the test's folder (and the working folder, where relative names of the
    // top level start).
    Registry::Instance().SetModuleFolders({root, "."});
  }
  void TearDown() override { Registry::Instance().SetModuleFolders({"node_modules"}); }
  testsupport::TempDir dir;
  std::string root;
};

TEST_F(RequireTest, ResolvesFilesDirectoriesPackagesAndJson) {
  auto vm = NewVm();
  ASSERT_TRUE(vm.ok());
  std::string req = "var m = require('" + root + "/app/main.js');";
  EXPECT_EQ(Eval(**vm, req + "[m.helper.twice(21), m.pkg.name, m.pkg.dep, m.data.unit, m.data.scale[1]].join()"),
            "42,codec,tiny,°C,10");
  EXPECT_EQ(Eval(**vm, "m.file + ' ' + m.dir"), root + "/app/main.js " + root + "/app");
  // Same module object on a second require; the module's top level ran once in this VM.
  EXPECT_EQ(Eval(**vm, "require('" + root + "/app/lib/helper') === m.helper && loads === 1"), "true");
  // Another VM runs the module afresh.
  auto other = NewVm();
  ASSERT_TRUE(other.ok());
  // A new VM has its own globalThis, so the counter starts again at 0 + 1 = 1, whatever the first
  // VM did. The name carries its extension here and must still resolve.
  EXPECT_EQ(Eval(**other, "require('" + root + "/app/lib/helper.js').loads + ' ' + loads"), "1 1");
}

TEST_F(RequireTest, CyclesSeePartialExports) {
  auto vm = NewVm();
  ASSERT_TRUE(vm.ok());
  // cycle_a sets early and requires cycle_b, which requires cycle_a again and must get its
  // unfinished exports instead of a second run. It copies early into sawA, and cycle_a then stores
  // that as seen.
  EXPECT_EQ(Eval(**vm, "require('" + root + "/app/cycle_a').seen"), "a");
}

TEST_F(RequireTest, MissingAndFailingModulesThrowCatchableErrors) {
  auto vm = NewVm();
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(Eval(**vm, "try { require('no-such-module') } catch (e) { e.message }"),
            "require: Cannot find module 'no-such-module' at test.js:1:14");
  EXPECT_EQ(Eval(**vm, "try { require('./nothing-here') } catch (e) { e.message }"),
            "require: Cannot find module './nothing-here' at test.js:1:14");
  EXPECT_EQ(Eval(**vm, "try { require('') } catch (e) { e.message }"), "require: Invalid module at test.js:1:14");
  // An error thrown while a module runs must reach the caller's catch with the module's own path
  // and line. The check leaves the column open.
  std::string broken = Eval(**vm, "try { require('" + root + "/app/broken') } catch (e) { e.message }");
  EXPECT_NE(broken.find("module failed at " + root + "/app/broken.js:2:"), std::string::npos) << broken;
}

TEST_F(RequireTest, AFileIsCompiledOncePerProcess) {
  dir.Write("app/version.js", "module.exports = 1;\n");
  auto a = NewVm();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Eval(**a, "require('" + root + "/app/version')"), "1");
  // The file changes on disk between the two VMs, yet the second still gets 1: the compiled module
  // is shared by the whole process and an edit is not picked up.
  dir.Write("app/version.js", "module.exports = 2;\n");
  auto b = NewVm();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Eval(**b, "require('" + root + "/app/version')"), "1");
}

TEST_F(RequireTest, RelativeNamesAtTheTopLevelStartFromTheWorkingFolder) {
  auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process. It is changed only while the VM is created
  // and put back before any script runs, so the test also pins down that a VM keeps the folder it
  // was created in. Restoring it ahead of the assertion means a failure cannot leave later tests
  // elsewhere.
  std::filesystem::current_path(root + "/app");
  auto vm = NewVm();
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(Eval(**vm, "require('./lib/helper').twice(2) + require('sensor-codec').name"), "4codec");
}

TEST_F(RequireTest, ReadsOnlyModulesInsideTheModuleFolders) {
  testsupport::TempDir outside;
  std::string secretJson = outside.Write("creds.json", "{ \"password\": \"hunter2\" }\n");
  outside.Write("creds.js", "module.exports = 'hunter2';\n");
  dir.Write("node_modules/data.txt", "hunter2 is the password\n");
  dir.Write("node_modules/noext", "module.exports = 'hunter2';\n");
  // From node_modules/pkg-escape, the three ".." steps lead to node_modules, to root and to root's
  // parent. The path then enters the other temporary folder by name, which works because both
  // folders share a parent.
  dir.Write("node_modules/pkg-escape/package.json",
            "{ \"main\": \"../../../" + std::filesystem::path(outside.path()).filename().string() + "/creds.js\" }");
  std::filesystem::create_directory_symlink(outside.path(), root + "/node_modules/link-out");
  std::filesystem::create_symlink(outside.path() + "/creds.js", root + "/node_modules/file-out.js");
  // The target of this link is never created. The loader must still report it as outside, not as a
  // module that cannot be found.
  std::filesystem::create_symlink(outside.path() + "/gone.js", root + "/node_modules/dangling-out.js");
  std::filesystem::create_directory_symlink(outside.path(), root + "/app/lib-out");
  // Adds root's node_modules to the folders, since that is where the table's bare names, such as
  // link-out and noext, live.
  Registry::Instance().SetModuleFolders({root, root + "/node_modules", "."});

  const std::string kOutside = "': it is outside the module folders (script.modulePaths)";
  const std::string kNotAModule = "': only .js and .json files can be modules";
  struct Case {
    std::string name;
    std::string error;
  };
  // The rows cover absolute paths, climbing with "..", links to folders and files, and a package's
  // "main"; the last two lie inside the folders but have an unfit extension. link-out/creds and
  // link-out/missing expect the same text, so an error does not tell whether a file exists
  // outside.
  const Case cases[] = {
      {secretJson, "Cannot load module '" + secretJson + kOutside},
      {"/etc/passwd", "Cannot load module '/etc/passwd" + kOutside},
      {"/proc/self/environ", "Cannot load module '/proc/self/environ" + kOutside},
      {"../../../../../../../../etc/passwd", "Cannot load module '../../../../../../../../etc/passwd" + kOutside},
      {"sensor-codec/../../../../../../etc/passwd",
       "Cannot load module 'sensor-codec/../../../../../../etc/passwd" + kOutside},
      {root + "/node_modules/../../outside.js", "Cannot load module '" + root + "/node_modules/../../outside.js" + kOutside},
      {"link-out/creds", "Cannot load module 'link-out/creds" + kOutside},
      {"link-out/creds.json", "Cannot load module 'link-out/creds.json" + kOutside},
      {"link-out/missing", "Cannot load module 'link-out/missing" + kOutside},
      {"link-out", "Cannot load module 'link-out" + kOutside},
      {"file-out", "Cannot load module 'file-out" + kOutside},
      {"file-out.js", "Cannot load module 'file-out.js" + kOutside},
      {"dangling-out", "Cannot load module 'dangling-out" + kOutside},
      {root + "/node_modules/dangling-out.js", "Cannot load module '" + root + "/node_modules/dangling-out.js" + kOutside},
      {root + "/app/lib-out/creds", "Cannot load module '" + root + "/app/lib-out/creds" + kOutside},
      {root + "/app/lib-out/missing", "Cannot load module '" + root + "/app/lib-out/missing" + kOutside},
      {"pkg-escape", "Cannot load module 'pkg-escape" + kOutside},
      {root + "/node_modules/data.txt", "Cannot load module '" + root + "/node_modules/data.txt" + kNotAModule},
      {"noext", "Cannot load module 'noext" + kNotAModule},
  };
  auto vm = NewVm();
  ASSERT_TRUE(vm.ok());
  for (const Case& c : cases) {
    // JSON.stringify turns anything that does load into text, so leaked file content would show up
    // in the result, where the second check looks for it.
    std::string got = Eval(**vm, "try { JSON.stringify(require('" + c.name + "')) } catch (e) { e.message }");
    EXPECT_EQ(got, "require: " + c.error + " at test.js:1:22") << c.name;
    EXPECT_EQ(got.find("hunter2"), std::string::npos) << c.name;
  }
  // Inside, the same kinds of names still load.
  EXPECT_EQ(Eval(**vm, "require('" + root + "/app/node_modules/sensor-codec').dep + ' ' + require('" + root +
                           "/app/data.json').unit"),
            "tiny °C");
}

}  // namespace
}  // namespace brisklet::script
