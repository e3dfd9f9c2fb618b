// A Driver for tests of the platform link: records what it is asked, answers the schema with a
// fixed text, accepts every start, and refuses the five operations the UDP driver does not
// support with that driver's texts. Start can be held until released, or made to take a while,
// and it records how many Start calls ever ran at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/entity/driver.h"

namespace brisklet::testsupport {

class TestDriver : public entity::Driver {
 public:
  std::string schema = R"({"type":"object","title":"test"})";
  // How long each Start takes after any hold; set before the link starts.
  std::chrono::milliseconds startDelay{0};

  common::Result<common::Any> BatchRun(const common::Context&, entity::App&, const entity::BatchCommand& cmd) override {
    Note("batchRun", std::string(cmd.Command.begin(), cmd.Command.end()));
    return common::Error::New("不支持批量写入指令");
  }
  common::Result<common::Any> Debug(const common::Context&, entity::App&, const common::Bytes& data) override {
    Note("debug", std::string(data.begin(), data.end()));
    return common::Error::New("不支持 debug");
  }
  common::Result<common::Any> HttpProxy(const common::Context&, entity::App&, const std::string& type,
                                        const entity::HttpHeader& header, const common::Bytes&) override {
    std::lock_guard lk(mu_);
    calls_.push_back("httpProxy:" + type);
    lastHeader_ = header;
    cv_.notify_all();
    return common::Error::New("不支持 Http Proxy 功能");
  }
  common::Result<common::Any> Run(const common::Context&, entity::App&, const entity::Command& cmd) override {
    Note("run", std::string(cmd.Command.begin(), cmd.Command.end()));
    return common::Error::New("不支持发送指令功能");
  }
  common::Result<std::string> Schema(const common::Context&, entity::App&) override {
    Note("schema", "");
    return schema;
  }
  common::Error Start(const common::Context& ctx, entity::App&, const common::Bytes& config) override {
    std::unique_lock lk(mu_);
    calls_.push_back("start");
    configs_.emplace_back(config.begin(), config.end());
    startGroups_.push_back(ctx.Value(common::CtxKey::Group).value_or(""));
    startDeadline_ = ctx.Deadline();
    startExpired_ = ctx.Done();
    maxStartsAtOnce_ = std::max(maxStartsAtOnce_, ++startsRunning_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !holdStart_; });
    if (startDelay.count() > 0) {
      lk.unlock();
      std::this_thread::sleep_for(startDelay);
      lk.lock();
    }
    --startsRunning_;
    return {};
  }
  common::Error Stop(const common::Context&, entity::App&) override {
    Note("stop", "");
    return {};
  }
  common::Result<common::Any> WriteTag(const common::Context&, entity::App&, const entity::Command& cmd) override {
    Note("writeTag", std::string(cmd.Command.begin(), cmd.Command.end()));
    return common::Error::New("不支持数据点写入");
  }

  // Start calls block until ReleaseStart().
  void HoldStart() {
    std::lock_guard lk(mu_);
    // Must be set before the link calls Start; a call that has already passed its wait is not
    // held.
    holdStart_ = true;
  }
  void ReleaseStart() {
    std::lock_guard lk(mu_);
    holdStart_ = false;
    // Wakes every held Start; each one checks holdStart_ again before it returns.
    cv_.notify_all();
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> Configs() const {
    std::lock_guard lk(mu_);
    return configs_;
  }
  size_t Count(const std::string& call) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c == call ? 1 : 0;
    return n;
  }
  bool WaitCount(const std::string& call, size_t n, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (Count(call) < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The group each Start call's context carried, in call order ("" when none).
  std::vector<std::string> StartGroups() const {
    std::lock_guard lk(mu_);
    return startGroups_;
  }
  size_t MaxStartsAtOnce() const {
    std::lock_guard lk(mu_);
    return maxStartsAtOnce_;
  }
  entity::HttpHeader LastHeader() const {
    std::lock_guard lk(mu_);
    return lastHeader_;
  }
  bool LastStartExpired() const {
    std::lock_guard lk(mu_);
    return startExpired_;
  }
  std::optional<common::Context::Clock::time_point> LastStartDeadline() const {
    std::lock_guard lk(mu_);
    return startDeadline_;
  }

 private:
  // Takes mu_, so it must not be called with the lock already held.
  void Note(const std::string& op, const std::string& arg) {
    std::lock_guard lk(mu_);
    calls_.push_back(op);
    args_.push_back(arg);
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holdStart_ = false;
  std::vector<std::string> calls_, args_, configs_, startGroups_;
  size_t startsRunning_ = 0, maxStartsAtOnce_ = 0;
  entity::HttpHeader lastHeader_;
  bool startExpired_ = false;
  std::optional<common::Context::Clock::time_point> startDeadline_;
};

// An App that does nothing; the link hands it to the driver.
class NullApp : public entity::App {
 public:
  // Reports success without touching the output argument.
  common::Error FindDevice(const common::Context&, const std::string&, const std::string&, common::Any&) override { return {}; }
  std::string GetProjectId() override { return {}; }
  void LogDebug(const std::string&, const std::string&, const common::Any&) override {}
  void LogError(const std::string&, const std::string&, const common::Any&) override {}
  void LogInfo(const std::string&, const std::string&, const common::Any&) override {}
  void LogWarn(const std::string&, const std::string&, const common::Any&) override {}
  common::Error RunLog(const common::Context&, const entity::Log&) override { return {}; }
  // Aborts because the driver is meant to be called by the link; a test that gets here is wired
  // wrongly and stops at once.
  [[noreturn]] void Start(entity::Driver&) override { std::abort(); }
  common::Error UpdateTableData(const common::Context&, const std::string&, const std::string&,
                                const std::map<std::string, common::Any>&) override { return {}; }
  common::Error WriteEvent(const common::Context&, const entity::Event&) override { return {}; }
  common::Error WritePoints(const entity::Point&) override { return {}; }
};

}  // namespace brisklet::testsupport
