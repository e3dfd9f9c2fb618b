#include "driver/vm_pool.h"

namespace driver {

common::Result<std::unique_ptr<ScriptVM>> VmPool::Get() {
  if (!idle_.empty()) {
    std::unique_ptr<ScriptVM> vm = std::move(idle_.back());
    idle_.pop_back();
    return vm;
  }
  return factory_();
}

void VmPool::Put(std::unique_ptr<ScriptVM> vm) {
  if (vm && idle_.size() < maxIdle_) idle_.push_back(std::move(vm));
}

}  // namespace driver
