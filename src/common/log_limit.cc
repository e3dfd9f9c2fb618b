/*
 * Limits repeated log lines per format string: in each interval a format gets burst_ lines, and
 * further ones are only counted. Allow decides for one record and, when the interval has run out,
 * first writes a summary of those counted; Flush does this for groups without waiting for a new
 * record. Both gather summaries under mu_ and write them after releasing it, so slow output does
 * not block other threads' decisions.
 */
#include "common/log_limit.h"

#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "common/process_metrics.h"

namespace brisklet::logger {

RepeatLimiter::RepeatLimiter(uint32_t burst, std::chrono::seconds interval, std::function<Clock::time_point()> now)
    : burst_(burst), interval_(interval), now_(std::move(now)) {}

// Call with mu_ held. The result is empty if nothing was suppressed; seconds round up, so 1.2 s
// reads as 2.
std::string RepeatLimiter::Close(std::string_view format, Group& g, Clock::time_point now) {
  std::string summary;
  if (g.suppressed > 0) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(now - g.start).count();
    summary = common::Format("已省略 %d 条同类日志 (%d 秒内): %s", g.suppressed, secs, format);
  }
  g.start = now;
  g.written = 0;
  g.suppressed = 0;
  return summary;
}

bool RepeatLimiter::Allow(std::string_view format, Level level, const Logger& log) {
  if (!enabled()) return true;
  std::string summary;
  Level summaryLevel = level;
  bool allow = false;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point now = now_();
    auto it = groups_.find(format);
    if (it == groups_.end()) it = groups_.emplace(std::string(format), Group{level, now}).first;
    Group& g = it->second;
    if (now - g.start >= interval_) {
      // Taken before g.level is overwritten, so the summary carries the old interval's last level.
      summaryLevel = g.level;
      summary = Close(format, g, now);
    }
    g.level = level;
    allow = g.written < burst_;
    if (allow) {
      ++g.written;
    } else {
      ++g.suppressed;
    }
  }
  if (!summary.empty()) log.Write(summaryLevel, summary, nullptr);
  if (!allow) metrics::LogLinesSuppressed().Inc();
  return allow;
}

void RepeatLimiter::Flush(const Logger& log, bool all) {
  if (!enabled()) return;
  std::vector<std::pair<Level, std::string>> summaries;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point now = now_();
    for (auto& [format, g] : groups_) {
      // Groups skipped here keep their start time and counts.
      if (g.suppressed == 0 || (!all && now - g.start < interval_)) continue;
      Level level = g.level;
      summaries.emplace_back(level, Close(format, g, now));
    }
  }
  for (const auto& [level, text] : summaries) log.Write(level, text, nullptr);
}

}  // namespace brisklet::logger
