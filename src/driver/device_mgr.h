// DeviceMgr: the registry through which the datagram pipeline finds the device a script result
// names, by custom id and optionally table id.
//
// One registry belongs to one UDP server: Start fills a fresh one table by table before the server
// exists, and afterwards it is only read (by the server's datagram loop and its script VMs). There
// are no locks: filling must be finished before the registry is shared.
//
// Lookups compare ids exactly (callers trim them) and do not allocate: one hash probe on the custom
// id, then a scan over the tables holding that id (normally one).
#pragma once

#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "driver/instance_config.h"

namespace brisklet::driver {

class DeviceMgr {
 public:
  DeviceMgr();
  DeviceMgr(const DeviceMgr&) = delete;
  DeviceMgr& operator=(const DeviceMgr&) = delete;

  // Registers the devices of one merged table (MergeConfig) under (custom id, table id), in order.
  // The registry keeps the table, so the devices it hands out live as long as the registry. A
  // device whose custom id already has a device in this table is not registered: the warning
  // "表 **%s** 内设备 **%s** 与 **%s** 的自定义标识相同 **%s**" (table, device, device already
  // registered, custom id) goes through the logger of `ctx`.
  void AddDevices(const common::Context& ctx, Model table);

  // Every device registered under `customId`, one per table, in the order the tables were added;
  // empty when the registry does not hold the custom id.
  std::span<const Device* const> GetDevice(std::string_view customId) const;

  // The device registered under `customId` in table `tableId`, or nullptr.
  const Device* GetDeviceWithTable(std::string_view tableId, std::string_view customId) const;

  // Number of distinct custom ids.
  size_t size() const { return customId2Devices_.size(); }
  // The registered tables, in the order they were added.
  const std::deque<Model>& tables() const { return tables_; }

 private:
  // Devices under one custom id and, at the same index, their table ids.
  struct Entry {
    std::vector<const Device*> devices;
    std::vector<std::string_view> tableIds;
  };

  // Stable storage: the map's keys and entries view the ids of these devices and tables.
  std::deque<Model> tables_;
  std::unordered_map<std::string_view, Entry> customId2Devices_;
};

// An empty registry.
std::shared_ptr<DeviceMgr> NewDeviceMgr();

// The registry of a start request: a new registry holding every table of `models`, in order,
// merged (MergeConfig) and registered (AddDevices). A table without devices is only logged, at info
// level through the logger of `ctx`: "启动驱动: 表 **%s** 内没有设备".
std::shared_ptr<DeviceMgr> BuildDeviceMgr(const common::Context& ctx, std::vector<Model> models);

}  // namespace brisklet::driver
