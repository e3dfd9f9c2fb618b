/*
 * Keeps named series of counters, gauges and histograms and prints them as scrape text. Find turns
 * a name and labels into a Series record. The Get methods attach a recorder that callers then
 * update through atomics alone, while the Func setters attach a callback, so a counter or gauge is
 * either recorded or computed, not both. Text copies the records under the mutex and formats them
 * after releasing it, which works because families, series and recorders are never erased. The
 * atomics are relaxed: no update is lost, but a scrape during recording may mix slightly different
 * moments.
 */
#include "common/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace brisklet::metrics {

namespace {

// Help lines pass `quote` as false because only label values stand between double quotes.
// Backslashes are doubled, or a literal backslash followed by n would read back as a line break.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Takes an int because Registry::Type is private and cannot be named here. The numbers follow that
// enum's declaration order, so a change to the enum needs a matching change here.
const char* TypeName(int t) {
  switch (t) {
    case 0: return "counter";
    case 1: return "gauge";
    default: return "histogram";
  }
}

// name{labels} value
void AppendSample(std::string& out, std::string_view name, std::string_view labels, double v) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += SampleText(v);
  out += '\n';
}

std::string WithLe(const std::string& labels, double bound) {
  std::string le = "le=\"" + (std::isinf(bound) ? std::string("+Inf") : SampleText(bound)) + "\"";
  return labels.empty() ? le : labels + "," + le;
}

}  // namespace

// The result is both the printed text and the key within a family. Pairs keep the order given, so
// the same labels in another order name another series.
std::string LabelText(const Labels& labels) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ',';
    out += k;
    out += "=\"";
    AppendEscaped(out, v, true);
    out += '"';
  }
  return out;
}

std::string SampleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers are printed in full here; the search below would turn 100 into 1e+02, which
  // already reads back as 100 with one digit.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[32];
  // Seventeen significant digits restore any finite double, so this is the fallback when nothing
  // shorter does.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // The shortest text that reads back as the same double.
  for (int prec = 1; prec < 17; ++prec) {
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", prec, v);
    if (std::strtod(shorter, nullptr) == v) return shorter;
  }
  return buf;
}

Histogram::Histogram(std::vector<double> upperBounds) : bounds_(std::move(upperBounds)) {
  // The scan in ObserveNanos and the running totals in Read both need ascending bounds.
  std::sort(bounds_.begin(), bounds_.end());
  // Rounding rather than truncating keeps 0.001 s at exactly 1000000 ns even if the product falls
  // just short of it.
  for (double b : bounds_) boundsNs_.push_back(static_cast<uint64_t>(std::llround(b * 1e9)));
  buckets_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// A value equal to a bound stays in that bucket, as `le` requires. One above every bound leaves
// `i` at boundsNs_.size(), the extra slot for +Inf.
void Histogram::ObserveNanos(uint64_t ns) noexcept {
  // A handful of bounds: a linear scan beats a binary search here.
  size_t i = 0;
  while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(ns, std::memory_order_relaxed);
}

// The count is derived from the buckets instead of being stored, so it cannot disagree with the
// +Inf bucket. The sum is loaded separately and may include an observation the bucket loads
// missed.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// The caller must hold mu_; the mutex is not recursive, so this helper cannot take it again.
Registry::Series& Registry::Find(std::string_view name, std::string_view help, Type type, const Labels& labels) {
  auto it = families_.find(name);
  if (it == families_.end()) it = families_.emplace(std::string(name), Family{type, std::string(help), {}}).first;
  // Checked before the series is inserted, so a refused request leaves no empty series in the
  // family.
  if (it->second.type != type) throw std::logic_error("metric " + std::string(name) + " registered with another type");
  std::string key = LabelText(labels);
  auto [s, inserted] = it->second.series.try_emplace(key);
  if (inserted) s->second.labels = labels;
  return s->second;
}

Counter& Registry::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lk(mu_);
  Series& s = Find(name, help, Type::Counter, labels);
  // A series that already has a callback gets no recorder, so the next line throws. Growing a
  // deque at its end leaves existing elements in place, which keeps the references handed out
  // earlier valid.
  if (!s.counter && !s.read) s.counter = &counters_.emplace_back();
  if (!s.counter) throw std::logic_error("counter " + std::string(name) + " is read from its owner");
  return *s.counter;
}

Gauge& Registry::GetGauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lk(mu_);
  Series& s = Find(name, help, Type::Gauge, labels);
  if (!s.gauge && !s.read) s.gauge = &gauges_.emplace_back();
  if (!s.gauge) throw std::logic_error("gauge " + std::string(name) + " is computed when scraped");
  return *s.gauge;
}

Histogram& Registry::GetHistogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                                  const Labels& labels) {
  std::lock_guard lk(mu_);
  Series& s = Find(name, help, Type::Histogram, labels);
  // The bounds count only on the first call; later callers get the existing histogram whatever
  // bounds they pass.
  if (!s.histogram) s.histogram = histograms_.emplace_back(std::make_unique<Histogram>(bounds)).get();
  return *s.histogram;
}

void Registry::SetGaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                            std::function<double()> read) {
  std::lock_guard lk(mu_);
  Series& s = Find(name, help, Type::Gauge, labels);
  if (s.gauge) throw std::logic_error("gauge " + std::string(name) + " is set by its owner");
  // The pointer is replaced, not the function it holds, so a scrape that copied the old pointer
  // can finish calling the old function without the lock.
  s.read = std::make_shared<std::function<double()>>(std::move(read));
}

void Registry::SetCounterFunc(std::string_view name, std::string_view help, const Labels& labels,
                              std::function<double()> read) {
  std::lock_guard lk(mu_);
  Series& s = Find(name, help, Type::Counter, labels);
  if (s.counter) throw std::logic_error("counter " + std::string(name) + " is counted by its owner");
  s.read = std::make_shared<std::function<double()>>(std::move(read));
}

std::string Registry::Text() const {
  // What to print, gathered under the lock; the computed gauges are read after it is released,
  // since they may take locks of their own.
  struct Row {
    std::string name;
    // Can be read without the lock because type and help stay fixed after insertion and map nodes
    // do not move. The family's series map can still grow, so its entries are copied.
    const Family* family;
    std::vector<std::pair<std::string, Series>> series;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, f] : families_) {
      Row r{name, &f, {}};
      for (const auto& [labels, s] : f.series) r.series.emplace_back(labels, s);
      rows.push_back(std::move(r));
    }
  }
  std::string out;
  for (const Row& r : rows) {
    out += "# HELP " + r.name + " ";
    AppendEscaped(out, r.family->help, false);
    out += "\n# TYPE " + r.name + " " + TypeName(static_cast<int>(r.family->type)) + "\n";
    for (const auto& [labels, s] : r.series) {
      if (s.counter) {
        AppendSample(out, r.name, labels, static_cast<double>(s.counter->Value()));
      } else if (s.gauge) {
        AppendSample(out, r.name, labels, static_cast<double>(s.gauge->Value()));
      } else if (s.read) {
        AppendSample(out, r.name, labels, (*s.read)());
      } else if (s.histogram) {
        Histogram::Snapshot h = s.histogram->Read();
        for (size_t i = 0; i < h.bounds.size(); ++i) {
          AppendSample(out, r.name + "_bucket", WithLe(labels, h.bounds[i]), static_cast<double>(h.cumulative[i]));
        }
        AppendSample(out, r.name + "_bucket", WithLe(labels, HUGE_VAL), static_cast<double>(h.cumulative.back()));
        AppendSample(out, r.name + "_sum", labels, h.sumSeconds);
        AppendSample(out, r.name + "_count", labels, static_cast<double>(h.cumulative.back()));
      }
    }
  }
  return out;
}

Registry& Process() {
  // Never destroyed: threads may record while the process exits.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace brisklet::metrics
