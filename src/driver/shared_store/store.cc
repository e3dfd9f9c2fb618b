#include "driver/shared_store/store.h"

#include <unordered_set>

#include "driver/shared_store/client_functions.h"
#include "driver/shared_store/owner_id.h"

namespace brisklet::driver::shared_store {

namespace {
// Room for the per-device map up front: scripts usually address a handful of devices.
constexpr size_t kDeviceMapCapacity = 16;
}  // namespace

Store::Store(StoreLimits limits)
    : bounds_(std::make_shared<StoreBounds>(limits)),
      contexts_(std::make_shared<ContextMap>(kContextCreatedLine, bounds_)),
      deviceContexts_(std::make_shared<ContextMap>(kDeviceContextCreatedLine, bounds_, kDeviceMapCapacity)) {}

std::shared_ptr<DataContext> Store::GetContext(const std::string& id) { return contexts_->Get(id); }
void Store::RemoveContext(const std::string& id) { contexts_->Remove(id); }
std::vector<std::string> Store::GetContextIds() const { return contexts_->Ids(); }

std::shared_ptr<DataContext> Store::GetDeviceContext(const std::string& id) { return deviceContexts_->Get(id); }
void Store::RemoveDeviceContext(const std::string& id) { deviceContexts_->Remove(id); }
std::vector<std::string> Store::GetDeviceContextIds() const { return deviceContexts_->Ids(); }

size_t Store::NamedEntries() const { return contexts_->Entries(); }
size_t Store::DeviceEntries() const { return deviceContexts_->Entries(); }

void Store::RetainDevices(std::span<const driver::Device> devices) {
  std::unordered_set<std::string> keep;
  // Devices that share a custom id collapse into one entry of the set.
  for (const driver::Device& d : devices) keep.insert(d.Config.Settings.CustomId);
  deviceContexts_->Retain(keep);
}

// An empty keep set matches no id, so this equals RetainDevices with an empty list.
void Store::ClearDevices() { deviceContexts_->Retain({}); }

void Store::Attach(script::engine::Vm& vm, const script::engine::Value& target) {
  (void)GetOrSetOwner(vm);
  (void)ClientFunctionsFor(vm).Install(vm, target);
}

void Store::Attach(script::engine::Vm& vm, const script::engine::Value& target,
                            const ClientFunctions& functions) {
  (void)GetOrSetOwner(vm);
  // Install reports false when it did not take the functions, as for ones made for another VM; a
  // set made for this VM then takes their place.
  if (!functions.Install(vm, target)) (void)ClientFunctionsFor(vm).Install(vm, target);
}

ClientFunctions Store::ClientFunctionsFor(script::engine::Vm& vm) {
  return ClientFunctions(vm, contexts_, deviceContexts_);
}

std::shared_ptr<Store> New(StoreLimits limits) { return std::make_shared<Store>(limits); }

}  // namespace brisklet::driver::shared_store
