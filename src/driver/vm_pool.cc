#include "driver/vm_pool.h"

#include "script/engine/engine.h"

namespace brisklet::driver {

common::Result<std::unique_ptr<ScriptVM>> VmPool::Get() {
  if (!idle_.empty()) {
    std::unique_ptr<ScriptVM> vm = std::move(idle_.back());
    idle_.pop_back();
    return vm;
  }
  const auto now = std::chrono::steady_clock::now();
  if (failed_ && now < failedUntil_) return failed_;
  auto made = factory_();
  if (!made) {
    failed_ = made.error();
    failedUntil_ = now + kRetryAfter;
  } else {
    failed_ = common::Error();
  }
  return made;
}

void VmPool::Put(std::unique_ptr<ScriptVM> vm) {
  if (!vm) return;
  if (vm->vm().RanOutOfMemory()) {
    // What filled the scripts' memory most likely hangs off this VM's globals: keeping it would
    // fail every later run too. Dropped, its memory is collected before the next VM is made.
    vm.reset();
    script::engine::CollectGarbage();
    return;
  }
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(vm));
}

void VmPool::Clear() {
  if (idle_.empty()) return;
  idle_.clear();
  script::engine::CollectGarbage();
}

}  // namespace brisklet::driver
