#include "sdk/instance_cache.h"

#include <functional>
#include <mutex>
#include <utility>

namespace brisklet::sdk {
namespace {

size_t HashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

InstanceCache::InstanceCache() : maps_(std::make_shared<Maps>()) {}

uint32_t InstanceCache::Maps::Find(std::string_view device) const {
  const size_t mask = slots.size() - 1;
  for (size_t i = HashOf(device) & mask;; i = (i + 1) & mask) {
    if (slots[i] == kNone || devices[slots[i]].id == device) return static_cast<uint32_t>(i);
  }
}

uint32_t InstanceCache::Maps::TableIndex(const std::string& table) {
  auto it = tableIndex.find(table);
  if (it != tableIndex.end()) return it->second;
  const auto at = static_cast<uint32_t>(tables.size());
  tableIndex.emplace(tables.emplace_back(table), at);
  return at;
}

void InstanceCache::Maps::Rehash() {
  std::vector<uint32_t> fresh(slots.size() * 2, kNone);
  const size_t mask = fresh.size() - 1;
  for (uint32_t at : slots) {
    if (at == kNone) continue;
    size_t i = HashOf(devices[at].id) & mask;
    while (fresh[i] != kNone) i = (i + 1) & mask;
    fresh[i] = at;
  }
  slots = std::move(fresh);
}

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
  const uint32_t t = m->TableIndex(table);
  if ((m->devices.size() + 1) * 2 > m->slots.size()) m->Rehash();
  const uint32_t slot = m->Find(device);
  if (m->slots[slot] == kNone) {
    m->slots[slot] = static_cast<uint32_t>(m->devices.size());
    m->devices.push_back(Device{m->pool.Keep(device), t, t, kNone});
    return;
  }
  Device& d = m->devices[m->slots[slot]];
  d.last = t;
  if (d.first == t) return;
  uint32_t* link = &d.more;
  while (*link != kNone) {
    if (m->more[*link].table == t) return;
    link = &m->more[*link].next;
  }
  *link = static_cast<uint32_t>(m->more.size());
  m->more.push_back(More{t, kNone});
}

std::optional<std::string> InstanceCache::TableOf(const std::string& device) const {
  auto m = Current();
  std::shared_lock lk(m->mu);
  const uint32_t at = m->slots[m->Find(device)];
  if (at == kNone) return std::nullopt;
  return m->tables[m->devices[at].last];
}

std::set<std::string> InstanceCache::TablesOf(const std::string& device) const {
  auto m = Current();
  std::shared_lock lk(m->mu);
  const uint32_t at = m->slots[m->Find(device)];
  if (at == kNone) return {};
  const Device& d = m->devices[at];
  std::set<std::string> out{m->tables[d.first]};
  for (uint32_t l = d.more; l != kNone; l = m->more[l].next) out.insert(m->tables[m->more[l].table]);
  return out;
}

}  // namespace brisklet::sdk
