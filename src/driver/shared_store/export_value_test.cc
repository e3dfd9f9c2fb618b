// Values read by another VM than the one that stored them: deep copies of the reader's own
// objects, and error objects (never a hang or an abort) for what cannot be copied.
#include "driver/shared_store/export_value.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "driver/shared_store/client_vm_fixture.h"

namespace brisklet::driver::shared_store {
namespace {

using script::engine::Value;

class ExportTest : public ClientVmTest {
 protected:
  void SetUp() override {
    owner = NewClientVm();
    reader = NewClientVm();
    ASSERT_TRUE(owner && reader);
  }

  // Stores the value of `src` under "k" of context "c" from the owner VM, and hands the stored
  // object to the reader VM as its global `orig` (VMs of one thread share objects).
  void Store(std::string_view src) {
    Value v = Eval(*owner, std::string("globalThis.orig = (") + std::string(src) + "); client.getContext('c').put('k', orig); orig");
    ASSERT_FALSE(reader->SetGlobal("orig", v));
  }

  script::VmPtr owner, reader;
};

constexpr const char kRead[] = "var v = client.getContext('c').get('k'); ";

struct CopyCase {
  const char* name;
  const char* stored;
  const char* readerSees;  // with `v` the value read and `orig` the stored one
};

const CopyCase kCopyCases[] = {
    {"object", "{n: 1}", "v !== orig && JSON.stringify(v) === '{\"n\":1}' && v instanceof Object"},
    {"nested", "{a: {b: [1, 2]}, s: 'x'}",
     "v.a !== orig.a && v.a.b !== orig.a.b && v.a.b[0] === 1 && v.a.b[1] === 2 && !('length' in v.a.b) && v.s === 'x'"},
    {"array", "[1, 2]", "!Array.isArray(v) && Object.keys(v).join() === '0,1' && v[0] === 1 && v[1] === 2 && !('length' in v)"},
    {"buffer", "Buffer.from([1, 2, 3])",
     "v !== orig && v instanceof Buffer && !(orig instanceof Buffer) && v.length === 3 && v.join() === '1,2,3'"},
    {"buffer_view", "Buffer.from([0, 1, 2, 3]).subarray(1, 3)", "v instanceof Buffer && v.join() === '1,2'"},
    {"buffer_in_object", "{raw: Buffer.from([9])}", "v.raw instanceof Buffer && v.raw.join() === '9'"},
    {"empty_array", "[]", "Array.isArray(v) && v.length === 0 && v !== orig"},
    {"empty_object", "{}", "typeof v === 'object' && v !== null && Object.keys(v).length === 0 && v !== orig"},
    {"date", "new Date(0)", "v === '1970-01-01T00:00:00.000Z'"},
    {"function", "function f() {}", "v === null"},
    {"text", "'text'", "v === 'text'"},
    {"number", "42", "v === 42"},
    {"zero", "0", "v === 0"},
    {"false", "false", "v === false"},
    {"null", "null", "v === undefined"},
    {"nan", "NaN", "v === undefined"},
    {"undefined", "undefined", "v === undefined"},
};

class CopyTest : public ExportTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTest, ReaderGetsCopyOwnerGetsStoredValue) {
  const CopyCase& c = GetParam();
  Store(c.stored);
  EXPECT_TRUE(Holds(*reader, std::string(kRead) + c.readerSees)) << c.stored;
  EXPECT_TRUE(Holds(*owner, std::string(kRead) + "Object.is(v, orig)")) << c.stored;
  // The stored value is unchanged by a copy.
  EXPECT_TRUE(Holds(*owner, std::string(kRead) + "Object.is(v, orig)")) << c.stored;
}

INSTANTIATE_TEST_SUITE_P(Values, CopyTest, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  const char* stored;
  const char* errorAt;  // expression (over `v`) of the error object
  const char* reason;   // part of its message after the fixed prefix
  // Run in the owner after the put, over `orig`: a value the put accepted can still grow beyond
  // what a copy makes (the put refuses it when it is already too big: value_size.h).
  const char* grow = "";
};

const FailCase kFailCases[] = {
    {"cycle_to_root", "(() => { const o = {n: 1}; o.self = o; return o; })()", "v.self",
     "cyclic reference: key path self refers back to the value itself"},
    {"cycle_inside", "(() => { const o = {a: {b: {}}}; o.a.b.up = o.a; return o; })()", "v.a.b.up",
     "cyclic reference: key path a.b.up refers back to key path a"},
    {"cycle_through_array", "(() => { const a = [1]; a.push({list: a}); return {a}; })()", "v.a[1].list",
     "cyclic reference: key path a.1.list refers back to key path a"},
    {"too_deep", "{}", "(() => { let o = v; for (let i = 0; i < 1000; i++) o = o.c; return o; })()",
     "nesting deeper than 1000 levels at key path c.c.c.c.c.c.c.c.(984 keys).c.c.c.c.c.c.c.c",
     "let o = orig; for (let i = 0; i < 1500; i++) { o.c = {}; o = o.c; }"},
    {"throwing_getter", "{ok: 1, get x() { throw new Error('boom'); }}", "v", "boom"},
    // Shared sub-objects are copied once per path: 2^40 paths would never end.
    {"exponential_sharing", "{}", "v", "more than 1000000 values to copy",
     "let o = {n: 1}; for (let i = 0; i < 40; i++) o = {a: o, b: o}; orig.a = o.a; orig.b = o.b;"},
};

class CopyFailTest : public ExportTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CopyFailTest, EndsWithErrorObject) {
  const FailCase& c = GetParam();
  Store(c.stored);
  Eval(*owner, c.grow);
  std::string e = std::string(kRead) + "var e = " + c.errorAt + "; ";
  EXPECT_TRUE(Holds(*reader, e + "e instanceof Error")) << Text(*reader, e + "e");
  std::string message = Text(*reader, e + "e.message");
  EXPECT_EQ(message.rfind("在不同的 Runtime 之间复制数据失败, ", 0), 0u) << message;
  EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  // The owner still reads what it stored.
  EXPECT_TRUE(Holds(*owner, std::string(kRead) + "v === orig"));
}

INSTANTIATE_TEST_SUITE_P(Values, CopyFailTest, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, CycleKeepsTheRestOfTheCopy) {
  Store("(() => { const o = {n: 1, list: [1, 2]}; o.self = o; return o; })()");
  EXPECT_TRUE(Holds(*reader, std::string(kRead) + "v.n === 1 && v.list[1] === 2 && v.self instanceof Error"));
}

// A Buffer arrives as bytes: one of 32 MiB, which as an array of numbers would take more than the
// scripts' whole memory, comes through equal.
TEST_F(ExportTest, LargeBufferArrivesWhole) {
  Store("(() => { const b = Buffer.alloc(32 << 20, 7); b[0] = 1; b[b.length - 1] = 2; return b; })()");
  EXPECT_TRUE(Holds(*reader, std::string(kRead) +
                                 "v instanceof Buffer && v.length === 32 << 20 && v[0] === 1 && v[12345] === 7 && "
                                 "v[v.length - 1] === 2 && v.buffer !== orig.buffer"))
      << Text(*reader, std::string(kRead) + "v");
}

// As deep as the store keeps: every level arrives.
TEST_F(ExportTest, DeepestKeptValueArrivesWhole) {
  Store("(() => { const root = {d: 0}; let o = root; for (let i = 1; i < 1000; i++) { o.c = {d: i}; o = o.c; } "
        "return root; })()");
  EXPECT_TRUE(Holds(*reader, std::string(kRead) + "let o = v; while (o.c) o = o.c; o.d === 999 && o !== orig"));
}

TEST_F(ExportTest, SharedObjectWithoutCycleIsCopiedEachTime) {
  Store("(() => { const s = {n: 1}; return {a: s, b: s}; })()");
  EXPECT_TRUE(Holds(*reader, std::string(kRead) + "v.a.n === 1 && v.b.n === 1 && v.a !== orig.a"));
}

TEST_F(ExportTest, GetAndRemoveCopiesAndDeletes) {
  Store("{n: 1}");
  EXPECT_TRUE(Holds(*reader, "var c = client.getContext('c'); var v = c.getAndRemove('k'); "
                             "v !== orig && v.n === 1 && !c.containsKey('k')"));
  EXPECT_TRUE(Holds(*owner, "client.getContext('c').get('k') === undefined"));
}

// A value stored by a VM of another thread cannot be read here (the engine would abort): the
// reader gets an error object; numbers and the like carry no engine state and come through.
TEST_F(ExportTest, ValueOfAnotherThreadGivesErrorObject) {
  std::promise<void> stored, read;
  std::string otherThreadSaw;
  std::thread other([&] {
    script::VmPtr vm = NewClientVm();
    Eval(*vm, "var c = client.getContext('t'); c.put('obj', {n: 1}); c.put('text', 'x'); c.put('num', 5);");
    stored.set_value();
    read.get_future().wait();
    // And the other way round: what this thread's VM stored.
    otherThreadSaw = Text(*vm, "var v = client.getContext('t').get('mine'); (v instanceof Error) + ' ' + v.message");
  });
  stored.get_future().wait();
  Eval(*reader, "client.getContext('t').put('mine', {n: 2})");
  const char* checks[] = {
      "var v = client.getContext('t').get('obj'); v instanceof Error && "
      "v.message === '在不同的 Runtime 之间复制数据失败, the value was stored by a VM of another thread'",
      "var v = client.getContext('t').get('text'); v instanceof Error",
      "client.getContext('t').get('num') === 5",
  };
  for (const char* check : checks) EXPECT_TRUE(Holds(*reader, check)) << check;
  read.set_value();
  other.join();
  EXPECT_EQ(otherThreadSaw, "true 在不同的 Runtime 之间复制数据失败, the value was stored by a VM of another thread");
  // The thread and its engine are gone; its values are still refused, not touched.
  for (const char* check : checks) EXPECT_TRUE(Holds(*reader, check)) << check;
  EXPECT_TRUE(Holds(*reader, "client.getContext('t').getAndRemove('obj') instanceof Error"));
}

}  // namespace
}  // namespace brisklet::driver::shared_store
