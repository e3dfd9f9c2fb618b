/*
 * Keeps recent datagrams per device and per unknown sender in small rings, and renders them as
 * JSON. On the script thread a datagram is matched to entries by the ids in its points, or by its
 * sender when none match; it is then stored, counted and moved to the front of a recency list,
 * from whose back details are dropped once the byte total passes the bound. Readers reach entries
 * through atomic pointers or a fixed pool and lock one at a time. An entry is freed only with the
 * view, so plain pointers to it stay valid between threads.
 */
#include "driver/debug/device_view.h"

#include <algorithm>

#include "common/json_writer.h"
#include "driver/datagram_json.h"

namespace brisklet::driver::debug {

namespace {

// "outcome" and "failure" count cleared slots, while "sender" counts pool entries handed to
// another address.
metrics::Counter& Evictions(const char* kept) {
  return metrics::Process().GetCounter(
      "brisklet_device_view_evictions_total",
      "Details the device view removed to stay within debug.viewBytes, and unknown senders it replaced.",
      {{"kept", kept}});
}

// A rough size of a value as kept: what the strings hold and a fixed cost per element; nested
// lists and maps are counted one level down, enough for a bound that is not an accounting.
size_t ValueBytes(const common::Any& v, int depth = 0) {
  size_t n = sizeof(common::Any);
  // Tested before the depth, so a string counts its text even where a nested list or map stops.
  // With S for sizeof(common::Any), {"a": [1, 2]} gives S for the map, 48 + 1 for the key, S for
  // the list and 2S for its elements: 4S + 49.
  if (v.IsString()) return n + v.AsString().size();
  if (depth > 1) return n;
  if (v.IsList()) {
    for (const common::Any& x : v.AsList()) n += ValueBytes(x, depth + 1);
  } else if (v.IsMap()) {
    for (const auto& [k, x] : v.AsMap()) n += 48 + k.size() + ValueBytes(x, depth + 1);
  }
  return n;
}

// The sender's "host:port" by reference: a conditional with a temporary would copy it every time.
const std::string& SenderText(const DatagramOutcome& o) {
  static const std::string kNone;
  return o.sender ? o.sender->text : kNone;
}

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// One datagram as kept in a ring. record refills a slot in place so its buffers are reused;
// readers must check `used`, because a ring starts with blank slots and evict blanks them again.
struct DeviceView::Slot {
  bool used = false;
  int64_t timeMs = 0;
  std::string sender;
  std::vector<uint8_t> data;  // the first kKeptBytes
  size_t size = 0;            // the datagram's whole size
  std::vector<ParseResult> records;
  std::vector<entity::Point> points;
  std::vector<bool> written;
  std::vector<LogLine> log;
  size_t moreLines = 0;
  std::string error;
  size_t bytes = 0;  // what Measure found when it was filled

  // Counts data by capacity, since a reused slot keeps its buffer after a shorter datagram. It has
  // to run once the other fields are filled. evict gives back the number stored in `bytes` instead
  // of measuring again, so what is subtracted matches what was added.
  size_t Measure() const {
    size_t n = sizeof(Slot) + sender.size() + data.capacity() + error.size() + written.size() / 8;
    for (const ParseResult& r : records) n += sizeof r + r.ID.size() + r.Table.size() + ValueBytes(r.Values);
    for (const entity::Point& p : points) {
      n += sizeof p + p.ID.size() + p.Table.size() + p.CID.size();
      for (const entity::Field& f : p.Fields) n += sizeof f + f.Tag.ID.size() + f.Tag.Name.size() + ValueBytes(f.Value);
    }
    for (const LogLine& l : log) n += sizeof l + l.module.size() + l.key.size() + l.msg.size();
    return n;
  }
  bool failed() const { return !error.empty() || points.empty() || std::count(written.begin(), written.end(), false) > 0; }
  // Swapping with a fresh slot releases the buffers when `empty` goes out of scope; clearing the
  // vectors one by one would keep their capacity and free no memory.
  void Clear() {
    Slot empty;
    std::swap(*this, empty);
  }
};

// Two rings whose next index names the slot to be overwritten, so the newest slot is the one just
// before it. A failed datagram is stored in both, which is why later successes can push it out of
// outcomes but not out of failures.
struct DeviceView::Details {
  std::array<Slot, kOutcomes> outcomes;
  std::array<Slot, kFailures> failures;
  size_t nextOutcome = 0;
  size_t nextFailure = 0;
};

// Fields fall into three groups by who may touch them: atomics written by the script thread and
// read without a lock, fields under mu, and list links that readers must not follow.
struct DeviceView::Entry {
  // Fixed for a configured device; an unknown sender's change under mu when the entry is reused.
  std::string id;
  std::string name;
  bool unknown = false;
  // False only for a pool entry that has had no sender yet; once true it stays true, even while
  // the entry passes from one sender to another.
  std::atomic<bool> inUse{false};

  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> points{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<int64_t> lastSeenMs{0};

  mutable std::mutex mu;  // guards what follows
  std::string sender;
  std::string lastFailure;
  int64_t lastFailureMs = 0;
  std::unique_ptr<Details> details;  // made with the first datagram

  // Script thread only.
  Entry* prev = nullptr;
  Entry* next = nullptr;
  bool linked = false;
  // Equals sizeof(Details) plus the bytes of the used slots, or 0 without details.
  // DeviceView::bytes_ is the sum of this over the entries, so whoever changes one must change the
  // other.
  size_t bytes = 0;  // of the details
};

DeviceView::DeviceView(std::shared_ptr<const DeviceMgr> devices, std::string project, size_t maxBytes)
    : devices_(std::move(devices)),
      project_(std::move(project)),
      maxBytes_(maxBytes),
      evictedOutcomes_(Evictions("outcome")),
      evictedFailures_(Evictions("failure")),
      evictedSenders_(Evictions("sender")) {
  // Sorts indices rather than copies of the devices. For ids b, a, b the stable sort gives 1, 0, 2
  // and the unique step below leaves 1, 0.
  const std::vector<RegisteredDevice>& all = devices_->devices();
  sorted_.resize(all.size());
  for (size_t i = 0; i < all.size(); ++i) sorted_[i] = static_cast<uint32_t>(i);
  // Stable, so that a device record in several tables is named by its first.
  std::stable_sort(sorted_.begin(), sorted_.end(), [&](uint32_t a, uint32_t b) { return all[a].Id < all[b].Id; });
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end(), [&](uint32_t a, uint32_t b) { return all[a].Id == all[b].Id; }),
                sorted_.end());
  sorted_.shrink_to_fit();
  // make_unique value-initializes the array, so the pointers start null, which readers take as
  // "never seen".
  seen_ = std::make_unique<std::atomic<Entry*>[]>(sorted_.size());
  for (size_t i = 0; i < kUnknownSenders; ++i) {
    auto e = std::make_unique<Entry>();
    e->unknown = true;
    unknownPool_.push_back(std::move(e));
  }
}

DeviceView::~DeviceView() {
  // seen_ holds the only owning pointers to configured entries; byId_, bySender_ and the recency
  // list merely borrow them. Pool entries are freed by unknownPool_.
  for (size_t i = 0; i < sorted_.size(); ++i) delete seen_[i].load(std::memory_order_relaxed);
}

size_t DeviceView::positionOf(std::string_view id) const {
  const std::vector<RegisteredDevice>& all = devices_->devices();
  // Binary search in the same byte order the constructor sorted by, where "dev-10" comes before
  // "dev-2". lower_bound may stop at a greater id, hence the equality check.
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), id, [&](uint32_t at, std::string_view x) { return all[at].Id < x; });
  return it != sorted_.end() && all[*it].Id == id ? static_cast<size_t>(it - sorted_.begin()) : sorted_.size();
}

// Finds or creates the entry of a registered device; null means the id is not in the registry. The
// byId_ key views the registry's string, not the argument, which dies with the datagram.
DeviceView::Entry* DeviceView::configuredEntry(std::string_view id) {
  if (auto it = byId_.find(id); it != byId_.end()) return it->second;
  const size_t at = positionOf(id);
  if (at == sorted_.size()) return nullptr;
  const RegisteredDevice& d = devices_->devices()[sorted_[at]];
  auto e = std::make_unique<Entry>();
  e->id = d.Id;
  e->name = d.CustomId;
  e->inUse = true;
  byId_.emplace(d.Id, e.get());
  // The release store comes after id, name and inUse are set, so a reader that loads the pointer
  // with acquire sees them complete. From here seen_ owns the entry.
  seen_[at].store(e.get(), std::memory_order_release);
  return e.release();
}

DeviceView::Entry* DeviceView::ownerOf(const DatagramOutcome& o) {
  const std::string& sender = SenderText(o);
  if (auto it = bySender_.find(sender); it != bySender_.end()) return it->second;
  return unknownEntry(sender);
}

// Returns the sender's pool entry, taking a free one first and otherwise the one with the oldest
// lastSeenMs. It cannot fail, as the pool is never empty.
DeviceView::Entry* DeviceView::unknownEntry(const std::string& sender) {
  if (auto it = unknown_.find(sender); it != unknown_.end()) return it->second;
  Entry* pick = nullptr;
  for (const auto& owned : unknownPool_) {
    Entry* e = owned.get();
    if (!e->inUse.load(std::memory_order_relaxed)) {
      pick = e;
      break;
    }
    if (!pick || e->lastSeenMs.load(std::memory_order_relaxed) < pick->lastSeenMs.load(std::memory_order_relaxed)) {
      pick = e;
    }
  }
  if (pick->inUse.load(std::memory_order_relaxed)) {
    evictedSenders_.Inc();
    // Must happen before id is overwritten below, because the old id is the map key; a stale key
    // would send the former sender's datagrams to the new sender's entry.
    unknown_.erase(pick->id);
  }
  {
    // Readers may already hold a pointer to this entry, so the identity and the details change
    // together under the lock. They see either the old sender or the new one, not a mixture.
    std::lock_guard lk(pick->mu);
    pick->id = sender;
    pick->sender = sender;
    pick->lastFailure.clear();
    pick->lastFailureMs = 0;
    pick->details.reset();
    pick->datagrams = 0;
    pick->points = 0;
    pick->failures = 0;
    pick->lastSeenMs = 0;
  }
  // The details were just dropped, so their share leaves the total too. The entry may still be
  // linked in the recency list; touch moves it when the datagram is recorded.
  bytes_.fetch_sub(pick->bytes, std::memory_order_relaxed);
  pick->bytes = 0;
  pick->inUse.store(true, std::memory_order_release);
  unknown_.emplace(sender, pick);
  return pick;
}

// Stores the datagram once for each distinct registered device among its points. On return `o`
// holds whatever the reused slot contained before, so the caller has to clear it before filling it
// again.
void DeviceView::Handled(DatagramOutcome& o) {
  const int64_t now = Millis(o.time);
  touched_.clear();
  for (const entity::Point& p : o.points) {
    Entry* e = configuredEntry(p.ID);
    if (e && std::find(touched_.begin(), touched_.end(), e) == touched_.end()) touched_.push_back(e);
  }
  // Reached when there are no points or when none names a registered device.
  if (touched_.empty()) touched_.push_back(ownerOf(o));
  // The first takes the outcome's vectors; a datagram of several devices copies for the others.
  for (size_t i = touched_.size(); i-- > 0;) record(*touched_[i], o, i == 0, now);
  // Checked after all entries are recorded, so the total can pass the bound briefly within this
  // call.
  if (bytes_.load(std::memory_order_relaxed) > maxBytes_) evict();
}

// Updates one entry's counters, rings and byte count. With `take` the vectors of `o` are swapped
// away, so that call has to be the last for the datagram, and anything needed from o.points is
// read before the swap.
void DeviceView::record(Entry& e, DatagramOutcome& o, bool take, int64_t nowMs) {
  const bool failed = o.failed() || o.points.empty();
  uint64_t points = 0;
  // A configured device counts only its own points: two for dev-1 and one for dev-2 add 2 and 1.
  // An unknown sender counts them all, since no registered device claims them.
  for (const entity::Point& p : o.points) points += e.unknown || p.ID == e.id;
  // The script thread is the only writer: plain stores, no read-modify-write.
  auto bump = [](std::atomic<uint64_t>& n, uint64_t by) { n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_relaxed); };
  bump(e.datagrams, 1);
  bump(e.points, points);
  if (failed) bump(e.failures, 1);
  e.lastSeenMs.store(nowMs, std::memory_order_relaxed);

  const std::string& sender = SenderText(o);
  size_t before = e.bytes, after = 0;
  bool senderChanged = false;
  {
    std::lock_guard lk(e.mu);
    if (e.sender != sender) {
      e.sender = sender;
      senderChanged = true;
    }
    // Also runs again after evict has dropped the details, in which case both rings restart at
    // index 0.
    if (!e.details) e.details = std::make_unique<Details>();
    Details& d = *e.details;
    Slot& s = d.outcomes[d.nextOutcome];
    d.nextOutcome = (d.nextOutcome + 1) % kOutcomes;
    s.used = true;
    s.timeMs = nowMs;
    s.sender.assign(sender);
    s.data.assign(o.data.begin(), o.data.begin() + static_cast<ptrdiff_t>(std::min(o.data.size(), kKeptBytes)));
    s.size = o.data.size();
    if (take) {
      std::swap(s.records, o.records);
      std::swap(s.points, o.points);
      std::swap(s.written, o.written);
      std::swap(s.log, o.log);
    } else {
      s.records = o.records;
      s.points = o.points;
      s.written = o.written;
      s.log = o.log;
    }
    s.moreLines = o.moreLines;
    if (o.error) {
      s.error.assign(o.error.Text());
    } else if (s.points.empty()) {
      s.error.assign("数据解析结果为空");
    } else if (failed) {
      s.error.assign("发送实时数据失败");
    } else {
      s.error.clear();
    }
    s.bytes = s.Measure();
    if (failed) {
      Slot& f = d.failures[d.nextFailure];
      d.nextFailure = (d.nextFailure + 1) % kFailures;
      // A copy, not a swap, because the same datagram stays in outcomes as well. s.bytes and
      // s.error are set before this, so the copy carries them.
      f = s;
      e.lastFailure.assign(s.error);
      e.lastFailureMs = nowMs;
    }
    // Summed afresh rather than adjusted, since the overwritten slots may have been larger or
    // smaller than the new ones.
    after = sizeof(Details);
    for (const Slot& x : d.outcomes) after += x.used ? x.bytes : 0;
    for (const Slot& x : d.failures) after += x.used ? x.bytes : 0;
  }
  // Older addresses of this device are erased first, so a device has at most one key in bySender_.
  // Unknown entries stay out of that map, or a reused pool entry would be found under an address
  // it no longer stands for.
  if (senderChanged && !e.unknown) {
    // The sender's datagrams that make no points belong to this device from now on.
    for (auto it = bySender_.begin(); it != bySender_.end();) it = it->second == &e ? bySender_.erase(it) : std::next(it);
    bySender_[sender] = &e;
  }
  e.bytes = after;
  bytes_.fetch_add(after, std::memory_order_relaxed);
  bytes_.fetch_sub(before, std::memory_order_relaxed);
  touch(e);
}

// Moves the entry to the front of the recency list. It must be unlinked with its old prev and next
// before these are overwritten, or its neighbours would keep pointing at it.
void DeviceView::touch(Entry& e) {
  if (lruHead_ == &e) return;
  if (e.linked) {
    if (e.prev) e.prev->next = e.next;
    if (e.next) e.next->prev = e.prev;
    if (lruTail_ == &e) lruTail_ = e.prev;
  }
  e.prev = nullptr;
  e.next = lruHead_;
  if (lruHead_) lruHead_->prev = &e;
  lruHead_ = &e;
  if (!lruTail_) lruTail_ = &e;
  e.linked = true;
}

// Drops details from the back of the recency list until the total is at or below the target. If
// the first two passes are not enough the third empties the failure rings, so in the end even the
// entry just recorded can lose its details.
void DeviceView::evict() {
  // Going an eighth below the bound leaves room for further datagrams before the next sweep. For
  // 65536 bytes the target is 65536 - 8192 = 57344.
  const size_t target = maxBytes_ - maxBytes_ / 8;
  auto over = [&] { return bytes_.load(std::memory_order_relaxed) > target; };
  // Pass 0: successes but the newest of each device; 1: the newest successes; 2: failures.
  for (int pass = 0; pass < 3 && over(); ++pass) {
    // The list is walked without a lock because only the script thread changes the links; mu is
    // taken per entry to keep readers off its slots.
    for (Entry* e = lruTail_; e && over(); e = e->prev) {
      size_t freed = 0;
      {
        std::lock_guard lk(e->mu);
        if (!e->details) continue;
        Details& d = *e->details;
        // kOutcomes is added before subtracting so the unsigned index does not wrap: with
        // nextOutcome 0 the newest is (0 + 4 - 1) % 4 = 3.
        const size_t newest = (d.nextOutcome + kOutcomes - 1) % kOutcomes;
        auto drop = [&](Slot& s, metrics::Counter& counted) {
          if (!s.used) return;
          freed += s.bytes;
          s.Clear();
          counted.Inc();
        };
        if (pass < 2) {
          for (size_t i = 1; i <= kOutcomes && over(); ++i) {
            const size_t at = (newest + i) % kOutcomes;  // oldest first, the newest last
            if (pass == 0 && at == newest) continue;
            drop(d.outcomes[at], evictedOutcomes_);
          }
        } else {
          for (size_t i = 0; i < kFailures; ++i) drop(d.failures[(d.nextFailure + i) % kFailures], evictedFailures_);
        }
        bool any = false;
        for (const Slot& s : d.outcomes) any = any || s.used;
        for (const Slot& s : d.failures) any = any || s.used;
        // Once both rings are blank the Details block goes too, as it costs sizeof(Details) by
        // itself.
        if (!any) {
          e->details.reset();
          freed += sizeof(Details);
        }
      }
      // Keeps the unsigned subtraction below from wrapping should the slots add up to more than
      // the entry was charged.
      freed = std::min(freed, e->bytes);
      e->bytes -= freed;
      bytes_.fetch_sub(freed, std::memory_order_relaxed);
    }
  }
}

namespace {

// Writes the fields shared by a list row and a single device, into an object the caller has opened
// and must close. A time of 0 means "never" and becomes null.
void WriteRowFields(json::Writer& w, std::string_view id, std::string_view name, bool unknown, const std::string& sender,
                    int64_t lastSeen, uint64_t datagrams, uint64_t points, uint64_t failures,
                    const std::string& lastFailure, int64_t lastFailureMs) {
  w.Key("id");
  w.String(id);
  w.Key("name");
  w.String(name);
  if (unknown) {
    w.Key("unknown");
    w.Bool(true);
  }
  w.Key("sender");
  w.String(sender);
  w.Key("lastSeen");
  if (lastSeen) {
    w.Int(lastSeen);
  } else {
    w.Null();
  }
  w.Key("datagrams");
  w.Uint(datagrams);
  w.Key("points");
  w.Uint(points);
  w.Key("failures");
  w.Uint(failures);
  w.Key("lastFailure");
  if (lastFailureMs) {
    w.BeginObject();
    w.Key("time");
    w.Int(lastFailureMs);
    w.Key("error");
    w.String(lastFailure);
    w.EndObject();
  } else {
    w.Null();
  }
}

}  // namespace

std::string DeviceView::ListJson(const Query& query) const {
  struct Row {
    const Entry* e = nullptr;
    std::string id = {}, name = {}, sender = {}, lastFailure = {};
    int64_t lastSeen = 0, lastFailureMs = 0;
    uint64_t datagrams = 0, points = 0, failures = 0;
  };
  std::vector<Row> rows;
  auto matches = [&](const Row& r) {
    if (query.failed && r.failures == 0) return false;
    return query.q.empty() || r.id.find(query.q) != std::string::npos || r.name.find(query.q) != std::string::npos;
  };
  auto add = [&](const Entry& e) {
    // A pool entry without a sender yet makes no row. Strings are then copied under the lock and
    // formatted after it, so sorting and writing hold no lock.
    if (!e.inUse.load(std::memory_order_acquire)) return;
    Row r{&e};
    {
      std::lock_guard lk(e.mu);
      r.id = e.id;
      r.name = e.name;
      r.sender = e.sender;
      r.lastFailure = e.lastFailure;
      r.lastFailureMs = e.lastFailureMs;
    }
    // Read after the lock is released, so the counters may already include a datagram newer than
    // the strings above.
    r.lastSeen = e.lastSeenMs.load(std::memory_order_relaxed);
    r.datagrams = e.datagrams.load(std::memory_order_relaxed);
    r.points = e.points.load(std::memory_order_relaxed);
    r.failures = e.failures.load(std::memory_order_relaxed);
    // Skips a pool entry caught between its reset for a new sender and that sender's first
    // recorded datagram.
    if (e.unknown && r.datagrams == 0) return;
    if (matches(r)) rows.push_back(std::move(r));
  };
  if (!query.unknown) {
    const std::vector<RegisteredDevice>& all = devices_->devices();
    for (size_t i = 0; i < sorted_.size(); ++i) {
      if (const Entry* e = seen_[i].load(std::memory_order_acquire)) {
        add(*e);
        continue;
      }
      // Never seen: its row is the registry's.
      Row r;
      r.id = all[sorted_[i]].Id;
      r.name = all[sorted_[i]].CustomId;
      if (matches(r)) rows.push_back(std::move(r));
    }
  }
  // Unknown senders are listed with or without query.unknown; the flag only leaves out the
  // configured devices.
  for (const auto& owned : unknownPool_) add(*owned);
  switch (query.sort) {
    case Sort::kId:
      std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
      break;
    case Sort::kLastSeen:
      // Stable, so equal rows keep the order they were added in: configured devices by id, then
      // the pool. Never-seen devices have 0 and come last.
      std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.lastSeen > b.lastSeen; });
      break;
    case Sort::kFailures:
      std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.failures > b.failures; });
      break;
  }
  // Taken before the limit is applied, so "count" tells how many rows matched, not how many are
  // written.
  const size_t count = rows.size();
  if (query.limit > 0 && rows.size() > query.limit) rows.resize(query.limit);
  std::string out;
  json::Writer w(out, false);
  w.BeginObject();
  w.Key("devices");
  w.BeginArray();
  for (const Row& r : rows) {
    w.BeginObject();
    WriteRowFields(w, r.id, r.name, r.e && r.e->unknown, r.sender, r.lastSeen, r.datagrams, r.points, r.failures,
                   r.lastFailure, r.lastFailureMs);
    w.EndObject();
  }
  w.EndArray();
  w.Key("count");
  w.Uint(count);
  w.Key("bytes");
  w.Uint(bytes());
  w.Key("maxBytes");
  w.Uint(maxBytes_);
  w.EndObject();
  out += '\n';
  return out;
}

std::optional<std::string> DeviceView::DeviceJson(std::string_view id) const {
  auto entryJson = [&](const Entry& e) -> std::optional<std::string> {
    if (!e.inUse.load(std::memory_order_acquire)) return std::nullopt;
    std::string out;
    json::Writer w(out, false);
    std::vector<PublishedMessage> published;
    auto writeSlot = [&](const Slot& s) {
      published.clear();
      for (size_t i = 0; i < s.points.size(); ++i) {
        // Only points flagged as written get a topic. The size check covers a `written` shorter
        // than the points.
        if (i < s.written.size() && s.written[i]) {
          published.push_back(PublishedMessage{{"data", project_, s.points[i].Table, s.points[i].ID}, {}});
        }
      }
      WriteDatagram(w, DatagramJson{.origin = "udp",
                                    .sender = s.sender,
                                    .data = s.data,
                                    .size = s.size,
                                    .timeMs = s.timeMs,
                                    .records = s.records,
                                    .points = s.points,
                                    .published = published,
                                    .log = s.log,
                                    .moreLines = s.moreLines,
                                    .error = s.error,
                                    .ok = !s.failed()});
    };
    {
      // Held until the object is closed, because writeSlot hands out the slot's own strings and
      // vectors rather than copies.
      std::lock_guard lk(e.mu);
      // A pool entry may have changed sender since the caller chose it, so its id is compared
      // under the lock.
      if (e.id != id) return std::nullopt;
      w.BeginObject();
      WriteRowFields(w, e.id, e.name, e.unknown, e.sender, e.lastSeenMs.load(std::memory_order_relaxed),
                     e.datagrams.load(std::memory_order_relaxed), e.points.load(std::memory_order_relaxed),
                     e.failures.load(std::memory_order_relaxed), e.lastFailure, e.lastFailureMs);
      w.Key("lastValues");
      w.BeginObject();
      const entity::Point* last = nullptr;
      if (e.details) {
        // Goes from the newest outcome back to the first that holds a point of this device; with
        // nextOutcome 1 the order is 0, 3, 2, 1. Within a slot the last matching point wins. If no
        // kept outcome has one, "lastValues" is an empty object.
        for (size_t i = 1; i <= kOutcomes && !last; ++i) {
          const Slot& s = e.details->outcomes[(e.details->nextOutcome + kOutcomes - i) % kOutcomes];
          for (const entity::Point& p : s.points) {
            if (e.unknown || p.ID == e.id) last = &p;
          }
        }
      }
      if (last) {
        for (const entity::Field& f : last->Fields) {
          w.Key(f.Tag.ID);
          w.Value(f.Value);
        }
      }
      w.EndObject();
      w.Key("outcomes");
      w.BeginArray();
      if (e.details) {
        for (size_t i = 1; i <= kOutcomes; ++i) {
          const Slot& s = e.details->outcomes[(e.details->nextOutcome + kOutcomes - i) % kOutcomes];
          if (s.used) writeSlot(s);
        }
      }
      w.EndArray();
      w.Key("recentFailures");  // "failures" is the count of the row
      w.BeginArray();
      if (e.details) {
        for (size_t i = 1; i <= kFailures; ++i) {
          const Slot& s = e.details->failures[(e.details->nextFailure + kFailures - i) % kFailures];
          if (s.used) writeSlot(s);
        }
      }
      w.EndArray();
      w.EndObject();
    }
    out += '\n';
    return out;
  };
  // A registered id is answered here, from its entry or, before its first datagram, with the same
  // keys and empty lists. Only other ids go on to the unknown senders.
  if (const size_t at = positionOf(id); at < sorted_.size()) {
    if (const Entry* e = seen_[at].load(std::memory_order_acquire)) return entryJson(*e);
    const RegisteredDevice& d = devices_->devices()[sorted_[at]];
    std::string out;
    json::Writer w(out, false);
    w.BeginObject();
    WriteRowFields(w, d.Id, d.CustomId, false, {}, 0, 0, 0, 0, {}, 0);
    w.Key("lastValues");
    w.BeginObject();
    w.EndObject();
    w.Key("outcomes");
    w.BeginArray();
    w.EndArray();
    w.Key("recentFailures");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
    out += '\n';
    return out;
  }
  for (const auto& owned : unknownPool_) {
    if (auto out = entryJson(*owned)) return out;
  }
  return std::nullopt;
}

}  // namespace brisklet::driver::debug
