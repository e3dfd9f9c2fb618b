// Captures the records of the process logger for the lifetime of the object (and restores the
// previous logger afterwards), so a test can check what was logged.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"

namespace brisklet::testsupport {

struct LogRecord {
  logger::Level level;
  std::string message;
  logger::Fields fields;  // bound fields then context fields

  std::string Field(const std::string& key) const {
    for (const auto& [k, v] : fields) {
      if (k == key && v.IsString()) return v.AsString();
    }
    return {};
  }
};

class LogCapture {
 public:
  // Captures records at `level` (settings numbers: 5 debug, 4 info) and above.
  explicit LogCapture(logger::LogLevel level = logger::kLevelDebug) : previous_(logger::Default()) {
    handler_ = std::make_shared<Handler>();
    auto var = std::make_shared<std::atomic<int>>(static_cast<int>(logger::GetLevel(level)));
    logger::SetDefault(logger::Logger(handler_, logger::Syslog{}, var));
  }
  ~LogCapture() { logger::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Clear() {
    std::lock_guard lk(handler_->mu);
    handler_->records.clear();
  }
  std::vector<LogRecord> Records() const {
    std::lock_guard lk(handler_->mu);
    return handler_->records;
  }
  size_t Count(const std::string& message) const {
    auto rs = Records();
    return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), [&](const LogRecord& r) { return r.message == message; }));
  }
  bool Contains(const std::string& message) const { return Count(message) > 0; }
  size_t CountPrefix(const std::string& prefix) const {
    auto rs = Records();
    return static_cast<size_t>(
        std::count_if(rs.begin(), rs.end(), [&](const LogRecord& r) { return r.message.rfind(prefix, 0) == 0; }));
  }
  // The first record starting with `prefix`, if any.
  std::optional<LogRecord> FindPrefix(const std::string& prefix) const {
    for (auto& r : Records()) {
      if (r.message.rfind(prefix, 0) == 0) return r;
    }
    return std::nullopt;
  }
  bool WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (CountPrefix(prefix) == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Waits until a record with exactly `message` has been written; false on time-out.
  bool WaitFor(const std::string& message, std::chrono::milliseconds timeout,
               size_t times = 1) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (Count(message) < times) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  struct Handler : logger::Handler {
    void Handle(logger::Level level, std::string_view msg, const logger::Fields& bound,
                const logger::Fields& extra) override {
      LogRecord r{level, std::string(msg), bound};
      r.fields.insert(r.fields.end(), extra.begin(), extra.end());
      std::lock_guard lk(mu);
      records.push_back(std::move(r));
    }
    mutable std::mutex mu;
    std::vector<LogRecord> records;
  };
  logger::Logger previous_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace brisklet::testsupport
