// The registry: creation on first use (and its line on standard output), removal, id lists,
// trimming the per-device contexts, owner ids, and concurrent use from VMs of several threads.
#include "driver/shared_store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "driver/shared_store/client_vm_fixture.h"
#include "driver/shared_store/owner_id.h"

namespace brisklet::driver::shared_store {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Gives each test one VM with a `client` object; the registry behind it is `store` from the base
// class, so tests can check from C++ what a script did, and the reverse.
class SharedStoreTest : public ClientVmTest {
 protected:
  void SetUp() override {
    vm = NewClientVm();
    // A fatal failure in SetUp keeps the test body from running, so tests may dereference `vm`
    // unchecked.
    ASSERT_TRUE(vm);
  }
  // Runs `src` and returns what it wrote to standard output.
  std::string Stdout(std::string_view src) {
    ::testing::internal::CaptureStdout();
    // The script must run between the two capture calls. Captures of standard output do not nest,
    // so callers must not have one open.
    Eval(*vm, src);
    return ::testing::internal::GetCapturedStdout();
  }
  script::VmPtr vm;
};

// One row per family of client functions, so that the same tests run over named and per-device
// contexts.
struct Kind {
  const char* name;
  const char* get;
  const char* remove;
  const char* ids;
  const char* line;    // creation line of id "a" as the first context
  const char* line2;   // then of id "b" as the second
  const char* global;  // the global "remove" deletes for id "a"
};

const Kind kKinds[] = {
    {"named", "getContext", "removeContext", "getContextIds", "创建上下文, contextId = a, 共有 1 个上下文对象\r\n",
     "创建上下文, contextId = b, 共有 2 个上下文对象\r\n", "__a__"},
    {"device", "getDeviceContext", "removeDeviceContext", "getDeviceContextIds",
     "创建设备上下文, deviceId = a, 共有 1 个上下文对象\r\n",
     "创建设备上下文, deviceId = b, 共有 2 个上下文对象\r\n", "__device_a__"},
};

class KindTest : public SharedStoreTest, public ::testing::WithParamInterface<Kind> {
 protected:
  // Fills in the function names of the current row: for the device row, "client.GET('a')" becomes
  // "client.getDeviceContext('a')".
  std::string Js(const std::string& tmpl) {
    std::string s = tmpl;
    for (auto [from, to] : {std::pair{"GET", GetParam().get}, {"REMOVE", GetParam().remove}, {"IDS", GetParam().ids}}) {
      // The search restarts at the beginning after each replacement, so it ends only because no
      // function name contains an upper-case placeholder. A name with "GET" in it would loop
      // forever.
      for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::string_view(from).size(), to);
    }
    return s;
  }
};

TEST_P(KindTest, CreatedOnceWithOneLine) {
  // The second call for 'a' finds the context and must print nothing, since the whole output is
  // compared with a single line.
  EXPECT_EQ(Stdout(Js("var x = client.GET('a'); var y = client.GET('a');")), GetParam().line);
  // Each call returns a new object, yet both act on one context: what x puts, y reads.
  EXPECT_TRUE(Holds(*vm, "x !== y && (x.put('k', 1), y.get('k') === 1)"));
  EXPECT_EQ(Stdout(Js("client.GET('b')")), GetParam().line2);
}

TEST_P(KindTest, RemoveThenGetGivesEmptyContext) {
  // The global is set by hand here, to show below that removal deletes it as well as the context.
  // Only the first literal passes through Js; the global's name is appended afterwards.
  Eval(*vm, Js("var old = client.GET('a'); old.put('k', 1); globalThis['") + GetParam().global + "'] = old;");
  EXPECT_TRUE(Holds(*vm, std::string("'") + GetParam().global + "' in globalThis"));
  EXPECT_TRUE(Holds(*vm, Js("client.REMOVE('a') === undefined && client.IDS().length === 0")));
  EXPECT_TRUE(Holds(*vm, std::string("!('") + GetParam().global + "' in globalThis)"));
  EXPECT_TRUE(Holds(*vm, Js("var fresh = client.GET('a'); !fresh.containsKey('k')")));
  // The old object still works, on the dropped context.
  EXPECT_TRUE(Holds(*vm, "old.get('k') === 1 && (old.put('j', 2), !fresh.containsKey('j'))"));
  // Removing an id that was never created is no error.
  EXPECT_TRUE(Holds(*vm, Js("client.REMOVE('never') === undefined")));
}

TEST_P(KindTest, Ids) {
  EXPECT_TRUE(Holds(*vm, Js("var ids = client.IDS(); Array.isArray(ids) && ids.length === 0")));
  // Ids are converted to text: the number 2 becomes "2" and a missing argument becomes
  // "undefined". Sorting makes the joined list independent of the map's order.
  Eval(*vm, Js("client.GET('a'); client.GET(2); client.GET();"));
  EXPECT_EQ(Text(*vm, Js("client.IDS().sort().join()")), "2,a,undefined");
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedStoreTest, NamedAndDeviceContextsAreSeparate) {
  Eval(*vm, "client.getContext('x').put('k', 1)");
  // Asking for the device context creates it, which is why 'x' appears in both id lists below.
  EXPECT_TRUE(Holds(*vm, "!client.getDeviceContext('x').containsKey('k')"));
  EXPECT_THAT(store->GetContextIds(), ElementsAre("x"));
  EXPECT_THAT(store->GetDeviceContextIds(), ElementsAre("x"));
}

// The record id is made to differ from the custom id, "record-d1" against "d1", so a match on the
// wrong field shows up. It is built first because `id` is moved from afterwards.
driver::Device DeviceWithCustomId(std::string id) {
  driver::Device d;
  d.Id = "record-" + id;
  d.Config.Settings.CustomId = std::move(id);
  return d;
}

struct RetainCase {
  const char* name;
  std::vector<std::string> customIds;  // of the listed devices
  std::vector<std::string> remaining;  // per-device contexts afterwards (of d1, d2, x)
};

// "unused" has no context, so its row also shows that listing a device does not create one. The
// last row lists a device whose custom id looks like a record id; it must not keep "d1".
const RetainCase kRetainCases[] = {
    {"keeps_listed", {"d1", "unused"}, {"d1"}},
    {"keeps_all_listed", {"x", "d2", "d1"}, {"d1", "d2", "x"}},
    {"none_listed", {"other"}, {}},
    {"empty_list", {}, {}},
    {"record_id_is_not_custom_id", {"record-d1"}, {}},
};

class RetainDevicesTest : public SharedStoreTest, public ::testing::WithParamInterface<RetainCase> {};

TEST_P(RetainDevicesTest, KeepsDeviceContextsOfListedDevicesOnly) {
  for (const char* id : {"d1", "d2", "x"}) store->GetDeviceContext(id)->Put("k", nullptr);
  store->GetContext("named");
  std::vector<driver::Device> devices;
  for (const std::string& id : GetParam().customIds) devices.push_back(DeviceWithCustomId(id));
  store->RetainDevices(devices);
  EXPECT_THAT(store->GetDeviceContextIds(), UnorderedElementsAreArray(GetParam().remaining));
  EXPECT_THAT(store->GetContextIds(), ElementsAre("named"));
  // The script side must see the same result as the C++ side, since both use the same maps.
  EXPECT_TRUE(Holds(*vm, "client.getContextIds().join() === 'named'"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RetainDevicesTest, ::testing::ValuesIn(kRetainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedStoreTest, ClearDevicesEmptiesDeviceContextsOnly) {
  store->GetDeviceContext("d1")->Put("k", nullptr);
  store->GetContext("named")->Put("k", nullptr);
  store->ClearDevices();
  EXPECT_TRUE(store->GetDeviceContextIds().empty());
  EXPECT_THAT(store->GetContextIds(), ElementsAre("named"));
  // The count shows that the named context kept its entry, which the id list alone would not tell.
  EXPECT_EQ(store->NamedEntries(), 1u);
}

TEST_F(SharedStoreTest, RetainOnEmptyMapStaysEmpty) {
  std::vector<driver::Device> devices{DeviceWithCustomId("d1")};
  store->RetainDevices(devices);
  EXPECT_TRUE(store->GetDeviceContextIds().empty());
}

TEST_F(SharedStoreTest, OwnerIdIsSetOnceAndDiffersPerVm) {
  std::string id = Text(*vm, "__owner_id__");
  // The fixed 4 and the class [89ab] check the version and variant bits that NewOwnerId forces;
  // the other digits are random.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  // Attaching again must leave the existing id alone.
  store->Attach(*vm, vm->NewObject());
  EXPECT_EQ(GetOrSetOwner(*vm), id);
  script::VmPtr other = NewClientVm();
  ASSERT_TRUE(other);
  EXPECT_NE(GetOrSetOwner(*other), id);
  EXPECT_FALSE(IsSameOwner(*vm, *other));
  EXPECT_TRUE(IsSameOwner(*vm, *vm));
  // A script that drops its id gets a new one; what it stored before is then copied like another VM's.
  Eval(*vm, "var o = {n: 1}; client.getContext('c').put('k', o); delete globalThis.__owner_id__;");
  // The stored value still carries the old id, so this VM no longer counts as its owner: it gets a
  // different object with equal content.
  EXPECT_TRUE(Holds(*vm, "var v = client.getContext('c').get('k'); v !== o && v.n === 1"));
  EXPECT_NE(GetOrSetOwner(*vm), id);
}

// A VM that keeps its client functions installs the same ones on every client object; functions
// made for another VM are never installed (they would act on that VM's globals).
TEST_F(SharedStoreTest, KeptClientFunctions) {
  ClientFunctions functions = store->ClientFunctionsFor(*vm);
  script::engine::Value a = vm->NewObject(), b = vm->NewObject();
  store->Attach(*vm, a, functions);
  store->Attach(*vm, b, functions);
  // SetGlobal's result is false on success, hence the inverted assertion.
  ASSERT_FALSE(vm->SetGlobal("a", a));
  ASSERT_FALSE(vm->SetGlobal("b", b));
  // Object.keys lists these names in the order they were added, so this also checks the
  // installation order.
  EXPECT_EQ(Text(*vm, "Object.keys(a).join()"),
            "getContext,removeContext,getContextIds,getDeviceContext,removeDeviceContext,getDeviceContextIds");
  // The kept set is shared by a and b, while `client` received functions of its own when the VM
  // was made.
  EXPECT_TRUE(Holds(*vm, "a.getContext === b.getContext && a.getContext !== client.getContext"));
  EXPECT_TRUE(Holds(*vm, "a.getContext('k').put('x', 1); b.getContext('k').get('x') === 1"));

  script::VmPtr other = NewClientVm();
  ASSERT_TRUE(other);
  script::engine::Value c = other->NewObject();
  // These functions belong to `vm`, so Attach has to fall back to new ones made for `other`.
  store->Attach(*other, c, functions);
  ASSERT_FALSE(other->SetGlobal("c", c));
  // The object is made visible in `vm` too, so that one script can compare both functions.
  ASSERT_FALSE(vm->SetGlobal("c", c));
  EXPECT_TRUE(Holds(*vm, "c.getContext !== a.getContext"));
  // Both VMs get the global that removing 'k' deletes. Only the one in `other` may go, which shows
  // whose globals the function acts on.
  Eval(*vm, "globalThis.__k__ = 1");
  Eval(*other, "globalThis.__k__ = 1; c.removeContext('k')");
  EXPECT_TRUE(Holds(*other, "!('__k__' in globalThis)"));
  EXPECT_TRUE(Holds(*vm, "'__k__' in globalThis"));
}

// VMs on several threads create, fill and list one context at once: one creation line, every
// key stored, each thread reading its own values back.
TEST_F(SharedStoreTest, ConcurrentVmsOfSeveralThreads) {
  constexpr int kThreads = 4;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  std::vector<int> ok(kThreads, 0);  // not vector<bool>: its bits share words between threads
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &ok] {
      script::VmPtr own = NewClientVm();
      if (!own) return;
      std::string n = std::to_string(t);
      ok[t] = Holds(*own, "var good = true; for (let i = 0; i < 200; i++) { const c = client.getContext('shared'); "
                          "c.put('t" + n + "-' + i, {i}); good = good && c.get('t" + n + "-' + i).i === i; "
                          "client.getContextIds(); client.getDeviceContext('d' + (i % 3)); } good");
    });
  }
  for (auto& th : threads) th.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(ok, ::testing::Each(1));
  EXPECT_EQ(store->GetContext("shared")->Size(), kThreads * 200u);
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 4u) << out;  // "shared" once, d0..d2 once each
  EXPECT_EQ(out.find("创建上下文, contextId = shared, 共有 1 个上下文对象\r\n") != std::string::npos, true) << out;
  EXPECT_THAT(store->GetDeviceContextIds(), UnorderedElementsAre("d0", "d1", "d2"));
}

}  // namespace
}  // namespace brisklet::driver::shared_store
