// GroupId: the group the driver runs under. It starts as the setting "groupId" and is replaced by
// the start stream whenever the gateway's configuration names a group; log lines, the scripts'
// logger and the point messages' log context carry it.
//
// Threads: Get, Set and Version may be called from any thread without further locking; a reader
// sees the old or the new text whole. The entry point makes one and hands it to whoever reads or
// sets it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace brisklet::sdk {

class GroupId {
 public:
  explicit GroupId(std::string initial = {}) : value_(std::move(initial)) {}
  GroupId(const GroupId&) = delete;
  GroupId& operator=(const GroupId&) = delete;

  std::string Get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void Set(std::string group) {
    std::lock_guard lk(mu_);
    value_ = std::move(group);
    version_.fetch_add(1, std::memory_order_release);
  }
  // Changes with every Set (read before Get, it is never newer than the text Get returns): a
  // reader that keeps what it built from the text rebuilds it only when this differs, without
  // taking the lock for every datagram.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::string value_;  // guarded by mu_
  std::atomic<uint64_t> version_{0};
};

}  // namespace brisklet::sdk
