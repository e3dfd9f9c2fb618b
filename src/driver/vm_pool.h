// VmPool: the idle ScriptVMs of one server, created on demand by the server's factory.
//
// Like the VMs it holds, a pool is used on one thread only (the thread its VMs belong to) and
// must be cleared there. The datagram loop uses one VM at a time, so the pool normally holds one;
// it keeps at most `maxIdle` and drops the rest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "driver/script_vm.h"

namespace brisklet::driver {

class VmPool {
 public:
  using Factory = std::function<common::Result<std::unique_ptr<ScriptVM>>()>;

  explicit VmPool(Factory factory, size_t maxIdle = 4) : factory_(std::move(factory)), maxIdle_(maxIdle) {}

  // An idle VM, or a new one from the factory (whose error comes back unchanged). After the
  // factory failed, the same error comes back at once for kRetryAfter before it is tried again:
  // a script whose top level throws or never ends would otherwise cost every datagram its full
  // run.
  common::Result<std::unique_ptr<ScriptVM>> Get();
  static constexpr std::chrono::seconds kRetryAfter{30};
  // Gives a VM back; dropped when the pool already holds maxIdle, and when one of its runs failed
  // for memory (script::engine::IsOutOfMemory), after which garbage is collected.
  void Put(std::unique_ptr<ScriptVM> vm);
  // Drops every idle VM, and collects what they held: a new configuration would otherwise grow
  // the heap by the old VMs' worth each time until the engine decides to collect.
  void Clear();
  size_t Idle() const { return idle_.size(); }

 private:
  Factory factory_;
  size_t maxIdle_;
  std::vector<std::unique_ptr<ScriptVM>> idle_;
  common::Error failed_;  // the factory's last error, until failedUntil_
  std::chrono::steady_clock::time_point failedUntil_;
};

// Takes a VM from a pool and gives it back however the scope ends.
class PooledVm {
 public:
  PooledVm(VmPool& pool, std::unique_ptr<ScriptVM> vm) : pool_(pool), vm_(std::move(vm)) {}
  ~PooledVm() {
    if (vm_) pool_.Put(std::move(vm_));
  }
  PooledVm(const PooledVm&) = delete;
  PooledVm& operator=(const PooledVm&) = delete;
  ScriptVM* operator->() const { return vm_.get(); }
  ScriptVM& operator*() const { return *vm_; }

 private:
  VmPool& pool_;
  std::unique_ptr<ScriptVM> vm_;
};

}  // namespace brisklet::driver
