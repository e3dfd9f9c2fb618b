// The context object of one VM: keys, invalid keys, "put" without a value, and the function set.
#include "driver/shared_store/context_object.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/shared_store/client_vm_fixture.h"

namespace brisklet::driver::shared_store {
namespace {

// Gives each test a new store and one VM whose global `c` is the object for context "c". Tests act
// through script and can then read the stored keys from the host side, independently of what the
// script functions answer.
class ContextObjectTest : public ClientVmTest {
 protected:
  void SetUp() override {
    vm = NewClientVm();
    // Leaves SetUp on a null VM, so the Eval below never dereferences it.
    ASSERT_TRUE(vm);
    Eval(*vm, "var c = client.getContext('c');");
  }
  // Sorted because the context gives its keys in no fixed order. Expected lists must therefore be
  // written in sorted order too, as in "", "0", "false".
  std::vector<std::string> Keys() {
    auto keys = store->GetContext("c")->Keys();
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  script::VmPtr vm;
};

// Object.keys lists such names in the order they were set, so the joined text checks both the set
// of functions and their order.
TEST_F(ContextObjectTest, FunctionsInOrder) {
  EXPECT_EQ(Text(*vm, "Object.keys(c).join()"), "put,containsKey,get,remove,getAndRemove,clear");
  EXPECT_EQ(Text(*vm, "Object.keys(client).join()"),
            "getContext,removeContext,getContextIds,getDeviceContext,removeDeviceContext,getDeviceContextIds");
}

// Every operation with an invalid key does nothing and fails nothing.
TEST_F(ContextObjectTest, InvalidKeysNeverFail) {
  const char* keys[] = {"null", "undefined", "NaN", ""};  // "": no argument at all
  for (const char* key : keys) {
    std::string k(key);
    // With "null" the first call reads c.put(null, 1). With the empty text the separator goes as
    // well and the call reads c.put(1), a key without a value, which also stores nothing.
    std::string sep = k.empty() ? "" : ", ";
    std::string src = "c.put(" + k + sep + "1) === undefined && c.containsKey(" + k + ") === false && c.get(" + k +
                      ") === undefined && c.getAndRemove(" + k + ") === undefined && c.remove(" + k + ") === undefined";
    EXPECT_TRUE(Holds(*vm, src)) << src;
  }
  EXPECT_TRUE(Keys().empty());
}

// One row of the table: `script` runs first, then the stored keys are compared with `keys`, then
// `holds` must be true. Both texts run in the same VM, so `holds` can use variables that `script`
// declared, such as `r`.
struct PutCase {
  const char* script;  // run with the context object `c`
  std::vector<std::string> keys;  // stored afterwards
  const char* holds;
};

// The rows cover missing against explicit values, keys that become equal as text (1 and '1'),
// falsy keys that are still valid (0, false and the empty text), replacement and removal.
const PutCase kPutCases[] = {
    {"c.put('a')", {}, "!c.containsKey('a')"},
    {"c.put('a', undefined)", {"a"}, "c.containsKey('a') && c.get('a') === undefined"},
    {"c.put('a', null)", {"a"}, "c.containsKey('a') && c.get('a') === null"},
    {"c.put(1, 'x')", {"1"}, "c.get('1') === 'x' && c.containsKey(1)"},
    {"c.put('1', 'x')", {"1"}, "c.get(1) === 'x'"},
    {"c.put(0, 'z'); c.put(false, 'f'); c.put('', 'e')", {"", "0", "false"},
     "c.get(0) === 'z' && c.get('false') === 'f' && c.get('') === 'e'"},
    {"c.put({toString() { return 'obj'; }}, 1)", {"obj"}, "c.get('obj') === 1"},
    {"c.put('a', 1); c.put('a', 2)", {"a"}, "c.get('a') === 2"},
    {"c.put('a', 1); c.put('b', 2); c.remove('a')", {"b"}, "!c.containsKey('a') && c.get('b') === 2"},
    {"c.put('a', 1); c.put('b', 2); c.clear()", {}, "!c.containsKey('a') && !c.containsKey('b')"},
    {"c.put('a', 1); var r = c.getAndRemove('a')", {}, "r === 1 && !c.containsKey('a') && c.getAndRemove('a') === undefined"},
    {"", {}, "c.get('missing') === undefined && c.getAndRemove('missing') === undefined"},
    {"var r = [c.put('a', 1), c.put('a'), c.put(null, 1), c.remove('a'), c.clear()]", {},
     "r.every((x) => x === undefined)"},
};

class PutTest : public ContextObjectTest, public ::testing::WithParamInterface<PutCase> {};

TEST_P(PutTest, Stores) {
  const PutCase& p = GetParam();
  Eval(*vm, p.script);
  // Compared before `holds` runs, since some of those expressions call getAndRemove and could
  // change the context.
  EXPECT_EQ(Keys(), p.keys) << p.script;
  EXPECT_TRUE(Holds(*vm, p.holds)) << p.script << " / " << p.holds;
}

INSTANTIATE_TEST_SUITE_P(Cases, PutTest, ::testing::ValuesIn(kPutCases));

TEST_F(ContextObjectTest, KeyThatCannotBeTextThrows) {
  const char* keys[] = {"Symbol('s')", "({toString() { throw new Error('no text'); }})"};
  for (const char* key : keys) {
    // If "put" returned normally, the script would end with the value false and the check would
    // fail. A throw gives the value of the catch block, which is true only for an Error object.
    std::string src = std::string("try { c.put(") + key + ", 1); false } catch (e) { e instanceof Error }";
    EXPECT_TRUE(Holds(*vm, src)) << src;
  }
  EXPECT_TRUE(Keys().empty());
}

// Objects for one context, from any VM, share its data; the functions keep working after the
// object's VM calls them through another VM's object.
TEST_F(ContextObjectTest, ObjectsOfOneContextShareData) {
  // Both VMs are attached to the fixture's one store. Each getContext call makes a new object,
  // hence the `!== c` below, while the data behind it is the same.
  script::VmPtr other = NewClientVm();
  ASSERT_TRUE(other);
  Eval(*vm, "c.put('a', 1)");
  EXPECT_TRUE(Holds(*other, "client.getContext('c').get('a') === 1"));
  EXPECT_TRUE(Holds(*vm, "client.getContext('c') !== c && client.getContext('c').get('a') === 1"));
}

}  // namespace
}  // namespace brisklet::driver::shared_store
