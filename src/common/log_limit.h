// RepeatLimiter: keeps a flood of the same warning from filling the log.
//
// A bad sender or a broken script makes the data path log the same warning for every datagram:
// at thousands of datagrams a second that fills log files in seconds and buries everything else.
// Lines are grouped by their format (the template before the values are filled in, so one group
// per cause whatever the sender or the bytes). In each interval the first `burst` lines of a group
// are written in full; the rest are only counted, and the count comes out as one line of the same
// level when the interval is over:
//
//   "已省略 %d 条同类日志 (%d 秒内): <the format>"
//
// The summary is written on the group's next line after the interval, or by Flush, which the owner
// calls periodically and when it stops, so a count is never lost.
//
// Grouping by the format suits the data path: a line left out costs no formatting. It does not suit
// lines whose values are the news, such as the errors the gateway reports ("执行 %s, 错误为%s"):
// there one group would hide every new error code after the first few lines. A limiter made with
// Keys::Text groups by the formatted line instead, so each distinct text gets its own burst. Its
// table is bounded (kMaxGroups texts): groups whose interval is over are dropped by Flush, and
// those that left nothing out whenever the table is full; a line that still finds it full joins
// the group of its format (one more group per format, and formats are few).
//
// A logger carries a limiter when made with Logger::WithRepeatLimit; its warning and error lines
// are limited, or from the level it names (the link's loops limit their info lines too). Thread-safety: all operations may be called from any thread (the lock is
// taken only for lines that are about to be logged at warning level or above).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brisklet::logger {

class Logger;
enum class Level : int;

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Keys { Format, Text };
  // Text groups a Keys::Text limiter keeps at most (beside one group per format past the bound).
  static constexpr size_t kMaxGroups = 256;

  // `burst` lines per group and interval are logged in full; burst 0 or an interval of zero
  // disables limiting.
  RepeatLimiter(uint32_t burst, std::chrono::seconds interval,
                std::function<Clock::time_point()> now = [] { return Clock::now(); }, Keys keys = Keys::Format);

  // Whether a line of group `key` at `level` may be written now (`format`: the group when the
  // table is full). Before answering, the summary of the group's finished interval, if lines were
  // left out, is written through `log`.
  bool Allow(std::string_view key, std::string_view format, Level level, const Logger& log);
  bool Allow(std::string_view format, Level level, const Logger& log) { return Allow(format, format, level, log); }
  // Writes the summaries of the groups whose lines were left out, through `log`, and starts new
  // intervals for them. With `all`, also the groups whose interval is still running. Groups whose
  // interval is over are dropped.
  // Returns whether lines are still left out (a later Flush has summaries to write).
  bool Flush(const Logger& log, bool all);
  // `hook` runs when a line is left out while none was since the last Flush that left nothing
  // behind: the owner's cue to arm a flush, so that nothing has to call Flush on a clock while no
  // line repeats. It runs on the thread that logged, outside the lock; it must not log. Lines left
  // out already run it at once, on the calling thread. Null: none.
  void SetOnLeftOut(std::function<void()> hook);

  bool enabled() const { return burst_ > 0 && interval_.count() > 0; }
  bool keysByText() const { return keys_ == Keys::Text; }
  size_t groups();
  std::chrono::seconds interval() const { return interval_; }

 private:
  struct Group {
    Level level;
    Clock::time_point start;
    uint32_t written = 0;
    uint64_t suppressed = 0;
  };
  // Takes the summary of `g` (empty when nothing was left out) and starts its next interval.
  std::string Close(std::string_view format, Group& g, Clock::time_point now);

  const uint32_t burst_;
  const std::chrono::seconds interval_;
  const std::function<Clock::time_point()> now_;
  const Keys keys_;
  // Looked up by the format as it is: a line left out costs no allocation.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, Group, Hash, std::equal_to<>> groups_;
  std::shared_ptr<const std::function<void()>> onLeftOut_;  // with mu_
  bool leftOut_ = false;  // with mu_: a line was left out and no Flush has summed it up yet
};

}  // namespace brisklet::logger
