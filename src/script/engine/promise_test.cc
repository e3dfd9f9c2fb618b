// Promise jobs: run after each outermost run, on its time limit; what a stopped or failed run
// leaves queued is dropped; CallAwaiting settles a returned Promise.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "script/engine/engine.h"
#include "script/engine/lazy_globals.h"
#include "script/engine/test_vm.h"
#include "script/engine/vm.h"

namespace brisklet::script::engine {
namespace {

using namespace std::chrono_literals;

using test_support::Eval;
using test_support::NewVm;
using test_support::Text;

RunOptions Limit(std::chrono::milliseconds ms) {
  RunOptions o;
  o.timeLimit = ms;
  return o;
}

TEST(Promises, ThenChainRunsBeforeTheRunReturns) {
  auto vm = NewVm();
  EXPECT_EQ(Eval(*vm, "var log = []; Promise.resolve(1).then(v => log.push(v)).then(() => log.push(2)); 'sync'"),
            "sync");
  EXPECT_EQ(Eval(*vm, "log.join()"), "1,2");
}

TEST(Promises, AwaitInACalledFunctionFinishesWithTheCall) {
  auto vm = NewVm();
  auto fn = vm->Eval("var steps = [];"
                     "(async function (n) { steps.push('in'); await null; steps.push('after'); return n * 2; })");
  ASSERT_TRUE(fn) << fn.error().Text();
  auto promise = vm->Call(*fn, {Value::Number(21)});
  ASSERT_TRUE(promise) << promise.error().Text();
  EXPECT_EQ(Eval(*vm, "steps.join()"), "in,after");
  Value arg = Value::Number(21);
  EXPECT_EQ(Text(*vm, vm->CallAwaiting(*fn, Value(), std::span<const Value>(&arg, 1))), "42");
}

TEST(Promises, AnEndlessChainIsStoppedByTheTimeLimitAndTheVmKeepsWorking) {
  auto vm = NewVm();
  // One job queuing the next, and an await loop: neither ever empties the queue.
  for (const char* src : {"function loop() { Promise.resolve().then(loop); } loop();",
                          "(async () => { for (;;) await null; })();"}) {
    auto r = vm->Eval(src, "test.js", Limit(50ms));
    ASSERT_FALSE(r) << src;
    EXPECT_TRUE(IsInterrupted(r.error())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "script execution exceeded the time limit of 50 ms");
    EXPECT_EQ(Eval(*vm, "Promise.resolve(2).then(v => globalThis.v = v); 1 + 1"), "2");
    EXPECT_EQ(Eval(*vm, "v"), "2");
  }
}

TEST(Promises, JobsLeftByAStoppedOrFailedRunNeverRun) {
  auto vm = NewVm();
  ASSERT_TRUE(vm->SetGlobal("stop", vm->NewFunction("stop", [](HostCall&) {
                  return HostResult::Interrupt(common::Error::New("stopped"));
                })).ok());
  struct Case {
    const char* src;
    const char* error;
  };
  const Case cases[] = {
      {"Promise.resolve().then(() => ran++); stop();", "stopped"},
      {"Promise.resolve().then(() => ran++); throw new Error('failed');", "Error: failed at test.js:1:44"},
      {"Promise.resolve().then(() => ran++); for (;;) {}", "script execution exceeded the time limit of 50 ms"},
      // A job that stops the run drops the ones queued after it.
      {"Promise.resolve().then(() => stop()); Promise.resolve().then(() => ran++);", "stopped"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Eval(*vm, "var ran = 0"), "undefined");
    EXPECT_EQ(Eval(*vm, c.src, Limit(50ms)), std::string("error: ") + c.error) << c.src;
    EXPECT_EQ(Eval(*vm, "ran"), "0") << c.src;
  }
}

TEST(Promises, CallAwaitingSettlesTheResult) {
  auto vm = NewVm();
  struct Case {
    const char* fn;
    const char* text;  // the result, or "error: " and the error
  };
  const Case cases[] = {
      {"(function () { return 7; })", "7"},
      {"(function () { return Promise.resolve('done'); })", "done"},
      {"(async function () { await null; return [1, 2]; })", "1,2"},
      {"(async function () {\n  await null;\n  throw new RangeError('out of range');\n})",
       "error: RangeError: out of range at test.js:3:9"},
      {"(function () { return Promise.reject('plain text'); })", "error: plain text"},
      {"(function () { return Promise.reject(42); })", "error: 42"},
      {"(async function () { await new Promise(() => {}); return 1; })",
       "error: the returned Promise never settled: it was still pending after every queued job had run (it awaits "
       "something that never resolves)"},
  };
  for (const Case& c : cases) {
    auto fn = vm->Eval(c.fn, "test.js");
    ASSERT_TRUE(fn) << fn.error().Text();
    EXPECT_EQ(Text(*vm, vm->CallAwaiting(*fn, Value(), {})), c.text) << c.fn;
  }
  // A Promise that would settle only after the time limit is stopped like any overrun.
  auto slow = vm->Eval("(async function () { for (let i = 0; ; i++) await i; })", "test.js");
  ASSERT_TRUE(slow);
  auto r = vm->CallAwaiting(*slow, Value(), {}, Limit(50ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInterrupted(r.error()));
}

TEST(Promises, ALibraryLoadedOnFirstUseSettlesItsOwnJobs) {
  auto vm = NewVm();
  auto table = std::make_shared<LazyGlobals>();
  size_t lib = table->AddSource([](Vm& v, const Value&) {
    return v.Eval("var libLog = []; Promise.resolve().then(() => libLog.push('lib job'));"
                  "({ log: libLog })",
                  "lib.js");
  });
  table->AddName("lib", lib);
  size_t bad = table->AddSource([](Vm& v, const Value&) -> common::Result<Value> {
    // Queues a job, then fails: the job is dropped with the load.
    auto queued = v.Eval("Promise.resolve().then(() => badRan = true); 1", "bad.js");
    if (!queued) return queued.error();
    return common::Error::New("bad cannot load");
  });
  table->AddName("bad", bad);
  ASSERT_TRUE(vm->SetLazyGlobals(table).ok());
  // The script's own job, queued before the load, runs after the library's, once the script's
  // code is done; the library's job ran as the library loaded.
  EXPECT_EQ(Eval(*vm, "var order = [];"
                      "Promise.resolve().then(() => order.push('script job'));"
                      "order.push(lib.log.join());"
                      "order.push('script end'); order.join()"),
            "lib job,script end");
  EXPECT_EQ(Eval(*vm, "order.join(' | ')"), "lib job | script end | script job");
  EXPECT_EQ(Eval(*vm, "var badRan = false; try { bad } catch (e) { String(e) }"), "Error: bad cannot load");
  EXPECT_EQ(Eval(*vm, "badRan"), "false");
}

TEST(Promises, RejectionsNoHandlerTookAreReportedAsTheRunEnds) {
  auto vm = NewVm();
  std::vector<std::string> reports;
  vm->SetRejectionReporter([&](const common::Error& first, size_t more) {
    reports.push_back(first.Text() + (more > 0 ? " +" + std::to_string(more) : ""));
  });
  struct Case {
    const char* src;
    const char* report;  // nullptr: none
  };
  const Case cases[] = {
      {"Promise.reject(new Error('lost'))", "Error: lost at test.js:1:16"},
      {"Promise.reject(1); Promise.reject('two')", "1 +1"},
      {"(async () => { throw new TypeError('in async'); })()", "TypeError: in async at test.js:1:22"},
      {"Promise.resolve().then(() => { throw new Error('in a job'); })", "Error: in a job at test.js:1:38"},
      {"for (let i = 0; i < 100; i++) Promise.reject(i)", "0 +99"},
      // Described without running the reason's code.
      {"Promise.reject({ toString() { for (;;) {} } })", "Object"},
      // Handled later in the run, by its code or by a job.
      {"var p = Promise.reject(1); p.catch(() => {})", nullptr},
      {"var q = Promise.reject(1); Promise.resolve().then(() => q.catch(() => {}))", nullptr},
      {"(async () => { try { await Promise.reject(1); } catch (e) {} })()", nullptr},
      // A stopped run reports nothing.
      {"Promise.reject(1); for (;;) {}", nullptr},
  };
  for (const Case& c : cases) {
    reports.clear();
    (void)vm->Eval(c.src, "test.js", Limit(50ms));
    if (c.report == nullptr) {
      EXPECT_TRUE(reports.empty()) << c.src << ": " << reports.front();
    } else {
      EXPECT_EQ(reports, std::vector<std::string>{c.report}) << c.src;
    }
  }
  // The rejection CallAwaiting settles is the call's error, not an unhandled one.
  reports.clear();
  auto fn = vm->Eval("(async function () { throw new Error('the call fails'); })", "test.js");
  ASSERT_TRUE(fn);
  EXPECT_FALSE(vm->CallAwaiting(*fn, Value(), {}));
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace brisklet::script::engine
