/*
 * Owns two context maps, one for named contexts and one for device contexts, and forwards lookups,
 * removals and listings to them. Both maps are also handed to the ClientFunctions built here, so a
 * script's calls and the C++ methods work on the same entries. Each Attach calls GetOrSetOwner on
 * the VM before it installs the functions.
 */
#include "driver/context/managed_context.h"

#include <unordered_set>

#include "driver/context/client_functions.h"
#include "driver/context/owner_id.h"

namespace driver::context {

namespace {
// Room for the per-device map up front: scripts usually address a handful of devices.
constexpr size_t kDeviceMapCapacity = 16;
}  // namespace

ManagedContext::ManagedContext()
    : contexts_(std::make_shared<ContextMap>(kContextCreatedLine)),
      deviceContexts_(std::make_shared<ContextMap>(kDeviceContextCreatedLine, kDeviceMapCapacity)) {}

std::shared_ptr<DataContext> ManagedContext::GetContext(const std::string& id) { return contexts_->Get(id); }
void ManagedContext::RemoveContext(const std::string& id) { contexts_->Remove(id); }
std::vector<std::string> ManagedContext::GetContextIds() const { return contexts_->Ids(); }

std::shared_ptr<DataContext> ManagedContext::GetDeviceContext(const std::string& id) { return deviceContexts_->Get(id); }
void ManagedContext::RemoveDeviceContext(const std::string& id) { deviceContexts_->Remove(id); }
std::vector<std::string> ManagedContext::GetDeviceContextIds() const { return deviceContexts_->Ids(); }

size_t ManagedContext::NamedEntries() const { return contexts_->Entries(); }
size_t ManagedContext::DeviceEntries() const { return deviceContexts_->Entries(); }

// Gives the device map the set of custom ids in `devices` to keep. Equal ids collapse into one, an
// empty span yields an empty set, and named contexts are not touched.
void ManagedContext::Intersection(std::span<const driver::Device> devices) {
  std::unordered_set<std::string> keep;
  for (const driver::Device& d : devices) keep.insert(d.Config.Settings.CustomId);
  deviceContexts_->Retain(keep);
}

void ManagedContext::Attach(script::engine::Vm& vm, const script::engine::Value& target) {
  (void)GetOrSetOwner(vm);
  (void)ClientFunctionsFor(vm).Install(vm, target);
}

void ManagedContext::Attach(script::engine::Vm& vm, const script::engine::Value& target,
                            const ClientFunctions& functions) {
  (void)GetOrSetOwner(vm);
  // Install returning false is the cue to build a set for this very VM from the object's own maps
  // and install that instead.
  if (!functions.Install(vm, target)) (void)ClientFunctionsFor(vm).Install(vm, target);
}

ClientFunctions ManagedContext::ClientFunctionsFor(script::engine::Vm& vm) {
  return ClientFunctions(vm, contexts_, deviceContexts_);
}

std::shared_ptr<ManagedContext> New() { return std::make_shared<ManagedContext>(); }

}  // namespace driver::context
