// GroupId: the group the driver runs under. It starts as the setting "groupId" and is replaced by
// the start stream whenever the gateway's configuration names a group; log lines, the scripts'
// logger and the point messages' log context carry it.
//
// Threads: Get and Set may be called from any thread without further locking; a reader sees the
// old or the new text whole. The entry point makes one and hands it to whoever reads or sets it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace brisklet::sdk {

class GroupId {
 public:
  explicit GroupId(std::string initial = {}) : value_(std::make_shared<const std::string>(std::move(initial))) {}
  GroupId(const GroupId&) = delete;
  GroupId& operator=(const GroupId&) = delete;

  std::string Get() const { return *value_.load(); }
  void Set(std::string group) { value_.store(std::make_shared<const std::string>(std::move(group))); }

 private:
  std::atomic<std::shared_ptr<const std::string>> value_;
};

}  // namespace brisklet::sdk
