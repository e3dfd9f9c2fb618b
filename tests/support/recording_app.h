// An App for tests of the data path: records every Point handed to WritePoints (in order) and can
// fail chosen writes. The other operations do nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sdk/entity/driver.h"

namespace brisklet::testsupport {

class RecordingApp : public entity::App {
 public:
  common::Error WritePoints(const entity::Point& p) override {
    std::lock_guard lk(mu_);
    size_t n = calls_++;
    points_.push_back(p);
    cv_.notify_all();
    if (failWrites_.count(n) != 0) return common::Error::New("write refused by the test");
    return {};
  }

  // Like a queue that reports deliveries later (Kafka): every write is accepted, and the refused
  // ones fail afterwards, from another thread.
  void FailLater() {
    std::lock_guard lk(mu_);
    failLater_ = true;
  }
  common::Error WritePoints(const entity::Point& p, mq::Completion done) override {
    common::Error err = WritePoints(p);
    bool later = false;
    {
      std::lock_guard lk(mu_);
      later = failLater_;
    }
    if (!later) {
      if (!err) done.Delivered();
      return err;
    }
    std::thread([done = std::move(done), err]() mutable { done(err); }).detach();
    return {};
  }

  // Writes number n (0-based, counted over the whole life of the app) fail.
  void FailWrite(size_t n) {
    std::lock_guard lk(mu_);
    failWrites_.insert(n);
  }

  std::vector<entity::Point> Points() const {
    std::lock_guard lk(mu_);
    return points_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    points_.clear();
  }
  // Waits until at least n points were written; false on time-out.
  bool WaitForPoints(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return points_.size() >= n; });
  }

  common::Error FindDevice(const common::Context&, const std::string&, const std::string&, common::Any&) override {
    return {};
  }
  std::string GetProjectId() override { return "project-1"; }
  void LogDebug(const std::string&, const std::string&, const common::Any&) override {}
  void LogError(const std::string&, const std::string&, const common::Any&) override {}
  void LogInfo(const std::string&, const std::string&, const common::Any&) override {}
  void LogWarn(const std::string&, const std::string&, const common::Any&) override {}
  common::Error RunLog(const common::Context&, const entity::Log&) override { return {}; }
  [[noreturn]] void Start(entity::Driver&) override { std::abort(); }
  common::Error UpdateTableData(const common::Context&, const std::string&, const std::string&,
                                const std::map<std::string, common::Any>&) override {
    return {};
  }
  common::Error WriteEvent(const common::Context&, const entity::Event&) override { return {}; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<entity::Point> points_;
  std::set<size_t> failWrites_;
  size_t calls_ = 0;
  bool failLater_ = false;
};

}  // namespace brisklet::testsupport
