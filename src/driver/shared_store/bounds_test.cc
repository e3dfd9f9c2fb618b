// The store's bounds: puts refused beyond the limits or for values no copy could make whole (the
// error the script catches, nothing stored, the refusal counted), puts that fit at the limit, and
// the totals given back by every way out of the store.
#include "driver/shared_store/store_bounds.h"

#include <gtest/gtest.h>

#include "driver/shared_store/client_vm_fixture.h"

namespace brisklet::driver::shared_store {
namespace {

// `chain(n)`: n objects nested in one another, {d: 0, c: {d: 1, c: ...}}.
constexpr const char kChain[] =
    "function chain(n) { const root = {d: 0}; let o = root; for (let i = 1; i < n; i++) { o.c = {d: i}; o = o.c; } "
    "return root; } var c = client.getContext('c');";

class BoundsTest : public ClientVmTest {
 protected:
  // Replaces the fixture's store before the VM is made, because NewClientVm attaches `client` to
  // whichever store is current; in the other order the script would fill a store whose totals the
  // test never reads.
  void Open(StoreLimits limits) {
    store = New(limits);
    vm = NewClientVm();
    ASSERT_TRUE(vm);
    Eval(*vm, kChain);
  }
  const StoreBounds& bounds() const { return store->bounds(); }
  script::VmPtr vm;
};

struct RefusalCase {
  const char* name;
  // A limit of 0 refuses nothing: with {0, 2} two puts go through and only the entry limit stops
  // the third.
  StoreLimits limits;
  const char* before;  // run first, with `c` the context "c"
  const char* value;   // put under "k" of `c`
  const char* message;
};

// chain(1001) is one level past the depth kAccepted keeps. In too_many_paths each of 40 rounds
// refers to the previous object twice, so 41 objects give 2^40 ways down to `n`, far over 1000000.
// entries_over_every_context reaches its limit of 2 with one entry in a named context and one in a
// device context, so both kinds must count towards one total.
const RefusalCase kRefusals[] = {
    {"too_deep", {}, "", "chain(1001)", "put: the value nests deeper than 1000 levels, more than the context store keeps"},
    {"too_many_paths", {}, "", "(() => { let o = {n: 1}; for (let i = 0; i < 40; i++) o = {a: o, b: o}; return o; })()",
     "put: the value has more than 1000000 properties to copy"},
    {"entries", {0, 2}, "c.put('a', 1); c.put('b', 2)", "3",
     "put: the context store is full: it holds 2 entries, store.maxEntries is 2"},
    {"entries_over_every_context", {0, 2}, "c.put('a', 1); client.getDeviceContext('d').put('b', 2)", "3",
     "store.maxEntries is 2"},
    {"bytes_of_a_string", {4096, 0}, "", "'x'.repeat(5000)", "store.maxBytes is 4096"},
    {"bytes_of_a_buffer", {1 << 20, 0}, "", "Buffer.alloc(2 << 20)", "store.maxBytes is 1048576"},
    {"bytes_of_a_typed_array_in_an_object", {1 << 20, 0}, "", "{raw: new Uint8Array(2 << 20)}",
     "store.maxBytes is 1048576"},
};

class RefusalTest : public BoundsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, PutThrowsAndStoresNothing) {
  const RefusalCase& r = GetParam();
  Open(r.limits);
  Eval(*vm, r.before);
  // Read after `before` has run, so the entries cases compare against 2 entries rather than 0.
  size_t entries = bounds().Entries(), bytes = bounds().Bytes();
  // The script catches the error itself, since an exception that reached Eval would be recorded as
  // a test failure. A put that goes through yields 'stored', which fails the prefix check.
  std::string caught = Text(*vm, std::string("(() => { try { c.put('k', ") + r.value +
                                     "); return 'stored'; } catch (e) { return (e instanceof Error) + ' ' + e.message; } })()");
  // rfind from position 0 matches only at the start, and "true" is the instanceof result, so
  // throwing something other than an Error fails here.
  EXPECT_EQ(caught.rfind("true put: ", 0), 0u) << caught;
  EXPECT_NE(caught.find(r.message), std::string::npos) << caught;
  EXPECT_TRUE(Holds(*vm, "!c.containsKey('k')"));
  EXPECT_EQ(bounds().Entries(), entries);
  EXPECT_EQ(bounds().Bytes(), bytes);
  EXPECT_EQ(bounds().RefusedPuts(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

struct AcceptCase {
  const char* name;
  StoreLimits limits;
  const char* script;  // with `c` the context "c"; every put must succeed
  const char* holds;
};

// A second put under the same key replaces the entry, so the count stays at 1 and within
// maxEntries. Two strings of 7000 exceed 8192 together, so room_again_after_clear passes only if
// clear gives back the first one's bytes.
const AcceptCase kAccepted[] = {
    {"deepest_kept", {}, "c.put('k', chain(1000))", "c.get('k').c.c.d === 2"},
    {"replace_at_the_entries_limit", {0, 1}, "c.put('a', 1); c.put('a', 2)", "c.get('a') === 2"},
    {"room_again_after_remove", {0, 1}, "c.put('a', 1); c.remove('a'); c.put('b', 2)", "c.get('b') === 2"},
    {"smaller_replaces_at_the_bytes_limit", {8192, 0}, "c.put('a', 'x'.repeat(7000)); c.put('a', 'y')",
     "c.get('a') === 'y'"},
    {"room_again_after_clear", {8192, 0}, "c.put('a', 'x'.repeat(7000)); c.clear(); c.put('b', 'x'.repeat(7000))",
     "c.get('b').length === 7000"},
};

class AcceptTest : public BoundsTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptTest, FitsWithinTheLimits) {
  const AcceptCase& a = GetParam();
  Open(a.limits);
  Eval(*vm, a.script);
  EXPECT_TRUE(Holds(*vm, a.holds)) << a.script;
  EXPECT_EQ(bounds().RefusedPuts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptTest, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReleaseCase {
  const char* name;
  const char* remove;  // with `c` and `d` the filled contexts
};

const ReleaseCase kReleases[] = {
    {"remove", "c.remove('s'); c.remove('b'); d.remove('o')"},
    {"getAndRemove", "c.getAndRemove('s'); c.getAndRemove('b'); d.getAndRemove('o')"},
    {"clear", "c.clear(); d.clear()"},
};

class ReleaseTest : public BoundsTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, TotalsGoBackToNothing) {
  Open({});
  Eval(*vm, "var d = client.getDeviceContext('d'); "
            "c.put('s', 'x'.repeat(1000)); c.put('b', Buffer.alloc(4096)); d.put('o', {n: 1, t: 'text'})");
  EXPECT_EQ(bounds().Entries(), 3u);
  // A lower bound of 5096, from the string and the buffer alone; the object's share is not pinned
  // down.
  EXPECT_GE(bounds().Bytes(), 1000u + 4096u);
  Eval(*vm, GetParam().remove);
  // An exact zero catches any put whose charge differs from what its removal gives back.
  EXPECT_EQ(bounds().Entries(), 0u);
  EXPECT_EQ(bounds().Bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseTest, ::testing::ValuesIn(kReleases),
                         [](const auto& info) { return std::string(info.param.name); });

// Contexts that leave the registry give their entries back once nothing holds them any more.
TEST_F(BoundsTest, RemovedContextsGiveTheirEntriesBack) {
  Open({});
  for (const char* id : {"a", "b"}) {
    // The returned pointer is a temporary, so no handle in the test keeps the context alive once
    // the map drops it.
    ASSERT_FALSE(store->GetContext(id)->Put("k", nullptr));
    ASSERT_FALSE(store->GetDeviceContext(id)->Put("k", nullptr));
  }
  EXPECT_EQ(bounds().Entries(), 4u);
  EXPECT_EQ(bounds().Bytes(), 4 * EntryBytes("k", 0));
  Eval(*vm, "client.removeContext('a'); client.removeDeviceContext('a')");
  EXPECT_EQ(bounds().Entries(), 2u);
  // What is left is "b" in both maps: this drops the device one, the next line the named one.
  store->ClearDevices();
  store->RemoveContext("b");
  EXPECT_EQ(bounds().Entries(), 0u);
  EXPECT_EQ(bounds().Bytes(), 0u);
}

}  // namespace
}  // namespace brisklet::driver::shared_store
