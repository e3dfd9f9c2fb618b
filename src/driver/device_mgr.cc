/*
 * Fills the device registry from decoded tables and answers lookups by custom id. Devices sit in
 * devices_ in the order they were registered, with links_ parallel to it; slots_ is a
 * linear-probing hash array that holds the index of the first device of each custom id, and the
 * links lead from there to the others. BuildDeviceMgr reserves room for all tables, then has
 * AddDevices register them one at a time. Devices point into tables_ and tagLists_, deques that
 * only grow at the end, so those pointers stay valid.
 */
#include "driver/device_mgr.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/logger.h"
#include "driver/merge_config.h"

namespace brisklet::driver {
namespace {

// Must be a power of two: SlotsFor only doubles it, and the probes use size - 1 as a mask.
constexpr size_t kMinSlots = 64;
constexpr size_t kListsPerHash = 4;

size_t HashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Over the ids and names only: equal lists collide, and a collision is settled by comparing.
size_t HashOfTags(const std::vector<entity::Tag>& tags) {
  // Each step multiplies what came before, so the order of the tags counts, as it does when the
  // lists are compared.
  size_t h = tags.size();
  for (const entity::Tag& t : tags) h = h * 31 + HashOf(t.ID) * 7 + HashOf(t.Name);
  return h;
}

// Gives at least two slots per key: 32 keys fit in 64 slots, and 100 keys take 64 to 128 to 256.
size_t SlotsFor(size_t keys) {
  size_t n = kMinSlots;
  while (n < keys * 2) n *= 2;
  return n;
}

}  // namespace

size_t DeviceMgr::Matches::size() const {
  size_t n = 0;
  for (uint32_t at = first_; at != kNone; at = mgr_->links_[at].next) ++n;
  return n;
}

const RegisteredDevice* DeviceMgr::Matches::operator[](size_t n) const {
  uint32_t at = first_;
  while (n-- > 0) at = mgr_->links_[at].next;
  return &mgr_->devices_[at];
}

// Starts with empty slots rather than none, so that find has a valid mask and an end to its probe
// in an empty registry.
DeviceMgr::DeviceMgr() : slots_(kMinSlots, kNone) {}

void DeviceMgr::Reserve(size_t devices) {
  // Geometric, so that adding table after table does not copy the arrays once per table.
  size_t want = devices_.size() + devices;
  if (want > devices_.capacity()) {
    // With 990 devices in a capacity of 1000, room for 20 more asks for 1010 and gets 2000.
    want = std::max(want, devices_.capacity() * 2);
    devices_.reserve(want);
    links_.reserve(want);
  }
  if (SlotsFor(customIds_ + devices) > slots_.size()) rehash(std::max(customIds_ + devices, customIds_ * 2));
}

void DeviceMgr::rehash(size_t keys) {
  std::vector<uint32_t> old = std::exchange(slots_, std::vector<uint32_t>(SlotsFor(keys), kNone));
  const size_t mask = slots_.size() - 1;
  for (uint32_t head : old) {
    // Only the first device of each custom id sits in a slot, so the chains in links_ stay as they
    // are. The ids moved are distinct, so the first free slot is right without comparing.
    if (head == kNone) continue;
    size_t i = HashOf(devices_[head].CustomId) & mask;
    while (slots_[i] != kNone) i = (i + 1) & mask;
    slots_[i] = head;
  }
}

uint32_t DeviceMgr::find(std::string_view customId) const {
  size_t mask = slots_.size() - 1;
  // Ends because at least half the slots are kNone, which AddDevices keeps true before each
  // insertion. Reaching an empty slot means the id is not registered.
  for (size_t i = HashOf(customId) & mask;; i = (i + 1) & mask) {
    uint32_t at = slots_[i];
    if (at == kNone || devices_[at].CustomId == customId) return at;
  }
}

void DeviceMgr::AddDevices(const common::Context& ctx, const Model& table) {
  // A table id listed twice means a device of this table need not be the last under its custom id.
  const RegisteredTable& t = tables_.emplace_back(RegisteredTable{table.Id, table.ProjectId});
  // The set holds a view of the registry's own copy of the id, not of the caller's table, which
  // may be freed after the call.
  const bool repeatedId = !tableIds_.insert(t.Id).second;
  // This reference stays in use while merged lists are added to tagLists_ below; appending to a
  // deque does not move its elements.
  const std::vector<entity::Tag>& tableTags = tagLists_.emplace_back(table.Config.Tags);
  Reserve(table.Devices.size());
  // Devices of one table often carry the same data points of their own: one merged list for all
  // of them. Keyed by the hash of their own list: (a device listing it, its merged list).
  std::unordered_map<size_t, std::vector<std::pair<const Device*, const std::vector<entity::Tag>*>>> mergedByOwn;

  for (const Device& dev : table.Devices) {
    std::string_view cid = EffectiveCustomId(dev);
    // Checked before probing, since a rehash moves the slots. With 32 ids in 64 slots the next
    // device gives 66 > 64, and rehash(65) makes 256 slots.
    if ((customIds_ + 1) * 2 > slots_.size()) rehash(customIds_ * 2 + 1);
    size_t mask = slots_.size() - 1;
    size_t slot = HashOf(cid) & mask;
    while (slots_[slot] != kNone && devices_[slots_[slot]].CustomId != cid) slot = (slot + 1) & mask;
    // Either the first device of this custom id or kNone, in which case the slot is the free place
    // for it.
    const uint32_t head = slots_[slot];

    const RegisteredDevice* registered = nullptr;
    if (head != kNone) {
      // Devices are appended to their chain and tables are filled one after another, so a device
      // of this table can only be the last one.
      const RegisteredDevice& last = devices_[links_[head].last];
      if (last.table == &t) {
        registered = &last;
      } else if (repeatedId) {
        // For tables A, B, A the second A has a RegisteredTable of its own and the chain may end
        // in B, so the whole chain is compared by table id.
        for (const RegisteredDevice* d : Matches(this, head)) {
          if (d->table->Id == t.Id) {
            registered = d;
            break;
          }
        }
      }
    }
    if (registered != nullptr) {
      logger::WithContext(ctx).Warnf("表 **%s** 内设备 **%s** 与 **%s** 的自定义标识相同 **%s**", t.Id, dev.Id,
                                     registered->Id, cid);
      continue;
    }

    const std::vector<entity::Tag>* tags = &tableTags;
    if (!dev.Config.Tags.empty()) {
      auto& same = mergedByOwn[HashOfTags(dev.Config.Tags)];
      auto it = std::find_if(same.begin(), same.end(),
                             [&](const auto& e) { return e.first->Config.Tags == dev.Config.Tags; });
      if (it != same.end()) {
        tags = it->second;
      } else {
        std::vector<entity::Tag> merged = EffectiveTags(dev.Config.Tags, tableTags);
        // When a device's own data points change nothing in the merged result, it shares the
        // table's list instead of storing an equal one.
        if (merged != tableTags) tags = &tagLists_.emplace_back(std::move(merged));
        // Lists made to collide cost a comparison each, so only a few are kept per hash.
        if (same.size() < kListsPerHash) same.emplace_back(&dev, tags);
      }
    }
    RegisteredDevice& added = devices_.emplace_back();
    added.Id = pool_.Keep(dev.Id);
    // A custom id equal to the record id shares its copy in the pool.
    added.CustomId = cid == dev.Id ? added.Id : pool_.Keep(cid);
    added.table = &t;
    added.tags = tags;
    links_.emplace_back();
    const auto at = static_cast<uint32_t>(devices_.size() - 1);
    // A new custom id takes the slot and is the last of its own chain. Otherwise the chain's end
    // is reached through its first device: for a chain 3, 8 and new device 12, link 8 gets next 12
    // and link 3 gets last 12, while the slot keeps 3.
    if (head == kNone) {
      slots_[slot] = at;
      links_[at].last = at;
      ++customIds_;
    } else {
      links_[links_[head].last].next = at;
      links_[head].last = at;
    }
  }
}

const RegisteredDevice* DeviceMgr::GetDeviceWithTable(std::string_view tableId, std::string_view customId) const {
  // AddDevices lets in one device per custom id and table id, so the first match is the only one.
  for (const RegisteredDevice* d : GetDevice(customId)) {
    if (d->table->Id == tableId) return d;
  }
  return nullptr;
}

std::shared_ptr<DeviceMgr> NewDeviceMgr() { return std::make_shared<DeviceMgr>(); }

std::shared_ptr<DeviceMgr> BuildDeviceMgr(const common::Context& ctx, std::vector<Model> models) {
  std::shared_ptr<DeviceMgr> mgr = NewDeviceMgr();
  size_t count = 0;
  // An upper bound, since devices repeating a custom id within their table are skipped.
  for (const Model& m : models) count += m.Devices.size();
  mgr->Reserve(count);
  for (Model& m : models) {
    if (m.Devices.empty()) {
      logger::WithContext(ctx).Infof("启动驱动: 表 **%s** 内没有设备", m.Id);
    } else {
      mgr->AddDevices(ctx, m);
    }
    m = Model{};
  }
  return mgr;
}

}  // namespace brisklet::driver
