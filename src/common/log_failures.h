// WriteFailures: a log that cannot be written must not fall silent.
//
// The writers cannot tell their callers (a failed log line has no one to report to), so every
// record lost (disk full, the file's folder gone or made unwritable, a closed stream) is counted
// on brisklet_log_write_errors_total and said on standard error: the first failure at once, then
// at most once per interval, with the records lost since the last time it was said. The service
// runs on; the next record that can be written is written.
//
// Thread-safety: Failed may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace brisklet::logger {

class WriteFailures {
 public:
  using Clock = std::chrono::steady_clock;

  // `say` receives each report as one line with its line break.
  WriteFailures(std::chrono::seconds interval, std::function<Clock::time_point()> now,
                std::function<void(std::string_view)> say);

  // One record was lost because of `why`.
  void Failed(std::string_view why);

 private:
  const std::chrono::seconds interval_;
  const std::function<Clock::time_point()> now_;
  const std::function<void(std::string_view)> say_;
  std::mutex mu_;
  bool said_ = false;
  Clock::time_point lastSaid_{};
  uint64_t lost_ = 0;  // since lastSaid_
};

// The process's: reports on standard error once a minute at most (with the journal's priority
// prefix when standard error is the journal's stream).
WriteFailures& ProcessWriteFailures();

}  // namespace brisklet::logger
