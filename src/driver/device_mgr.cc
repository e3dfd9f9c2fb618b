/*
 * Indexes devices by custom id and table id. AddDevices first moves a table into a deque and only
 * then indexes it, because the keys, table ids and device pointers refer into that stored copy.
 * BuildDeviceMgr merges each table, skips those without devices and adds the rest in order.
 */
#include "driver/device_mgr.h"

#include <utility>

#include "common/logger.h"
#include "driver/merge_config.h"

namespace brisklet::driver {

DeviceMgr::DeviceMgr() { customId2Devices_.reserve(32); }

void DeviceMgr::AddDevices(const common::Context& ctx, Model table) {
  // A deque does not move its elements when it grows at the end, so pointers and views into
  // earlier tables stay valid.
  const Model& t = tables_.emplace_back(std::move(table));
  for (const Device& dev : t.Devices) {
    std::string_view cid = dev.Config.Settings.CustomId;
    Entry& e = customId2Devices_[cid];
    const Device* registered = nullptr;
    // Only a match on the table id is a duplicate; the same custom id in another table adds one
    // more device to the entry.
    for (size_t i = 0; i < e.tableIds.size(); ++i) {
      if (e.tableIds[i] == t.Id) {
        registered = e.devices[i];
        break;
      }
    }
    if (registered != nullptr) {
      logger::WithContext(ctx).Warnf("表 **%s** 内设备 **%s** 与 **%s** 的自定义标识相同 **%s**", t.Id, dev.Id,
                                     registered->Id, cid);
      continue;
    }
    e.devices.push_back(&dev);
    e.tableIds.push_back(t.Id);
  }
}

// The span views the entry's own vector, so a later AddDevices under the same custom id may
// invalidate it.
std::span<const Device* const> DeviceMgr::GetDevice(std::string_view customId) const {
  auto it = customId2Devices_.find(customId);
  if (it == customId2Devices_.end()) return {};
  return it->second.devices;
}

const Device* DeviceMgr::GetDeviceWithTable(std::string_view tableId, std::string_view customId) const {
  auto it = customId2Devices_.find(customId);
  if (it == customId2Devices_.end()) return nullptr;
  const Entry& e = it->second;
  for (size_t i = 0; i < e.tableIds.size(); ++i) {
    if (e.tableIds[i] == tableId) return e.devices[i];
  }
  return nullptr;
}

std::shared_ptr<DeviceMgr> NewDeviceMgr() { return std::make_shared<DeviceMgr>(); }

std::shared_ptr<DeviceMgr> BuildDeviceMgr(const common::Context& ctx, std::vector<Model> models) {
  std::shared_ptr<DeviceMgr> mgr = NewDeviceMgr();
  for (Model& m : models) {
    Model merged = MergeConfig(std::move(m));
    if (merged.Devices.empty()) {
      logger::WithContext(ctx).Infof("启动驱动: 表 **%s** 内没有设备", merged.Id);
      continue;
    }
    mgr->AddDevices(ctx, std::move(merged));
  }
  return mgr;
}

}  // namespace brisklet::driver
