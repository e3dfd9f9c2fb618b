// Uncatchable interruption (host function, watchdog, another thread) and the heap limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/response_error.h"
#include "script/engine/engine.h"
#include "script/engine/test_vm.h"
#include "script/engine/vm.h"

namespace brisklet::script::engine {
namespace {

using namespace std::chrono_literals;

using test_support::Eval;
using test_support::NewVm;

// A VM with a host function stop(reason) that interrupts the run, and flags that show whether
// catch / finally / the following statement ran.
class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = NewVm();
    ASSERT_TRUE(vm->SetGlobal("stop", vm->NewFunction("stop", [](HostCall& call) {
                    return HostResult::Interrupt(common::Error::New(*call.vm().ToString(call.Arg(0))));
                  })).ok());
    ASSERT_TRUE(vm->Eval("var caught = 0, fin = 0, after = 0;"
                         "function guarded(body) {"
                         "  try { body(); after = 1; } catch (e) { caught = 1; } finally { fin = 1; }"
                         "  return 'returned';"
                         "}")
                    .ok());
  }

  std::string Flags() { return Eval(*vm, "[caught, fin, after].join()"); }

  // A global `started()` that scripts call once they run, for a thread that waits to stop them.
  bool DefineStarted(std::atomic<bool>& started) {
    return vm->SetGlobal("started", vm->NewFunction("started", [&started](HostCall&) {
                 started = true;
                 return HostResult();
               })).ok();
  }
  common::Error CallGuarded(std::string_view body, RunOptions options = {}) {
    auto fn = vm->GetGlobal("guarded");
    auto b = vm->Eval(body);
    EXPECT_TRUE(fn.ok() && b.ok());
    Value arg = *b;
    auto r = vm->Call(*fn, Value(), std::span<const Value>(&arg, 1), options);
    return r.ok() ? common::Error() : r.error();
  }

  std::unique_ptr<Vm> vm;
};

TEST_F(InterruptTest, HostFunctionStopsTheRunUncatchably) {
  common::Error err = CallGuarded("(function () { stop('无效的二项式'); })");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInterrupted(err));
  EXPECT_EQ(err.Text(), "无效的二项式");
  EXPECT_EQ(Flags(), "0,0,0");
  // The VM keeps working, and the next run is not stopped.
  EXPECT_EQ(Eval(*vm, "guarded(function () {}) + ' ' + [caught, fin, after].join()"), "returned 0,1,1");
}

TEST_F(InterruptTest, StopsEveryFrameUpToTheOutermostRun) {
  // A host function that calls back into the script, which is then stopped: the outer frames'
  // catch blocks do not run either.
  ASSERT_TRUE(vm->SetGlobal("callBack", vm->NewFunction("callBack", [](HostCall& call) -> HostResult {
                  auto r = call.vm().Call(call.Arg(0), {});
                  if (!r) return HostResult::Throw("inner run failed: " + r.error().Text());
                  return *r;
                })).ok());
  common::Error err = CallGuarded("(function () { callBack(function () { stop('inner stop'); }); })");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInterrupted(err));
  EXPECT_EQ(err.Text(), "inner stop");
  EXPECT_EQ(Flags(), "0,0,0");
  EXPECT_EQ(Eval(*vm, "1 + 1"), "2");
}

TEST_F(InterruptTest, ReasonKeepsItsResponseDetails) {
  ASSERT_TRUE(vm->SetGlobal("stopWithCode", vm->NewFunction("stopWithCode", [](HostCall&) {
                  return HostResult::Interrupt(common::New400Response(100040009, "参数格式非arrayBuffer"));
                })).ok());
  auto r = vm->Eval("stopWithCode()");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsInterrupted(r.error()));
  EXPECT_EQ(r.error().Text(), "参数格式非arrayBuffer");
  ASSERT_NE(r.error().Response(), nullptr);
  EXPECT_EQ(r.error().Response()->code, 100040009);
}

TEST_F(InterruptTest, WatchdogStopsAnEndlessLoop) {
  RunOptions options;
  options.timeLimit = 200ms;
  options.timeLimitReason = common::Error::New("handler ran too long");
  auto start = std::chrono::steady_clock::now();
  common::Error err = CallGuarded("(function () { while (true) {} })", options);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInterrupted(err));
  EXPECT_EQ(err.Text(), "handler ran too long");
  EXPECT_GE(took, 200ms);
  EXPECT_EQ(Flags(), "0,0,0");

  // Afterwards the VM works, with and without a limit, and a quick run is not stopped.
  EXPECT_EQ(Eval(*vm, "guarded(function () {})"), "returned");
  err = CallGuarded("(function () { for (var i = 0; i < 1000; i++) {} })", options);
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(InterruptTest, WatchdogDefaultReasonNamesTheLimit) {
  RunOptions options;
  options.timeLimit = 50ms;
  auto r = vm->Eval("for (;;) {}", "loop.js", options);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsInterrupted(r.error()));
  EXPECT_EQ(r.error().Text(), "script execution exceeded the time limit of 50 ms");
}

TEST_F(InterruptTest, WatchdogServesManyShortRunsWithoutStoppingThem) {
  RunOptions options;
  options.timeLimit = 100ms;
  auto fn = vm->Eval("(function (n) { var s = 0; for (var i = 0; i < n; i++) s += i; return s; })");
  ASSERT_TRUE(fn.ok());
  for (int i = 0; i < 20000; ++i) {
    Value arg = Value::Number(100);
    auto r = vm->Call(*fn, Value(), std::span<const Value>(&arg, 1), options);
    ASSERT_TRUE(r.ok()) << "run " << i << ": " << r.error().Text();
  }
}

TEST_F(InterruptTest, InterrupterStopsARunFromAnotherThread) {
  Interrupter interrupter = vm->GetInterrupter();
  std::atomic<bool> started{false};
  ASSERT_TRUE(DefineStarted(started));
  std::thread stopper([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    interrupter.Interrupt(common::Error::New("driver stopping"));
  });
  common::Error err = CallGuarded("(function () { started(); while (true) {} })");
  stopper.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInterrupted(err));
  EXPECT_EQ(err.Text(), "driver stopping");
  EXPECT_EQ(Flags(), "0,0,0");
}

TEST_F(InterruptTest, InterruptWithNoRunInProgressDoesNotHitTheNextRun) {
  vm->GetInterrupter().Interrupt(common::Error::New("too late"));
  EXPECT_EQ(Eval(*vm, "guarded(function () {})"), "returned");
}

TEST_F(InterruptTest, StopSignalStopsItsRunInProgressAndEveryLaterOneButNoOther) {
  auto signal = std::make_shared<StopSignal>();
  RunOptions withSignal;
  withSignal.stop = signal;
  // Before the stop, its runs run.
  EXPECT_TRUE(vm->Eval("1", "before", withSignal).ok());

  std::atomic<bool> started{false};
  ASSERT_TRUE(DefineStarted(started));
  std::thread stopper([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    signal->Raise(common::Error::New("server stopping"));
  });
  common::Error err = CallGuarded("(function () { started(); while (true) {} })", withSignal);
  stopper.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInterrupted(err));
  EXPECT_EQ(err.Text(), "server stopping");
  EXPECT_EQ(Flags(), "0,0,0");

  // A raised signal stays raised (unlike an Interrupter, whose stop between two runs is lost):
  // a later run given it ends before running anything, with the first reason.
  signal->Raise(common::Error::New("second reason"));
  auto later = vm->Eval("after = 'ran'", "later", withSignal);
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(IsInterrupted(later.error()));
  EXPECT_EQ(later.error().Text(), "server stopping");
  EXPECT_EQ(Eval(*vm, "String(after)"), "0");
  // Runs without it are another owner's.
  EXPECT_EQ(Eval(*vm, "guarded(function () {}) + ' ' + after"), "returned 1");
}

TEST_F(InterruptTest, StopSignalRaisedBeforeAnyRunStopsTheFirst) {
  auto signal = std::make_shared<StopSignal>();
  signal->Raise(common::Error());
  RunOptions withSignal;
  withSignal.stop = signal;
  auto r = vm->Eval("while (true) {}", "stuck", withSignal);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsInterrupted(r.error()));
  EXPECT_EQ(r.error().Text(), ErrInterrupted.Text());
}

// Runs `body` on a thread of its own, whose engine context gets the 64 MB limit.
void WithSmallLimit(const std::function<void()>& body) {
  Options saved = CurrentOptions();
  Options small = saved;
  small.heapLimitBytes = 64u << 20;
  small.memoryGrowthLimitBytes = 128u << 20;
  Configure(small);
  std::thread t(body);
  t.join();
  Configure(saved);
}

constexpr const char* kHeapFull = "out of memory: the script heap is full (limit 64 MB)";

TEST(HeapLimit, RunawayAllocationFailsTheRunNotTheProcess) {
  WithSmallLimit([] {
    auto vm = NewVm();
    struct Case {
      const char* name;
      const char* src;
      const char* error;
    };
    // Whatever holds the memory (the garbage-collected heap, or what its objects own outside it:
    // array elements, buffer contents, string characters), the run that fills it is stopped.
    const Case cases[] = {
        {"objects", "var keep = []; while (true) keep.push({ n: keep.length, s: 'v' + keep.length });", kHeapFull},
        {"closures", "var keep = []; while (true) { var k = keep.length; keep.push(function () { return k; }); }",
         kHeapFull},
        {"caught", "var keep = []; while (true) { try { keep.push([keep.length]); } catch (e) {} }", kHeapFull},
        {"array elements", "var keep = []; while (true) keep.push(1);", kHeapFull},
        {"buffers", "var keep = []; while (true) keep.push(new ArrayBuffer(65536));", kHeapFull},
        {"typed arrays", "var keep = []; while (true) keep.push(new Float64Array(1 << 22).fill(1.5));", kHeapFull},
        {"strings", "var keep = [], s = 'x'.repeat(1 << 20); while (true) keep.push((s + keep.length).toUpperCase());",
         kHeapFull},
        {"doubling string", "var keep = 'x'; while (true) keep = keep + keep;", "allocation size overflow"},
    };
    for (const Case& c : cases) {
      auto r = vm->Eval(c.src, c.name);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
      if (std::string_view(c.error) == kHeapFull) {
        EXPECT_TRUE(IsOutOfMemory(r.error())) << c.name;
        EXPECT_TRUE(IsInterrupted(r.error())) << c.name;
        EXPECT_TRUE(vm->RanOutOfMemory()) << c.name;
        // Stopped near the limit, not gigabytes later.
        EXPECT_LT(ThreadMemoryBytes(), size_t{128} << 20) << c.name;
      }
      // What the run kept can be dropped, and the VM works afterwards.
      ASSERT_TRUE(vm->Eval("keep = null;").ok()) << c.name;
      CollectGarbage();
      EXPECT_LT(ThreadMemoryBytes(), size_t{48} << 20) << c.name;
      EXPECT_EQ(Eval(*vm, "[1, 2, 3].map(function (x) { return x * 2; }).join()"), "2,4,6") << c.name;
    }
  });
}

TEST(HeapLimit, WhatCallsKeepInAGlobalFailsTheCallThatCrossesTheLimit) {
  Options saved = CurrentOptions();
  Configure(Options());  // the built-in limit, 256 MB
  std::thread t([] {
    auto vm = NewVm();
    // 160 MB per call, all of it kept: the second call crosses the limit.
    ASSERT_TRUE(vm->Eval("var kept = [];"
                         "function handler() { for (var i = 0; i < 20; i++) kept.push(new Array(1e6).fill(i));"
                         "  return kept.length; }")
                    .ok());
    Value handler = vm->GetGlobal("handler").value();
    auto first = vm->Call(handler, {});
    ASSERT_TRUE(first.ok()) << first.error().Text();
    auto second = vm->Call(handler, {});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Text(), "out of memory: the script heap is full (limit 256 MB)");
    EXPECT_TRUE(IsOutOfMemory(second.error()));
    EXPECT_TRUE(vm->RanOutOfMemory());
    EXPECT_LT(ThreadMemoryBytes(), size_t{512} << 20);
    // The VM goes; another one of the thread works in the memory it held.
    handler = Value();
    vm.reset();
    CollectGarbage();
    auto next = NewVm();
    EXPECT_EQ(Eval(*next, "new Array(1e6).fill(7).length"), "1000000");
    EXPECT_FALSE(next->RanOutOfMemory());
  });
  t.join();
  Configure(saved);
}

}  // namespace
}  // namespace brisklet::script::engine
