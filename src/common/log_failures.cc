#include "common/log_failures.h"

#include <unistd.h>

#include "common/format.h"
#include "common/log_writer.h"
#include "common/process_metrics.h"

namespace brisklet::logger {

WriteFailures::WriteFailures(std::chrono::seconds interval, std::function<Clock::time_point()> now,
                             std::function<void(std::string_view)> say)
    : interval_(interval), now_(std::move(now)), say_(std::move(say)) {}

void WriteFailures::Failed(std::string_view why) {
  metrics::LogWriteErrors().Inc();
  std::string line;
  {
    std::lock_guard lk(mu_);
    ++lost_;
    const Clock::time_point now = now_();
    if (said_ && now - lastSaid_ < interval_) return;
    line = common::Format("日志写入失败, 丢失 %d 条日志记录: %s\n", lost_, why);
    said_ = true;
    lastSaid_ = now;
    lost_ = 0;
  }
  say_(line);
}

WriteFailures& ProcessWriteFailures() {
  // Never destroyed: threads may still log while the process exits.
  static auto* w = new WriteFailures(
      std::chrono::seconds(60), [] { return WriteFailures::Clock::now(); },
      [](std::string_view line) {
        std::string out = IsJournalStream(STDERR_FILENO) ? "<3>" : "";
        out += line;
        // Nowhere left to tell when standard error fails as well: the count still shows it.
        (void)!::write(STDERR_FILENO, out.data(), out.size());
      });
  return *w;
}

}  // namespace brisklet::logger
