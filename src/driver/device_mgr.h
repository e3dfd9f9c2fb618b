// DeviceMgr: the registry through which the datagram pipeline finds the device a script result
// names, by custom id and optionally table id.
//
// One registry belongs to one UDP server: Start fills a fresh one table by table before the server
// exists, and afterwards it is only read (by the server's datagram loop and its script VMs). There
// are no locks: filling must be finished before the registry is shared.
//
// Density: a fleet can be hundreds of thousands of devices, so a registered device is a few words
// (views of one string pool, its table, its data point list) rather than a decoded Device. Devices
// without data points of their own share their table's list; the lookup is one open-addressing
// array of device indexes keyed by custom id, the devices of one custom id chained in table order.
//
// Lookups compare ids exactly (callers trim them) and do not allocate: one hash probe on the custom
// id, then a walk along the devices holding that id (normally one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/string_pool.h"
#include "driver/instance_config.h"

namespace brisklet::driver {

// A table as the registry keeps it: what a published point names.
struct RegisteredTable {
  std::string Id;
  std::string ProjectId;
};

// An effective device (MergeConfig's rules) as the registry holds it. Its views live as long as
// the registry.
struct RegisteredDevice {
  std::string_view Id;        // the device's record id
  std::string_view CustomId;  // trimmed; the record id when blank
  const RegisteredTable* table = nullptr;
  const std::vector<entity::Tag>* tags = nullptr;  // effective data points, in order

  const std::string& ModelId() const { return table->Id; }
  const std::string& ProjectId() const { return table->ProjectId; }
  const std::vector<entity::Tag>& Tags() const { return *tags; }
};

class DeviceMgr {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The devices registered under one custom id, in the order their tables were added.
  class Matches {
   public:
    class Iterator {
     public:
      using value_type = const RegisteredDevice*;
      Iterator(const DeviceMgr* mgr, uint32_t at) : mgr_(mgr), at_(at) {}
      const RegisteredDevice* operator*() const { return &mgr_->devices_[at_]; }
      Iterator& operator++() {
        at_ = mgr_->links_[at_].next;
        return *this;
      }
      bool operator==(const Iterator& o) const { return at_ == o.at_; }

     private:
      const DeviceMgr* mgr_;
      uint32_t at_;
    };

    Matches(const DeviceMgr* mgr, uint32_t first) : mgr_(mgr), first_(first) {}
    bool empty() const { return first_ == kNone; }
    // More than one device: without walking them all.
    bool several() const { return first_ != kNone && mgr_->links_[first_].next != kNone; }
    size_t size() const;
    const RegisteredDevice* front() const { return &mgr_->devices_[first_]; }
    // The n-th device (n < size()).
    const RegisteredDevice* operator[](size_t n) const;
    Iterator begin() const { return {mgr_, first_}; }
    Iterator end() const { return {mgr_, kNone}; }

   private:
    const DeviceMgr* mgr_;
    uint32_t first_;
  };

  DeviceMgr();
  DeviceMgr(const DeviceMgr&) = delete;
  DeviceMgr& operator=(const DeviceMgr&) = delete;

  // Room for `devices` more devices, so filling does not regrow the arrays.
  void Reserve(size_t devices);

  // Registers the effective devices (MergeConfig's rules) of one table, in order, under (custom
  // id, table id); a table already merged registers the same devices. What the registry keeps is
  // copied: `table` may be freed afterwards. A device whose custom id already has a device in this
  // table is not registered: the warning "表 **%s** 内设备 **%s** 与 **%s** 的自定义标识相同 **%s**"
  // (table, device, device already registered, custom id) goes through the logger of `ctx`.
  void AddDevices(const common::Context& ctx, const Model& table);

  // Every device registered under `customId`, one per table, in the order the tables were added;
  // empty when the registry does not hold the custom id.
  Matches GetDevice(std::string_view customId) const { return Matches(this, find(customId)); }

  // The device registered under `customId` in table `tableId`, or nullptr.
  const RegisteredDevice* GetDeviceWithTable(std::string_view tableId, std::string_view customId) const;

  // Number of distinct custom ids.
  size_t size() const { return customIds_; }
  // Every registered device, table by table in the order the tables were added.
  const std::vector<RegisteredDevice>& devices() const { return devices_; }
  // The tables holding devices, in the order they were added.
  const std::deque<RegisteredTable>& tables() const { return tables_; }

 private:
  // Chains the devices of one custom id; `last` is kept by the first of the chain only.
  struct Link {
    uint32_t next = kNone;
    uint32_t last = kNone;
  };

  uint32_t find(std::string_view customId) const;
  void rehash(size_t keys);

  std::deque<RegisteredTable> tables_;              // stable: devices point at them
  std::deque<std::vector<entity::Tag>> tagLists_;   // stable: devices point at them
  std::vector<RegisteredDevice> devices_;
  std::vector<Link> links_;                         // parallel to devices_
  std::vector<uint32_t> slots_;                     // first device of a custom id, or kNone
  std::unordered_set<std::string_view> tableIds_;   // views tables_
  size_t customIds_ = 0;
  common::StringPool pool_;                          // the devices' ids
};

// An empty registry.
std::shared_ptr<DeviceMgr> NewDeviceMgr();

// The registry of a start request: a new registry holding every table of `models`, in order,
// merged and registered (AddDevices); each table is freed once registered, so the decoded
// configuration and the registry are not both held whole. A table without devices is only logged,
// at info level through the logger of `ctx`: "启动驱动: 表 **%s** 内没有设备".
std::shared_ptr<DeviceMgr> BuildDeviceMgr(const common::Context& ctx, std::vector<Model> models);

}  // namespace brisklet::driver
