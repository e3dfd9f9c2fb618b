// Metrics: the counters, gauges and histograms the process keeps about itself, and their text in
// the Prometheus exposition format (text version 0.0.4) for the operations endpoint.
//
// Recording is the hot path's business and costs one relaxed atomic add on memory the recorder
// already holds a reference to: no lock, no allocation, no system call. Everything else (finding
// or creating a series, reading, formatting) happens at set-up or when the endpoint is scraped.
//
// A series is a name plus label pairs; asking the registry twice for the same series returns the
// same object, so a component can look its series up once, when it is made, and keep references.
// Series are never removed: references stay valid for the registry's life.
//
// Thread-safety: recording and Value() from any thread; the registry's operations lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisklet::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations in nanoseconds, shown in seconds. Buckets are counted individually and made
// cumulative when read, so an observation touches one bucket, the count and the sum.
class Histogram {
 public:
  // `upperBounds`: bucket bounds in seconds, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> upperBounds);
  void ObserveNanos(uint64_t ns) noexcept;

  struct Snapshot {
    std::vector<double> bounds;       // seconds, without +Inf
    std::vector<uint64_t> cumulative;  // per bound, then one for +Inf (= count)
    double sumSeconds = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> boundsNs_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<uint64_t> sumNs_{0};
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The series `name{labels}`, created on first use. The help text of a family is the first one
  // given. A name must keep one type: asking for it as another type is a programming error
  // (std::logic_error).
  Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& GetGauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& GetHistogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                          const Labels& labels = {});
  // A gauge whose value `read` computes when scraped (state held elsewhere: a connection, a map's
  // size). Setting it again replaces the function. `read` runs on the scraping thread, without the
  // registry's lock held.
  void SetGaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                    std::function<double()> read);
  // The same for a counter kept elsewhere (a transport's count of reconnections); `read` must
  // never go down.
  void SetCounterFunc(std::string_view name, std::string_view help, const Labels& labels,
                      std::function<double()> read);

  // Every family in name order, each series in label order.
  std::string Text() const;

 private:
  enum class Type { Counter, Gauge, Histogram };
  struct Series {
    Labels labels;
    Counter* counter = nullptr;
    Gauge* gauge = nullptr;
    Histogram* histogram = nullptr;
    std::shared_ptr<std::function<double()>> read;
  };
  struct Family {
    Type type;
    std::string help;
    std::map<std::string, Series> series;  // by label text
  };
  Series& Find(std::string_view name, std::string_view help, Type type, const Labels& labels);

  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
  std::deque<Counter> counters_;
  std::deque<Gauge> gauges_;
  std::deque<std::unique_ptr<Histogram>> histograms_;
};

// The registry of this process: what the operations endpoint serves. Process-wide like the log,
// because what it counts (datagrams, points, reconnects) belongs to the process, not to one of
// the servers and queue clients that come and go during its life.
Registry& Process();

// "a=\"x\",b=\"y\"" with the format's escapes (backslash, double quote, line break).
std::string LabelText(const Labels& labels);
// A sample value as the format writes it: integers without a fraction, NaN, +Inf, -Inf.
std::string SampleText(double v);

}  // namespace brisklet::metrics
