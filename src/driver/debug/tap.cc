/*
 * Copies handled datagrams into the rings of the open taps whose filters take them, and turns the
 * copies into JSON lines when a tap's reader asks. TapHub::Handled settles once whether the
 * datagram failed, then runs Matches and Offer on its taps under the hub's mutex. Offer fills a
 * slot and publishes it by advancing head_; Take formats the slots from tail_ up to head_ and
 * hands them back by advancing tail_. Both counters only grow, and their value modulo kQueueLines
 * picks the slot.
 */
#include "driver/debug/tap.h"

#include <algorithm>

#include "common/json_writer.h"

namespace brisklet::driver::debug {

namespace {

bool SenderMatches(const std::string& want, const UdpAddr* sender) {
  if (want.empty()) return true;
  // A datagram without a sender passes only the empty filter.
  if (!sender) return false;
  if (want == sender->text || want == sender->ip) return true;
  const std::string& ip = sender->ip;  // "[::1]" names an IPv6 host as its "host:port" writes it
  // For want "[::1]" and ip "::1" the sizes are 5 and 3, and the three characters from index 1
  // must equal the ip.
  return want.size() == ip.size() + 2 && want.front() == '[' && want.back() == ']' &&
         want.compare(1, ip.size(), ip) == 0;
}

bool DeviceMatches(const std::string& want, const DatagramOutcome& o) {
  if (want.empty()) return true;
  for (const entity::Point& p : o.points) {
    if (p.ID == want) return true;
  }
  // Records carry the id the script gave, so a datagram whose record led to no point can still be
  // followed by that id.
  for (const ParseResult& r : o.records) {
    if (r.ID == want) return true;
  }
  return false;
}

}  // namespace

Tap::Tap(std::shared_ptr<TapHub> hub, TapFilter filter)
    : hub_(std::move(hub)), filter_(std::move(filter)), slots_(new Slot[kQueueLines]) {}

Tap::~Tap() { hub_->Close(this); }

bool Tap::Matches(const DatagramOutcome& o, bool failed) const {
  if (filter_.outcome == TapFilter::Outcome::kOk && failed) return false;
  if (filter_.outcome == TapFilter::Outcome::kFailed && !failed) return false;
  return SenderMatches(filter_.sender, o.sender) && DeviceMatches(filter_.device, o);
}

bool Tap::Offer(const DatagramOutcome& o, bool failed) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  // The difference is the number of unread slots. With head 300 and tail 44 it is 256 and the
  // datagram is dropped; with tail 45 it is 255 and slot 300 % 256 = 44, already read, is filled.
  // The acquire load pairs with the release store in Take, so the reader is done with a slot
  // before it is overwritten.
  if (head - tail_.load(std::memory_order_acquire) >= kQueueLines) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Assigned, not rebuilt: the slot's strings and vectors keep their capacity.
    Slot& s = slots_[head % kQueueLines];
    if (o.sender) {
      s.sender.assign(o.sender->text);
    } else {
      s.sender.clear();
    }
    s.data.assign(o.data.begin(), o.data.end());
    s.records = o.records;
    s.points = o.points;
    s.written = o.written;
    s.log = o.log;
    s.moreLines = o.moreLines;
    if (o.error) {
      s.error.assign(o.error.Text());
    } else {
      s.error.clear();
    }
    s.ok = !failed;
    // Advanced only after the slot is complete, since the reader reads every slot below head_.
    head_.store(head + 1, std::memory_order_seq_cst);
  }
  // Paired with WaitFor: either the reader sees the new head, or this sees its wish to be woken.
  const uint64_t at = wakeAt_.load(std::memory_order_seq_cst);
  const bool wake = at != kNever && (head_.load(std::memory_order_relaxed) >= at ||
                                     dropped_.load(std::memory_order_relaxed) > 0);
  // The exchange withdraws the request, so later datagrams skip the mutex until the reader asks
  // again. The reader holds mu_ from its check until it sleeps, so taking mu_ here keeps the
  // notification from falling between the two.
  if (wake && wakeAt_.exchange(kNever, std::memory_order_seq_cst) != kNever) {
    std::lock_guard lk(mu_);
    cv_.notify_one();
  }
  return head_.load(std::memory_order_relaxed) != head;
}

void Tap::WaitFor(uint64_t target, std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Stored again on each turn because Offer resets it to kNever before notifying; a reader going
    // back to sleep without it would get no wake-up.
    wakeAt_.store(target, std::memory_order_seq_cst);
    if (head_.load(std::memory_order_seq_cst) >= target || dropped_.load(std::memory_order_relaxed) > 0) break;
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) break;
  }
  wakeAt_.store(kNever, std::memory_order_seq_cst);
}

void Tap::Take(std::vector<std::string>& lines, uint64_t& dropped, std::chrono::milliseconds wait) {
  lines.clear();
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  WaitFor(tail + 1, now + wait);
  if (head_.load(std::memory_order_acquire) > tail) {
    // A few lines now and more a moment later make one write instead of many.
    WaitFor(tail + kQueueLines / 2, std::min(now + wait, std::chrono::steady_clock::now() + kGather));
  }
  // Read and reset in one step, so a drop counted at the same moment is kept for this call or the
  // next.
  dropped = dropped_.exchange(0, std::memory_order_relaxed);
  // Loaded again to include what was gathered. Datagrams arriving during the formatting stay for
  // the next call.
  const uint64_t head = head_.load(std::memory_order_acquire);
  const std::string& project = hub_->project_;
  lines.reserve(static_cast<size_t>(head - tail));
  for (uint64_t i = tail; i < head; ++i) {
    const Slot& s = slots_[i % kQueueLines];
    published_.clear();
    for (size_t p = 0; p < s.points.size(); ++p) {
      // Entry p of written belongs to point p; a point without an entry counts as not published.
      if (p < s.written.size() && s.written[p]) {
        published_.push_back(PublishedMessage{{"data", project, s.points[p].Table, s.points[p].ID}, {}});
      }
    }
    std::string& line = lines.emplace_back();
    json::Writer w(line, false);
    WriteDatagram(w, DatagramJson{.origin = "udp",
                                  .sender = s.sender,
                                  .data = s.data,
                                  .records = s.records,
                                  .points = s.points,
                                  .published = published_,
                                  .log = s.log,
                                  .moreLines = s.moreLines,
                                  .error = s.error,
                                  .ok = s.ok});
    line += '\n';
  }
  // Stored after the last line is made, because from here on Offer may overwrite these slots.
  tail_.store(head, std::memory_order_release);
}

std::shared_ptr<TapHub> TapHub::New(size_t maxTaps, std::string project) {
  // The constructor is private, which rules out make_shared; shared ownership is what lets Open
  // call shared_from_this.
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
  // The relaxed load may miss a tap that is just opening, which then starts a datagram later; the
  // list itself is read only under mu_.
  if (open_.load(std::memory_order_relaxed) == 0) return;
  // A datagram that yields no point counts as failed even if it reports no error, both for the
  // filters and for the line's ok.
  const bool failed = o.failed() || o.points.empty();
  std::lock_guard lk(mu_);
  for (Tap* tap : taps_) {
    if (tap->Matches(o, failed)) tap->Offer(o, failed);
  }
}

}  // namespace brisklet::driver::debug
