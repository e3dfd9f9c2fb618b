// console as the registry's module, and util.format (console's records: log_test.cc).
#include <gtest/gtest.h>

#include "script/factory.h"

namespace brisklet::script {
namespace {

TEST(Console, IsTheRegistrysModuleAndUtilFormats) {
  auto vm = NewVm();
  ASSERT_TRUE(vm.ok());
  // Strict equality on objects compares identity, so this proves that the global and the required
  // console are one object, and that both names of util lead to one module.
  auto same = (*vm)->Eval("console === require('console') && require('util') === require('node:util')");
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_TRUE(same->AsBool());
  struct Case {
    const char* args;
    const char* want;
  };
  // The less obvious rows: a placeholder with no argument left stays as written, so '%s' survives;
  // nesting is cut at the fourth level, where c becomes [Object]; and the last row calls format
  // with no arguments.
  const Case cases[] = {
      {"'%s=%d', 'n', 42", "n=42"},
      {"'%i %f', '42.9px', '1.5'", "42 1.5"},
      {"'%j', { a: [1, 'x'] }", "{\"a\":[1,\"x\"]}"},
      {"'100%% %s'", "100% %s"},
      {"'a', 'b', 3", "a b 3"},
      {"{ s: 'q\\'t', n: null, u: undefined, f: function named() {} }", "{ s: 'q\\'t', n: null, u: undefined, f: [Function: named] }"},
      {"Buffer.from([0xaa, 1])", "<Buffer aa 01>"},
      {"new Uint16Array([1, 2])", "Uint16Array(2) [ 1, 2 ]"},
      {"(function () { var c = { k: 1 }; c.self = c; return c; })()", "{ k: 1, self: [Circular] }"},
      {"{ a: { b: { c: { d: 1 } } } }", "{ a: { b: { c: [Object] } } }"},
      {"'%d', {}", "NaN"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // args is pasted in as script source, so a row can hold several arguments or none.
    auto r = (*vm)->Eval(std::string("require('util').format(") + c.args + ")");
    ASSERT_TRUE(r.ok()) << c.args << ": " << r.error().Text();
    EXPECT_EQ(*(*vm)->ToString(*r), c.want) << c.args;
  }
}

}  // namespace
}  // namespace brisklet::script
