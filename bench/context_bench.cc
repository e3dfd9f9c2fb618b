// Context store figures: the per-datagram cost of a `client` object (the six context functions,
// made anew or kept per VM),
// and "put" / "get" of a small record by the VM that stored it and by another VM (deep copy).
//
//   ./build/bench/context_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench_support/client_vm.h"
#include "driver/shared_store/store.h"
#include "script/factory.h"

namespace brisklet {
namespace {

using driver::shared_store::Store;
using script::engine::Value;

using benchsupport::ClientVm;

// Evaluates a parenthesised function expression once, which yields the function itself, so the
// timed loops pay for calls and not for parsing the source.
Value Compile(script::engine::Vm& vm, const char* fn) {
  auto f = vm.Eval(fn);
  if (!f) {
    std::fprintf(stderr, "%s: %s\n", fn, f.error().Text().c_str());
    std::exit(1);
  }
  return *f;
}

// Passes no arguments: the scripts reach the store through the global client that ClientVm set.
// The time includes handing the result back to C++.
void Call(benchmark::State& state, script::engine::Vm& vm, const Value& fn) {
  for (auto _ : state) {
    auto r = vm.Call(fn, {});
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Only the new object and its Attach are timed; the client that ClientVm made as a global is left
// alone.
void BM_ClientObject(benchmark::State& state) {
  auto store = driver::shared_store::New();
  script::VmPtr vm = ClientVm(*store);
  for (auto _ : state) {
    Value client = vm->NewObject();
    store->Attach(*vm, client);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_ClientObject);

// With the VM's client functions made once.
void BM_ClientObjectKeptFunctions(benchmark::State& state) {
  auto store = driver::shared_store::New();
  script::VmPtr vm = ClientVm(*store);
  // The functions are made from this VM and reused only with it, outside the timed loop.
  driver::shared_store::ClientFunctions functions = store->ClientFunctionsFor(*vm);
  for (auto _ : state) {
    Value client = vm->NewObject();
    store->Attach(*vm, client, functions);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_ClientObjectKeptFunctions);

const char kRecord[] = "({id: 'dev42', seq: 7, values: {temp: 25.1, hum: 50.0, ok: true}, raw: Buffer.from([1, 2, 3, 4])})";

void BM_PutGetByOwner(benchmark::State& state) {
  auto store = driver::shared_store::New();
  script::VmPtr vm = ClientVm(*store);
  // The record literal is pasted into the function body, so each call also builds the object and
  // its Buffer, looks up the context, and then does one put and one get.
  Value fn = Compile(*vm, (std::string("(function() { const c = client.getContext('bench'); c.put('k', ") + kRecord +
                           "); return c.get('k'); })").c_str());
  Call(state, *vm, fn);
}
BENCHMARK(BM_PutGetByOwner);

// The put runs once, before timing starts, so the loop measures getContext and get alone. Both VMs
// must share one store, and the owner stays alive throughout the loop.
void BM_GetByAnotherVm(benchmark::State& state) {
  auto store = driver::shared_store::New();
  script::VmPtr owner = ClientVm(*store);
  script::VmPtr reader = ClientVm(*store);
  (void)owner->Eval((std::string("client.getContext('bench').put('k', ") + kRecord + ")").c_str());
  Value fn = Compile(*reader, "(function() { return client.getContext('bench').get('k'); })");
  Call(state, *reader, fn);
}
BENCHMARK(BM_GetByAnotherVm);

}  // namespace
}  // namespace brisklet

BENCHMARK_MAIN();
