// The VM factory: per-VM state, the set-up callback, the api object.
#include <gtest/gtest.h>

#include <chrono>

#include "script/factory.h"
#include "script/test_vm.h"

namespace brisklet::script {
namespace {

using test_support::NewVm;
using test_support::Eval;

using namespace std::chrono_literals;

// Both VMs are alive at once, so a map shared between them would show a's keys in b.
TEST(State, IsPerVmAndHoldsCopies) {
  auto a = NewVm();
  auto b = NewVm();
  EXPECT_EQ(Eval(*a, "Object.keys(_state).length"), "0");
  // Assigning to `_state` stores a copy: `o.n` becomes 5 afterwards, yet `_state.o.n` still reads
  // 1. Reading gives a distinct object each time, which is why `_state.o === _state.o` is false.
  EXPECT_EQ(Eval(*a, "var o = { n: 1, list: [1, 2] }; _state.o = o; _state.count = 2; o.n = 5;"
                     "[_state.o.n, _state.o.list.length, _state.o === _state.o, _state.count, 'o' in _state,"
                     " Object.keys(_state).sort().join('+')].join()"),
            "1,2,false,2,true,count+o");
  EXPECT_EQ(Eval(*b, "[Object.keys(_state).length, typeof _state.o].join()"), "0,undefined");
  // Stored objects need not keep the script's key order: `o` was written with `n` before `list`
  // and comes back with `list` first.
  EXPECT_EQ(Eval(*a, "delete _state.count; JSON.stringify(_state)"), "{\"o\":{\"list\":[1,2],\"n\":1}}");
  // A value without a host form cannot be stored; the script sees an error it can catch.
  EXPECT_EQ(Eval(*a, "var c = {}; c.c = c; try { _state.c = c; 'stored' } catch (e) { e.message }"),
            "cannot export the value: it contains a cycle");
}

TEST(Factory, CallbackRunsAfterTheEnvironmentAndItsErrorIsReturned) {
  // NewVm sets logger and crc last, so finding both from inside the callback shows that the
  // environment was already complete.
  bool sawCrc = false;
  auto vm = NewVmWith([&](engine::Vm& v) -> common::Error {
    sawCrc = Eval(v, "typeof crc.checksum32 + typeof logger.Info") == "functionfunction";
    return v.SetGlobal("added", v.NewString("by callback"));
  });
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  EXPECT_TRUE(sawCrc);
  EXPECT_EQ(Eval(**vm, "added"), "by callback");

  // The callback's error must come back as it was, without the status 400 wrapping that NewVm puts
  // around its own failures.
  common::Error mine = common::Error::New("set-up failed");
  auto failed = NewVmWith([&](engine::Vm&) { return mine; });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(mine));
  EXPECT_EQ(failed.error().Text(), "set-up failed");

  EXPECT_TRUE(NewVmWith(nullptr).ok());
}

TEST(Api, SleepMill) {
  auto vm = NewVm();
  for (const char* src : {"apilib.SleepMill(0)", "apilib.SleepMill(-5)", "apilib.SleepMill('x')"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Eval(*vm, src), "undefined") << src;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << src;
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval(*vm, "apilib.SleepMill(30)"), "undefined");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Api, SleepEndsWhenTheRunIsStopped) {
  auto vm = NewVm();
  engine::RunOptions options;
  options.timeLimit = 100ms;
  options.timeLimitReason = common::Error::New("handler timed out");
  auto start = std::chrono::steady_clock::now();
  // The script asks for 60 s against a limit of 100 ms, so ending within 10 s shows that the stop
  // interrupts the sleep itself. The finally block does not turn the error into a value.
  EXPECT_EQ(Eval(*vm, "try { apilib.SleepMill(60000); 'slept' } finally { 'cleanup' }", options),
            "error: handler timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The stop belongs to one run; the same VM must still run the next script.
  EXPECT_EQ(Eval(*vm, "1 + 1"), "2");
}

TEST(Factory, VmsOnAnotherThreadUseTheSameCompiledLibraries) {
  Init();
  std::string got;
  // A VM belongs to the thread that makes it, so it is created, used and dropped in here. Only the
  // string leaves, and it is read after the join.
  std::thread t([&] {
    auto vm = NewVm();
    got = Eval(*vm, "_.sum([1, 2, 3]) + ' ' + crc.checksumModbus(Buffer.from('123456789'))");
  });
  t.join();
  EXPECT_EQ(got, "6 19255");
}

}  // namespace
}  // namespace brisklet::script
