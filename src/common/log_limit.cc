/*
 * Thins out repeated log lines. Lines are grouped by key; a group lets a burst through per
 * interval and counts the rest. The count becomes a summary line once the interval is over,
 * through the key's next line or through Flush. One mutex guards the groups and the left-out flag,
 * while summaries are logged and the hook is run after it is released.
 */
#include "common/log_limit.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "common/process_metrics.h"

namespace brisklet::logger {

RepeatLimiter::RepeatLimiter(uint32_t burst, std::chrono::seconds interval, std::function<Clock::time_point()> now,
                             Keys keys)
    : burst_(burst), interval_(interval), now_(std::move(now)), keys_(keys) {}

size_t RepeatLimiter::groups() {
  std::lock_guard lk(mu_);
  return groups_.size();
}

// Needs mu_ held. Returns an empty string when nothing was left out, and restarts the group either
// way. Seconds are rounded up, so 59.2 s reads as 60.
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

bool RepeatLimiter::Allow(std::string_view key, std::string_view format, Level level, const Logger& log) {
  if (!enabled()) return true;
  std::string summary;
  Level summaryLevel = level;
  bool allow = false;
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point now = now_();
    auto it = groups_.find(key);
    if (it == groups_.end() && groups_.size() >= kMaxGroups) {
      // Finished groups that left nothing out hold nothing worth keeping.
      std::erase_if(groups_, [&](const auto& kv) {
        return kv.second.suppressed == 0 && now - kv.second.start >= interval_;
      });
      // Still full after the sweep: the line falls back to a group shared by its format, which
      // keeps varying keys from growing the table.
      if (groups_.size() >= kMaxGroups) key = format;
      it = groups_.find(key);
    }
    if (it == groups_.end()) it = groups_.emplace(std::string(key), Group{level, now}).first;
    Group& g = it->second;
    if (now - g.start >= interval_) {
      // Read before the new line's level overwrites it: the summary belongs to the old interval.
      summaryLevel = g.level;
      summary = Close(it->first, g, now);
    }
    g.level = level;
    allow = g.written < burst_;
    if (allow) {
      ++g.written;
    } else {
      ++g.suppressed;
      // Only the first omission since the flag was last cleared picks up the hook.
      if (!std::exchange(leftOut_, true)) hook = onLeftOut_;
    }
  }
  if (hook && *hook) (*hook)();
  if (!summary.empty()) log.Write(summaryLevel, summary, nullptr);
  if (!allow) metrics::LogLinesSuppressed().Inc();
  return allow;
}

bool RepeatLimiter::Flush(const Logger& log, bool all) {
  if (!enabled()) return false;
  std::vector<std::pair<Level, std::string>> summaries;
  bool left = false;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point now = now_();
    for (auto it = groups_.begin(); it != groups_.end();) {
      Group& g = it->second;
      const bool over = now - g.start >= interval_;
      if (g.suppressed > 0 && (all || over)) summaries.emplace_back(g.level, Close(it->first, g, now));
      // Close has zeroed the groups just reported, so this finds only those still waiting for
      // their interval to end.
      left = left || g.suppressed > 0;
      // A group whose interval was over starts afresh with its next line, kept or not.
      it = over ? groups_.erase(it) : std::next(it);
    }
    leftOut_ = left;
  }
  for (const auto& [level, text] : summaries) log.Write(level, text, nullptr);
  return left;
}

void RepeatLimiter::SetOnLeftOut(std::function<void()> hook) {
  auto h = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  bool already = false;
  {
    std::lock_guard lk(mu_);
    onLeftOut_ = h;
    already = leftOut_;
  }
  // Lines were left out before the hook was set, and their signal has passed, so it is given now.
  if (h && already) (*h)();
}

}  // namespace brisklet::logger
