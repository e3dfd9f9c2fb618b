// Lazy globals and runs with overridden globals, against the real engine.
#include "script/engine/lazy_globals.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

#include "script/engine/engine.h"
#include "script/engine/test_vm.h"
#include "script/engine/vm.h"

namespace brisklet::script::engine {
namespace {

using namespace std::chrono_literals;

using test_support::Eval;
using test_support::Text;

// A table as a library set uses one: `lib` (alias `alias`) records at load what it saw of its own
// name and of the trigger `win`; `other` also reads `win`; `bad` fails while `failBad` is set;
// `slow` never ends.
struct Fixture {
  // Counted over all VMs of the fixture, not per VM. The loaders capture `this`, so a fixture has
  // to outlive the VMs that use its table; the tests declare it first for that reason.
  int libMade = 0, otherMade = 0, badMade = 0;
  bool failBad = true;
  std::set<std::string> observed;
  std::shared_ptr<LazyGlobals> table = std::make_shared<LazyGlobals>();

  Fixture() {
    size_t lib = table->AddSource([this](Vm& vm, const Value& data) -> common::Result<Value> {
      // Counted on entry, so a failed attempt counts as well.
      ++libMade;
      auto tag = vm.Get(data, "tag");
      if (!tag) return tag.error();
      // The source text takes no arguments, so the tag from `data` is handed over through an
      // ordinary global, which the script then reads.
      if (common::Error err = vm.SetGlobal("__tag", *tag)) return err;
      // Both names are bound to the source being made, so each `typeof` gives "undefined" and
      // sawSelf becomes "undefinedundefined".
      return vm.Eval("({ n: 42, tag: __tag, sawSelf: typeof lib + typeof alias, sawWin: typeof win })", "lib.js");
    });
    table->AddName("lib", lib);
    table->AddName("alias", lib);
    table->AddTrigger("win", lib);
    size_t other = table->AddSource([this](Vm& vm, const Value&) -> common::Result<Value> {
      ++otherMade;
      return vm.Eval("({ sawWin: typeof win })", "other.js");
    });
    table->AddName("other", other);
    // Second source on the same trigger: a script's lookup of `win` makes lib first, then other.
    table->AddTrigger("win", other);
    size_t bad = table->AddSource([this](Vm& vm, const Value&) -> common::Result<Value> {
      ++badMade;
      if (failBad) return common::Error::New("cannot make bad");
      return vm.NewString("made");
    });
    table->AddName("bad", bad);
    size_t slow = table->AddSource([](Vm& vm, const Value&) { return vm.Eval("for (;;) {}", "slow.js"); });
    table->AddName("slow", slow);
    table->SetObserver([this](std::string_view name) { observed.insert(std::string(name)); });
  }

  // Set and SetLazyGlobals return an error that is true on failure, hence EXPECT_FALSE. The data
  // object gets its tag before any loader can read it.
  std::unique_ptr<Vm> NewVm() {
    auto vm = Vm::New();
    EXPECT_TRUE(vm.ok()) << vm.error().Text();
    Value data = (*vm)->NewObject();
    EXPECT_FALSE((*vm)->Set(data, "tag", (*vm)->NewString("from data")));
    EXPECT_FALSE((*vm)->SetLazyGlobals(table, data));
    return std::move(vm.value());
  }
};

TEST(LazyGlobals, LookLikeOrdinaryGlobalsAndAreMadeOnFirstLookup) {
  struct Case {
    const char* src;
    const char* want;
    // How often lib's source must have run after the script. The rows with 0 show that listing
    // names makes nothing; those with 1, that a second name or a later lookup does not make it
    // again.
    int libMade;
  };
  // In the name listing, `win` passes the filter but must be missing from the result, since a
  // trigger is not a global. In the delete rows the name is made, then removed, and being settled
  // it does not come back.
  const Case cases[] = {
      {"typeof lib", "object", 1},
      {"lib === alias && lib.n", "42", 1},
      {"lib.tag", "from data", 1},
      {"'lib' in globalThis && globalThis.hasOwnProperty('alias')", "true", 1},
      {"Object.getOwnPropertyNames(globalThis).filter(function (k) { return /^(lib|alias|win)$/.test(k); }).join()",
       "lib,alias", 0},
      {"Object.keys(globalThis).filter(function (k) { return k === 'lib' || k === 'bad'; }).join()", "lib,bad", 0},
      {"var d = Object.getOwnPropertyDescriptor(globalThis, 'lib'); [d.writable, d.enumerable, d.configurable].join()",
       "true,true,true", 1},
      // Assigning, declaring and deleting behave as they did on a global defined up front.
      {"lib = 5; [lib, typeof alias].join()", "5,object", 1},
      {"var lib; typeof lib", "object", 1},
      {"delete lib; [typeof lib, 'lib' in globalThis, typeof alias].join()", "undefined,false,object", 1},
      {"delete alias; Object.getOwnPropertyNames(globalThis).indexOf('alias')", "-1", 1},
      // Its own names were not there yet when the source was made.
      {"lib.sawSelf", "undefinedundefined", 1},
      // A script about to define a trigger name: the sources that read it are made first.
      {"var win = 1; [lib.sawWin, other.sawWin, win].join()", "undefined,undefined,1", 1},
      {"globalThis.win = 2; lib.sawWin", "undefined", 1},
      {"typeof win", "undefined", 1},
      {"1 + 1", "2", 0},
  };
  for (const Case& c : cases) {
    // A new fixture for each row starts the counters at zero and keeps one row's globals out of
    // the next.
    Fixture f;
    auto vm = f.NewVm();
    EXPECT_EQ(Eval(*vm, c.src), c.want) << c.src;
    EXPECT_EQ(f.libMade, c.libMade) << c.src;
  }
}

TEST(LazyGlobals, EachVmMakesItsOwnOnce) {
  Fixture f;
  auto a = f.NewVm();
  auto b = f.NewVm();
  EXPECT_EQ(Eval(*a, "lib.mark = 'a'; alias.mark"), "a");
  // The trigger lists lib and other, but lib is already made in this VM, so only other's source
  // runs and libMade stays 1.
  EXPECT_EQ(Eval(*a, "typeof win + lib.n"), "undefined42");
  EXPECT_EQ(f.libMade, 1);
  // The mark was set on the first VM's object. This VM makes its own lib, which raises the shared
  // count to 2.
  EXPECT_EQ(Eval(*b, "typeof lib.mark"), "undefined");
  EXPECT_EQ(f.libMade, 2);
  // The host reads them like a script does.
  auto fromHost = b->GetGlobal("alias");
  ASSERT_TRUE(fromHost.ok());
  EXPECT_EQ(Text(*b, b->Get(*fromHost, "n")), "42");
  EXPECT_EQ(f.libMade, 2);
}

TEST(LazyGlobals, ASourceReadingATriggerSetsOffNothing) {
  Fixture f;
  auto vm = f.NewVm();
  // Making lib reads `win` while a source is in the making, so the trigger is passed over and also
  // not settled. That leaves it armed for the script's own lookup below.
  EXPECT_EQ(Eval(*vm, "lib.sawWin"), "undefined");
  EXPECT_EQ(f.otherMade, 0);
  // A script's lookup still makes the rest.
  EXPECT_EQ(Eval(*vm, "typeof win"), "undefined");
  EXPECT_EQ(f.otherMade, 1);
  EXPECT_EQ(f.libMade, 1);
}

TEST(LazyGlobals, AFailedSourceFailsTheLookupAndIsTriedAgain) {
  Fixture f;
  auto vm = f.NewVm();
  EXPECT_EQ(Eval(*vm, "try { bad; 'read' } catch (e) { e.message }"), "cannot make bad");
  // `typeof` does not throw for an unknown name, but here the lookup itself fails, so the error
  // gets through. The source went back to "not made", which is why each of the three lookups runs
  // it: two failures, then the success.
  EXPECT_EQ(Eval(*vm, "typeof bad"), "error: Error: cannot make bad at test.js:1:1");
  f.failBad = false;
  EXPECT_EQ(Eval(*vm, "bad"), "made");
  EXPECT_EQ(f.badMade, 3);
}

TEST(LazyGlobals, AStoppedSourceStopsTheRunUncatchably) {
  Fixture f;
  auto vm = f.NewVm();
  RunOptions options;
  options.timeLimit = 100ms;
  // The time limit of the outer run also covers the loader's endless loop. The stop leaves no
  // exception pending, so there is nothing for the script's `catch` to receive.
  auto r = vm->Eval("try { slow } catch (e) { 'caught' } finally { 'finally' }", "test.js", options);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsInterrupted(r.error())) << r.error().Text();
  // The stopped source leaves the VM usable: other sources can still be made.
  EXPECT_EQ(Eval(*vm, "lib.n"), "42");
}

TEST(LazyGlobals, ObserverSeesLookupsOfMissingNames) {
  Fixture f;
  auto vm = f.NewVm();
  EXPECT_EQ(Eval(*vm, "var here = 1; typeof nowhere + typeof globalThis.elsewhere + here + typeof Array"),
            "undefinedundefined1function");
  // `here` is seen although the script declares it, because the declaration looks the name up
  // before the property exists. `Array` is resolved as a built-in before the observer is asked.
  for (const char* name : {"nowhere", "elsewhere", "here"}) EXPECT_TRUE(f.observed.count(name)) << name;
  EXPECT_FALSE(f.observed.count("Array"));
}

TEST(LazyGlobals, ReadThroughTheGlobalOfAnotherVm) {
  Fixture f;
  auto a = f.NewVm();
  auto b = f.NewVm();
  ASSERT_FALSE(b->SetGlobal("otherGlobal", a->Global()));
  // The table and its state are found from the global object being read, not from the VM that runs
  // the script. So `otherGlobal.lib` is made in `a` and `lib` in `b`: two makings, two different
  // objects.
  EXPECT_EQ(Eval(*b, "otherGlobal.lib.n + ' ' + (otherGlobal.lib === lib)"), "42 false");
  EXPECT_EQ(f.libMade, 2);
}

TEST(LazyGlobals, AtMostOneTablePerVm) {
  Fixture f;
  auto vm = f.NewVm();
  // The fixture has already set a table, so a second call must return an error, even with the same
  // table.
  EXPECT_TRUE(vm->SetLazyGlobals(f.table));
}

TEST(RunWithGlobals, SetsGlobalsForTheRunAndPutsThemBack) {
  auto made = Vm::New();
  ASSERT_TRUE(made.ok());
  Vm& vm = **made;
  // `fixed` gets defineProperty's defaults, neither writable nor configurable, so the override
  // below cannot change it.
  ASSERT_EQ(Eval(vm, "var kept = 'kept'; globalThis.a = 1; globalThis.c = 3;"
                     "Object.defineProperty(globalThis, 'fixed', { value: 'fixed' }); 'ok'"),
            "ok");
  auto program = Program::Compile("[a, b, typeof c, fixed, kept].join()", "p.js");
  ASSERT_TRUE(program.ok());
  // One case each: `a` replaces a value, `b` adds a global that did not exist, `c` with nullopt
  // hides one, and `fixed` cannot be overridden. `kept` is not listed and must stay as it is.
  const GlobalOverride overrides[] = {
      {"a", vm.NewString("x")}, {"b", vm.NewString("y")}, {"c", std::nullopt}, {"fixed", vm.NewString("no")}};
  EXPECT_EQ(Text(vm, vm.RunWithGlobals(**program, overrides)), "x,y,undefined,fixed,kept");
  // `b` must be gone again, not left as a property holding undefined alone, and `a` must come back
  // enumerable as well as with its old value.
  EXPECT_EQ(Eval(vm, "[a, typeof b, c, fixed, Object.getOwnPropertyDescriptor(globalThis, 'a').enumerable].join()"),
            "1,undefined,3,fixed,true");

  // Also when the run fails; the failure is the run's.
  auto throws = Program::Compile("throw new Error(a + b)", "t.js");
  ASSERT_TRUE(throws.ok());
  // The message "xy" is a + b from the overrides, so they were in force when the script threw.
  EXPECT_EQ(Text(vm, vm.RunWithGlobals(**throws, overrides)), "error: Error: xy at t.js:1:7");
  EXPECT_EQ(Eval(vm, "[a, typeof b, c].join()"), "1,undefined,3");
}

TEST(Program, EmbeddedSourceRunsOnAnotherThread) {
  // Static, so the text outlives the program and the runs on both threads.
  static const char kSource[] = "var twice = function (x) { return 2 * x; }; twice(21)";
  auto program = Program::CompileEmbedded(kSource, "embedded.js");
  ASSERT_TRUE(program.ok());
  auto vm = Vm::New();
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(Text(**vm, (*vm)->Run(**program)), "42");
  std::string there;
  std::thread t([&] {
    // The second thread makes its own VM; only the compiled program is shared. A failed ASSERT
    // leaves just the lambda, and `there` then stays empty, so the final check fails too.
    auto other = Vm::New();
    ASSERT_TRUE(other.ok());
    there = Text(**other, (*other)->Run(**program));
  });
  t.join();
  EXPECT_EQ(there, "42");
}

}  // namespace
}  // namespace brisklet::script::engine
