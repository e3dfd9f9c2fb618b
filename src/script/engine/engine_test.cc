// The engine layer against the real engine: VMs, programs, values, host functions and objects.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "script/engine/engine.h"
#include "script/engine/test_vm.h"
#include "script/engine/vm.h"

namespace brisklet::script::engine {
namespace {

using test_support::Eval;
using test_support::NewVm;

TEST(Vm, EachVmHasItsOwnGlobals) {
  auto a = NewVm();
  auto b = NewVm();
  EXPECT_EQ(Eval(*a, "var x = 1; typeof x"), "number");
  EXPECT_EQ(Eval(*b, "typeof x"), "undefined");
  // `&&` yields its right operand only when the left one is true, so "function" proves two things
  // at once: the global object carries Array, and JSON is set up. A failed identity would give
  // "false" instead.
  EXPECT_EQ(Eval(*b, "Array === this.Array && typeof JSON.parse"), "function");
}

TEST(Vm, ExceptionCarriesMessageFileAndLine) {
  auto vm = NewVm();
  auto r = vm->Eval("function f() {\n  return 1;\n}\nfunction g() {\n  null.x;\n}\ng();", "handler.js");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(IsInterrupted(r.error()));
  EXPECT_NE(r.error().Text().find("TypeError"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("handler.js:5:"), std::string::npos) << r.error().Text();
  // The script's stack is the detailed form.
  EXPECT_NE(r.error().Detailed().find("g@handler.js:5"), std::string::npos) << r.error().Detailed();
}

TEST(Vm, ThrownNonErrorValuesKeepTheirText) {
  auto vm = NewVm();
  auto r = vm->Eval("throw 'bad frame'", "s.js");
  ASSERT_FALSE(r.ok());
  // A thrown string is no Error object, so its text appears without a kind such as "TypeError: "
  // in front. The position is still added, with line and column both counted from 1.
  EXPECT_EQ(r.error().Text(), "bad frame at s.js:1:1");
}

TEST(Vm, NewErrorIsAnErrorOfThatVm) {
  auto vm = NewVm();
  // The non-ASCII text checks that a message passes from C++ into the script and back as UTF-8
  // without loss.
  Value err = vm->NewError("复制失败, reason");
  EXPECT_TRUE(err.IsError());
  // The returned error converts to true when it holds a failure, so ASSERT_FALSE here means the
  // same as the ASSERT_TRUE on .ok() in other tests.
  ASSERT_FALSE(vm->SetGlobal("e", err));
  EXPECT_EQ(Eval(*vm, "e instanceof Error && e.message"), "复制失败, reason");
  EXPECT_EQ(Eval(*vm, "String(e)"), "Error: 复制失败, reason");
}

TEST(Vm, DeepRecursionFailsTheCallNotTheProcess) {
  auto vm = NewVm();
  // f has no end condition, and the pending `+ 1` means each frame must wait for the one below it,
  // so the stack grows until the engine refuses the call.
  auto r = vm->Eval("function f(n) { return f(n + 1) + 1; } f(0)");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("recursion"), std::string::npos) << r.error().Text();
  // The failure must leave the VM usable: the next run starts from an unwound stack.
  EXPECT_EQ(Eval(*vm, "1 + 1"), "2");
}

TEST(Program, CompiledOnceRunsInManyVms) {
  // `var n` is hoisted, so in a fresh VM typeof n is 'undefined' and n becomes 0 + 1 = 1. A second
  // run in the same globals would find the number 1 and give 2, which is how leaked state would
  // show. The closing `n` is the program's result.
  auto p = Program::Compile("var n = (typeof n === 'number' ? n : 0) + 1; function twice(x) { return 2 * x; } n", "p.js");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto vm = NewVm();
    auto r = vm->Run(**p);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->AsNumber(), 1);
    EXPECT_EQ(Eval(*vm, "twice(21)"), "42");
  }
}

TEST(Program, SyntaxErrorNamesTheLine) {
  auto p = Program::Compile("var a = 1;\nvar b = ;\n", "broken.js");
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text().find("SyntaxError"), std::string::npos) << p.error().Text();
  EXPECT_NE(p.error().Text().find("broken.js:2:"), std::string::npos) << p.error().Text();
}

TEST(Program, CompiledOnOneThreadRunsOnAnother) {
  auto p = Program::Compile("function handler(x) { return 'got ' + x; }\n", "handler.js");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::string result;
  std::string source;
  // The VM is created inside the lambda so that it belongs to the thread that runs the program;
  // only the compiled program crosses over. A failing ASSERT leaves just the lambda, and the
  // strings then stay empty and fail the checks after the join.
  std::thread t([&] {
    auto vm = NewVm();
    auto r = vm->Run(**p);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    result = Eval(*vm, "handler(7)");
    source = Eval(*vm, "handler.toString()");
  });
  // Joining first makes the thread's writes to result and source visible here; reading them
  // earlier would be a data race.
  t.join();
  EXPECT_EQ(result, "got 7");
  // toString gives the function's own source text, so the source has to travel with the compiled
  // program. The final newline belongs to the program, not to the function.
  EXPECT_EQ(source, "function handler(x) { return 'got ' + x; }");
}

TEST(Vm, PropertiesOfObjects) {
  auto vm = NewVm();
  Value obj = vm->NewObject();
  ASSERT_TRUE(vm->Set(obj, "名称", vm->NewString("温度")).ok());
  // The string key "0" and the script's o[0] name the same property.
  ASSERT_TRUE(vm->Set(obj, "0", Value::Number(5)).ok());
  ASSERT_TRUE(vm->SetGlobal("o", obj).ok());
  EXPECT_EQ(Eval(*vm, "o['名称'] + ':' + o[0]"), "温度:5");
  auto keys = vm->OwnKeys(obj);
  ASSERT_TRUE(keys.ok());
  // Integer-like keys come first in JavaScript's property order, so "0" precedes "名称" although it
  // was set later.
  EXPECT_EQ(*keys, (std::vector<std::string>{"0", "名称"}));
  EXPECT_TRUE(*vm->Has(obj, "toString"));  // inherited counts
  EXPECT_FALSE(*vm->Has(obj, "missing"));
  ASSERT_TRUE(vm->Delete(obj, "0").ok());
  EXPECT_EQ(Eval(*vm, "Object.keys(o).join()"), "名称");
  // A script would read (1).x as undefined, but the host's Get reports an error when its target is
  // not an object.
  auto err = vm->Get(Value::Number(1), "x");
  EXPECT_FALSE(err.ok());
}

TEST(Vm, GetterExceptionsComeBackAsErrors) {
  auto vm = NewVm();
  // The parentheses make the braces an object literal; without them the source would be parsed as
  // a block.
  auto obj = vm->Eval("({ get bad() { throw new RangeError('nope'); } })");
  ASSERT_TRUE(obj.ok());
  // Reading the property runs the getter, so a plain Get can fail with whatever the script throws.
  auto r = vm->Get(*obj, "bad");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("RangeError: nope"), std::string::npos) << r.error().Text();
}

TEST(Vm, ObjectsPassBetweenVmsOfOneThread) {
  auto a = NewVm();
  auto b = NewVm();
  auto obj = a->Eval("({ n: 1, list: [1, 2], f: function () { return this.n + 1; } })");
  ASSERT_TRUE(obj.ok());
  auto n = b->Get(*obj, "n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->AsNumber(), 1);
  ASSERT_TRUE(b->SetGlobal("foreign", *obj).ok());
  // f was made in a but is called from b with foreign as `this`: 1 + 1 gives 2, and the list's
  // length of 2 makes 4.
  EXPECT_EQ(Eval(*b, "foreign.f() + foreign.list.length"), "4");
}

TEST(HostFunction, ReceivesArgumentsThisAndData) {
  auto vm = NewVm();
  Value data = vm->NewString("bound");
  Value fn = vm->NewFunction(
      "join",
      [](HostCall& call) -> HostResult {
        std::string out = *call.vm().ToString(call.Data());
        out += '/';
        out += std::to_string(call.size());
        for (size_t i = 0; i < call.size(); ++i) {
          out += '/';
          out += *call.vm().ToString(call.Arg(i));
        }
        // A plain call passes undefined as `this` to a native function, while a method call passes
        // the object before the dot; the two calls below cover both.
        out += call.This().IsObject() ? "/obj" : "/none";
        return call.vm().NewString(out);
      },
      2, data);
  ASSERT_TRUE(vm->SetGlobal("join", fn).ok());
  EXPECT_EQ(Eval(*vm, "join('a', 1)"), "bound/2/a/1/none");
  // An explicit undefined counts as a passed argument, so the size is 1 and not 0.
  EXPECT_EQ(Eval(*vm, "({join}).join(undefined)"), "bound/1/undefined/obj");
  // The script-visible length is the 2 given to NewFunction, whatever number of arguments a call
  // passes.
  EXPECT_EQ(Eval(*vm, "join.name + join.length"), "join2");
}

TEST(HostFunction, ThrowIsCatchable) {
  auto vm = NewVm();
  ASSERT_TRUE(vm->SetGlobal("fail", vm->NewFunction("fail", [](HostCall&) {
                  return HostResult::Throw("参数错误");
                })).ok());
  // The message names the function and the line that called it, once.
  EXPECT_EQ(Eval(*vm, "try { fail(); 'no' } catch (e) { e.message }"), "fail: 参数错误 at test.js:1:7");
  auto r = vm->Eval("fail()", "s.js");
  ASSERT_FALSE(r.ok());
  // Uncaught, the error gains its kind in front, but the position that the message already ends
  // with is not added a second time.
  EXPECT_EQ(r.error().Text(), "Error: fail: 参数错误 at s.js:1:1");
}

TEST(HostFunction, CppExceptionsBecomeScriptErrors) {
  auto vm = NewVm();
  // Trampoline catches the C++ exception and turns it into a Throw result, so the message gets the
  // same label and position as one the function throws itself.
  ASSERT_TRUE(vm->SetGlobal("boom", vm->NewFunction("boom", [](HostCall&) -> HostResult {
                  throw std::runtime_error("disk on fire");
                })).ok());
  EXPECT_EQ(Eval(*vm, "try { boom() } catch (e) { e.message }"), "boom: host function failed: disk on fire at test.js:1:7");
}

TEST(HostFunction, RunsInTheVmThatCreatedIt) {
  auto a = NewVm();
  auto b = NewVm();
  Vm* seen = nullptr;
  Value fn = a->NewFunction("who", [&seen](HostCall& call) {
    seen = &call.vm();
    return HostResult();
  });
  ASSERT_TRUE(b->SetGlobal("who", fn).ok());
  ASSERT_TRUE(b->Eval("who()").ok());
  // The engine enters the realm of the called function, and the VM is looked up from that realm,
  // so a call made in b still sees a.
  EXPECT_EQ(seen, a.get());
}

TEST(HostFunction, OfAReleasedVmFailsCleanly) {
  auto b = NewVm();
  {
    auto a = NewVm();
    // The function object outlives its VM because b's global still refers to it. Trampoline then
    // finds no VM for the realm and reports the error before it touches the callable.
    Value fn = a->NewFunction("gone", [](HostCall&) { return HostResult(Value::Number(1)); });
    ASSERT_TRUE(b->SetGlobal("gone", fn).ok());
  }
  // This message carries no "gone: " label and no position, since it is raised directly and not
  // built from a HostResult.
  EXPECT_EQ(Eval(*b, "try { gone() } catch (e) { e.message }"), "the script VM of this function has been released");
}

TEST(HostFunction, SurvivesGarbageCollection) {
  auto vm = NewVm();
  int calls = 0;
  ASSERT_TRUE(vm->SetGlobal("tick", vm->NewFunction("tick", [&calls](HostCall&) {
                  ++calls;
                  return HostResult();
                })).ok());
  // Once the temporary handle is gone, only the global keeps tick alive, and only tick's reserved
  // slot keeps the holder alive. If that slot were not traced, the collection would finalize the
  // holder and free the callable that the next calls need.
  ASSERT_TRUE(vm->Eval("var junk = []; for (var i = 0; i < 100000; i++) junk.push({i: i}); junk = null;").ok());
  CollectGarbage();
  ASSERT_TRUE(vm->Eval("tick(); tick();").ok());
  EXPECT_EQ(calls, 2);
}

// A host object backed by a std::map. Values are stored as strings, so a number written by a
// script reads back as text, and the map's order makes the keys enumerate sorted, not in order of
// insertion.
class MapObject : public HostObject {
 public:
  std::map<std::string, std::string> data;
  std::optional<Value> Get(Vm& vm, std::string_view key) override {
    auto it = data.find(std::string(key));
    // nullopt says that the property is absent, which lets names like toString be found on
    // Object.prototype; an undefined Value would count as a present property.
    if (it == data.end()) return std::nullopt;
    return vm.NewString(it->second);
  }
  common::Error Set(Vm& vm, std::string_view key, const Value& value) override {
    if (key == "readonly") return common::Error::New("readonly is fixed");
    data[std::string(key)] = *vm.ToString(value);
    return {};
  }
  void Delete(std::string_view key) override { data.erase(std::string(key)); }
  bool Has(std::string_view key) override { return data.count(std::string(key)) > 0; }
  std::vector<std::string> Keys() override {
    std::vector<std::string> out;
    for (auto& [k, v] : data) out.push_back(k);
    return out;
  }
};

TEST(HostObject, PropertiesLiveOnTheHostSide) {
  auto vm = NewVm();
  auto store = std::make_shared<MapObject>();
  store->data = {{"name", "sensor-1"}, {"unit", "C"}};
  ASSERT_TRUE(vm->SetGlobal("store", vm->NewHostObject(store)).ok());
  // Writing count and deleting unit leaves count and name. The 3 comes back quoted in the JSON
  // because Set kept it as "3", and hasOwnProperty is true because host-side properties count as
  // the object's own.
  EXPECT_EQ(Eval(*vm,
                 "store.count = 3; delete store.unit;"
                 "[store.name, Object.keys(store).join(','), JSON.stringify(store), 'unit' in store,"
                 " 'name' in store, store.hasOwnProperty('count'), String(store)].join('|')"),
            "sensor-1|count,name|{\"count\":\"3\",\"name\":\"sensor-1\"}|false|true|true|[object Object]");
  EXPECT_EQ(store->data.at("count"), "3");
  EXPECT_EQ(store->data.count("unit"), 0u);
  EXPECT_EQ(Eval(*vm, "try { store.readonly = 1; 'no' } catch (e) { e.message }"), "readonly is fixed");
}

TEST(Value, HandlesSurviveCollectionAndCopies) {
  auto vm = NewVm();
  std::vector<Value> kept;
  for (int i = 0; i < 1000; ++i) {
    auto v = vm->Eval("({ n: " + std::to_string(i) + ", s: 'x'.repeat(" + std::to_string(i % 7) + ") })");
    ASSERT_TRUE(v.ok());
    kept.push_back(*v);
  }
  CollectGarbage();
  // Each copy must keep its object alive by itself: after kept is cleared, the copies are the only
  // references left when the second collection runs.
  std::vector<Value> copies = kept;
  kept.clear();
  CollectGarbage();
  for (int i = 0; i < 1000; ++i) {
    auto n = vm->Get(copies[i], "n");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->AsNumber(), i);
  }
}

TEST(Value, MayBeDroppedOnAnotherThread) {
  // A value that outlives its thread's work, handed over and dropped elsewhere (a store shared by
  // threads does this): the drop is queued for the owner instead of touching its engine.
  Value handedOver;
  std::thread t([&] {
    auto vm = NewVm();
    // The VM is destroyed when the lambda ends, while the handle declared outside lives on.
    handedOver = *vm->Eval("({ made: 'elsewhere' })");
    EXPECT_TRUE(handedOver.OwnedByThisThread());
  });
  t.join();
  EXPECT_FALSE(handedOver.OwnedByThisThread());
  // A number is created without a VM, so it is not tied to a thread.
  EXPECT_TRUE(Value::Number(1).OwnedByThisThread());
  handedOver = Value();
  // This thread's own values keep working.
  auto vm = NewVm();
  EXPECT_EQ(Eval(*vm, "'still ' + 'fine'"), "still fine");
}

TEST(Value, Kinds) {
  auto vm = NewVm();
  struct Case {
    std::string src;
    Value::Type type;
    bool isFunction, isArray, isArrayBuffer, isView, isDate, isError, isNaN;
  };
  std::vector<Case> cases = {
      {"undefined", Value::Type::Undefined, false, false, false, false, false, false, false},
      {"null", Value::Type::Null, false, false, false, false, false, false, false},
      {"NaN", Value::Type::Number, false, false, false, false, false, false, true},
      {"'s'", Value::Type::String, false, false, false, false, false, false, false},
      {"(function () {})", Value::Type::Object, true, false, false, false, false, false, false},
      {"[1]", Value::Type::Object, false, true, false, false, false, false, false},
      {"new ArrayBuffer(2)", Value::Type::Object, false, false, true, false, false, false, false},
      {"new Uint16Array(2)", Value::Type::Object, false, false, false, true, false, false, false},
      {"new Date(0)", Value::Type::Object, false, false, false, false, true, false, false},
      {"new TypeError('x')", Value::Type::Object, false, false, false, false, false, true, false},
      {"Symbol('s')", Value::Type::Symbol, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Each predicate is checked on each source, so one that answers true too widely fails as
    // surely as one that misses its own kind. Functions, arrays, dates and errors all share
    // Type::Object and differ only in the flags.
    auto v = vm->Eval(c.src);
    ASSERT_TRUE(v.ok()) << c.src;
    EXPECT_EQ(v->type(), c.type) << c.src;
    EXPECT_EQ(v->IsFunction(), c.isFunction) << c.src;
    EXPECT_EQ(v->IsArray(), c.isArray) << c.src;
    EXPECT_EQ(v->IsArrayBuffer(), c.isArrayBuffer) << c.src;
    EXPECT_EQ(v->IsArrayBufferView(), c.isView) << c.src;
    EXPECT_EQ(v->IsDate(), c.isDate) << c.src;
    EXPECT_EQ(v->IsError(), c.isError) << c.src;
    EXPECT_EQ(v->IsNaN(), c.isNaN) << c.src;
  }
  auto obj = vm->Eval("({})");
  EXPECT_TRUE(obj->SameAs(*obj));
  EXPECT_FALSE(obj->SameAs(*vm->Eval("({})")));
  // Strings compare by content, even when built separately, whereas two objects that look alike,
  // as above, are different values.
  EXPECT_TRUE(vm->NewString("ab").SameAs(*vm->Eval("'a' + 'b'")));
}

}  // namespace
}  // namespace brisklet::script::engine
