#include "driver/debug/tap.h"

#include <algorithm>

#include "common/json_writer.h"
#include "driver/datagram_json.h"

namespace brisklet::driver::debug {

namespace {

bool SenderMatches(const std::string& want, const UdpAddr* sender) {
  if (want.empty()) return true;
  if (!sender) return false;
  return want == sender->text || want == sender->ip || want == "[" + sender->ip + "]";
}

bool DeviceMatches(const std::string& want, const DatagramOutcome& o) {
  if (want.empty()) return true;
  for (const entity::Point& p : o.points) {
    if (p.ID == want) return true;
  }
  for (const ParseResult& r : o.records) {
    if (r.ID == want) return true;
  }
  return false;
}

}  // namespace

Tap::~Tap() { hub_->Close(this); }

void Tap::Offer(const std::string& line) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= kQueueLines) {
      ++dropped_;
      return;
    }
    queue_.push_back(line);
  }
  cv_.notify_one();
}

void Tap::Take(std::vector<std::string>& lines, uint64_t& dropped, std::chrono::milliseconds wait) {
  lines.clear();
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, wait, [&] { return !queue_.empty() || dropped_ > 0; });
  lines.swap(queue_);
  dropped = std::exchange(dropped_, 0);
}

std::shared_ptr<TapHub> TapHub::New(size_t maxTaps, std::string project) {
  return std::shared_ptr<TapHub>(new TapHub(maxTaps, std::move(project)));
}

std::unique_ptr<Tap> TapHub::Open(TapFilter filter) {
  std::lock_guard lk(mu_);
  if (taps_.size() >= maxTaps_) return nullptr;
  std::unique_ptr<Tap> tap(new Tap(shared_from_this(), std::move(filter)));
  taps_.push_back(tap.get());
  open_.store(taps_.size(), std::memory_order_relaxed);
  return tap;
}

void TapHub::Close(Tap* tap) {
  std::lock_guard lk(mu_);
  taps_.erase(std::remove(taps_.begin(), taps_.end(), tap), taps_.end());
  open_.store(taps_.size(), std::memory_order_relaxed);
}

void TapHub::Handled(DatagramOutcome& o) {
  if (open_.load(std::memory_order_relaxed) == 0) return;
  const bool failed = o.failed() || o.points.empty();
  bool made = false;
  std::lock_guard lk(mu_);
  for (Tap* tap : taps_) {
    const TapFilter& f = tap->filter_;
    if (f.outcome == TapFilter::Outcome::kOk && failed) continue;
    if (f.outcome == TapFilter::Outcome::kFailed && !failed) continue;
    if (!SenderMatches(f.sender, o.sender) || !DeviceMatches(f.device, o)) continue;
    if (!made) {
      std::vector<PublishedMessage> published;
      for (size_t i = 0; i < o.points.size(); ++i) {
        if (i < o.written.size() && o.written[i]) {
          published.push_back(PublishedMessage{{"data", project_, o.points[i].Table, o.points[i].ID}, {}});
        }
      }
      std::string error = o.error ? o.error.Text() : std::string();
      line_.clear();
      json::Writer w(line_, false);
      WriteDatagram(w, DatagramJson{.origin = "udp",
                                    .sender = o.sender ? std::string_view(o.sender->text) : std::string_view(),
                                    .data = o.data,
                                    .records = o.records,
                                    .points = o.points,
                                    .published = published,
                                    .log = o.log,
                                    .moreLines = o.moreLines,
                                    .error = error,
                                    .ok = !failed});
      line_ += '\n';
      made = true;
    }
    tap->Offer(line_);
  }
}

}  // namespace brisklet::driver::debug
