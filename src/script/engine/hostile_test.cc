// What a hostile script can make of the host's own accesses to its objects: every way in which
// the host reads, writes or converts a script value may run the script's code (a getter, a Proxy
// trap, toString), and is bounded like the script itself.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "script/engine/engine.h"
#include "script/engine/test_vm.h"
#include "script/engine/vm.h"

namespace brisklet::script::engine {
namespace {

using namespace std::chrono_literals;

using test_support::Eval;
using test_support::NewVm;

TEST(RunLimits, EveryHostAccessThatRunsScriptCodeIsStoppedByTheVmsTimeLimit) {
  auto vm = NewVm();
  RunOptions limits;
  limits.timeLimit = 50ms;
  // The limit is set on the VM because most of the accesses below take no options; without it, the
  // first trap would hang the test.
  vm->SetRunLimits(limits);
  // This setup runs under the same 50 ms, which is enough because it only defines the looping
  // functions and calls none of them.
  ASSERT_EQ(Eval(*vm,
                 "var spin = () => { for (;;) {} };"
                 "var trap = new Proxy({}, { get: spin, set: spin, has: spin, deleteProperty: spin, ownKeys: spin });"
                 "var conv = { toString: spin, valueOf: spin, toJSON: spin };"
                 "Object.defineProperty(globalThis, 'looping', { get: spin });"
                 "'ok'"),
            "ok");
  // Fetching the proxy reads a property of the global object and triggers none of the proxy's own
  // traps.
  Value trap = *vm->GetGlobal("trap");
  Value conv = *vm->GetGlobal("conv");
  Value spin = *vm->GetGlobal("spin");
  struct Case {
    const char* name;
    std::function<common::Error()> access;
  };
  // Brings the accesses that return a result to the common::Error that Set, SetIndex and Delete
  // return directly, so that one loop can check them all.
  auto err = [](const auto& r) { return r ? common::Error() : r.error(); };
  const Case cases[] = {
      {"GetGlobal (a global getter)", [&] { return err(vm->GetGlobal("looping")); }},
      {"Get", [&] { return err(vm->Get(trap, "x")); }},
      {"GetIndex", [&] { return err(vm->GetIndex(trap, 0)); }},
      {"Has", [&] { return err(vm->Has(trap, "x")); }},
      {"Set", [&] { return vm->Set(trap, "x", Value::Number(1)); }},
      {"SetIndex", [&] { return vm->SetIndex(trap, 0, Value::Number(1)); }},
      {"Delete", [&] { return vm->Delete(trap, "x"); }},
      {"OwnKeys", [&] { return err(vm->OwnKeys(trap)); }},
      {"ToString", [&] { return err(vm->ToString(conv)); }},
      {"ToNumber", [&] { return err(vm->ToNumber(conv)); }},
      {"ToJson", [&] { return err(vm->ToJson(conv)); }},
      {"Export", [&] { return err(vm->Export(trap)); }},
      {"Call without options", [&] { return err(vm->Call(spin, {})); }},
      {"Eval without options", [&] { return err(vm->Eval("spin()")); }},
  };
  for (const Case& c : cases) {
    common::Error e = c.access();
    ASSERT_TRUE(e) << c.name;
    // An ordinary script exception would also be an error; only an interruption shows that the
    // access was stopped from outside the script.
    EXPECT_TRUE(IsInterrupted(e)) << c.name << ": " << e.Text();
    EXPECT_EQ(e.Text(), "script execution exceeded the time limit of 50 ms") << c.name;
  }
  // A stopped access must not leave the VM marked as stopped, or this run would fail too.
  EXPECT_EQ(Eval(*vm, "1 + 1"), "2");
}

TEST(RunLimits, ARunsOwnLimitAndStopComeFirst) {
  auto vm = NewVm();
  RunOptions limits;
  limits.timeLimit = 10s;
  vm->SetRunLimits(limits);
  RunOptions own;
  // The run's own limit replaces the VM's 10 s. If the VM's came first, the loop would spin for 10
  // s and the text would not name 50 ms.
  own.timeLimit = 50ms;
  auto r = vm->Eval("for (;;) {}", "test.js", own);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "script execution exceeded the time limit of 50 ms");

  RunOptions stopped;
  stopped.stop = std::make_shared<StopSignal>();
  // The signal is raised before the run starts, and the script `1` would finish at once, so the
  // run has to notice a stop that is already pending. The reason becomes the error's text
  // unchanged.
  stopped.stop->Raise(common::Error::New("server stopping"));
  r = vm->Eval("1", "test.js", stopped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "server stopping");
}

TEST(RuntimeCode, SourceBeyondTheLimitStopsTheRunUncatchably) {
  auto vm = NewVm();
  // The script builds 1048576 spaces plus one character, 1048577 in all and one past the limit,
  // while the source given to Eval stays short. The closing check uses 1048575 spaces plus one and
  // lands exactly on the limit.
  const std::string big = "var big = ' '.repeat(2 ** 20) + '1';";
  // Direct and indirect eval and Function with and without `new` are joined by the async and
  // generator constructors, which have no global name and are reached through a function's
  // prototype.
  for (const char* make : {"eval(big)", "(0, eval)(big)", "Function(big)", "new Function('a', big)",
                           "Object.getPrototypeOf(async function () {}).constructor(big)",
                           "Object.getPrototypeOf(function* () {}).constructor(big)"}) {
    // If the script could catch the stop, it would go on to 'ran on' and the run would succeed, so
    // a failed result shows that the catch block never took over.
    auto r = vm->Eval(big + "var caught = false; try { " + make + "; } catch (e) { caught = true; } 'ran on'");
    ASSERT_FALSE(r) << make;
    EXPECT_TRUE(IsInterrupted(r.error())) << make << ": " << r.error().Text();
    // Function counts the source it assembles around the body.
    EXPECT_EQ(r.error().Text().rfind("code made at run time (eval, Function) is limited to 1048576 characters; "
                                     "this was ",
                                     0),
              0u)
        << make << ": " << r.error().Text();
  }
  // Up to the limit, and afterwards, eval works as before.
  EXPECT_EQ(Eval(*vm, "eval(' '.repeat(2 ** 20 - 1) + '1')"), "1");
  EXPECT_EQ(Eval(*vm, "Function('return 2')()"), "2");
}

}  // namespace
}  // namespace brisklet::script::engine
