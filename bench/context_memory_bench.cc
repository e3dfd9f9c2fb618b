// Memory of the context store for what scripts are likely to overdo, one case per run so that
// VmHWM (the peak resident set) belongs to that case alone:
//
//   context_memory_bench keys [n] [maxEntries]   n small keys put from a script (default 8000000,
//                                                 store bounds as the settings' defaults), then the
//                                                 context removed: resident set before and after
//   context_memory_bench buffer [MiB]             a Buffer put by one VM and read by another
//   context_memory_bench deep [levels]            a value nested that deep, put (and refused)
//
// Figures only; built with tcmalloc as the program is.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support/client_vm.h"
#include "driver/shared_store/store.h"
#include "script/engine/engine.h"
#include "script/factory.h"

namespace brisklet {
namespace {

using script::engine::Value;

double StatusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0 && line[std::string(key).size()] == ':') return std::atof(line.c_str() + line.find(':') + 1) / 1024;
  }
  return 0;
}

void Print(const char* when) {
  std::printf("%-34s VmRSS %8.1f MiB   VmHWM %8.1f MiB\n", when, StatusMiB("VmRSS"), StatusMiB("VmHWM"));
}

using benchsupport::ClientVm;

std::string Run(script::engine::Vm& vm, const std::string& src) {
  auto r = vm.Eval(src);
  if (!r) return "<" + r.error().Text() + ">";
  auto text = vm.ToString(*r);
  return text ? *text : "<" + text.error().Text() + ">";
}

int Keys(long n, long maxEntries) {
  auto store = driver::shared_store::New({uint64_t{256} << 20, static_cast<uint64_t>(maxEntries)});
  {
    script::VmPtr vm = ClientVm(*store);
    Print("VM made");
    std::string r = Run(*vm, "(() => { const c = client.getContext('c'); let refused = 0, first = ''; for (let i = 0; i < " +
                                 std::to_string(n) +
                                 "; i++) { try { c.put('k' + i, i); } catch (e) { if (!refused++) first = e.message; } } "
                                 "return 'refused ' + refused + (first ? ': ' + first : ''); })()");
    std::printf("%s\nentries %zu, bytes %zu\n", r.c_str(), store->bounds().Entries(), store->bounds().Bytes());
    Print("keys put");
    Run(*vm, "client.removeContext('c')");
  }  // the VM goes; the context objects it made hold the context until they are collected
  std::printf("after removeContext: entries %zu, bytes %zu\n", store->bounds().Entries(), store->bounds().Bytes());
  script::engine::CollectGarbage();
  std::printf("after a collection: entries %zu, bytes %zu\n", store->bounds().Entries(), store->bounds().Bytes());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the trim the removal asked for
  Print("removed, 2 s later");
  return 0;
}

int Buffer(long mib) {
  auto store = driver::shared_store::New({uint64_t{256} << 20, 1000000});
  script::VmPtr a = ClientVm(*store), b = ClientVm(*store);
  Print("VMs made");
  std::printf("put: %s\n", Run(*a, "client.getContext('c').put('b', Buffer.alloc(" + std::to_string(mib) +
                                        " << 20, 7)); 'ok'").c_str());
  Print("put by VM A");
  std::printf("read: %s\n", Run(*b, "var v = client.getContext('c').get('b'); (v instanceof Buffer) + ' ' + v.length + "
                                    "' ' + v[v.length - 1]").c_str());
  Print("read by VM B");
  return 0;
}

int Deep(long levels) {
  auto store = driver::shared_store::New({uint64_t{256} << 20, 1000000});
  script::VmPtr vm = ClientVm(*store);
  Print("VM made");
  std::printf("%s\n", Run(*vm, "(() => { const root = {}; let o = root; for (let i = 0; i < " + std::to_string(levels) +
                                   "; i++) { o.c = {}; o = o.c; } try { client.getContext('c').put('d', root); return "
                                   "'stored'; } catch (e) { return e.message; } })()").c_str());
  std::printf("entries %zu\n", store->bounds().Entries());
  Print("deep value put");
  return 0;
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "keys";
  long a = argc > 2 ? std::atol(argv[2]) : 0, b = argc > 3 ? std::atol(argv[3]) : 0;
  if (what == "keys") return brisklet::Keys(a ? a : 8000000, b ? b : 1000000);
  if (what == "buffer") return brisklet::Buffer(a ? a : 10);
  if (what == "deep") return brisklet::Deep(a ? a : 100000);
  std::fprintf(stderr, "usage: %s keys [n] [maxEntries] | buffer [MiB] | deep [levels]\n", argv[0]);
  return 2;
}
