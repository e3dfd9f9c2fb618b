#include "sdk/instance_cache.h"

#include <mutex>

namespace brisklet::sdk {

InstanceCache::InstanceCache() : maps_(std::make_shared<Maps>()) {}

void InstanceCache::Reset() {
  auto fresh = std::make_shared<Maps>();
  std::lock_guard lk(swapMu_);
  maps_.swap(fresh);
}

std::shared_ptr<InstanceCache::Maps> InstanceCache::Current() const {
  std::lock_guard lk(swapMu_);
  return maps_;
}

void InstanceCache::Add(const std::string& device, const std::string& table) {
  auto m = Current();
  std::unique_lock lk(m->mu);
  m->cacheConfigNum[device].insert(table);
  m->cacheConfig[device] = table;
}

std::optional<std::string> InstanceCache::TableOf(const std::string& device) const {
  auto m = Current();
  std::shared_lock lk(m->mu);
  auto it = m->cacheConfig.find(device);
  if (it == m->cacheConfig.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> InstanceCache::TablesOf(const std::string& device) const {
  auto m = Current();
  std::shared_lock lk(m->mu);
  auto it = m->cacheConfigNum.find(device);
  if (it == m->cacheConfigNum.end()) return {};
  return it->second;
}

}  // namespace brisklet::sdk
